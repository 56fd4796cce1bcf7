/*
 * Tests the cookie jar on its own and through an HTTP session that talks to one loopback server.
 * The server starts once in initTestCase and serves every test. Its handler sets four cookies on
 * /set, expires keep on /expire and sets a cookie on a /hop redirect; all other paths get an empty
 * JSON object. The resolve list points three example.com host names at that server, so cookie
 * domain rules run against real host names. run() drives one GET to its end, and goodFile() builds
 * a valid cookie file for the damaged-file rows to corrupt.
 */
#include "api/KBXCookieJar.h"
#include "api/KBXHTTPSession.h"
#include "support/KBXTestCookies.h"
#include "support/KBXTestEnv.h"
#include "support/KBXTestServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <sys/stat.h>

// Lets KBXCookie serve as a QTest data column and as a QFETCH target in the data-driven tests
// below.
Q_DECLARE_METATYPE(KBXCookie)

using kbxtest::cookiePairs;

namespace {

// An expiresInSecs of zero leaves expires at its default, which gives a session cookie. Any other
// value is taken from now in UTC, so -3600 gives a cookie that expired an hour ago and 3600 gives
// one that lasts an hour.
KBXCookie cookie(const QString &domain, const QString &name, const QString &value = QStringLiteral("v"),
                 const QString &path = QStringLiteral("/"), bool secure = false, qint64 expiresInSecs = 0)
{
    KBXCookie c;
    c.domain = domain;
    c.name = name;
    c.value = value;
    c.path = path;
    c.secure = secure;
    if (expiresInSecs != 0)
        c.expires = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() + expiresInSecs, Qt::UTC);
    return c;
}

// Reduces cookies to "domain|name" keys so tests can compare them as sets, ignoring order and
// value; a domain cookie named wide becomes ".example.com|wide".
QSet<QString> names(const QList<KBXCookie> &cookies)
{
    QSet<QString> out;
    for (const KBXCookie &c : cookies)
        out.insert(c.domain + QLatin1Char('|') + c.name);
    return out;
}

} // namespace

class TestCookieJar : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(server.start());
        server.setHandler([](const KBXLoopbackRequest &r) {
            KBXLoopbackReply reply = KBXLoopbackReply::json("{}");
            if (r.path() == "/set") {
                // keep gets an Expires date thirty days ahead and aged gets Max-Age instead. sess
                // has neither, so it is a session cookie. wide carries Domain, and the jar lists
                // it as ".example.com".
                const QByteArray future = QDateTime::currentDateTimeUtc().addDays(30)
                                              .toString("ddd, dd MMM yyyy hh:mm:ss 'GMT'").toLatin1();
                reply.withHeader("Set-Cookie", "keep=1; Path=/; Expires=" + future)
                    .withHeader("Set-Cookie", "aged=2; Path=/; Max-Age=3600; HttpOnly")
                    .withHeader("Set-Cookie", "sess=3; Path=/")
                    .withHeader("Set-Cookie", "wide=4; Domain=example.com; Path=/; Max-Age=3600");
            } else if (r.path() == "/expire") {
                // An empty value with an Expires in the past tells the client to drop keep.
                reply.withHeader("Set-Cookie", "keep=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
            } else if (r.path() == "/hop") {
                // The cookie comes with a redirect, not with the final reply.
                reply = KBXLoopbackReply::redirect("/plain", 302);
                reply.withHeader("Set-Cookie", "hop=5; Path=/; Max-Age=3600");
            }
            return reply;
        });
        resolve = {QString("a.example.com:%1:127.0.0.1").arg(server.port()),
                   QString("b.example.com:%1:127.0.0.1").arg(server.port()),
                   QString("example.com:%1:127.0.0.1").arg(server.port())};
    }

    // Clears the request log, so requests().last() in a test always belongs to that test.
    void init() { server.clearRequests(); }

    void lineFormatRoundTrip_data()
    {
        QTest::addColumn<KBXCookie>("cookie");
        // One row that sets every flag at once: a leading-dot domain, secure, an expiry and
        // httpOnly.
        KBXCookie httpOnly = cookie(".example.com", "h", "x=y", "/p", true, 3600);
        httpOnly.httpOnly = true;
        QTest::newRow("session host-only") << cookie("a.example.com", "s");
        QTest::newRow("domain, secure, expiring, http-only") << httpOnly;
        // An empty value must survive the line format and not be taken as a missing field.
        QTest::newRow("empty value") << cookie("a.example.com", "e", "");
    }
    // The line format must round-trip to an equal cookie, and storing it in a jar must not change
    // any field.
    void lineFormatRoundTrip()
    {
        QFETCH(KBXCookie, cookie);
        KBXCookie back;
        QVERIFY(KBXCookieJar::fromLine(KBXCookieJar::toLine(cookie), &back));
        QCOMPARE(back, cookie);

        KBXCookieJar jar;
        QVERIFY(jar.setCookie(cookie));
        QCOMPARE(jar.cookies(), QList<KBXCookie>{cookie});
    }

    // A cookie is refused if its domain or name is empty, or if its value holds a newline or a
    // tab. The other tests look for tab-separated fields in a file of lines, and these characters
    // would break that layout. A refused setCookie returns false and stores nothing.
    void unstorableCookiesRejected()
    {
        KBXCookieJar jar;
        QVERIFY(!jar.setCookie(cookie("", "n")));
        QVERIFY(!jar.setCookie(cookie("a.example.com", "")));
        QVERIFY(!jar.setCookie(cookie("a.example.com", "n", "line\nbreak")));
        QVERIFY(!jar.setCookie(cookie("a.example.com", "n", "tab\tvalue")));
        QVERIFY(jar.cookies().isEmpty());
    }

    // Cookies with an expiry outlive the program; session cookies do not.
    void persistsAcrossRestart()
    {
        const QString file = QDir(kbxtest::tempRoot()).filePath("data/Korbex/restart.cookies");
        KBXHTTPSession::Options options;
        options.cookieFile = file;
        options.resolveHosts = resolve;
        {
            KBXHTTPSession session(options);
            // The first session gets all four cookies from /set, including the session cookie
            // sess.
            QVERIFY(run(session, "http://a.example.com:%1/set"));
            QCOMPARE(names(session.cookieJar()->cookies()),
                     (QSet<QString>{"a.example.com|keep", "a.example.com|aged", "a.example.com|sess",
                                    ".example.com|wide"}));
        }
        // The file exists once the first session has been destroyed.
        QVERIFY(QFile::exists(file));
        // Owner, group and other bits: readable and writable by its owner alone.
        QCOMPARE(int(QFileInfo(file).permissions() & 0xF0FF), int(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        {
            KBXHTTPSession session(options);
            // The second session loads only from the file, so sess has gone because it had no
            // expiry.
            const QList<KBXCookie> cookies = session.cookieJar()->cookies();
            QCOMPARE(names(cookies), (QSet<QString>{"a.example.com|keep", "a.example.com|aged", ".example.com|wide"}));
            for (const KBXCookie &c : cookies)
                QCOMPARE(c.httpOnly, c.name == "aged");
            // The Cookie header of the next request carries the three cookies that were reloaded
            // from the file.
            QVERIFY(run(session, "http://a.example.com:%1/use"));
            QCOMPARE(cookiePairs(server.requests().last().header("Cookie")),
                     (QSet<QByteArray>{"keep=1", "aged=2", "wide=4"}));

            // A reply that expires a cookie removes it, from memory and from the file.
            QVERIFY(run(session, "http://a.example.com:%1/expire"));
        }
        // Reading the file straight into a new jar shows keep removed while aged and wide remain.
        KBXCookieJar reloaded(file);
        QCOMPARE(names(reloaded.cookies()), (QSet<QString>{"a.example.com|aged", ".example.com|wide"}));
    }

    void damagedFileLoadsEmpty_data()
    {
        QTest::addColumn<QByteArray>("content");
        const QByteArray good = goodFile();
        QTest::newRow("empty") << QByteArray();
        // Cutting the file at its midpoint ends it in the middle of a cookie line.
        QTest::newRow("truncated mid-line") << good.left(good.size() / 2);
        // Drops the trailing "# end N" line, which closes a complete file.
        QTest::newRow("end line missing") << good.left(good.lastIndexOf("# end"));
        // A trailer whose count does not match the two cookie lines.
        QTest::newRow("count mismatch") << QByteArray(good).replace("# end 2", "# end 3");
        QTest::newRow("garbage") << QByteArray("\x00\xff\x13garbage\n\tTRUE\n", 16);
        // Drops the first line, the file's header.
        QTest::newRow("no header") << good.mid(good.indexOf('\n') + 1);
        // A flag field whose value is neither TRUE nor FALSE.
        QTest::newRow("bad field")
            << QByteArray(good).replace("\tTRUE\t", "\tMAYBE\t");
    }
    void damagedFileLoadsEmpty()
    {
        QFETCH(QByteArray, content);
        const QString file = QDir(kbxtest::tempRoot()).filePath("damaged.cookies");
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(content);
        }
        {
            // Each damaged form loads as an empty jar and never as a partial one.
            KBXCookieJar jar(file);
            QVERIFY(jar.cookies().isEmpty());
            // The jar still works and writes a sound file again.
            QVERIFY(jar.setCookie(cookie("a.example.com", "fresh", "1", "/", false, 3600)));
        }
        // A fresh jar finds only the new cookie, so the damaged content was replaced rather than
        // added to.
        KBXCookieJar again(file);
        QCOMPARE(names(again.cookies()), QSet<QString>{"a.example.com|fresh"});
    }

    // Deleting by domain and name matches the domain exactly: a cookie of the parent
    // domain form (leading dot) stays.
    // The file is rewritten only for replies that set a cookie (redirects included),
    // and before the reply reaches its caller; other replies leave it untouched.
    void fileWrittenOnlyForRepliesThatSetCookies()
    {
        const QString file = QDir(kbxtest::tempRoot()).filePath("written.cookies");
        // Removes any file left from an earlier run, so the first inode comes from this test's own
        // write.
        QFile::remove(file);
        KBXHTTPSession::Options options;
        options.cookieFile = file;
        options.resolveHosts = resolve;
        KBXHTTPSession session(options);
        // Returns the file's inode, or -1 if stat fails. A rewrite that replaces the file gets a
        // new inode, so an unchanged inode shows no such write took place.
        const auto inode = [&file] {
            struct stat st {};
            return ::stat(QFile::encodeName(file).constData(), &st) == 0 ? qint64(st.st_ino) : qint64(-1);
        };
        // Reads the file from inside the success callback, so it captures what was on disk when
        // the reply reached its caller. On failure it holds the error text, and it holds "timed
        // out" if nothing arrives within 20 s.
        const auto fileAtReply = [&](const QString &path) {
            QByteArray seen = "no reply";
            session.GET(QStringLiteral("http://a.example.com:%1%2").arg(server.port()).arg(path), std::nullopt,
                        [&](const KBXHTTPTask &, const KBXHTTPResult &) {
                            QFile f(file);
                            seen = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("no file");
                        },
                        [&](const KBXHTTPTask &, const KBXError &e) { seen = e.toString().toUtf8(); });
            if (!QTest::qWaitFor([&] { return seen != "no reply"; }, 20000))
                return QByteArray("timed out");
            return seen;
        };

        // /set is the only reply so far that sets cookies, so its cookie must already be on disk
        // when the callback runs.
        QVERIFY(fileAtReply(QStringLiteral("/set")).contains("\tkeep\t1"));
        const qint64 written = inode();
        QVERIFY(written > 0);
        QCOMPARE(int(QFileInfo(file).permissions() & 0xF0FF), int(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        // /plain sets nothing, and each of these replies still finds keep in the file written by
        // /set.
        for (int i = 0; i < 3; ++i)
            QVERIFY(fileAtReply(QStringLiteral("/plain")).contains("\tkeep\t1"));
        // Lets any deferred save run before the inode is checked.
        QTest::qWait(50);
        QCOMPARE(inode(), written); // never rewritten, not even with the same text

        // /hop's cookie came with the redirect and not the final reply, yet it is on disk when the
        // final reply arrives.
        QVERIFY(fileAtReply(QStringLiteral("/hop")).contains("\thop\t5"));
        // The expiring reply has removed keep from the file before its callback runs.
        QVERIFY(!fileAtReply(QStringLiteral("/expire")).contains("\tkeep\t"));
    }

    // Changes that replies made within one event-loop turn reach the file in one
    // write, after that turn; nothing is written inline.
    void queuedSaveWritesLater()
    {
        const QString file = QDir(kbxtest::tempRoot()).filePath("queued.cookies");
        QFile::remove(file);
        KBXCookieJar jar(file);
        // Puts one cookie in the jar through the jar's own API before the engine-only inserts.
        QVERIFY(jar.setCookie(cookie("a.example.com", "first", "1", "/", false, 3600)));
        // Cookies stored the way a transfer stores them: through the engine alone.
        CURL *transfer = curl_easy_init();
        // The transfer shares the jar's libcurl share handle. An empty CURLOPT_COOKIEFILE turns on
        // the cookie engine, and CURLOPT_COOKIELIST then adds each line to the shared store
        // without calling setCookie.
        curl_easy_setopt(transfer, CURLOPT_SHARE, jar.curlShare());
        curl_easy_setopt(transfer, CURLOPT_COOKIEFILE, "");
        for (const char *name : {"second", "third"}) {
            const QByteArray line = KBXCookieJar::toLine(cookie("a.example.com", QString::fromLatin1(name), "2", "/", false, 3600));
            curl_easy_setopt(transfer, CURLOPT_COOKIELIST, line.constData());
            // Called twice in the same event-loop turn, once after each insert.
            jar.saveSoon();
        }
        curl_easy_cleanup(transfer);
        const auto content = [&file] {
            QFile f(file);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        // Straight after the calls the file does not hold second yet, so saveSoon wrote nothing
        // inline.
        QVERIFY(!content().contains("second"));
        // QTRY spins the event loop until the deferred save has written both engine-added cookies.
        QTRY_VERIFY(content().contains("\tsecond\t2") && content().contains("\tthird\t2"));
        // The trailer counts three cookies, first, second and third, all in the one file.
        QVERIFY(content().endsWith("# end 3\n"));
    }

    void deleteByDomainAndName()
    {
        const QString file = QDir(kbxtest::tempRoot()).filePath("delete.cookies");
        KBXHTTPSession::Options options;
        options.cookieFile = file;
        options.resolveHosts = resolve;
        KBXHTTPSession session(options);
        KBXCookieJar *jar = session.cookieJar();
        // The same name under the host-only and leading-dot forms of a.example.com, plus a session
        // cookie on that host and a cookie on another host.
        QVERIFY(jar->setCookie(cookie("a.example.com", "JSESSIONID", "host", "/", false, 3600)));
        QVERIFY(jar->setCookie(cookie(".a.example.com", "JSESSIONID", "dot", "/", false, 3600)));
        QVERIFY(jar->setCookie(cookie("a.example.com", "myacinfo", "m")));
        QVERIFY(jar->setCookie(cookie("b.example.com", "JSESSIONID", "other")));

        // Removes only the host-only JSESSIONID on a.example.com; the dot form and b.example.com's
        // cookie stay.
        jar->deleteCookies("a.example.com", "JSESSIONID");
        QCOMPARE(names(jar->cookies()),
                 (QSet<QString>{".a.example.com|JSESSIONID", "a.example.com|myacinfo", "b.example.com|JSESSIONID"}));
        // The request to a.example.com sends the dot-form JSESSIONID and myacinfo, and does not
        // send b.example.com's cookie.
        QVERIFY(run(session, "http://a.example.com:%1/q"));
        QCOMPARE(cookiePairs(server.requests().last().header("Cookie")),
                 (QSet<QByteArray>{"JSESSIONID=dot", "myacinfo=m"}));
        // Only the dot form is in the file, because myacinfo and b.example.com's cookie have no
        // expiry and are session cookies.
        QCOMPARE(names(KBXCookieJar(file).cookies()), QSet<QString>{".a.example.com|JSESSIONID"});

        // A domain that matches nothing deletes nothing, and all three cookies stay.
        jar->deleteCookies("nothing.example.com", "JSESSIONID");
        QCOMPARE(jar->cookies().size(), 3);

        // deleteAll empties memory, outgoing requests and the file.
        jar->deleteAll();
        QVERIFY(jar->cookies().isEmpty());
        QVERIFY(run(session, "http://a.example.com:%1/q"));
        QVERIFY(!server.requests().last().hasHeader("Cookie"));
        QVERIFY(KBXCookieJar(file).cookies().isEmpty());
    }

    void matchingRules_data()
    {
        QTest::addColumn<KBXCookie>("stored");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("sent");
        QTest::newRow("host-only, same host") << cookie("a.example.com", "c") << "http://a.example.com:%1/" << true;
        QTest::newRow("host-only, other host") << cookie("a.example.com", "c") << "http://b.example.com:%1/" << false;
        // A stored domain with no leading dot is host-only, so example.com's cookie is not sent to
        // a.example.com.
        QTest::newRow("host-only parent, subdomain") << cookie("example.com", "c") << "http://a.example.com:%1/"
                                                     << false;
        // The leading-dot form matches subdomains and also the bare domain in the next row.
        QTest::newRow("domain cookie, subdomain") << cookie(".example.com", "c") << "http://a.example.com:%1/"
                                                  << true;
        QTest::newRow("domain cookie, the domain") << cookie(".example.com", "c") << "http://example.com:%1/" << true;
        QTest::newRow("path prefix") << cookie("a.example.com", "c", "v", "/api") << "http://a.example.com:%1/api/x"
                                     << true;
        QTest::newRow("path elsewhere") << cookie("a.example.com", "c", "v", "/api")
                                        << "http://a.example.com:%1/other" << false;
        // Path /api does not match /apix, because a path must match up to a segment boundary.
        QTest::newRow("path not a segment") << cookie("a.example.com", "c", "v", "/api")
                                            << "http://a.example.com:%1/apix" << false;
        // A secure cookie is held back from a plain http URL.
        QTest::newRow("secure over http") << cookie("a.example.com", "c", "v", "/", true)
                                          << "http://a.example.com:%1/" << false;
        // A cookie that expired an hour ago is never sent.
        QTest::newRow("expired") << cookie("a.example.com", "c", "v", "/", false, -3600)
                                 << "http://a.example.com:%1/" << false;
    }
    void matchingRules()
    {
        QFETCH(KBXCookie, stored);
        QFETCH(QString, url);
        QFETCH(bool, sent);
        KBXHTTPSession::Options options;
        options.resolveHosts = resolve;
        // A fresh session for each row means the only cookie that can be sent is the one stored
        // for that row.
        KBXHTTPSession session(options);
        QVERIFY(session.cookieJar()->setCookie(stored));
        QVERIFY(run(session, url));
        // When the cookie is not sent, the header compares equal to an empty byte array.
        QCOMPARE(server.requests().last().header("Cookie"), sent ? QByteArray("c=v") : QByteArray());
    }

private:
    // Runs one GET to its outcome: true when it succeeded, with one callback.
    bool run(KBXHTTPSession &session, const QString &urlPattern)
    {
        // Shared with the callbacks, which may still come after a timeout.
        struct Outcome {
            int calls = 0;
            bool ok = false;
        };
        const auto out = std::make_shared<Outcome>();
        session.GET(urlPattern.arg(server.port()), std::nullopt,
                    [out](const KBXHTTPTask &, const KBXHTTPResult &) { ++out->calls, out->ok = true; },
                    [out](const KBXHTTPTask &, const KBXError &e) { ++out->calls, qWarning() << e.toString(); });
        // Waits up to 20 s for the first callback.
        if (!QTest::qWaitFor([&] { return out->calls > 0; }, 20000)) {
            qWarning("no outcome within 20 s");
            return false;
        }
        // One more pass of the event loop lets a second, wrong callback arrive, so the check below
        // catches an outcome that was delivered twice.
        QCoreApplication::processEvents();
        return out->ok && out->calls == 1;
    }

    static QByteArray goodFile()
    {
        // Two persistent cookies, so the file's trailer reads "# end 2", which the count-mismatch
        // row rewrites.
        const QString file = QDir(kbxtest::isolateXdg()).filePath("good.cookies");
        QFile::remove(file);
        {
            KBXCookieJar jar(file);
            jar.setCookie(cookie(".example.com", "one", "1", "/", false, 3600));
            jar.setCookie(cookie("a.example.com", "two", "2", "/", false, 3600));
        }
        QFile f(file);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }

    // One server shared by every test; its handler is set once in initTestCase.
    kbxtest::KBXTestServer server;
    QStringList resolve;
};


// Builds a main around QCoreApplication with no GUI.
QTEST_GUILESS_MAIN(TestCookieJar)
#include "test_cookie_jar.moc"
