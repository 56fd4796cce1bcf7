/*
 * Each test runs the command-line tool through KBXCliRunner, sets environment variables on it
 * where needed, and checks the exit code, stderr and stdout. exitCodes is table driven: each row
 * gives the arguments, a KORBEX_ENDPOINTS value, the expected exit code and text that stderr must
 * contain. Unless --verbose is among the arguments, no stderr line may begin with a date and a
 * space. The rows keep one split of exit codes: 2 for usage errors, 1 for a command that cannot go
 * on, and 0 for help. The other tests compare the two forms of help, read KORBEX_LOG, require help
 * for every command, and pin the JSON printed when nothing is stored.
 */
#include "KBXCliRunner.h"

#include <QJsonArray>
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
        // An empty endpoints value means the loopback defaults set in exitCodes; a non-empty one
        // replaces them all.
        QTest::addColumn<QString>("endpoints");
        QTest::addColumn<int>("exitCode");
        // This is a piece of stderr, not all of it; an empty message matches any stderr, so the
        // help rows check only the exit code and stdout.
        QTest::addColumn<QString>("message");
        QTest::newRow("no command") << QStringList{} << "" << 2 << "a command is needed";
        QTest::newRow("unknown command") << QStringList{"sync"} << "" << 2 << "unknown command \"sync\"";
        QTest::newRow("unknown option") << QStringList{"show", "--xml"} << "" << 2 << "unknown option \"--xml\"";
        QTest::newRow("option of another command") << QStringList{"refresh", "--json"} << "" << 2 << "unknown option";
        QTest::newRow("missing e-mail") << QStringList{"login"} << "" << 2 << "login needs EMAIL";
        QTest::newRow("empty e-mail") << QStringList{"login", ""} << "" << 2 << "login needs EMAIL";
        QTest::newRow("extra word") << QStringList{"accounts", "all"} << "" << 2 << "accounts takes no arguments";
        // An ftp base is refused with exit 2, and the message names the variable.
        QTest::newRow("bad endpoints") << QStringList{"show"} << "identity=ftp://x" << 2 << "KORBEX_ENDPOINTS";
        QTest::newRow("help") << QStringList{"--help"} << "" << 0 << "";
        QTest::newRow("command help") << QStringList{"switch-team", "--help"} << "" << 0 << "";
        // --help is expected to win even when the words before it would be a usage error on their
        // own.
        QTest::newRow("help wins over bad words") << QStringList{"login", "a", "b", "--help"} << "" << 0 << "";
        QTest::newRow("refresh signed out") << QStringList{"refresh"} << "" << 1 << "No account is signed in";
        // Error domains and codes are for --verbose alone.
        QTest::newRow("verbose refresh signed out") << QStringList{"refresh", "--verbose"} << "" << 1
                                                    << "No account is signed in; sign in with: korbex-cli login EMAIL "
                                                       "(in.korbex.cli 2)";
        QTest::newRow("help COMMAND") << QStringList{"help", "teams"} << "" << 0 << "";
        QTest::newRow("help --verbose COMMAND") << QStringList{"help", "--verbose", "show"} << "" << 0 << "";
        QTest::newRow("help of no command") << QStringList{"help", "sync"} << "" << 2 << "unknown command \"sync\"";
        QTest::newRow("help of two commands") << QStringList{"help", "show", "teams"} << "" << 2
                                              << "help takes one command";
        // --verbose is read as an option, not as the EMAIL argument, so login still lacks its
        // address.
        QTest::newRow("verbose is no word") << QStringList{"login", "--verbose"} << "" << 2 << "login needs EMAIL";
        // After --, --verbose is an ordinary word, so accounts rejects it as an argument.
        QTest::newRow("after --, a word") << QStringList{"accounts", "--", "--verbose"} << "" << 2
                                          << "accounts takes no arguments";
        QTest::newRow("teams signed out") << QStringList{"teams"} << "" << 1 << "No account is signed in";
        QTest::newRow("logout signed out") << QStringList{"logout"} << "" << 1 << "No account is signed in";
        QTest::newRow("unknown account") << QStringList{"switch-account", "x@y.test"} << "" << 1
                                         << "No stored account x@y.test";
        // An e-mail with no password available fails with exit 1, not as a usage error.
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
                                                                      "session=http://127.0.0.1:9,api=http://127.0.0.1:9,"
                                                                      "lookup=http://127.0.0.1:9,rates=http://127.0.0.1:9")
                                                     : endpoints);
        const KBXCliResult result = cli.run(arguments);
        QCOMPARE(result.exitCode, exitCode);
        QVERIFY2(result.err.contains(message), qPrintable(result.err));
        // Every row that expects exit 0 is a help request, so its stdout must open with the usage
        // line.
        if (exitCode == 0)
            QVERIFY(result.out.startsWith(QStringLiteral("Usage: korbex-cli")));
        // Whatever happened, nothing but the command's own lines.
        QVERIFY2(!result.err.contains(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d "),
                                                         QRegularExpression::MultilineOption)) ||
                     arguments.contains(QStringLiteral("--verbose")),
                 qPrintable(result.err));
    }

    void helpCommandIsCommandHelp()
    {
        // Two separate runners make the two outputs independent runs; `help X` and `X --help` must
        // print the same stdout.
        const KBXCliResult help = KBXCliRunner().run({QStringLiteral("help"), QStringLiteral("switch-team")});
        const KBXCliResult option = KBXCliRunner().run({QStringLiteral("switch-team"), QStringLiteral("--help")});
        QCOMPARE(help.exitCode, 0);
        QCOMPARE(help.out, option.out);
    }

    void logLevel_data()
    {
        QTest::addColumn<QString>("level");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("debug") << "debug" << 0;
        QTest::newRow("any case") << "Warning" << 0;
        // An empty KORBEX_LOG falls back to the default level instead of failing. Level names
        // match in any case, as "Warning" shows, while a numeric level is refused.
        QTest::newRow("empty means the default") << "" << 0;
        QTest::newRow("unknown level") << "loud" << 2;
        QTest::newRow("a number") << "3" << 2;
    }
    void logLevel()
    {
        QFETCH(QString, level);
        QFETCH(int, exitCode);
        KBXCliRunner cli;
        cli.environment().insert(QStringLiteral("KORBEX_LOG"), level);
        // accounts --json exits 0 with nothing stored, so the exit code here shows only how
        // KORBEX_LOG was read.
        const KBXCliResult result = cli.run({QStringLiteral("accounts"), QStringLiteral("--json")});
        QCOMPARE(result.exitCode, exitCode);
        // A refused level exits 2 and quotes the value back, e.g. KORBEX_LOG: "loud" is not a
        // level.
        if (exitCode == 2)
            QVERIFY2(result.err.contains(QStringLiteral("KORBEX_LOG: \"%1\" is not a level").arg(level)),
                     qPrintable(result.err));
    }

    void everyCommandHasHelp_data()
    {
        QTest::addColumn<QString>("command");
        // Nine commands; a new command needs a row here for its help to be checked.
        for (const char *name :
             {"login", "login-key", "refresh", "show", "accounts", "switch-account", "teams", "switch-team", "logout"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void everyCommandHasHelp()
    {
        QFETCH(QString, command);
        const KBXCliResult result = KBXCliRunner().run({command, QStringLiteral("--help")});
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(result.out.startsWith(QStringLiteral("Usage: korbex-cli ") + command), qPrintable(result.out));
        // At least three newline characters, so the help is more than a bare usage line.
        QVERIFY(result.out.count(QLatin1Char('\n')) >= 3);
    }

    void showOnAFreshInstallation()
    {
        const KBXCliResult result = KBXCliRunner().run({QStringLiteral("show"), QStringLiteral("--json")});
        QCOMPARE(result.exitCode, 0);
        // units and proceeds are display strings, "0" and "$0.00", while status is the number 0;
        // account, team, dateLabel and day are null.
        const QJsonObject expected{{"account", QJsonValue()}, {"team", QJsonValue()},   {"status", 0},
                                   {"statusLine", "Not Login"}, {"dateLabel", QJsonValue()}, {"day", QJsonValue()},
                                   {"units", "0"},            {"proceeds", "$0.00"},     {"apps", QJsonArray()},
                                   {"pendingDays", QJsonArray()}, {"leftOutCurrencies", QJsonArray()}};
        QJsonObject shown = QJsonDocument::fromJson(result.out.toUtf8()).object();
        // take() removes version, unitsTotal and proceedsTotal as they are checked, so the rest
        // must equal expected key for key, with nothing extra.
        QCOMPARE(shown.take(QStringLiteral("version")).toInt(), 1);
        QCOMPARE(shown.take(QStringLiteral("unitsTotal")), QJsonValue(0));
        QCOMPARE(shown.take(QStringLiteral("proceedsTotal")), QJsonValue(0));
        QCOMPARE(shown, expected);

        // Nothing stored is no error for the lists either.
        const KBXCliResult accounts = KBXCliRunner().run({QStringLiteral("accounts"), QStringLiteral("--json")});
        QCOMPARE(accounts.exitCode, 0);
        // This is compared as raw text, so key order, compact spacing and the trailing newline are
        // all pinned; stderr must stay empty.
        QCOMPARE(accounts.out, QStringLiteral("{\"accounts\":[],\"version\":1}\n"));
        QCOMPARE(accounts.err, QString());
        const KBXCliResult teams = KBXCliRunner().run({QStringLiteral("teams"), QStringLiteral("--json")});
        QCOMPARE(teams.exitCode, 0);
        // teams is compared as a parsed object, so only its keys and values matter.
        QCOMPARE(QJsonDocument::fromJson(teams.out.toUtf8()).object(),
                 (QJsonObject{{"version", 1}, {"account", QJsonValue()}, {"teams", QJsonArray()}}));
    }
};

QTEST_GUILESS_MAIN(TestCliUsage)
#include "test_cli_usage.moc"
