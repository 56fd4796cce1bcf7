#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <functional>
#include <utility>

// Queues fn on the main thread's event loop (never runs it inline).
inline void kbxRunOnMain(std::function<void()> fn)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

// Queues fn on the main thread; it is dropped when guard is destroyed before it runs.
template <typename T>
inline void kbxRunOnMain(T *guard, std::function<void()> fn)
{
    QPointer<T> weak(guard);
    kbxRunOnMain([weak, fn = std::move(fn)]() {
        if (weak)
            fn();
    });
}

inline bool kbxIsMainThread()
{
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}
