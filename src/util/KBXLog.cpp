// Provisional synchronous implementation; the queued logger replaces it.
#include "util/KBXLog.h"

#include <QCoreApplication>
#include <QDateTime>

#include <atomic>
#include <cstdio>
#include <unistd.h>
#include <pthread.h>

namespace {
std::atomic<int> g_level{static_cast<int>(KBXLogLevel::Warning)};
}

void KBXLog::setLevel(KBXLogLevel level) { g_level = static_cast<int>(level); }
KBXLogLevel KBXLog::level() { return static_cast<KBXLogLevel>(g_level.load()); }

QByteArray KBXLog::formatLine(const QString &message)
{
    const QDateTime now = QDateTime::currentDateTime();
    const QString name = QCoreApplication::instance() ? QCoreApplication::applicationName() : QStringLiteral("korbex");
    QByteArray line = now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss:zzz")).toUtf8();
    line += ' ' + name.toUtf8() + '[' + QByteArray::number(qint64(getpid())) + ':'
        + QByteArray::number(quint64(pthread_self()), 16) + "] " + message.toUtf8() + '\n';
    return line;
}

void KBXLog::write(KBXLogLevel level, const QString &message)
{
    if (static_cast<int>(level) > g_level.load())
        return;
    const QByteArray line = formatLine(message);
    fwrite(line.constData(), 1, size_t(line.size()), stderr);
}

void KBXLog::flush() { fflush(stderr); }

void KBXNSLog(const QString &message)
{
    const QByteArray line = KBXLog::formatLine(message);
    fwrite(line.constData(), 1, size_t(line.size()), stderr);
}
