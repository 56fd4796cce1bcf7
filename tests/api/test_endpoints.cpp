/*
 * Tests endpoint configuration: the built-in defaults, parsing of a comma-separated list of
 * name=base entries, errors that name the bad entry, URL building that keeps paths as written, and
 * the check made at startup. For the startup check the test program runs its own binary as a child
 * with ChildMarker set. In that mode main() only resolves the endpoints from the environment and
 * prints the identity base. The parent then judges the exit code, stdout and stderr.
 */
#include "api/KBXEndpoints.h"
#include "support/KBXTestEnv.h"

#include <QCoreApplication>
#include <QProcess>
#include <QtTest>

// Run as a child with this variable set, the test program only resolves the
// endpoints from the environment and prints the identity base.
static const char *const ChildMarker = "KBX_TEST_ENDPOINTS_CHILD";

class TestEndpoints : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { kbxtest::isolateXdg(); }

    void defaultsAreApplesHostsOverHttps()
    {
        // Every default base uses https. names() gives the fixed order of the eight services.
        const KBXEndpoints e = KBXEndpoints::defaults();
        QCOMPARE(e.identity, QStringLiteral("https://idmsa.apple.com"));
        QCOMPARE(e.itc, QStringLiteral("https://itunesconnect.apple.com"));
        QCOMPARE(e.asc, QStringLiteral("https://appstoreconnect.apple.com"));
        QCOMPARE(e.reporting, QStringLiteral("https://reportingitc2.apple.com"));
        QCOMPARE(e.session, QStringLiteral("https://olympus.itunes.apple.com"));
        QCOMPARE(e.api, QStringLiteral("https://api.appstoreconnect.apple.com"));
        QCOMPARE(e.lookup, QStringLiteral("https://itunes.apple.com"));
        QCOMPARE(e.rates, QStringLiteral("https://www.ecb.europa.eu"));
        QCOMPARE(KBXEndpoints::names(), (QStringList{"identity", "itc", "asc", "reporting", "session", "api", "lookup", "rates"}));
        // reportingHost returns only the host of the reporting base, with no scheme.
        QCOMPARE(e.reportingHost(), QStringLiteral("reportingitc2.apple.com"));
    }

    void parseAccepts_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expectedBase");
        // A null value parses to the defaults.
        QTest::newRow("empty keeps defaults") << QString() << "identity" << "https://idmsa.apple.com";
        QTest::newRow("host and port") << "itc=http://127.0.0.3:8002" << "itc" << "http://127.0.0.3:8002";
        QTest::newRow("prefix") << "asc=http://127.0.0.4:9/base/path" << "asc" << "http://127.0.0.4:9/base/path";
        // A trailing slash is dropped from the base, but the rest of its path is kept.
        QTest::newRow("trailing slash dropped") << "session=https://example.test/p/" << "session" << "https://example.test/p";
        QTest::newRow("ipv6 host") << "reporting=http://[::1]:8080" << "reporting" << "http://[::1]:8080";
        // Spaces around names, bases and entries are trimmed.
        QTest::newRow("spaces around entries") << " identity = http://localhost:1 , itc=http://127.0.0.1:2"
                                               << "identity" << "http://localhost:1";
        // parse on its own accepts a partial list and leaves unnamed services at their defaults;
        // refusing a partial list happens only in the startup check.
        QTest::newRow("others untouched") << "itc=http://127.0.0.3:8002" << "reporting" << "https://reportingitc2.apple.com";
        QTest::newRow("api") << "api=http://127.0.0.7:8006" << "api" << "http://127.0.0.7:8006";
        QTest::newRow("lookup") << "lookup=http://127.0.0.8:8007/" << "lookup" << "http://127.0.0.8:8007";
        QTest::newRow("rates") << "rates=http://127.0.0.9:8008/p" << "rates" << "http://127.0.0.9:8008/p";
    }
    void parseAccepts()
    {
        QFETCH(QString, value);
        QFETCH(QString, name);
        QFETCH(QString, expectedBase);
        const auto parsed = KBXEndpoints::parse(value);
        // parse returns a variant holding the endpoints at index 0 or an error message at index 1,
        // and on failure the message is printed.
        QVERIFY2(parsed.index() == 0, qPrintable(parsed.index() == 1 ? std::get<1>(parsed) : QString()));
        const KBXEndpoints e = std::get<0>(parsed);
        // Maps each name to its field, so a row can choose which base to check.
        const QHash<QString, QString> bases{{"identity", e.identity}, {"itc", e.itc}, {"asc", e.asc},
                                            {"reporting", e.reporting}, {"session", e.session},
                                            {"api", e.api}, {"lookup", e.lookup}, {"rates", e.rates}};
        QCOMPARE(bases.value(name), expectedBase);
    }

    void parseRefusesNamingTheEntry_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("named");
        QTest::newRow("unknown name") << "itc=http://127.0.0.1:1,store=http://127.0.0.1:2" << "store=http://127.0.0.1:2";
        QTest::newRow("no equals sign") << "http://127.0.0.1:1" << "http://127.0.0.1:1";
        QTest::newRow("empty base") << "identity=" << "identity=";
        QTest::newRow("bad scheme") << "identity=ftp://127.0.0.1" << "identity=ftp://127.0.0.1";
        QTest::newRow("no scheme") << "identity=127.0.0.1:80" << "identity=127.0.0.1:80";
        QTest::newRow("no host") << "itc=http://:80" << "itc=http://:80";
        QTest::newRow("port zero") << "itc=http://127.0.0.1:0" << "itc=http://127.0.0.1:0";
        QTest::newRow("port too large") << "itc=http://127.0.0.1:70000" << "itc=http://127.0.0.1:70000";
        QTest::newRow("query") << "asc=http://127.0.0.1:1/?x=1" << "asc=http://127.0.0.1:1/?x=1";
        QTest::newRow("user info") << "asc=http://u@127.0.0.1:1" << "asc=http://u@127.0.0.1:1";
        // A repeated name is refused, and the message names its second occurrence.
        QTest::newRow("repeated name") << "itc=http://127.0.0.1:1,itc=http://127.0.0.1:2" << "itc=http://127.0.0.1:2";
        // An empty entry is reported together with the text around it.
        QTest::newRow("empty entry") << "itc=http://127.0.0.1:1,,asc=http://127.0.0.1:2" << "itc=http://127.0.0.1:1,,asc";
        QTest::newRow("empty label") << "itc=http://a..b" << "itc=http://a..b";
        QTest::newRow("trailing dot") << "itc=http://a.test." << "itc=http://a.test.";
        QTest::newRow("leading dot") << "itc=http://.a.test" << "itc=http://.a.test";
        QTest::newRow("hyphen at a label's end") << "itc=http://a-.test" << "itc=http://a-.test";
        // Labels are limited to 63 characters, so 64 fails; only the label itself is checked in
        // the message.
        QTest::newRow("label too long") << "itc=http://" + QString(64, 'a') + ".test" << QString(64, 'a');
        QTest::newRow("empty ipv6") << "itc=http://[:]:80" << "itc=http://[:]:80";
        QTest::newRow("bad ipv6") << "itc=http://[1:2:3]" << "itc=http://[1:2:3]";
    }
    void parseRefusesNamingTheEntry()
    {
        QFETCH(QString, value);
        QFETCH(QString, named);
        const auto parsed = KBXEndpoints::parse(value);
        QCOMPARE(parsed.index(), size_t(1));
        const QString message = std::get<1>(parsed);
        QVERIFY2(message.contains(named), qPrintable(message));
        // Every refusal names the environment variable first.
        QVERIFY(message.startsWith(QStringLiteral("KORBEX_ENDPOINTS")));
    }

    void urlsKeepThePathAsWritten()
    {
        const auto parsed = KBXEndpoints::parse(QStringLiteral(
            "itc=http://127.0.0.3:8002/pre,reporting=http://127.0.0.5:8004,api=http://127.0.0.7:1/v,rates=http://127.0.0.9:2"));
        QCOMPARE(parsed.index(), size_t(0));
        const KBXEndpoints e = std::get<0>(parsed);
        // The base path /pre and the given path are joined as they are, so the leading double
        // slash survives.
        QCOMPARE(e.itcURL(QStringLiteral("//WebObjects/iTunesConnect.woa/ra/apps/1/addons")),
                 QStringLiteral("http://127.0.0.3:8002/pre//WebObjects/iTunesConnect.woa/ra/apps/1/addons"));
        QCOMPARE(e.reportingURL(QStringLiteral("/api/user/logout")), QStringLiteral("http://127.0.0.5:8004/api/user/logout"));
        QCOMPARE(e.reportingHost(), QStringLiteral("127.0.0.5"));
        // The api base path /v comes before /v1/apps.
        QCOMPARE(e.apiURL(QStringLiteral("/v1/apps")), QStringLiteral("http://127.0.0.7:1/v/v1/apps"));
        // lookup was not named, so it keeps its default base.
        QCOMPARE(e.lookupURL(QStringLiteral("/lookup?id=1")), QStringLiteral("https://itunes.apple.com/lookup?id=1"));
        QCOMPARE(e.ratesURL(QStringLiteral("/stats")), QStringLiteral("http://127.0.0.9:2/stats"));
        // The value written back reads as the same endpoints.
        const auto again = KBXEndpoints::parse(e.toEnvironmentValue());
        QCOMPARE(again.index(), size_t(0));
        QVERIFY(std::get<0>(again) == e);
    }

    void environmentValueIsCheckedAtStart_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("stdoutText");
        QTest::addColumn<QString>("stderrText");
        QTest::newRow("unset") << QString() << 0 << "https://idmsa.apple.com" << QString();
        const QString all = "identity=http://127.0.0.2:1,itc=http://127.0.0.3:1,asc=http://127.0.0.4:1,"
                            "reporting=http://127.0.0.5:1,session=http://127.0.0.6:1,api=http://127.0.0.7:1,"
                            "lookup=http://127.0.0.8:1,rates=http://127.0.0.9:1";
        // Set but empty acts like unset and gives the defaults.
        QTest::newRow("empty") << QString("") << 0 << "https://idmsa.apple.com" << QString();
        // With all eight named, the child prints the identity base from the list.
        QTest::newRow("all eight") << all << 0 << "http://127.0.0.2:1" << QString();
        // Some named and others not would send the rest to Apple: refused, naming the missing.
        QTest::newRow("one named") << "identity=http://127.0.0.2:1" << 2 << QString()
                                   << "missing itc, asc, reporting, session, api, lookup, rates";
        // A value written for the five web services alone sends nothing to the API hosts.
        QTest::newRow("the five web services only")
            << QString(all).section(",api=", 0, 0) << 2 << QString() << "missing api, lookup, rates;";
        QTest::newRow("one missing") << QString(all).replace(",session=http://127.0.0.6:1", "") << 2 << QString()
                                     << "missing session;";
        QTest::newRow("one of the new missing") << QString(all).replace(",lookup=http://127.0.0.8:1", "") << 2
                                                << QString() << "missing lookup;";
        QTest::newRow("bad host among eight") << QString(all).replace("127.0.0.4", "a..b") << 2 << QString()
                                             << "bad entry \"asc=http://a..b:1\"";
        QTest::newRow("unknown name") << "idp=http://127.0.0.2:1" << 2 << QString() << "bad entry \"idp=http://127.0.0.2:1\"";
        QTest::newRow("malformed base") << "identity=nonsense" << 2 << QString() << "bad entry \"identity=nonsense\"";
    }
    void environmentValueIsCheckedAtStart()
    {
        QFETCH(QString, value);
        QFETCH(int, exitCode);
        QFETCH(QString, stdoutText);
        QFETCH(QString, stderrText);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(ChildMarker), QStringLiteral("1"));
        // isNull tells the unset row apart from the empty one, which still sets the variable.
        if (value.isNull())
            env.remove(QStringLiteral("KORBEX_ENDPOINTS"));
        else
            env.insert(QStringLiteral("KORBEX_ENDPOINTS"), value);
        child.setProcessEnvironment(env);
        // Runs this same binary with no arguments, and ChildMarker makes it take the child branch.
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), exitCode);
        const QString out = QString::fromLocal8Bit(child.readAllStandardOutput()).trimmed();
        const QString err = QString::fromLocal8Bit(child.readAllStandardError());
        if (exitCode == 0)
            QCOMPARE(out, stdoutText);
        else
            QVERIFY(out.isEmpty()); // never carries on with other hosts
        if (!stderrText.isEmpty())
            QVERIFY2(err.contains(stderrText), qPrintable(err));
    }
};

// The child branch returns before any QCoreApplication is created. The tests expect it to exit
// with code 2 and a message on stderr when the value is refused, and to print only the identity
// base when the value is accepted.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(ChildMarker)) {
        const KBXEndpoints e = KBXEndpoints::fromEnvironmentOrExit();
        std::printf("%s\n", e.identity.toLocal8Bit().constData());
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestEndpoints test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_endpoints.moc"
