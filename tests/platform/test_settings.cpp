/*
 * Checks KBXSettings against real files in a per-run temporary directory. Each test makes its own
 * file with freshFile, writes through one instance and flushes, then reads back through a second
 * instance or a raw QSettings INI reader. The tests fix which text and date values survive a round
 * trip unchanged, and that an invalid date clears its key. They also check that the changed signal
 * fires once per write, after the value is stored, and on the receiver's thread even when the
 * write comes from a worker. isolateXdg must run first so that every path resolves under the test
 * root.
 */
#include "platform/KBXPaths.h"
#include "platform/KBXSettings.h"
#include "support/KBXTestEnv.h"

#include <QSignalSpy>
#include <QThread>
#include <QTimeZone>
#include <QtTest>

#include <memory>

class TestSettings : public QObject {
    Q_OBJECT

private:
    // Builds a per-test path under the test root and deletes any file left from an earlier run, so
    // each test starts with no stored keys. For "text" the path is <tempRoot>/settings-text.conf.
    // When no file exists, the failed remove is simply ignored.
    QString freshFile(const char *name)
    {
        const QString path = kbxtest::tempRoot() + QStringLiteral("/settings-") + QString::fromLatin1(name) + QStringLiteral(".conf");
        QFile::remove(path);
        return path;
    }

private Q_SLOTS:
    // Must run before anything touches KBXSettings::shared(), because the next test expects the
    // shared file under the test root's config directory.
    void initTestCase() { kbxtest::isolateXdg(); }

    void sharedInstanceUsesConfigDir()
    {
        QCOMPARE(KBXSettings::shared()->filePath(), kbxtest::tempRoot() + QStringLiteral("/config/Korbex/Korbex.conf"));
    }

    // What is written and flushed is read back unchanged by a new instance.
    void textRoundTrips_data()
    {
        // Each row is text an INI-style store could alter: quotes and separators that could split
        // or re-quote it, a leading @Variant( marker, a leading-zero number that must stay text, a
        // raw line break and backslash, the empty string, and a cookie-like value full of
        // semicolons, commas and equals signs.
        QTest::addColumn<QString>("text");
        QTest::newRow("e-mail") << QStringLiteral("dev+korbex@example.com");
        QTest::newRow("comma and quotes") << QStringLiteral("a, \"b\"; c=d");
        QTest::newRow("variant marker") << QStringLiteral("@Variant(abc)");
        QTest::newRow("looks like a number") << QStringLiteral("0118");
        QTest::newRow("unicode and line break") << QStringLiteral("Zoë ✓\nnext line\\x");
        QTest::newRow("empty") << QStringLiteral("");
        QTest::newRow("cookie") << QStringLiteral("DES58=HSARMTKNSRVXWFla; Max-Age=2592000; Path=/; Secure, dslang=US-EN");
    }

    void textRoundTrips()
    {
        QFETCH(QString, text);
        const QString path = freshFile("text");
        {
            // The inner block destroys the writer before the second instance opens the file, so
            // the reread sees only what reached disk.
            KBXSettings settings(path);
            settings.setString(KBXSettingsKey::TrustCookie, text);
            QVERIFY(settings.flush());
        }
        KBXSettings reread(path);
        QVERIFY(reread.contains(KBXSettingsKey::TrustCookie));
        QCOMPARE(reread.string(KBXSettingsKey::TrustCookie), text);
        // For the empty row, an empty but non-null result is what separates a stored empty string
        // from an absent key.
        QVERIFY(!reread.string(KBXSettingsKey::TrustCookie).isNull());
    }

    void datesRoundTripExactly_data()
    {
        QTest::addColumn<QDateTime>("date");
        // The rows cover several edge cases. There is millisecond precision and an explicit UTC
        // value. A named zone is given at 02:30 on the day its clocks go back, when that time
        // occurs twice. There is also the epoch itself, and -86400001 ms, one day and one
        // millisecond before it.
        QTest::newRow("with milliseconds")
            << QDateTime(QDate(2024, 3, 9), QTime(21, 5, 7, 123), QTimeZone::systemTimeZone());
        QTest::newRow("utc") << QDateTime(QDate(2031, 12, 31), QTime(23, 59, 59, 999), QTimeZone::utc());
        QTest::newRow("other zone") << QDateTime(QDate(2024, 10, 27), QTime(2, 30), QTimeZone("Europe/Berlin"));
        QTest::newRow("epoch") << QDateTime::fromMSecsSinceEpoch(0);
        QTest::newRow("before 1970") << QDateTime::fromMSecsSinceEpoch(-86400001);
    }

    void datesRoundTripExactly()
    {
        QFETCH(QDateTime, date);
        const QString path = freshFile("date");
        {
            KBXSettings settings(path);
            settings.setDate(KBXSettingsKey::LastRefreshTime, date);
            QVERIFY(settings.flush());
        }
        KBXSettings reread(path);
        const QDateTime back = reread.date(KBXSettingsKey::LastRefreshTime);
        QVERIFY(back.isValid());
        // Millisecond counts are compared directly, so rounding to whole seconds, such as losing
        // the 123 ms of the first row, shows up as a plain number mismatch.
        QCOMPARE(back.toMSecsSinceEpoch(), date.toMSecsSinceEpoch());
        QCOMPARE(back, date);
    }

    void missingOrBadDatesAreInvalid()
    {
        KBXSettings settings(freshFile("baddate"));
        // A key never written reads as an invalid date. So does text that is not a stored date,
        // such as "yesterday" written through setString.
        QVERIFY(!settings.date(KBXSettingsKey::LastRefreshTime).isValid());
        settings.setString(KBXSettingsKey::LastRefreshTime, QStringLiteral("yesterday"));
        QVERIFY(!settings.date(KBXSettingsKey::LastRefreshTime).isValid());
        settings.setDate(KBXSettingsKey::LastRefreshTime, QDateTime::fromMSecsSinceEpoch(5));
        settings.setDate(KBXSettingsKey::LastRefreshTime, QDateTime()); // an invalid date clears the key
        QVERIFY(!settings.contains(KBXSettingsKey::LastRefreshTime));
    }

    // One notification per change, naming the key, after the value is in place.
    void changeNotificationPerKey()
    {
        KBXSettings settings(freshFile("notify"));
        QStringList seen;
        QObject receiver;
        // The slot reads the value inside the notification, so each expected entry shows the value
        // as it stood when the signal fired.
        connect(&settings, &KBXSettings::changed, &receiver, [&](const QString &key) {
            seen << key + QLatin1Char('=') + settings.string(key);
        });
        settings.setString(KBXSettingsKey::LoginEmail, QStringLiteral("a@b.c"));
        settings.setString(KBXSettingsKey::LoginEmail, QStringLiteral("a@b.c"));
        settings.setDate(KBXSettingsKey::LastRefreshTime, QDateTime::fromMSecsSinceEpoch(1000));
        settings.remove(KBXSettingsKey::LoginEmail);
        settings.setString(KBXSettingsKey::CurrentProviderId, QString()); // none: removal
        // The identical second write still notifies, so the e-mail appears twice. The date key
        // reads as empty through string(). The removal and the null-string write both notify, with
        // no value left.
        QCOMPARE(seen, (QStringList{QStringLiteral("kKBMDefaultsLoginEmail=a@b.c"),
                                    QStringLiteral("kKBMDefaultsLoginEmail=a@b.c"),
                                    QStringLiteral("kKBMLastRefreshTimeDefaults="),
                                    QStringLiteral("kKBMDefaultsLoginEmail="),
                                    QStringLiteral("kKBMDefaultsCurrentProviderId=")}));
    }

    // A write from a background thread reaches main-thread observers through their event loop.
    void writeFromAnotherThread()
    {
        KBXSettings settings(freshFile("thread"));
        QObject receiver;
        QStringList keys;
        bool onMain = false;
        // The receiver lives on the main thread, so a signal emitted on the worker is queued. Its
        // slot runs only when the main event loop runs; thread() here is the test object's, the
        // main thread.
        connect(&settings, &KBXSettings::changed, &receiver, [&](const QString &key) {
            keys << key;
            onMain = QThread::currentThread() == thread();
        });
        std::unique_ptr<QThread> worker(QThread::create([&settings]() {
            settings.setString(KBXSettingsKey::CurrentProviderId, QStringLiteral("118"));
            settings.flush();
        }));
        worker->start();
        QVERIFY(worker->wait());
        // QTRY_COMPARE spins the main event loop until the queued notification arrives, and it
        // must carry exactly one key.
        QTRY_COMPARE(keys, QStringList{KBXSettingsKey::CurrentProviderId});
        QVERIFY(onMain);
        QCOMPARE(settings.string(KBXSettingsKey::CurrentProviderId), QStringLiteral("118"));
    }

    void flushWritesToDiskAndReportsFailure()
    {
        const QString path = freshFile("flush");
        KBXSettings settings(path);
        settings.setString(KBXSettingsKey::LoginEmail, QStringLiteral("x@y.z"));
        QVERIFY(settings.flush());
        // A plain QSettings INI reader finds the same key name and text, so the file uses the key
        // as given.
        QSettings raw(path, QSettings::IniFormat);
        QCOMPARE(raw.value(KBXSettingsKey::LoginEmail).toString(), QStringLiteral("x@y.z"));

        // This directory under /proc does not exist and cannot be created, so the write fails and
        // flush must return false.
        KBXSettings unwritable(QStringLiteral("/proc/korbex-no-such-dir/Korbex.conf"));
        unwritable.setString(KBXSettingsKey::LoginEmail, QStringLiteral("x@y.z"));
        QVERIFY(!unwritable.flush());
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
