/*
 * Tests the downloader against a loopback server: which statuses deliver a body, the size cap,
 * cancellation and the timeout. Each test installs its own server handler and starts downloads
 * through start(). start() records every outcome into a shared Result, so a test can check that
 * exactly one callback ran and that it ran on the main thread. The failure cases are told apart by
 * the code in the error.
 */
#include "api/KBXDownloader.h"
#include "support/KBXTestServer.h"
#include "util/KBXMainThread.h"

#include <QTest>

namespace {

// onMainThread starts true and is ANDed on each callback, so one callback off the main thread
// leaves it false for good.
struct Result {
    int calls = 0;
    bool ok = false;
    bool onMainThread = true;
    QByteArray body;
    KBXError error;
    KBXHTTPResponsePtr response;
};

// Both callbacks hold the shared Result, so it stays alive however late they run. The id that
// get() returns is what isRunning and cancel take.
quint64 start(KBXDownloader &d, const QString &url, std::shared_ptr<Result> out)
{
    return d.get(
        url,
        [out](const KBXHTTPResponsePtr &response, const QByteArray &body) {
            ++out->calls;
            out->ok = true;
            out->onMainThread = out->onMainThread && kbxIsMainThread();
            out->body = body;
            out->response = response;
        },
        [out](const KBXHTTPResponsePtr &response, const KBXError &error) {
            ++out->calls;
            out->onMainThread = out->onMainThread && kbxIsMainThread();
            out->error = error;
            out->response = response;
        });
}

} // namespace

class TestDownload : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(server.start());
    }

    void statuses_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<bool>("ok");
        QTest::newRow("200 png") << 200 << QByteArray("image/png") << true;
        QTest::newRow("203 any type") << 203 << QByteArray("text/html") << true;
        QTest::newRow("404") << 404 << QByteArray("text/html") << false;
        QTest::newRow("500") << 500 << QByteArray("image/png") << false;
    }
    // Any 2xx delivers the body whatever its type; anything else fails with -1011.
    void statuses()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(bool, ok);
        // The explicit length of 10 keeps the whole literal, including a zero byte that would
        // otherwise end it, so the check covers binary content.
        const QByteArray body("\x89PNG\r\n\x1a\n\x00\x01", 10);
        // The handler captures by reference; that is only valid because the test waits for the
        // outcome before these locals go out of scope.
        server.setHandler([&](const KBXLoopbackRequest &) { return KBXLoopbackReply::text(body, contentType, status); });
        server.clearRequests();

        KBXDownloader downloader;
        auto out = std::make_shared<Result>();
        // The double slash checks that the target is sent exactly as given, with no slashes
        // collapsed.
        const quint64 id = start(downloader, server.baseUrl() + "//icons/a.png", out);
        // The download counts as running right after get() returns, before the event loop has run.
        QVERIFY(downloader.isRunning(id));
        QTRY_COMPARE_WITH_TIMEOUT(out->calls, 1, 20000);
        // One more event-loop pass lets any second callback show up before calls is checked.
        QCoreApplication::processEvents();
        QCOMPARE(out->calls, 1);
        QVERIFY(out->onMainThread);
        QVERIFY(!downloader.isRunning(id));
        QCOMPARE(out->ok, ok);
        QCOMPARE(out->response->statusCode, status);
        if (ok) {
            QCOMPARE(out->body, body);
        } else {
            // A non-2xx status fails with -1011, and the body still arrives in responseBody.
            QCOMPARE(out->error.code, qint64(-1011));
            QCOMPARE(out->error.responseBody, body);
        }
        // A plain GET: exactly the target given and no headers of the service session.
        const KBXLoopbackRequest r = server.requests().last();
        QCOMPARE(r.target, QByteArray("//icons/a.png"));
        QVERIFY(!r.hasHeader("User-Agent"));
        QVERIFY(!r.hasHeader("Accept-Language"));
        QVERIFY(!r.hasHeader("Cookie"));
    }

    // Icons are capped at a few megabytes: a bigger reply fails with -1103 and no body.
    void oversizedIcon_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<bool>("ok");
        QTest::newRow("icon-sized") << qint64(512 * 1024) << true;
        // 512 KiB passes and 64 MiB fails, so the cap lies between the two; the message below
        // names 4 MB.
        QTest::newRow("over the cap") << qint64(64 * 1024 * 1024) << false;
    }
    void oversizedIcon()
    {
        QFETCH(qint64, bytes);
        QFETCH(bool, ok);
        server.setHandler([bytes](const KBXLoopbackRequest &) { return KBXLoopbackReply::stream(bytes, false, "image/png"); });
        KBXDownloader downloader;
        auto out = std::make_shared<Result>();
        start(downloader, server.baseUrl() + "/huge.png", out);
        QTRY_COMPARE_WITH_TIMEOUT(out->calls, 1, 20000);
        QCOMPARE(out->ok, ok);
        if (ok) {
            QCOMPARE(out->body.size(), bytes);
        } else {
            QCOMPARE(out->error.code, KBXURLError::DataLengthExceedsMaximum);
            QVERIFY2(out->error.description.endsWith(QStringLiteral("was larger than 4 MB.")),
                     qPrintable(out->error.description));
            QVERIFY(out->error.responseBody.isEmpty());
        }
    }

    // A cancelled download ends once, with -999, queued like every other outcome.
    void cancel()
    {
        server.clearRequests();
        server.setHandler([](const KBXLoopbackRequest &r) {
            return r.path() == "/slow" ? KBXLoopbackReply::hang() : KBXLoopbackReply::text("icon", "image/png");
        });
        KBXDownloader downloader;
        auto cancelled = std::make_shared<Result>();
        auto next = std::make_shared<Result>();
        const quint64 id = start(downloader, server.baseUrl() + "/slow", cancelled);
        // Waits until the server has the request, so cancel hits a transfer that is in flight.
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 20000);
        downloader.cancel(id);
        QCOMPARE(cancelled->calls, 0); // never inside cancel()
        QVERIFY(!downloader.isRunning(id));
        // Waiting for a second download keeps the event loop turning long enough for the queued
        // cancellation outcome to arrive.
        start(downloader, server.baseUrl() + "/fast", next);
        QTRY_COMPARE_WITH_TIMEOUT(next->calls, 1, 20000);
        QCOMPARE(cancelled->calls, 1);
        QVERIFY(!cancelled->ok);
        QCOMPARE(cancelled->error.code, qint64(-999));
        QVERIFY(next->ok);
        downloader.cancel(id); // already ended: nothing happens
        QCoreApplication::processEvents();
        QCOMPARE(cancelled->calls, 1);
    }

    void silentServerTimesOut()
    {
        server.setHandler([](const KBXLoopbackRequest &) { return KBXLoopbackReply::hang(); });
        KBXDownloader::Options options;
        // A 300 ms limit against a server that never answers must fail with -1001, well inside the
        // 20 s wait.
        options.timeoutMs = 300;
        KBXDownloader downloader(options);
        auto out = std::make_shared<Result>();
        start(downloader, server.baseUrl() + "/hang", out);
        QTRY_COMPARE_WITH_TIMEOUT(out->calls, 1, 20000);
        QCOMPARE(out->error.code, qint64(-1001));
    }

private:
    // Each test sets its own handler on this shared server.
    kbxtest::KBXTestServer server;
};

// Builds a main around QCoreApplication with no GUI.
QTEST_GUILESS_MAIN(TestDownload)
#include "test_download.moc"
