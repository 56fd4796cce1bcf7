#include "support/KBXTestEnv.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

// The programs start without the libraries that only the network, the keyring and
// the sign-in's cryptography need: those are loaded when first used. A direct link
// to one of them (a new call that bypasses its loader) would bring its cost back
// into every start; this catches it.
class TestStartLibraries : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void loadedOnFirstUseOnly_data()
    {
        QTest::addColumn<QString>("program");
        QTest::newRow("korbex") << QStringLiteral("korbex");
        QTest::newRow("korbex-cli") << QStringLiteral("korbex-cli");
    }

    void loadedOnFirstUseOnly()
    {
        QFETCH(QString, program);
        const QString path = kbxtest::binDir() + QLatin1Char('/') + program;
        if (!QFile::exists(path))
            QSKIP("the program is not built");
        if (QStandardPaths::findExecutable(QStringLiteral("readelf")).isEmpty())
            QSKIP("readelf (binutils) is not installed");
        QProcess readelf;
        readelf.start(QStringLiteral("readelf"), {QStringLiteral("--dynamic"), path});
        QVERIFY(readelf.waitForFinished(60000));
        QCOMPARE(readelf.exitCode(), 0);
        const QString dynamic = QString::fromLocal8Bit(readelf.readAllStandardOutput());
        QVERIFY(dynamic.contains(QLatin1String("(NEEDED)")));
        for (const char *library : {"libcurl", "libsecret", "libssl", "libcrypto", "libQt6Network"})
            QVERIFY2(!dynamic.contains(QLatin1String("[") + QLatin1String(library)), library);
    }
};

QTEST_GUILESS_MAIN(TestStartLibraries)
#include "test_startlibraries.moc"
