/*
 * Runs korbex-cli through KBXCliRunner to check rules set by its environment: KORBEX_ENDPOINTS is
 * refused unless it names every service with a usable host, the program's files end up owner-only,
 * standard error never shows a credential, a sign-in redirected to another host is refused, and an
 * oversized reply leaves stored data unchanged. initTestCase must run first. It starts the shared
 * KBXSandboxProcess only when KORBEX_TEST_SECRET_SERVICE is "1" and records that in m_started. The
 * end-to-end cases skip without that flag, and each one resets the sandbox before use so no case
 * inherits another's accounts or faults.
 */
#include "KBXCliRunner.h"
#include "support/KBXSandboxProcess.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QtTest>

#include <sys/stat.h>

using namespace kbxtest;

namespace {
// The password and a newline, given on standard input to answer the password prompt of login.
const QByteArray kPasswordLine = QByteArray(sandbox::kPassword) + '\n';
// The password line comes first and the code line second, matching the order in which a two-factor
// sign-in asks for them.
const QByteArray kTwoFactorInput = kPasswordLine + sandbox::kTwoFactorCode + '\n';

// Returns the permission bits of path, including setuid, setgid and sticky, or -1 when it cannot
// be examined.
int modeOf(const QString &path)
{
    struct stat st;
    // lstat, not stat, so a symbolic link is judged by its own mode rather than by whatever it
    // points at.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // Masking with 07777 drops the file-type bits, so a private folder compares equal to plain
    // 0700.
    return int(st.st_mode & 07777);
}

// Joins the XDG base that the runner's environment names with the program's folder, e.g.
// XDG_DATA_HOME=/tmp/x gives /tmp/x/Korbex.
QString xdg(KBXCliRunner &cli, const char *name)
{
    return cli.environment().value(QLatin1String(name)) + QStringLiteral("/Korbex");
}

// Every folder 0700 and every file 0600 below root (root included); the first
// offender, or an empty string.
QString looseEntry(const QString &root)
{
    // The root is checked on its own because QDirIterator never yields its starting folder; the
    // mode is printed in base 8, e.g. "/tmp/x/Korbex is 755".
    if (modeOf(root) != 0700)
        return QStringLiteral("%1 is %2").arg(root).arg(modeOf(root), 0, 8);
    // Hidden and System make dotfiles and special files visible to the walk, and NoDotAndDotDot
    // keeps "." and ".." from being checked again.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        const int wanted = info.isDir() ? 0700 : 0600;
        if (modeOf(info.filePath()) != wanted)
            return QStringLiteral("%1 is %2").arg(info.filePath()).arg(modeOf(info.filePath()), 0, 8);
    }
    // An empty result means every entry had the expected mode.
    return QString();
}
} // namespace

class TestCliEnvironment : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        isolateXdg();
        // The usual default mask, under which files are readable by everyone unless
        // the program says otherwise.
        ::umask(022);
        // The end-to-end cases need the private Secret Service that scripts/test starts.
        if (qEnvironmentVariable("KORBEX_TEST_SECRET_SERVICE") == QLatin1String("1")) {
            // A sandbox that fails to start aborts the whole test with the sandbox's own error
            // text.
            QVERIFY2(m_sandbox.start(), qPrintable(m_sandbox.errorString()));
            // Each end-to-end case reads this to choose between running and QSKIP.
            m_started = true;
        }
    }

    // KORBEX_ENDPOINTS is all or nothing: a value that leaves a service out (which
    // would then go to Apple) or names a host that is no host stops the program
    // before anything is sent.
    void endpointsAllOrNothing_data()
    {
        // The KORBEX_ENDPOINTS text to try.
        QTest::addColumn<QString>("value");
        // A fragment that standard error must contain.
        QTest::addColumn<QString>("message");
        // Names all eight services. Each row removes or corrupts exactly one entry of it, so each
        // row fails for a single reason.
        const QString all = QStringLiteral("identity=http://127.0.0.1:9,itc=http://127.0.0.1:9,asc=http://127.0.0.1:9,"
                                           "reporting=http://127.0.0.1:9,session=http://127.0.0.1:9,"
                                           "api=http://127.0.0.1:9,lookup=http://127.0.0.1:9,rates=http://127.0.0.1:9");
        // With only identity given, the message lists the other seven in the same order as the
        // full list.
        QTest::newRow("only identity") << "identity=http://127.0.0.1:9"
                                       << "KORBEX_ENDPOINTS: missing itc, asc, reporting, session, api, lookup, rates;";
        // The leading comma is removed along with the entry because session is not first, which
        // leaves a well-formed list of seven.
        QTest::newRow("session left out") << QString(all).remove(",session=http://127.0.0.1:9")
                                          << "KORBEX_ENDPOINTS: missing session;";
        QTest::newRow("rates left out") << QString(all).remove(",rates=http://127.0.0.1:9")
                                        << "KORBEX_ENDPOINTS: missing rates;";
        // "a..b" has an empty label between its dots. The expected message quotes the whole
        // offending entry.
        QTest::newRow("empty label") << QString(all).replace("asc=http://127.0.0.1:9", "asc=http://a..b")
                                     << "\"asc=http://a..b\"";
        // The port is present but the host is empty.
        QTest::newRow("no host") << QString(all).replace("itc=http://127.0.0.1:9", "itc=http://:9")
                                 << "\"itc=http://:9\"";
    }
    void endpointsAllOrNothing()
    {
        QFETCH(QString, value);
        QFETCH(QString, message);
        KBXCliRunner cli;
        cli.environment().insert(QStringLiteral("KORBEX_ENDPOINTS"), value);
        const KBXCliResult result = cli.run({QStringLiteral("refresh")});
        // Exit code 2 for a rejected setting, where the failed network steps in the later cases
        // expect 1.
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.err.contains(message), qPrintable(result.err));
        // An empty standard output shows that the refresh never got going.
        QVERIFY(result.out.isEmpty());
    }

    // After a full run (a sign-in through verification, so a trust value is kept, and
    // a refresh) every folder of the program is 0700 and every file 0600: settings,
    // cookies, the store and its journal files. No log line shows a credential.
    void filesArePrivateAndLogsClean()
    {
        if (!m_started)
            QSKIP("needs the private Secret Service that scripts/test starts");
        // Clears accounts and faults left behind by earlier cases.
        QVERIFY(m_sandbox.reset());
        KBXCliRunner cli(m_sandbox.environment());
        // Debug is the most talkative level, so it gives a credential the most lines in which it
        // could leak.
        cli.environment().insert(QStringLiteral("KORBEX_LOG"), QStringLiteral("debug"));
        // The two-factor account, so the sign-in goes through verification and a trust value gets
        // stored.
        const KBXCliResult login = cli.run({QStringLiteral("login"), QString::fromLatin1(sandbox::kTwoFactor)},
                                           kTwoFactorInput);
        QVERIFY2(login.exitCode == 0, qPrintable(login.err));
        const KBXCliResult refresh = cli.run({QStringLiteral("refresh")});
        QVERIFY2(refresh.exitCode == 0, qPrintable(refresh.err));

        const QString config = xdg(cli, "XDG_CONFIG_HOME");
        const QString data = xdg(cli, "XDG_DATA_HOME");
        // These files must exist; otherwise the permission walk below could pass over an empty
        // folder.
        QVERIFY(QFileInfo::exists(config + QStringLiteral("/Korbex.conf")));
        QVERIFY(QFileInfo::exists(data + QStringLiteral("/Korbex_2.sqlite")));
        QVERIFY(QFileInfo::exists(data + QStringLiteral("/cookies.txt")));
        // The cache folder is checked only when present, as a run need not create it.
        for (const QString &root : {config, data, xdg(cli, "XDG_CACHE_HOME")}) {
            if (QFileInfo::exists(root)) {
                const QString loose = looseEntry(root);
                QVERIFY2(loose.isEmpty(), qPrintable(loose));
            }
        }

        // A refresh that fails on the catalogue used to print the session's header
        // table, trust value included.
        const QString trust = QSettings(config + QStringLiteral("/Korbex.conf"), QSettings::IniFormat)
                                  .value(QStringLiteral("KorbexDESCookie")).toString();
        // The setting holds name=value followed by optional parts, e.g. "X=abc; Path=/", from
        // which the next line takes trustValue "abc".
        QVERIFY2(trust.contains(QLatin1Char('=')), qPrintable(trust));
        const QString trustValue = trust.section(QLatin1Char('='), 1).section(QLatin1Char(';'), 0, 0);
        // Makes every catalogue request under the apps path answer with status 500.
        QVERIFY(m_sandbox.setFault(QStringLiteral("itc"), QStringLiteral("/WebObjects/iTunesConnect.woa/ra/apps/*"),
                                   QStringLiteral("status"), 500, -1));
        const KBXCliResult failed = cli.run({QStringLiteral("refresh")});
        // Cleared straight after the run and before any check, so a failing QVERIFY cannot return
        // while the fault is still set.
        QVERIFY(m_sandbox.clearFaults());
        QVERIFY(failed.exitCode != 0);
        // Covers all three runs, including the successful ones.
        for (const KBXCliResult *r : {&login, &refresh, &failed}) {
            QVERIFY2(!r->err.contains(trustValue), qPrintable(r->err));
            QVERIFY2(!r->err.contains(QLatin1String(sandbox::kPassword)), qPrintable(r->err));
        }
        // Checked again because the failed refresh may have rewritten the store and its journal.
        const QString loose = looseEntry(data);
        QVERIFY2(loose.isEmpty(), qPrintable(loose));
    }

    // A redirect from the identity service to another host ends the sign-in: the
    // other host gets nothing, neither the password nor the session's headers.
    void signInRedirectedElsewhere_data()
    {
        // The HTTP status of the redirect. Both 307 and 308 keep the method and body, so following
        // one would resend the password.
        QTest::addColumn<int>("status");
        QTest::newRow("307") << 307;
        QTest::newRow("308") << 308;
    }
    void signInRedirectedElsewhere()
    {
        if (!m_started)
            QSKIP("needs the private Secret Service that scripts/test starts");
        QFETCH(int, status);
        QVERIFY(m_sandbox.reset());
        // Emptied so that only this run's requests are inspected below.
        m_sandbox.clearRequestLog();
        // The target is another sandbox service on a path the program never uses, so any request
        // that reaches it shows in the log under /collect.
        const QString elsewhere = m_sandbox.baseUrl(QStringLiteral("itc")) + QStringLiteral("/collect");
        // Posted by hand because this fault needs a location field.
        const QByteArray fault = QJsonDocument(QJsonObject{{"service", "identity"},
                                                           {"path", "/appleauth/auth/signin"},
                                                           {"kind", "redirect"},
                                                           {"value", status},
                                                           {"location", elsewhere},
                                                           {"count", "always"}})
                                     .toJson(QJsonDocument::Compact);
        // Goes to the sandbox's own control path; a 200 reply means the fault was accepted.
        QCOMPARE(m_sandbox.request(QStringLiteral("identity"), "POST", "/__sandbox/fault", fault,
                                   {{"Content-Type", "application/json"}}).status, 200);
        KBXCliRunner cli(m_sandbox.environment());
        const KBXCliResult login = cli.run({QStringLiteral("login"), QString::fromLatin1(sandbox::kDirect)}, kPasswordLine);
        QVERIFY(m_sandbox.clearFaults());
        QCOMPARE(login.exitCode, 1);
        QVERIFY2(login.err.contains(QStringLiteral("redirected to another site")), qPrintable(login.err));
        // An empty list shows the failed sign-in stored no account.
        QCOMPARE(cli.run({QStringLiteral("accounts")}).out, QString());
        // No request may reach /collect, and only requests to identity may carry the password.
        for (const QJsonObject &line : m_sandbox.requestLog()) {
            QVERIFY2(!line.value(QStringLiteral("path")).toString().startsWith(QStringLiteral("/collect")),
                     qPrintable(QJsonDocument(line).toJson()));
            if (line.value(QStringLiteral("service")).toString() != QLatin1String("identity"))
                QVERIFY(!line.value(QStringLiteral("body")).toString().contains(QLatin1String(sandbox::kPassword)));
        }
    }

    // An oversized reply ends the refresh with a clear message and stores nothing of it.
    void oversizedReplyStoresNothing()
    {
        if (!m_started)
            QSKIP("needs the private Secret Service that scripts/test starts");
        QVERIFY(m_sandbox.reset());
        KBXCliRunner cli(m_sandbox.environment());
        // A first successful refresh gives stored data to compare against.
        QCOMPARE(cli.run({QStringLiteral("login"), QString::fromLatin1(sandbox::kDirect)}, kPasswordLine).exitCode, 0);
        QCOMPARE(cli.run({QStringLiteral("refresh")}).exitCode, 0);
        // A JSON snapshot of the stored data taken before the failing refresh.
        const QString before = cli.run({QStringLiteral("show"), QStringLiteral("--json")}).out;
        QVERIFY(!before.isEmpty());

        // A 40 * 1024 * 1024 byte reply, above the 32 MB limit named in the message checked below.
        QVERIFY(m_sandbox.setFault(QStringLiteral("reporting"), QStringLiteral("/gsf/salesTrendsApp/businessareas/*"),
                                   QStringLiteral("oversize"), 40 * 1024 * 1024, -1));
        const KBXCliResult failed = cli.run({QStringLiteral("refresh")});
        QVERIFY(m_sandbox.clearFaults());
        QCOMPARE(failed.exitCode, 1);
        QVERIFY2(failed.err.contains(QStringLiteral("was larger than 32 MB")), qPrintable(failed.err.right(600)));
        // Identical output shows that nothing from the failed refresh was stored.
        QCOMPARE(cli.run({QStringLiteral("show"), QStringLiteral("--json")}).out, before);
    }

private:
    // Started once in initTestCase and shared by every case.
    KBXSandboxProcess m_sandbox;
    // Set only when the sandbox started.
    bool m_started = false;
};

// Runs the cases without a GUI application object.
QTEST_GUILESS_MAIN(TestCliEnvironment)
#include "test_cli_environment.moc"
