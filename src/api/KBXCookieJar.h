#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <curl/curl.h>

#include <QObject>

#include <atomic>
#include <memory>
#include <mutex>

// One stored cookie. A host-only cookie has the host as its domain ("example.com");
// a cookie set with a Domain attribute has it with a leading dot (".example.com")
// and also matches the subdomains.
struct KBXCookie {
    QString name;
    QString value;
    QString domain;
    QString path = QStringLiteral("/");
    bool secure = false;
    bool httpOnly = false;
    QDateTime expires; // invalid: a session cookie, gone when the program ends

    bool isSessionCookie() const { return !expires.isValid(); }
    bool operator==(const KBXCookie &other) const = default;
};

// The program's cookie jar: libcurl's cookie engine in a share handle, so every
// transfer of the session stores the "Set-Cookie" lines of every reply (redirects
// included) and sends the matching cookies. Cookies with an expiry are kept in a
// file readable by the user alone, written atomically; session cookies never reach
// the file. A file that is not exactly what this jar writes loads as an empty jar.
// Safe to use from any thread.
class KBXCookieJar {
public:
    // An empty `file` keeps the cookies in memory only.
    explicit KBXCookieJar(const QString &file = QString());
    // Writes the file one last time.
    ~KBXCookieJar();
    KBXCookieJar(const KBXCookieJar &) = delete;
    KBXCookieJar &operator=(const KBXCookieJar &) = delete;

    QString file() const { return m_file; }

    // Every cookie that has not expired.
    QList<KBXCookie> cookies() const;
    // Stores (or replaces) one cookie; false when it is not storable (no name or
    // domain, control characters).
    bool setCookie(const KBXCookie &cookie);
    // Removes the cookies of exactly this domain ("host" does not match ".host") and name.
    void deleteCookies(const QString &domain, const QString &name);
    void deleteAll();

    // Writes the file when the cookies that persist changed since the last write.
    void save();
    // save() at the main thread's next event-loop turn; the calls made before it
    // runs share that one write. Callable from any thread (the session calls it
    // from the network thread for every reply that set a cookie, before it hands
    // the reply to the main thread, so the file is written before anyone sees the
    // reply). Without an event loop it saves at once.
    void saveSoon();

    // The share handle that the session's transfers attach to.
    CURLSH *curlShare() const { return m_share; }

    // The cookie in the tab-separated line format of libcurl's engine, and back.
    static QByteArray toLine(const KBXCookie &cookie);
    static bool fromLine(const QByteArray &line, KBXCookie *cookie);

private:
    void load();
    QList<KBXCookie> cookiesLocked() const;
    QByteArray persistentText() const;

    QString m_file;
    CURLSH *m_share = nullptr;
    CURL *m_control = nullptr; // an idle handle through which the jar reads and edits the engine
    mutable std::recursive_mutex m_lock; // the engine's lock and the jar's
    std::mutex m_fileLock;
    QByteArray m_lastWritten;
    std::atomic<bool> m_saveQueued{false};
    // Lives on the main thread; a queued save is dropped when it is gone.
    std::unique_ptr<QObject> m_mainGuard;
};
