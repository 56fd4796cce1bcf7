/*
 * Checks what korbex-cli prints, running it either through KBXCliRunner pipes or through PtyRun,
 * which forks and execs the binary with a pseudo-terminal's slave side as its standard streams.
 * PtyRun gathers output in pump by polling the non-blocking master and reaps the child there with
 * waitpid. waitFor, wait and waitUntil repeat pump against a deadline. initTestCase starts the
 * sandbox only when KORBEX_TEST_SECRET_SERVICE is "1". init runs before each case: it skips
 * sandbox cases when there is no sandbox and otherwise resets accounts, faults and the request
 * log, leaving out the echo case, which talks to no server.
 */
#include "KBXCliRunner.h"
#include "support/KBXSandboxProcess.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace kbxtest;

namespace {
// The password and a newline, answering login's password prompt on standard input.
const QByteArray kPasswordLine = QByteArray(sandbox::kPassword) + '\n';

// A log line of the core: it starts with a timestamp.
const QRegularExpression kLogLine(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d"),
                                  QRegularExpression::MultilineOption);

// Returns an empty object when standard output is not a JSON object, so the key checks fail rather
// than reading garbage.
QJsonObject parseJson(const KBXCliResult &result)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(result.out.toUtf8(), &error);
    return error.error == QJsonParseError::NoError ? document.object() : QJsonObject();
}

// Gives the text the program is expected to print for an amount: a dollar sign and two decimals,
// e.g. 3.5 gives "$3.50".
QString proceedsText(double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "$%.2f", value);
    return QString::fromLatin1(buffer);
}

// korbex-cli on a pseudo-terminal: standard input, output and error are its slave
// side, which this side keeps open too, so its settings can be read at any time.
class PtyRun
{
public:
    // If openpty fails, m_pid stays -1 and started() reports false.
    PtyRun(const QStringList &arguments, const QProcessEnvironment &environment)
    {
        if (::openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) != 0)
            return;
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
        // Every string is converted up front and kept in this vector, so the pointers in argv and
        // envp stay valid until execve. argumentCount marks where the program and its arguments
        // end and the environment begins.
        std::vector<QByteArray> strings;
        strings.push_back((binDir() + QStringLiteral("/korbex-cli")).toLocal8Bit());
        for (const QString &argument : arguments)
            strings.push_back(argument.toLocal8Bit());
        const qsizetype argumentCount = qsizetype(strings.size());
        for (const QString &entry : environment.toStringList())
            strings.push_back(entry.toLocal8Bit());
        std::vector<char *> argv, envp;
        for (qsizetype i = 0; i < qsizetype(strings.size()); ++i)
            (i < argumentCount ? argv : envp).push_back(strings[size_t(i)].data());
        // Both arrays end with a null pointer, as execve requires.
        argv.push_back(nullptr);
        envp.push_back(nullptr);

        // If fork fails, m_pid is -1 and started() reports false.
        m_pid = ::fork();
        // setsid makes the child a session leader so that TIOCSCTTY can make the pty its
        // controlling terminal, which is what turns a typed Ctrl-C into SIGINT. _exit(127) ends
        // the child if execve fails.
        if (m_pid == 0) {
            // As from an interactive shell, whatever this test was started from.
            ::signal(SIGINT, SIG_DFL);
            ::setsid();
            ::ioctl(m_slave, TIOCSCTTY, 0);
            ::dup2(m_slave, STDIN_FILENO);
            ::dup2(m_slave, STDOUT_FILENO);
            ::dup2(m_slave, STDERR_FILENO);
            ::close(m_master);
            ::close(m_slave);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    // Kills and reaps a child that has not exited, so no process or zombie outlives the case, and
    // closes both sides, including the slave this side kept.
    ~PtyRun()
    {
        if (m_pid > 0 && !m_exited) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_master >= 0)
            ::close(m_master);
        if (m_slave >= 0)
            ::close(m_slave);
    }
    PtyRun(const PtyRun &) = delete;
    PtyRun &operator=(const PtyRun &) = delete;

    bool started() const { return m_pid > 0; }
    QByteArray output() const { return m_output; }
    // Reads the terminal settings through this side's own slave descriptor, so it works even after
    // the program has ended. A failed tcgetattr counts as echo off.
    bool echoOn() const
    {
        termios settings{};
        return ::tcgetattr(m_slave, &settings) == 0 && (settings.c_lflag & ECHO);
    }
    // Bytes written to the master reach the program as terminal input and pass through the line
    // discipline, so "\x03" becomes SIGINT rather than a character.
    void type(const QByteArray &bytes) { [[maybe_unused]] const ssize_t n = ::write(m_master, bytes.data(), size_t(bytes.size())); }

    // Reads until the output contains text (true) or the program ends or time runs out.
    bool waitFor(const QByteArray &text, int timeoutMs = 30000)
    {
        QDeadlineTimer deadline(timeoutMs);
        // The output is checked before the exit and the deadline, so text that arrives together
        // with the exit still counts.
        while (!m_output.contains(text)) {
            if (m_exited || deadline.hasExpired())
                return false;
            pump(50);
        }
        return true;
    }
    // Reads until the program has ended; its wait status, or -1 on time-out.
    int wait(int timeoutMs = 60000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!m_exited && !deadline.hasExpired())
            pump(50);
        // A last non-waiting pump collects output written just before the exit. The returned value
        // is the raw wait status, so 0 means a normal exit with code 0.
        pump(0);
        return m_exited ? m_status : -1;
    }
    // Pumps every 10 ms while waiting, which keeps the output drained so the program cannot stall
    // on a full terminal buffer.
    bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!condition()) {
            if (deadline.hasExpired())
                return false;
            pump(10);
        }
        return true;
    }

private:
    // Waits up to pollMs for the master to become readable, then reads until read returns 0 or -1
    // (no more data on the non-blocking descriptor). After that, a non-blocking waitpid stores the
    // wait status in m_status.
    void pump(int pollMs)
    {
        pollfd fd{m_master, POLLIN, 0};
        if (::poll(&fd, 1, pollMs) > 0) {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(m_master, buffer, sizeof buffer)) > 0)
                m_output.append(buffer, n);
        }
        // The m_exited guard keeps an already reaped pid from being waited on again.
        if (!m_exited && m_pid > 0 && ::waitpid(m_pid, &m_status, WNOHANG) == m_pid)
            m_exited = true;
    }

    // This side of the pseudo-terminal; the program's output is read from it.
    int m_master = -1;
    // Kept open here after the fork so the terminal settings can still be read.
    int m_slave = -1;
    // -1 until a successful fork.
    pid_t m_pid = -1;
    bool m_exited = false;
    // The raw status from waitpid, meaningful only once m_exited is true.
    int m_status = 0;
    QByteArray m_output;
};
} // namespace

// What korbex-cli prints: the JSON that scripts read, its quiet default and its
// verbose mode, the wording of errors, and its manners on a terminal.
class TestCliOutput : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void jsonContract();
    void quietUnlessAsked_data();
    void quietUnlessAsked();
    void networkErrorsNameServiceAndHost_data();
    void networkErrorsNameServiceAndHost();
    void progressOnlyOnATerminal();
    void interruptedPasswordPromptRestoresEcho();

private:
    // True only when KORBEX_TEST_SECRET_SERVICE is "1" and the sandbox started.
    bool m_haveKeyring = false;
    KBXSandboxProcess m_sandbox;
};

void TestCliOutput::initTestCase()
{
    isolateXdg();
    m_haveKeyring = qEnvironmentVariable("KORBEX_TEST_SECRET_SERVICE") == QLatin1String("1");
    if (m_haveKeyring)
        QVERIFY2(m_sandbox.start(), qPrintable(m_sandbox.errorString()));
}

// Runs before every case and before each data row.
void TestCliOutput::init()
{
    const QString name = QString::fromLatin1(QTest::currentTestFunction());
    // This case needs no sandbox, so it is neither skipped nor does it reset anything.
    if (name == QLatin1String("interruptedPasswordPromptRestoresEcho"))
        return;
    if (!m_haveKeyring)
        QSKIP("needs the private Secret Service that scripts/test starts; run the tests through scripts/test");
    QVERIFY(m_sandbox.reset());
    QVERIFY(m_sandbox.clearFaults());
    m_sandbox.clearRequestLog();
}

void TestCliOutput::jsonContract()
{
    KBXCliRunner cli(m_sandbox.environment());
    // Sign-in and refresh give show some data to report.
    QCOMPARE(cli.run({"login", sandbox::kDirect}, kPasswordLine).exitCode, 0);
    QCOMPARE(cli.run({"refresh"}).exitCode, 0);

    const QJsonObject shown = parseJson(cli.run({"show", "--json"}));
    QCOMPARE(shown.value("version").toInt(), 1);
    for (const char *key : {"account", "team", "status", "statusLine", "dateLabel", "day", "units", "proceeds", "apps",
                            "unitsTotal", "proceedsTotal"})
        QVERIFY2(shown.contains(QLatin1String(key)), key);
    // The totals must be JSON numbers, not strings, and the proceeds text must be the total
    // formatted by proceedsText.
    QVERIFY(shown.value("unitsTotal").isDouble());
    QVERIFY(shown.value("proceedsTotal").isDouble());
    QVERIFY(shown.value("unitsTotal").toInteger() > 0);
    QCOMPARE(proceedsText(shown.value("proceedsTotal").toDouble()), shown.value("proceeds").toString());

    // Every row's numbers say what its texts say, and the totals add them up.
    qint64 units = 0;
    double proceeds = 0;
    // A failing check returns from the lambda only, so the loops go on to later rows while the
    // case is already marked failed.
    auto checkFigures = [&](const QJsonObject &row) {
        QVERIFY(row.value("unitsValue").isDouble());
        QVERIFY(row.value("proceedsValue").isDouble());
        QCOMPARE(QString::number(row.value("unitsValue").toInteger()), row.value("units").toString());
        QCOMPARE(proceedsText(row.value("proceedsValue").toDouble()), row.value("proceeds").toString());
        units += row.value("unitsValue").toInteger();
        proceeds += row.value("proceedsValue").toDouble();
    };
    // Counts in-app rows; it must end above zero so that the nested rows were really checked.
    int purchases = 0;
    for (const QJsonValue &app : shown.value("apps").toArray()) {
        checkFigures(app.toObject());
        for (const QJsonValue &iap : app.toObject().value("iaps").toArray()) {
            checkFigures(iap.toObject());
            ++purchases;
        }
    }
    QVERIFY(purchases > 0);
    QCOMPARE(units, shown.value("unitsTotal").toInteger());
    // Each rounded amount may be off by up to half a cent, so the tolerance grows with the row
    // count, e.g. 3 purchases allow a difference just under 0.04.
    QVERIFY(qAbs(proceeds - shown.value("proceedsTotal").toDouble()) < 0.01 * (purchases + 1));

    // The teams are the current account's own, one of them current.
    const QJsonObject teams = parseJson(cli.run({"teams", "--json"}));
    QCOMPARE(teams.value("version").toInt(), 1);
    QCOMPARE(teams.value("account").toString(), QString::fromLatin1(sandbox::kDirect));
    QStringList ids;
    int currentTeams = 0;
    for (const QJsonValue &team : teams.value("teams").toArray()) {
        ids << team.toObject().value("providerId").toString();
        QVERIFY(!team.toObject().value("name").toString().isEmpty());
        currentTeams += team.toObject().value("current").toBool() ? 1 : 0;
    }
    ids.sort();
    // Sorted so that the program's order does not matter.
    QCOMPARE(ids, (QStringList{sandbox::kSharedTeam, "118000002"}));
    QCOMPARE(currentTeams, 1);

    // A second account: the list marks the current one, the other one is stored, not signed in.
    QCOMPARE(cli.run({"login", sandbox::kTwoFactor}, kPasswordLine + sandbox::kTwoFactorCode + '\n').exitCode, 0);
    const QJsonObject accounts = parseJson(cli.run({"accounts", "--json"}));
    QCOMPARE(accounts.value("version").toInt(), 1);
    QJsonObject byEmail;
    // Keyed by email. A duplicate address would collapse into one entry and fail the size check of
    // 2.
    for (const QJsonValue &account : accounts.value("accounts").toArray())
        byEmail.insert(account.toObject().value("email").toString(), account);
    QCOMPARE(byEmail.size(), 2);
    const QJsonObject current = byEmail.value(sandbox::kTwoFactor).toObject();
    const QJsonObject other = byEmail.value(sandbox::kDirect).toObject();
    QCOMPARE(current.value("current").toBool(), true);
    QCOMPARE(current.value("signedIn").toBool(), true);
    QCOMPARE(other.value("current").toBool(), false);
    QCOMPARE(other.value("signedIn").toBool(), false);

}

void TestCliOutput::quietUnlessAsked_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("level");
    // Whether the core's timestamped lines must appear on standard error.
    QTest::addColumn<bool>("logged"); // the core's lines, timestamped
    // An empty level leaves KORBEX_LOG unset. The "ERROR" row expects the level to be accepted in
    // upper case.
    QTest::newRow("default") << QStringList{"refresh"} << "" << false;
    QTest::newRow("--verbose after the command") << QStringList{"refresh", "--verbose"} << "" << true;
    QTest::newRow("--verbose before it") << QStringList{"--verbose", "refresh"} << "" << true;
    QTest::newRow("KORBEX_LOG=info") << QStringList{"refresh"} << "info" << true;
    QTest::newRow("KORBEX_LOG=ERROR") << QStringList{"refresh"} << "ERROR" << true;
}

void TestCliOutput::quietUnlessAsked()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, level);
    QFETCH(bool, logged);
    KBXCliRunner cli(m_sandbox.environment());
    // Removed before anything runs so that an inherited KORBEX_LOG cannot turn the log on. The
    // level is set after login, so it affects only the refresh.
    cli.environment().remove(QStringLiteral("KORBEX_LOG"));
    QCOMPARE(cli.run({"login", sandbox::kDirect}, kPasswordLine).exitCode, 0);
    if (!level.isEmpty())
        cli.environment().insert(QStringLiteral("KORBEX_LOG"), level);

    const KBXCliResult refresh = cli.run(arguments);
    QVERIFY2(refresh.exitCode == 0, qPrintable(refresh.err.right(600)));
    QVERIFY(refresh.out.startsWith(QStringLiteral("Refreshed ")));
    if (logged) {
        QVERIFY2(refresh.err.contains(kLogLine), qPrintable(refresh.err.left(600)));
        // The per-app dumps of the catalogue belong to the log too.
        QVERIFY(refresh.err.contains(QStringLiteral("Summary:")));
    } else {
        // Not a terminal: no progress either, so nothing at all.
        QVERIFY2(!refresh.err.contains(kLogLine), qPrintable(refresh.err.left(600)));
        // Standard error must be completely empty, not merely free of log lines.
        QCOMPARE(refresh.err, QString());
    }
}

void TestCliOutput::networkErrorsNameServiceAndHost_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("message");
    // The technical code expected only in the verbose run's error line. A %1 in message stands for
    // the service's host:port.
    QTest::addColumn<QString>("details");
    QTest::newRow("server error") << "reporting" << "/gsf/salesTrendsApp/businessareas/*" << "status" << 500
                                  << "the Sales and Trends service (%1) answered HTTP 500" << "NSURLErrorDomain -1011";
    QTest::newRow("connection dropped") << "itc" << "/WebObjects/iTunesConnect.woa/ra/apps/*" << "drop" << 0
                                        << "The connection to iTunes Connect (%1) was lost" << "NSURLErrorDomain -1005";
    QTest::newRow("not JSON") << "itc" << "/WebObjects/iTunesConnect.woa/ra/apps/*" << "notjson" << 0
                              << "iTunes Connect (%1) sent a reply that could not be read" << "NSCocoaErrorDomain";
    QTest::newRow("nobody listening") << "reporting" << "" << "" << 0
                                      << "Could not connect to the Sales and Trends service (127.0.0.1:9)"
                                      << "NSURLErrorDomain -1004";
}

void TestCliOutput::networkErrorsNameServiceAndHost()
{
    QFETCH(QString, service);
    QFETCH(QString, path);
    QFETCH(QString, kind);
    QFETCH(int, value);
    QFETCH(QString, message);
    QFETCH(QString, details);
    KBXCliRunner cli(m_sandbox.environment());
    QCOMPARE(cli.run({"login", sandbox::kDirect}, kPasswordLine).exitCode, 0);

    const QUrl base(m_sandbox.baseUrl(service));
    if (message.contains(QLatin1String("%1")))
        message = message.arg(QStringLiteral("%1:%2").arg(base.host()).arg(base.port()));
    if (kind.isEmpty()) {
        // The service's address with nothing behind it.
        QString endpoints = m_sandbox.endpoints();
        // Only this service's base URL is swapped, so KORBEX_ENDPOINTS stays complete and every
        // other service still reaches the sandbox.
        endpoints.replace(m_sandbox.baseUrl(service), QStringLiteral("http://127.0.0.1:9"));
        cli.environment().insert(QStringLiteral("KORBEX_ENDPOINTS"), endpoints);
    } else {
        QVERIFY(m_sandbox.setFault(service, path, kind, value, -1));
    }

    // Without --verbose: the readable message only, with no raw error domains and no log lines.
    const KBXCliResult quiet = cli.run({"refresh"});
    QCOMPARE(quiet.exitCode, 1);
    QVERIFY2(quiet.err.contains(message, Qt::CaseInsensitive), qPrintable(quiet.err));
    for (const char *word : {"ErrorDomain", "in.korbex", "Error Domain"})
        QVERIFY2(!quiet.err.contains(QLatin1String(word)), qPrintable(quiet.err));
    QVERIFY2(!quiet.err.contains(kLogLine), qPrintable(quiet.err));

    const KBXCliResult verbose = cli.run({"refresh", "--verbose"});
    QCOMPARE(verbose.exitCode, 1);
    QVERIFY2(verbose.err.contains(QStringLiteral("korbex-cli: ")), qPrintable(verbose.err.right(600)));
    // Only the lines containing "korbex-cli: " are kept, so the message and the details must
    // appear in the error line itself, not anywhere in the log.
    const QString errorLine = verbose.err.split(QLatin1Char('\n')).filter(QStringLiteral("korbex-cli: ")).join('\n');
    QVERIFY2(errorLine.contains(message, Qt::CaseInsensitive), qPrintable(errorLine));
    QVERIFY2(errorLine.contains(details), qPrintable(errorLine));
}

void TestCliOutput::progressOnlyOnATerminal()
{
    KBXCliRunner cli(m_sandbox.environment());
    QCOMPARE(cli.run({"login", sandbox::kDirect}, kPasswordLine).exitCode, 0);

    PtyRun refresh({QStringLiteral("refresh")}, cli.environment());
    QVERIFY(refresh.started());
    // The raw wait status must show a normal exit with code 0.
    const int status = refresh.wait();
    const QByteArray output = refresh.output();
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, output.right(600).constData());
    // The last step is only a prefix because the number of apps depends on the data.
    const QByteArrayList steps{"Signing in as direct@sandbox.test...", "Fetching the app catalogue...",
                               "Fetching the sales of the last seven days...", "Fetching in-app purchases: app 1 of "};
    // Each step is searched from where the previous one was found, so all four must appear in this
    // order.
    qsizetype at = 0;
    for (const QByteArray &step : steps) {
        const qsizetype found = output.indexOf(step, at);
        QVERIFY2(found >= 0, (step + " missing or out of order in: " + output.left(800)).constData());
        at = found;
    }
    // The progress line is cleared before the result is written.
    QVERIFY2(output.contains("\r\033[KRefreshed Sandbox Studio"), output.right(300).constData());
    QVERIFY(!QString::fromUtf8(output).contains(kLogLine));

    // The same through pipes: the result alone (quietUnlessAsked checks standard error).
    const KBXCliResult piped = cli.run({"refresh"});
    QCOMPARE(piped.exitCode, 0);
    QVERIFY(!piped.err.contains(QStringLiteral("Fetching")));

    // On a terminal with the log on, the log's lines tell the story and no progress line tears them.
    PtyRun verbose({QStringLiteral("refresh"), QStringLiteral("--verbose")}, cli.environment());
    QVERIFY(verbose.started());
    // A raw wait status of 0 means a normal exit with code 0.
    QCOMPARE(verbose.wait(), 0);
    QVERIFY(!verbose.output().contains("Fetching"));
    QVERIFY(QString::fromUtf8(verbose.output()).contains(kLogLine));
}

void TestCliOutput::interruptedPasswordPromptRestoresEcho()
{
    // No sandbox: the addresses below are enough for the program to reach its password prompt.
    KBXCliRunner cli;
    // Nothing is sent: the prompt is interrupted first; the addresses lead nowhere anyway.
    cli.environment().insert(QStringLiteral("KORBEX_ENDPOINTS"),
                             QStringLiteral("identity=http://127.0.0.1:9,itc=http://127.0.0.1:9,asc=http://127.0.0.1:9,"
                                            "reporting=http://127.0.0.1:9,session=http://127.0.0.1:9,"
                                            "api=http://127.0.0.1:9,lookup=http://127.0.0.1:9,rates=http://127.0.0.1:9"));
    PtyRun login({QStringLiteral("login"), QStringLiteral("someone@example.test")}, cli.environment());
    QVERIFY(login.started());
    // Echo is on before the prompt, so the final check proves it was restored rather than never
    // turned off.
    QVERIFY(login.echoOn());
    QVERIFY2(login.waitFor("Password for someone@example.test: "), login.output().constData());
    // Echo may go off a moment after the prompt appears, so this polls for it.
    QVERIFY2(login.waitUntil([&login] { return !login.echoOn(); }), "the password would be echoed");

    // A partial password followed by Ctrl-C, typed while echo is off.
    login.type("secr");
    login.type("\x03"); // Ctrl-C
    const int status = login.wait();
    // The program must have been ended by SIGINT itself, not have exited normally.
    QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT, qPrintable(QString::number(status)));
    // Read through the slave this side still holds after the program has gone.
    QVERIFY2(login.echoOn(), "the terminal was left without echo");
    // With echo off, the typed characters never reached the output.
    QVERIFY(!login.output().contains("secr"));
}

// Runs the cases without a GUI application object.
QTEST_GUILESS_MAIN(TestCliOutput)
#include "test_cli_output.moc"
