/*
 * Keeps cookies in a libcurl share so that transfers can use one cookie store, with a private easy
 * handle through which the jar reads, adds and clears cookies as Netscape-format lines. A
 * recursive mutex, passed to libcurl as the share's user data, guards both libcurl's own access
 * and the jar's multi-step edits. Persistent cookies are mirrored to a file framed by a header
 * line and a counted trailer. The constructor loads that file, each edit and the destructor save
 * it, and saveSoon folds bursts of changes into one save on the main thread.
 */
#include "api/KBXCookieJar.h"

#include "api/KBXHTTPEngine.h"
#include "util/KBXLog.h"
#include "util/KBXMainThread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

// The first line must equal the header and the last must be the trailer plus the number of cookie
// lines between them, so two cookies end with "# end 2".
constexpr auto kFileHeader = "# Korbex cookies 1";
constexpr auto kFileEnd = "# end ";
constexpr qint64 kMaxFileSize = 8 * 1024 * 1024;

// libcurl calls these around each access to the shared cookies; the mutex is recursive because the
// jar already holds it when its CURLOPT_COOKIELIST calls make libcurl lock again.
void lockShare(CURL *, curl_lock_data, curl_lock_access, void *user)
{
    static_cast<std::recursive_mutex *>(user)->lock();
}

void unlockShare(CURL *, curl_lock_data, void *user)
{
    static_cast<std::recursive_mutex *>(user)->unlock();
}

// Rejects C0 controls and DEL, so no tab or line feed inside a field can break the tab-separated
// line format.
bool hasControlChars(const QString &s)
{
    for (QChar c : s)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    return false;
}

// Session cookies never expire here, and a cookie whose expiry equals now already counts as
// expired.
bool isExpired(const KBXCookie &c, qint64 now)
{
    // libcurl's engine expires cookies by the real clock, so the jar does too.
    return !c.isSessionCookie() && c.expires.toSecsSinceEpoch() <= now;
}

} // namespace

// m_mainGuard lives on the application's thread so saveSoon can post to it; with no application it
// stays null. The empty COOKIEFILE switches on the cookie engine for the control handle.
KBXCookieJar::KBXCookieJar(const QString &file)
    : m_file(file)
{
    if (QCoreApplication *app = QCoreApplication::instance()) {
        m_mainGuard = std::make_unique<QObject>();
        m_mainGuard->moveToThread(app->thread());
    }
    KBXHTTPEngine::ensureCurlInitialised();
    m_share = curl_share_init();
    curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &lockShare);
    curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &unlockShare);
    curl_share_setopt(m_share, CURLSHOPT_USERDATA, &m_lock);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    m_control = curl_easy_init();
    curl_easy_setopt(m_control, CURLOPT_SHARE, m_share);
    curl_easy_setopt(m_control, CURLOPT_COOKIEFILE, "");
    load();
}

KBXCookieJar::~KBXCookieJar()
{
    // Writes any last change. curl_share_cleanup fails while easy handles still use the share.
    save();
    curl_easy_cleanup(m_control);
    if (curl_share_cleanup(m_share) != CURLSHE_OK)
        KBXLogWarning(QStringLiteral("cookie jar destroyed while transfers still use it"));
}

// Session cookies get expiry 0, and a persistent cookie expiring at or before the epoch is written
// as 1, so reading it back never turns it into a session cookie.
QByteArray KBXCookieJar::toLine(const KBXCookie &c)
{
    const bool domainCookie = c.domain.startsWith(QLatin1Char('.'));
    QByteArray line;
    if (c.httpOnly)
        line += "#HttpOnly_";
    line += c.domain.toUtf8();
    line += '\t';
    line += domainCookie ? "TRUE" : "FALSE";
    line += '\t';
    line += (c.path.isEmpty() ? QStringLiteral("/") : c.path).toUtf8();
    line += '\t';
    line += c.secure ? "TRUE" : "FALSE";
    line += '\t';
    line += QByteArray::number(c.isSessionCookie() ? 0 : qMax<qint64>(1, c.expires.toSecsSinceEpoch()));
    line += '\t';
    line += c.name.toUtf8();
    line += '\t';
    line += c.value.toUtf8();
    return line;
}

// Parses one line strictly: exactly seven fields, TRUE or FALSE flags, a non-negative numeric
// expiry, and a non-empty domain and name. On failure `cookie` is left untouched. An expiry of 0
// leaves `expires` unset, which makes it a session cookie.
bool KBXCookieJar::fromLine(const QByteArray &input, KBXCookie *cookie)
{
    QByteArray line = input;
    KBXCookie c;
    if (line.startsWith("#HttpOnly_")) {
        c.httpOnly = true;
        // 10 is the length of "#HttpOnly_".
        line = line.mid(10);
    }
    const QList<QByteArray> f = line.split('\t');
    if (f.size() != 7 || f[0].isEmpty() || f[0].startsWith('#') || f[5].isEmpty())
        return false;
    if ((f[1] != "TRUE" && f[1] != "FALSE") || (f[3] != "TRUE" && f[3] != "FALSE"))
        return false;
    bool ok = false;
    const qint64 expires = f[4].toLongLong(&ok);
    if (!ok || expires < 0)
        return false;
    c.domain = QString::fromUtf8(f[0]);
    // libcurl writes the leading dot itself for a domain cookie.
    if (f[1] == "TRUE" && !c.domain.startsWith(QLatin1Char('.')))
        c.domain.prepend(QLatin1Char('.'));
    c.path = QString::fromUtf8(f[2]);
    c.secure = f[3] == "TRUE";
    if (expires > 0)
        c.expires = QDateTime::fromSecsSinceEpoch(expires, Qt::UTC);
    c.name = QString::fromUtf8(f[5]);
    c.value = QString::fromUtf8(f[6]);
    if (hasControlChars(c.domain) || hasControlChars(c.path) || hasControlChars(c.name) || hasControlChars(c.value))
        return false;
    *cookie = c;
    return true;
}

// The caller must hold m_lock. The list libcurl hands back belongs to the caller and is freed
// here; unparsable lines and expired cookies are dropped.
QList<KBXCookie> KBXCookieJar::cookiesLocked() const
{
    QList<KBXCookie> result;
    curl_slist *list = nullptr;
    curl_easy_getinfo(m_control, CURLINFO_COOKIELIST, &list);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (curl_slist *item = list; item; item = item->next) {
        KBXCookie c;
        if (fromLine(QByteArray(item->data), &c) && !isExpired(c, now))
            result << c;
    }
    curl_slist_free_all(list);
    return result;
}

QList<KBXCookie> KBXCookieJar::cookies() const
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return cookiesLocked();
}

// Refuses any cookie that could not be written as a valid line: an empty name or domain, a bare
// ".", control characters, or '=' in the name. The file is saved before returning.
bool KBXCookieJar::setCookie(const KBXCookie &cookie)
{
    if (cookie.name.isEmpty() || cookie.domain.isEmpty() || cookie.domain == QLatin1String(".")
        || hasControlChars(cookie.name) || hasControlChars(cookie.value) || hasControlChars(cookie.domain)
        || hasControlChars(cookie.path) || cookie.name.contains(QLatin1Char('=')))
        return false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        curl_easy_setopt(m_control, CURLOPT_COOKIELIST, toLine(cookie).constData());
    }
    save();
    return true;
}

// Domains are compared exactly, so ".example.org" and "example.org" differ; every path's cookie of
// that name goes. Nothing is saved when no cookie matched.
void KBXCookieJar::deleteCookies(const QString &domain, const QString &name)
{
    {
        // The engine cannot drop a single cookie: empty it and put the others back,
        // all under the engine's lock so no transfer sees the jar half rebuilt.
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // The snapshot leaves out expired cookies, so the rebuild also purges them.
        const QList<KBXCookie> all = cookiesLocked();
        bool found = false;
        for (const KBXCookie &c : all)
            found = found || (c.domain == domain && c.name == name);
        if (!found)
            return;
        curl_easy_setopt(m_control, CURLOPT_COOKIELIST, "ALL");
        for (const KBXCookie &c : all) {
            if (c.domain == domain && c.name == name)
                continue;
            curl_easy_setopt(m_control, CURLOPT_COOKIELIST, toLine(c).constData());
        }
    }
    save();
}

void KBXCookieJar::deleteAll()
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        curl_easy_setopt(m_control, CURLOPT_COOKIELIST, "ALL");
    }
    save();
}

// Session cookies are left out; with three cookies, one a session cookie, the text has two lines
// and ends "# end 2".
QByteArray KBXCookieJar::persistentText() const
{
    QByteArray text = QByteArray(kFileHeader) + '\n';
    int count = 0;
    for (const KBXCookie &c : cookies()) {
        if (c.isSessionCookie())
            continue;
        text += toLine(c) + '\n';
        ++count;
    }
    text += QByteArray(kFileEnd) + QByteArray::number(count) + '\n';
    return text;
}

// m_fileLock keeps writers apart, and unchanged text skips the write. QSaveFile writes a temporary
// file and renames it on commit, so a crash leaves either the old file or the new one.
void KBXCookieJar::save()
{
    if (m_file.isEmpty())
        return;
    std::lock_guard<std::mutex> fileLock(m_fileLock);
    const QByteArray text = persistentText();
    if (text == m_lastWritten)
        return;
    const QString folder = QFileInfo(m_file).absolutePath();
    if (!QFileInfo::exists(folder) && QDir().mkpath(folder))
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QSaveFile out(m_file);
    if (!out.open(QIODevice::WriteOnly)) {
        KBXLogWarning(QStringLiteral("cannot write the cookie file %1: %2").arg(m_file, out.errorString()));
        return;
    }
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    out.write(text);
    if (!out.commit()) {
        KBXLogWarning(QStringLiteral("cannot write the cookie file %1: %2").arg(m_file, out.errorString()));
        return;
    }
    // Also when the file existed before with wider permissions.
    QFile::setPermissions(m_file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Recorded only after a successful commit, so a failed write is tried again on the next save.
    m_lastWritten = text;
}

// m_saveQueued lets only the first of a burst of calls post a save. It is cleared before saving,
// so a change made during that save queues another.
void KBXCookieJar::saveSoon()
{
    if (m_file.isEmpty())
        return;
    if (!m_mainGuard || !QCoreApplication::instance()) {
        save();
        return;
    }
    if (m_saveQueued.exchange(true))
        return; // a save is already queued and will see this change too
    kbxRunOnMain(m_mainGuard.get(), [this] {
        m_saveQueued = false;
        save();
    });
}

void KBXCookieJar::load()
{
    if (m_file.isEmpty())
        return;
    QFile in(m_file);
    if (!in.exists())
        return;
    if (in.size() > kMaxFileSize || !in.open(QIODevice::ReadOnly)) {
        KBXLogWarning(QStringLiteral("cookie file %1 is unreadable; starting with no cookies").arg(m_file));
        return;
    }
    const QByteArray data = in.readAll();
    QList<QByteArray> lines = data.split('\n');
    // Splitting text that ends in a line feed gives a final empty element, so the smallest valid
    // file has three: header, trailer and that empty one.
    bool valid = data.endsWith('\n') && lines.size() >= 3 && lines.first() == kFileHeader;
    QList<KBXCookie> loaded;
    if (valid) {
        lines.removeLast(); // after the final line feed
        const QByteArray end = lines.takeLast();
        lines.removeFirst();
        bool ok = false;
        // A missing or non-numeric trailer gives ok false and the whole file is rejected.
        const int count = end.startsWith(kFileEnd) ? end.mid(int(strlen(kFileEnd))).toInt(&ok) : -1;
        valid = ok && count == lines.size();
        for (const QByteArray &line : lines) {
            KBXCookie c;
            // save never writes session cookies, so one in the file marks the whole file as
            // invalid.
            if (!valid || !fromLine(line, &c) || c.isSessionCookie()) {
                valid = false;
                break;
            }
            loaded << c;
        }
    }
    if (!valid) {
        KBXLogWarning(QStringLiteral("cookie file %1 is damaged; starting with no cookies").arg(m_file));
        return;
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    for (const KBXCookie &c : loaded) {
        if (!isExpired(c, now))
            curl_easy_setopt(m_control, CURLOPT_COOKIELIST, toLine(c).constData());
    }
    // If expired cookies were skipped, the next save's text differs from this and the file is
    // rewritten without them.
    m_lastWritten = data;
}
