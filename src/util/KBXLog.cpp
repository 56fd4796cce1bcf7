// The logging facility: one console logger on standard error.
//
// Errors are written synchronously on the calling thread; every lower level goes
// through the logging queue, drained in order by one background thread. Before an
// error is written the queue is drained on the calling thread, so an error never
// overtakes a warning logged before it. Whatever is still queued when the process
// exits is written by an exit handler.
#include "util/KBXLog.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<int> g_level{static_cast<int>(KBXLogLevel::Warning)};

// Lock order: g_outMutex before Queue::mutex.
std::mutex g_outMutex; // serialises writing to standard error

void writeAll(const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return; // standard error is gone: nothing sensible left to do
        }
        p += n;
        left -= n;
    }
}

class Queue
{
public:
    void push(QByteArray line)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!stopped) {
                pending.push_back(std::move(line));
                startLocked();
                cv.notify_one();
                return;
            }
        }
        // The queue has been shut down (process exit): write directly, still in order.
        std::lock_guard<std::mutex> out(g_outMutex);
        drainAndWrite(line);
    }

    // Writes everything queued, then extra, on the calling thread. Caller holds g_outMutex.
    void drainAndWrite(const QByteArray &extra)
    {
        std::deque<QByteArray> batch;
        {
            std::lock_guard<std::mutex> lock(mutex);
            batch.swap(pending);
        }
        QByteArray all;
        for (const QByteArray &line : batch)
            all += line;
        all += extra;
        if (!all.isEmpty())
            writeAll(all);
    }

    // Drains the queue and ends the background thread; later messages are written directly.
    void stop()
    {
        std::thread worker;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopped = true;
            cv.notify_one();
            worker.swap(thread);
        }
        if (worker.joinable())
            worker.join();
        std::lock_guard<std::mutex> out(g_outMutex);
        drainAndWrite({});
    }

private:
    void startLocked()
    {
        if (thread.joinable())
            return;
        thread = std::thread([this] { run(); });
        static std::once_flag registered;
        std::call_once(registered, [] { std::atexit(&KBXLog::shutdown); });
    }

    void run()
    {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                cv.wait(lock, [this] { return stopped || !pending.empty(); });
                if (stopped && pending.empty())
                    return;
            }
            std::lock_guard<std::mutex> out(g_outMutex);
            drainAndWrite({});
        }
    }

public:
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<QByteArray> pending;
    std::thread thread;
    bool stopped = false;
};

// Never destroyed: messages may be logged during static destruction.
Queue &queue()
{
    static Queue *q = new Queue;
    return *q;
}

std::mutex g_secretsMutex;
QStringList &secrets()
{
    static QStringList *list = new QStringList; // never destroyed, like the queue
    return *list;
}
constexpr qsizetype MaxSecrets = 64;

const QString &redactedText()
{
    static const QString *text = new QString(QStringLiteral("<redacted>"));
    return *text;
}

QByteArray processName()
{
    return QByteArray(program_invocation_short_name);
}

} // namespace

void KBXLog::setLevel(KBXLogLevel level) { g_level = static_cast<int>(level); }
KBXLogLevel KBXLog::level() { return static_cast<KBXLogLevel>(g_level.load()); }

QString KBXLog::redact(const QString &message)
{
    // Header-like "name: value", "name = value", "\"name\" = \"value\"", "name=value"
    // and JSON "\"name\":\"value\"": the value runs to the end of the line or to
    // its closing quote.
    static const QRegularExpression *named = new QRegularExpression(
        QStringLiteral("(?i)\\b(set-cookie|cookie|scnt|x-apple-id-session-id|csrf|password|korbexdescookie|"
                       "authorization|trustToken|securityCode)\\b(\"?\\s*[:=]\\s*\"?)([^\"\\r\\n]+)"));
    // Cookie pairs outside such a header: the session cookie and the trust cookies.
    static const QRegularExpression *cookie = new QRegularExpression(
        QStringLiteral("(?i)\\b(myacinfo|DES[0-9a-f]{6,}|itctx|JSESSIONID|dqsid|aasp|acn01|itcdq|wosid|woinst)=([^;,\\s\"]+)"));
    QString text = message;
    {
        std::lock_guard<std::mutex> lock(g_secretsMutex);
        for (const QString &secret : secrets())
            text.replace(secret, redactedText());
    }
    if (!text.contains(QLatin1Char(':')) && !text.contains(QLatin1Char('=')))
        return text;
    text.replace(*named, QStringLiteral("\\1\\2<redacted>"));
    text.replace(*cookie, QStringLiteral("\\1=<redacted>"));
    return text;
}

void KBXLog::addSecret(const QString &value)
{
    if (value.size() < 4)
        return;
    std::lock_guard<std::mutex> lock(g_secretsMutex);
    QStringList &list = secrets();
    if (list.contains(value))
        return;
    if (list.size() >= MaxSecrets)
        list.removeFirst();
    // Longer values first, so that one containing another is replaced whole.
    const auto at = std::find_if(list.begin(), list.end(), [&value](const QString &s) { return s.size() < value.size(); });
    list.insert(at, value);
}

void KBXLog::clearSecrets()
{
    std::lock_guard<std::mutex> lock(g_secretsMutex);
    secrets().clear();
}

QByteArray KBXLog::formatLine(const QString &message)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char stamp[128];
    std::snprintf(stamp, sizeof stamp, "%04ld-%02ld-%02ld %02ld:%02ld:%02ld:%03d",
                  long(tm.tm_year + 1900), long(tm.tm_mon + 1), long(tm.tm_mday),
                  long(tm.tm_hour), long(tm.tm_min), long(tm.tm_sec), int(ts.tv_nsec / 1000000));
    char ids[64];
    std::snprintf(ids, sizeof ids, "[%ld:%lx] ", long(getpid()), static_cast<unsigned long>(syscall(SYS_gettid)));

    QByteArray line;
    line.reserve(80 + message.size());
    line += stamp;
    line += ' ';
    line += processName();
    line += ids;
    line += redact(message).toUtf8();
    line += '\n';
    return line;
}

void KBXLog::write(KBXLogLevel level, const QString &message)
{
    if (static_cast<int>(level) > g_level.load())
        return;
    QByteArray line = formatLine(message);
    if (level == KBXLogLevel::Error) {
        std::lock_guard<std::mutex> out(g_outMutex);
        queue().drainAndWrite(line);
        return;
    }
    queue().push(std::move(line));
}

void KBXLog::flush()
{
    std::lock_guard<std::mutex> out(g_outMutex);
    queue().drainAndWrite({});
}

void KBXLog::shutdown()
{
    queue().stop();
}

void KBXNSLog(const QString &message)
{
    if (g_level.load() < 0)
        return;
    const QByteArray line = KBXLog::formatLine(message);
    std::lock_guard<std::mutex> out(g_outMutex);
    writeAll(line);
}
