// The icon cache against a loopback server: one download per URL however many rows
// ask, the file name and format on disk, failures, bodies that are not images and
// cached files that no longer decode.

#include "api/KBXDownloader.h"
#include "support/KBXTestEnv.h"
#include "KBXLoopbackServer.h"
#include "ui/sales/KBXIconCache.h"
#include "util/KBXEncodeUtil.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Encodes a solid 64x64 image as PNG in memory, as the body the loopback server sends.
QByteArray pngBytes(const QColor &colour)
{
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The colour at the icon's centre.
QColor centre(const QPixmap &pixmap) { return pixmap.toImage().pixelColor(24, 24); }
} // namespace

// Each function makes its own server, downloader, folder and cache, so no state carries over;
// initTestCase only isolates the home folders and drops proxies.
class TestIconCache : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        kbxtest::isolateXdg();
        kbxtest::clearProxyEnvironment();
    }

    void oneDownloadPerUrlThenFromDisk()
    {
        KBXLoopbackServer server;
        QVERIFY(server.listen());
        server.setHandler([](const KBXLoopbackRequest &) {
            return KBXLoopbackReply::text(pngBytes(Qt::red), "image/png");
        });
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("thumbnail"));
        KBXDownloader downloader;
        const QString url = server.baseUrl() + QStringLiteral("/icons/a.png");
        const QSize size(48, 48);
        {
            KBXIconCache cache(folder, &downloader);
            QSignalSpy ready(&cache, &KBXIconCache::iconReady);
            // Many rows paint the same icon before it arrives: the default image, one download.
            const QColor defaultColour = centre(cache.defaultIcon(size));
            for (int row = 0; row < 20; ++row)
                QCOMPARE(centre(cache.icon(url, size)), defaultColour);
            // iconReady fires once for the single download; the request count then shows that the
            // 20 calls shared it.
            QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, 20000);
            QCOMPARE(server.requests().size(), 1);
            // The icon download carries no Cookie header.
            QVERIFY(!server.requests().first().hasHeader("Cookie"));
            QCOMPARE(centre(cache.icon(url, size)), QColor(Qt::red));
            // Rounded corners (radius 10): the corner pixel is transparent.
            QCOMPARE(cache.icon(url, size).toImage().pixelColor(0, 0).alpha(), 0);

            // Expected name: the folder, then "V2" followed by the MD5 of the full URL, with no
            // extension.
            const QString file = folder + QStringLiteral("/V2") + KBXEncodeUtil::md5(url);
            QCOMPARE(cache.filePath(url), file);
            QFile stored(file);
            QVERIFY(stored.open(QIODevice::ReadOnly));
            // The stored bytes begin with the PNG signature, so the icon is kept as PNG whatever
            // was downloaded.
            QVERIFY(stored.read(8).startsWith("\x89PNG"));
            // Neither group nor others may read the cached file.
            QCOMPARE(stored.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
        }
        // A new session reads it from disk without a download.
        KBXIconCache again(folder, &downloader);
        QCOMPARE(centre(again.icon(url, size)), QColor(Qt::red));
        // Both counters show that the second cache used only the file.
        QCOMPARE(again.downloadsStarted(), 0);
        QCOMPARE(server.requests().size(), 1);
    }

    // Two kinds of failure: an HTTP error, and a 200 whose body does not decode as an image.
    void failuresKeepTheDefaultImage_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("not found") << 404 << QByteArray("missing");
        QTest::newRow("not an image") << 200 << QByteArray("<html>surely not a picture</html>");
    }
    void failuresKeepTheDefaultImage()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        KBXLoopbackServer server;
        QVERIFY(server.listen());
        // Each row is sent as text/html, so only the status and the body differ.
        server.setHandler([&](const KBXLoopbackRequest &) { return KBXLoopbackReply::text(body, "text/html", status); });
        QTemporaryDir dir;
        KBXDownloader downloader;
        KBXIconCache cache(dir.filePath(QStringLiteral("thumbnail")), &downloader);
        const QString url = server.baseUrl() + QStringLiteral("/icons/bad");
        const QSize size(48, 48);
        const QColor defaultColour = centre(cache.defaultIcon(size));
        cache.icon(url, size);
        // Waits until the download has ended, failed or not, before checking that nothing was
        // cached.
        QTRY_VERIFY_WITH_TIMEOUT(!cache.isDownloading(url), 20000);
        QCOMPARE(centre(cache.icon(url, size)), defaultColour);
        QVERIFY(!QFile::exists(cache.filePath(url)));
        // Not asked again in this session.
        cache.icon(url, size);
        // The failed URL is remembered for the session, so the second icon() call made no request.
        QCOMPARE(server.requests().size(), 1);
    }

    void noUrlIsTheDefaultWithoutADownload()
    {
        QTemporaryDir dir;
        KBXDownloader downloader;
        KBXIconCache cache(dir.filePath(QStringLiteral("thumbnail")), &downloader);
        const QSize size(48, 48);
        // An empty URL gives exactly the default image, pixel for pixel.
        QCOMPARE(cache.icon(QString(), size).toImage(), cache.defaultIcon(size).toImage());
        QCOMPARE(cache.downloadsStarted(), 0);
    }

    void corruptCachedFileIsDownloadedAgain()
    {
        KBXLoopbackServer server;
        QVERIFY(server.listen());
        server.setHandler([](const KBXLoopbackRequest &) {
            return KBXLoopbackReply::text(pngBytes(Qt::green), "image/png");
        });
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("thumbnail"));
        // The folder is made here so that the broken file can be written before any download.
        QVERIFY(QDir().mkpath(folder));
        KBXDownloader downloader;
        KBXIconCache cache(folder, &downloader);
        const QString url = server.baseUrl() + QStringLiteral("/icons/c.png");
        QFile broken(cache.filePath(url));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        // It starts with the PNG signature but cannot decode, so the cache has to treat it as
        // missing and fetch the icon again.
        broken.write("\x89PNG truncated");
        broken.close();

        QSignalSpy ready(&cache, &KBXIconCache::iconReady);
        cache.icon(url, QSize(48, 48));
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, 20000);
        QCOMPARE(centre(cache.icon(url, QSize(48, 48))), QColor(Qt::green));
        // The green download has replaced the broken file on disk.
        QVERIFY(!QImage(cache.filePath(url)).isNull());
    }

    void hangingUrlDoesNotBlock()
    {
        KBXLoopbackServer server;
        QVERIFY(server.listen());
        server.setHandler([](const KBXLoopbackRequest &) { return KBXLoopbackReply::hang(); });
        QTemporaryDir dir;
        KBXDownloader::Options options;
        // A 300 ms timeout makes the hanging request fail long before the 20 s wait of the test.
        options.timeoutMs = 300;
        KBXDownloader downloader(options);
        KBXIconCache cache(dir.filePath(QStringLiteral("thumbnail")), &downloader);
        const QString url = server.baseUrl() + QStringLiteral("/icons/hang");
        const QSize size(48, 48);
        // The call returns at once with the default image.
        QCOMPARE(cache.icon(url, size).toImage(), cache.defaultIcon(size).toImage());
        // The download is still running right after the call, so icon() did not wait for it.
        QVERIFY(cache.isDownloading(url));
        QTRY_VERIFY_WITH_TIMEOUT(!cache.isDownloading(url), 20000);
        // Once the timeout has ended the download, the default image remains.
        QCOMPARE(cache.icon(url, size).toImage(), cache.defaultIcon(size).toImage());
    }
};

QTEST_MAIN(TestIconCache)
#include "test_iconcache.moc"
