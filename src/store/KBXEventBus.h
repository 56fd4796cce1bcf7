#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

// The value handed to every event handler.
struct GLEvent {
    QString name;            // the event name
    QPointer<QObject> obj;   // the sender (may be empty)
    QVariant data;           // the payload, or an invalid QVariant when none was given
};

using GLEventHandler = std::function<void(const GLEvent &)>;
using KBXSubscriptionToken = quint64;

// Process-wide publish/subscribe registry.
//
// - Delivery is synchronous, on the publishing thread, inside publish(), in the
//   order the subscriptions were made.
// - A subscriber has at most one live subscription per event name: subscribing
//   again replaces the earlier one.
// - Subscribers are held weakly. A destroyed subscriber is never called again and
//   its registry entries are dropped when it is destroyed.
// - A sender filter restricts a subscription to events published by that object;
//   once the filtered sender is destroyed the subscription matches nothing.
// - A once-subscription is removed before its handler runs, so the handler runs
//   exactly once even if it publishes the same event again.
// - Handlers may publish, subscribe and unsubscribe while being delivered to.
//   Subscriptions made during a delivery receive later events only.
class KBXEventBus
{
public:
    static KBXEventBus &instance();

    KBXEventBus();
    ~KBXEventBus();
    KBXEventBus(const KBXEventBus &) = delete;
    KBXEventBus &operator=(const KBXEventBus &) = delete;

    // Posts name with sender (may be null) and data; returns after every handler ran
    // (or, for subscriptions made with a delivery queue, after they were queued).
    void publish(QObject *sender, const QString &name, const QVariant &data = QVariant());

    // Subscribes subscriber to name, optionally only from sender. Replaces an earlier
    // subscription of subscriber to name. Returns 0 when subscriber is null.
    KBXSubscriptionToken subscribe(QObject *subscriber, const QString &name, const QObject *sender,
                                   GLEventHandler handler, bool once = false);

    // Removes the subscription of subscriber to name (nothing when there is none).
    void unsubscribe(QObject *subscriber, const QString &name);
    // Removes every subscription of subscriber.
    void unsubscribeAll(QObject *subscriber);

    // The delivery queue for subscriptions made afterwards: null (the default)
    // delivers synchronously on the publishing thread; an object delivers through
    // that object's thread's event loop, and nothing once the object is gone.
    void setPubSubQueue(QObject *queue);

    // Introspection, for diagnostics and tests.
    int subscriptionCount(const QObject *subscriber) const;
    int subscriptionCount() const;
    bool isSubscribed(const QObject *subscriber, const QString &name) const;

private:
    struct Entry;
    using EntryList = std::vector<std::shared_ptr<Entry>>;
    void removeLocked(const QObject *subscriber, const QString *name, EntryList &removed);
    void watchLocked(QObject *subscriber);

    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<Entry>> m_entries; // in subscription order
    std::vector<const QObject *> m_watched;        // subscribers whose destruction we follow
    QPointer<QObject> m_queue;
    std::unique_ptr<QObject> m_context;            // receiver of the destroyed() connections
    KBXSubscriptionToken m_nextToken = 1;
};

// Publishing.
inline void kbxPublish(QObject *sender, const QString &name, const QVariant &data = QVariant())
{
    KBXEventBus::instance().publish(sender, name, data);
}

// Subscribing with a handler.
inline KBXSubscriptionToken kbxSubscribe(QObject *subscriber, const QString &name, GLEventHandler handler)
{
    return KBXEventBus::instance().subscribe(subscriber, name, nullptr, std::move(handler));
}
inline KBXSubscriptionToken kbxSubscribe(QObject *subscriber, const QString &name, const QObject *sender,
                                         GLEventHandler handler)
{
    return KBXEventBus::instance().subscribe(subscriber, name, sender, std::move(handler));
}
inline KBXSubscriptionToken kbxSubscribeOnce(QObject *subscriber, const QString &name, GLEventHandler handler)
{
    return KBXEventBus::instance().subscribe(subscriber, name, nullptr, std::move(handler), true);
}
inline KBXSubscriptionToken kbxSubscribeOnce(QObject *subscriber, const QString &name, const QObject *sender,
                                             GLEventHandler handler)
{
    return KBXEventBus::instance().subscribe(subscriber, name, sender, std::move(handler), true);
}

// Subscribing with a member function of the subscriber, taking the event or nothing.
namespace kbx_detail {
template <typename S, typename C, typename M>
GLEventHandler memberHandler(S *subscriber, M C::*method)
{
    static_assert(std::is_base_of_v<QObject, S>, "subscribers are QObjects");
    static_assert(std::is_base_of_v<C, S>, "the method must belong to the subscriber");
    QPointer<S> weak(subscriber);
    return [weak, method](const GLEvent &event) {
        S *target = weak.data();
        if (!target)
            return;
        if constexpr (std::is_invocable_v<M C::*, S *, const GLEvent &>)
            (target->*method)(event);
        else
            (target->*method)();
    };
}
} // namespace kbx_detail

template <typename S, typename C, typename R>
KBXSubscriptionToken kbxSubscribe(S *subscriber, const QString &name, R (C::*method)(const GLEvent &))
{
    return KBXEventBus::instance().subscribe(subscriber, name, nullptr, kbx_detail::memberHandler(subscriber, method));
}
template <typename S, typename C, typename R>
KBXSubscriptionToken kbxSubscribe(S *subscriber, const QString &name, R (C::*method)())
{
    return KBXEventBus::instance().subscribe(subscriber, name, nullptr, kbx_detail::memberHandler(subscriber, method));
}
template <typename S, typename C, typename R>
KBXSubscriptionToken kbxSubscribe(S *subscriber, const QString &name, const QObject *sender,
                                  R (C::*method)(const GLEvent &))
{
    return KBXEventBus::instance().subscribe(subscriber, name, sender, kbx_detail::memberHandler(subscriber, method));
}
template <typename S, typename C, typename R>
KBXSubscriptionToken kbxSubscribe(S *subscriber, const QString &name, const QObject *sender, R (C::*method)())
{
    return KBXEventBus::instance().subscribe(subscriber, name, sender, kbx_detail::memberHandler(subscriber, method));
}
template <typename S, typename C, typename R>
KBXSubscriptionToken kbxSubscribeOnce(S *subscriber, const QString &name, R (C::*method)(const GLEvent &))
{
    return KBXEventBus::instance().subscribe(subscriber, name, nullptr, kbx_detail::memberHandler(subscriber, method), true);
}
template <typename S, typename C, typename R>
KBXSubscriptionToken kbxSubscribeOnce(S *subscriber, const QString &name, R (C::*method)())
{
    return KBXEventBus::instance().subscribe(subscriber, name, nullptr, kbx_detail::memberHandler(subscriber, method), true);
}
template <typename S, typename C, typename R>
KBXSubscriptionToken kbxSubscribeOnce(S *subscriber, const QString &name, const QObject *sender,
                                      R (C::*method)(const GLEvent &))
{
    return KBXEventBus::instance().subscribe(subscriber, name, sender, kbx_detail::memberHandler(subscriber, method), true);
}
template <typename S, typename C, typename R>
KBXSubscriptionToken kbxSubscribeOnce(S *subscriber, const QString &name, const QObject *sender, R (C::*method)())
{
    return KBXEventBus::instance().subscribe(subscriber, name, sender, kbx_detail::memberHandler(subscriber, method), true);
}

inline void kbxUnsubscribe(QObject *subscriber, const QString &name)
{
    KBXEventBus::instance().unsubscribe(subscriber, name);
}
inline void kbxUnsubscribeAll(QObject *subscriber)
{
    KBXEventBus::instance().unsubscribeAll(subscriber);
}
inline void kbxSetPubSubQueue(QObject *queue)
{
    KBXEventBus::instance().setPubSubQueue(queue);
}
