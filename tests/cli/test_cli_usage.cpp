#include "KBXCliRunner.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

// The command line itself: usage errors, help, and what a fresh installation shows.
// No service is needed; none is contacted.
class TestCliUsage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { kbxtest::isolateXdg(); }

    void exitCodes_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("endpoints");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        QTest::newRow("no command") << QStringList{} << "" << 2 << "a command is needed";
        QTest::newRow("unknown command") << QStringList{"sync"} << "" << 2 << "unknown command \"sync\"";
        QTest::newRow("unknown option") << QStringList{"show", "--xml"} << "" << 2 << "unknown option \"--xml\"";
        QTest::newRow("option of another command") << QStringList{"refresh", "--json"} << "" << 2 << "unknown option";
        QTest::newRow("missing e-mail") << QStringList{"login"} << "" << 2 << "login needs EMAIL";
        QTest::newRow("empty e-mail") << QStringList{"login", ""} << "" << 2 << "login needs EMAIL";
        QTest::newRow("extra word") << QStringList{"accounts", "all"} << "" << 2 << "accounts takes no arguments";
        QTest::newRow("bad endpoints") << QStringList{"show"} << "identity=ftp://x" << 2 << "KORBEX_ENDPOINTS";
        QTest::newRow("help") << QStringList{"--help"} << "" << 0 << "";
        QTest::newRow("command help") << QStringList{"switch-team", "--help"} << "" << 0 << "";
        QTest::newRow("help wins over bad words") << QStringList{"login", "a", "b", "--help"} << "" << 0 << "";
        QTest::newRow("refresh signed out") << QStringList{"refresh"} << "" << 1 << "(in.korbex.cli 2)";
        QTest::newRow("teams signed out") << QStringList{"teams"} << "" << 1 << "No account is signed in";
        QTest::newRow("logout signed out") << QStringList{"logout"} << "" << 1 << "No account is signed in";
        QTest::newRow("unknown account") << QStringList{"switch-account", "x@y.test"} << "" << 1
                                         << "No stored account x@y.test";
        QTest::newRow("no password") << QStringList{"login", "a@b.test"} << "" << 1 << "No password";
    }
    void exitCodes()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, endpoints);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        KBXCliRunner cli;
        // Nothing here may reach a network: every endpoint is a closed loopback port.
        cli.environment().insert(QStringLiteral("KORBEX_ENDPOINTS"),
                                 endpoints.isEmpty() ? QStringLiteral("identity=http://127.0.0.1:9,itc=http://127.0.0.1:9,"
                                                                      "asc=http://127.0.0.1:9,reporting=http://127.0.0.1:9,"
                                                                      "session=http://127.0.0.1:9")
                                                     : endpoints);
        const KBXCliResult result = cli.run(arguments);
        QCOMPARE(result.exitCode, exitCode);
        QVERIFY2(result.err.contains(message), qPrintable(result.err));
        if (exitCode == 0)
            QVERIFY(result.out.startsWith(QStringLiteral("Usage: korbex-cli")));
    }

    void everyCommandHasHelp_data()
    {
        QTest::addColumn<QString>("command");
        for (const char *name :
             {"login", "refresh", "show", "accounts", "switch-account", "teams", "switch-team", "logout"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void everyCommandHasHelp()
    {
        QFETCH(QString, command);
        const KBXCliResult result = KBXCliRunner().run({command, QStringLiteral("--help")});
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(result.out.startsWith(QStringLiteral("Usage: korbex-cli ") + command), qPrintable(result.out));
        QVERIFY(result.out.count(QLatin1Char('\n')) >= 3);
    }

    void showOnAFreshInstallation()
    {
        const KBXCliResult result = KBXCliRunner().run({QStringLiteral("show"), QStringLiteral("--json")});
        QCOMPARE(result.exitCode, 0);
        const QJsonObject expected{{"account", QJsonValue()}, {"team", QJsonValue()},   {"status", 0},
                                   {"statusLine", "Not Login"}, {"dateLabel", QJsonValue()}, {"day", QJsonValue()},
                                   {"units", "0"},            {"proceeds", "$0.00"},     {"apps", QJsonArray()}};
        QCOMPARE(QJsonDocument::fromJson(result.out.toUtf8()).object(), expected);
    }
};

QTEST_GUILESS_MAIN(TestCliUsage)
#include "test_cli_usage.moc"
