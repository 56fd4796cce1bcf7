#include "platform/KBXPaths.h"
#include "platform/KBXSettings.h"
#include "support/KBXTestEnv.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QtTest>

#include <sys/stat.h>

namespace {
int modeOf(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

void writeFile(const QString &path, const QByteArray &data, int mode)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
    f.close();
    QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
}
} // namespace

class TestPaths : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        kbxtest::isolateXdg();
        ::umask(022); // the usual default, which would leave new files readable by all
    }

    // What an earlier version left readable by everyone is made private on the
    // first use of the folder; links are left alone, the contents are kept.
    void looseModesAreTightenedAtStart()
    {
        const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Korbex";
        QVERIFY(QDir().mkpath(data + "/sub"));
        QVERIFY(::chmod(QFile::encodeName(data).constData(), 0755) == 0);
        QVERIFY(::chmod(QFile::encodeName(data + "/sub").constData(), 0775) == 0);
        writeFile(data + "/Korbex_2.sqlite", "store", 0644);
        writeFile(data + "/Korbex_2.sqlite-wal", "wal", 0664);
        writeFile(data + "/sub/icon.png", "png", 0666);
        const QString outside = kbxtest::tempRoot() + "/outside.txt";
        writeFile(outside, "x", 0644);
        QVERIFY(QFile::link(outside, data + "/link"));
        const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + "/Korbex";
        QVERIFY(QDir().mkpath(cache));
        QVERIFY(::chmod(QFile::encodeName(cache).constData(), 0755) == 0);
        writeFile(cache + "/thumb.png", "png", 0644);

        QCOMPARE(KBXPaths::dataDir(), data);
        // The cache, not asked for yet, is narrowed along with the first folder used.
        QCOMPARE(modeOf(cache), 0700);
        QCOMPARE(modeOf(cache + "/thumb.png"), 0600);
        QCOMPARE(modeOf(data), 0700);
        QCOMPARE(modeOf(data + "/sub"), 0700);
        QCOMPARE(modeOf(data + "/Korbex_2.sqlite"), 0600);
        QCOMPARE(modeOf(data + "/Korbex_2.sqlite-wal"), 0600);
        QCOMPARE(modeOf(data + "/sub/icon.png"), 0600);
        QCOMPARE(modeOf(outside), 0644); // reached only through a link
        QFile store(data + "/Korbex_2.sqlite");
        QVERIFY(store.open(QIODevice::ReadOnly));
        QCOMPARE(store.readAll(), QByteArray("store"));
    }

    void newFoldersArePrivate()
    {
        QCOMPARE(modeOf(KBXPaths::configDir()), 0700);
        QCOMPARE(modeOf(KBXPaths::cacheDir()), 0700);
        const QString nested = kbxtest::tempRoot() + "/a/b/c";
        QVERIFY(KBXPaths::makePrivateDir(nested));
        QCOMPARE(modeOf(nested), 0700);
    }

    // The settings file holds the trust value: created 0600, still 0600 after each
    // write, and an older 0644 file is narrowed when it is opened.
    void settingsFileIsPrivate()
    {
        const QString path = KBXPaths::settingsFile();
        {
            KBXSettings settings(path);
            QCOMPARE(modeOf(path), 0600);
            settings.setString(KBXSettingsKey::TrustCookie, "DESabc123=value");
            QVERIFY(settings.flush());
            QCOMPARE(modeOf(path), 0600);
        }
        QCOMPARE(modeOf(path), 0600);
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0644) == 0);
        KBXSettings again(path);
        QCOMPARE(modeOf(path), 0600);
        QCOMPARE(again.string(KBXSettingsKey::TrustCookie), QStringLiteral("DESabc123=value"));
    }
};

QTEST_GUILESS_MAIN(TestPaths)
#include "test_paths.moc"
