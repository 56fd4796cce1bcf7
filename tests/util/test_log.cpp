/*
 * Tests KBXLog in two ways. Line format and credential redaction are checked in this process
 * through KBXLog::formatLine(), which returns one finished UTF-8 line. Ordering, level filtering,
 * thread ids, local timestamps and the flush at exit are checked by starting this same executable
 * again with --log-child: main() sends that run into runChild(), and the parent matches every line
 * of the child's stderr against kLine. isolateXdg() runs before any test.
 */
#include "support/KBXTestEnv.h"
#include "util/KBXLog.h"

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

namespace {
// kErrorAfter places the one error right after warning 1234, and the parent builds its expected
// list from the same two constants.
const int kWarnings = 3000;
const int kErrorAfter = 1234;

// The child: logs through every path and returns from main without flushing, so
// that whatever is still queued must be written by the exit handler.
int runChild()
{
    // Expected to be absent: the parent's list has no info line, so at the starting level info
    // must be filtered out.
    KBXLogInfo(QStringLiteral("hidden info"));
    for (int i = 0; i < kWarnings; ++i) {
        KBXLogWarning(QStringLiteral("warning %1").arg(i));
        if (i == kErrorAfter)
            KBXLogError(QStringLiteral("the error"));
    }
    std::thread worker([] {
        // The thread logs its own kernel thread id in hex, so the parent can compare it with the
        // id field of the same line.
        KBXLogWarning(QStringLiteral("thread %1").arg(qulonglong(syscall(SYS_gettid)), 0, 16));
    });
    worker.join();
    // From here debug lines pass but verbose ones still do not, as the parent's expected tail
    // shows.
    KBXLog::setLevel(KBXLogLevel::Debug);
    KBXLogDebug(QStringLiteral("debug shown"));
    KBXLogVerbose(QStringLiteral("hidden verbose"));
    KBXNSLog(QStringLiteral("system log"));
    KBXLogWarning(QStringLiteral("last warning"));
    return 0;
}
} // namespace

class TestLog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { kbxtest::isolateXdg(); }
    void lineFormat();
    void childProcessOrderLevelsAndExitFlush();
    void credentialsNeverReachALine_data();
    void credentialsNeverReachALine();
};

// Captures 1 to 7 are year, month, day, hour, minute, second and milliseconds; 8 is the process
// name, 9 the decimal process id, 10 the thread id in lowercase hex and 11 the message.
static const QRegularExpression kLine(QStringLiteral(
    "^(\\d{4})-(\\d{2})-(\\d{2}) (\\d{2}):(\\d{2}):(\\d{2}):(\\d{3}) ([^\\[\\]]+)\\[(\\d+):([0-9a-f]+)\\] (.*)$"));

void TestLog::lineFormat()
{
    // The %1 is passed as text and must come back unchanged, and the accented letter must survive
    // as UTF-8.
    const QByteArray line = KBXLog::formatLine(QStringLiteral("visit %1 successed \u00e9"));
    QVERIFY(line.endsWith('\n'));
    QCOMPARE(line.count('\n'), 1);
    // Dropping the newline lets $ anchor at the message's end.
    const auto m = kLine.match(QString::fromUtf8(line.chopped(1)));
    QVERIFY2(m.hasMatch(), line.constData());
    QCOMPARE(m.captured(8), QStringLiteral("test_log"));
    QCOMPARE(m.captured(9).toLongLong(), qint64(getpid()));
    // The main thread's id on Linux is the process id.
    QCOMPARE(m.captured(10), QString::number(qint64(getpid()), 16));
    QCOMPARE(m.captured(11), QStringLiteral("visit %1 successed \u00e9"));
}

void TestLog::childProcessOrderLevelsAndExitFlush()
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TZ"), QStringLiteral("Asia/Kathmandu")); // +05:45, never UTC by accident
    child.setProcessEnvironment(env);
    const QDateTime before = QDateTime::currentDateTimeUtc();
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--log-child")});
    QVERIFY(child.waitForStarted());
    const qint64 pid = child.processId();
    QVERIFY(child.waitForFinished(60000));
    const QDateTime after = QDateTime::currentDateTimeUtc();
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);

    const QByteArray err = child.readAllStandardError();
    QVERIFY(err.endsWith('\n'));
    // Chopping the final newline first keeps split() from producing an empty last entry that kLine
    // would reject.
    const QList<QByteArray> lines = err.chopped(1).split('\n');
    QStringList messages;
    const QTimeZone kathmandu("Asia/Kathmandu");
    for (const QByteArray &raw : lines) {
        const auto m = kLine.match(QString::fromUtf8(raw));
        QVERIFY2(m.hasMatch(), raw.constData());
        QCOMPARE(m.captured(8), QStringLiteral("test_log"));
        QCOMPARE(m.captured(9).toLongLong(), pid);
        const QString msg = m.captured(11);
        if (msg.startsWith(QStringLiteral("thread ")))
            QCOMPARE(m.captured(10), msg.mid(7)); // the writing thread, not the logging thread
        else
            QCOMPARE(m.captured(10), QString::number(pid, 16));
        // Local time of the child's zone.
        const QDateTime stamp(QDate(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt()),
                              QTime(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(),
                                    m.captured(7).toInt()),
                              kathmandu);
        // The stamp is read as Kathmandu local time and compared with UTC instants, so a stamp
        // written in UTC or in another zone falls outside this window by hours; one second of
        // slack is allowed on each side.
        QVERIFY2(stamp >= before.addSecs(-1) && stamp <= after.addSecs(1), raw.constData());
        messages << msg;
    }

    QStringList expected;
    for (int i = 0; i < kWarnings; ++i) {
        expected << QStringLiteral("warning %1").arg(i);
        if (i == kErrorAfter)
            expected << QStringLiteral("the error");
    }
    // The system-log line is written at once and may pass queued warnings.
    QVERIFY(messages.removeOne(QStringLiteral("system log")));
    // With 3000 warnings and one error the expected list has 3001 entries; the thread line, "debug
    // shown" and "last warning" make 3004, so a hidden info or verbose line would break the count.
    QCOMPARE(messages.size(), expected.size() + 3);
    QCOMPARE(messages.mid(0, expected.size()), expected);
    QVERIFY(messages.at(expected.size()).startsWith(QStringLiteral("thread ")));
    QCOMPARE(messages.at(expected.size() + 1), QStringLiteral("debug shown"));
    QCOMPARE(messages.at(expected.size() + 2), QStringLiteral("last warning"));
}

void TestLog::credentialsNeverReachALine_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("hidden");
    QTest::addColumn<QStringList>("kept");
    // In each row every hidden string must vanish from the line and every kept string must remain;
    // values are removed while names such as scnt or Cookie stay.
    QTest::newRow("header table") << QStringLiteral("{\n    \"Set-Cookie\" = \"DESa1b2c3d4e5=HSARMTtrustvalue\";\n"
                                                    "    \"scnt\" = \"AAAAscntvalue\";\n    \"User-Agent\" = \"Korbex/1\";\n}")
                                  << QStringList{"HSARMTtrustvalue", "AAAAscntvalue"} << QStringList{"Korbex/1", "scnt"};
    QTest::newRow("raw headers") << QStringLiteral("Cookie: myacinfo=DAWTKNV2abc; itctx=ctx9\r\nX-Apple-ID-Session-Id: sess42xyz")
                                 << QStringList{"DAWTKNV2abc", "ctx9", "sess42xyz"} << QStringList{"Cookie"};
    QTest::newRow("cookie pairs in text") << QStringLiteral("stored myacinfo=DAWTKNV2abc and DESa1b2c3d4e5=trust77 for later")
                                          << QStringList{"DAWTKNV2abc", "trust77"} << QStringList{"for later"};
    QTest::newRow("json body") << QStringLiteral("{\"accountName\":\"a@b.test\",\"password\":\"hunter22\"}")
                               << QStringList{"hunter22"} << QStringList{"a@b.test"};
    QTest::newRow("settings key") << QStringLiteral("KorbexDESCookie = DESa1b2c3d4e5=trust77")
                                  << QStringList{"trust77"} << QStringList{};
    // No header or key form here: only the value registered through addSecret() marks it for
    // removal.
    QTest::newRow("registered value anywhere") << QStringLiteral("sign-in with Sandbox-Pass-1 failed")
                                               << QStringList{"Sandbox-Pass-1"} << QStringList{"failed"};
    // A URL and the word password in ordinary prose must not trigger redaction.
    QTest::newRow("ordinary lines stay") << QStringLiteral("visit http://127.0.0.1:9/a?x=1 successed; "
                                                           "Your Apple ID or password was entered incorrectly.")
                                         << QStringList{} << QStringList{"http://127.0.0.1:9/a?x=1", "password was"};
}

// Every line goes through formatLine(), whatever its level, so checking it here
// covers all of them and the system-log line too.
void TestLog::credentialsNeverReachALine()
{
    QFETCH(QString, message);
    QFETCH(QStringList, hidden);
    QFETCH(QStringList, kept);
    // Registered and cleared in every row, so each row starts from the same single secret.
    KBXLog::addSecret(QStringLiteral("Sandbox-Pass-1"));
    const QString line = QString::fromUtf8(KBXLog::formatLine(message));
    for (const QString &h : hidden)
        QVERIFY2(!line.contains(h), qPrintable(line));
    for (const QString &k : kept)
        QVERIFY2(line.contains(k), qPrintable(line));
    if (!hidden.isEmpty())
        QVERIFY2(line.contains(QStringLiteral("<redacted>")), qPrintable(line));
    KBXLog::clearSecrets();
}

int main(int argc, char *argv[])
{
    // The child run is picked off before QCoreApplication and qExec, so it only logs and never
    // runs the test slots.
    if (argc > 1 && qstrcmp(argv[1], "--log-child") == 0)
        return runChild();
    QCoreApplication app(argc, argv);
    TestLog test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_log.moc"
