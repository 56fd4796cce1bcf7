/*
 * Tests the password store interface in two forms: an in-memory store and a Secret Service store
 * built on libsecret. Both must give the same set, read, find and delete behaviour. Cases that
 * need a real service run only when an environment flag reports that a private one was started,
 * and secret-tool shows that items are shared through the service and account attributes. For
 * unreachable services, the test runs its own executable again as a child with a chosen bus
 * address. main sends that child to runChild, so each failure mode runs in its own process with a
 * short timeout.
 */
#include "platform/KBXSecretStore.h"
#include "support/KBXTestEnv.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// Two accounts, the second with a plus sign and a non-ASCII letter, so that deleting one can be
// shown to leave the other.
const QString kAccount = QStringLiteral("dev@example.invalid");
const QString kOther = QStringLiteral("other.dev+t\u00e9st@example.invalid");

// Writes an error as domain/code, or "ok" when there is none, so the child's lines can be compared
// as plain text.
QString codeText(const KBXOptError &error)
{
    return error ? QStringLiteral("%1/%2").arg(error->domain).arg(error->code) : QStringLiteral("ok");
}

// The child: every operation against whatever bus DBUS_SESSION_BUS_ADDRESS names,
// one line per operation on stdout.
int runChild(int timeoutMs)
{
    // The timeout from the command line, 500 ms when the parent starts the child, limits each call
    // on the bus.
    KBXLibSecretStore store(QStringLiteral("Korbex"), timeoutMs);
    QTextStream out(stdout);
    out << "set " << codeText(store.setPassword(kAccount, QStringLiteral("x"))) << '\n';
    // Each operation has its own error slot, so one call's error never shows up on the next line.
    KBXOptError readError;
    const auto value = store.password(kAccount, &readError);
    out << "read " << codeText(readError) << (value ? " value" : " none") << '\n';
    KBXOptError findError;
    const bool found = store.hasPassword(kAccount, &findError);
    out << "find " << codeText(findError) << (found ? " found" : " none") << '\n';
    out << "delete " << codeText(store.deletePassword(kAccount)) << '\n';
    // Failures go only into the printed lines, so a nonzero exit means the child did not get
    // through all four operations.
    return 0;
}

// A Unix socket that accepts connections (the kernel does) and never says a word.
class SilentSocket
{
public:
    ~SilentSocket()
    {
        // The descriptor is closed only if listen opened it.
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool listen(const QString &path)
    {
        const QByteArray p = QFile::encodeName(path);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        // The path must be shorter than sun_path, so the zero-filled address still ends in a
        // terminating zero.
        if (size_t(p.size()) >= sizeof addr.sun_path)
            return false;
        memcpy(addr.sun_path, p.constData(), size_t(p.size()));
        m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // The kernel accepts connections on its own, so a client connects and writes, but no reply
        // ever comes; the call can only end through the client's timeout.
        return m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0
            && ::listen(m_fd, 16) == 0;
    }

private:
    // Stays -1 until listen creates the socket; the socket file is removed along with the
    // temporary folder that holds it.
    int m_fd = -1;
};

// Runs the secret-tool command line; its stdout, or a null array when it fails.
QByteArray secretTool(const QStringList &args, const QByteArray &input = {})
{
    QProcess p;
    p.start(QStringLiteral("secret-tool"), args);
    if (!p.waitForStarted())
        return {};
    // The standard input is closed after writing, so a store command that reads the secret from it
    // sees the end of the input.
    p.write(input);
    p.closeWriteChannel();
    // A failure to start, a crash, a nonzero exit or more than 60 s each give a null array, and a
    // lookup of a missing item is expected to end this way.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return {};
    QByteArray out = p.readAllStandardOutput();
    // A successful run with no output gives an empty but non-null array, so callers can tell
    // success from failure with isNull.
    return out.isNull() ? QByteArray("") : out;
}
} // namespace

class TestSecretStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void storeBehaviour_data();
    void storeBehaviour();
    void memoryStoreUnavailable();
    void sharedStoreCanBeReplaced();
    void interoperatesWithSecretTool();
    void unreachableServiceFailsPromptly_data();
    void unreachableServiceFailsPromptly();

private:
    // Set once in initTestCase; every case that talks to libsecret skips when it is false.
    bool m_haveService = false;
};

void TestSecretStore::initTestCase()
{
    kbxtest::isolateXdg();
    // Only a private Secret Service (scripts/test starts one) is used, never the
    // keyring of the developer's desktop session.
    m_haveService = qEnvironmentVariable("KORBEX_TEST_SECRET_SERVICE") == QStringLiteral("1");
}

void TestSecretStore::storeBehaviour_data()
{
    QTest::addColumn<bool>("libsecret");
    QTest::newRow("memory") << false;
    QTest::newRow("libsecret") << true;
}

void TestSecretStore::storeBehaviour()
{
    QFETCH(bool, libsecret);
    if (libsecret && !m_haveService)
        QSKIP("needs the private Secret Service that scripts/test starts");
    // Both stores are used through the base class, so the same expectations apply to each.
    std::unique_ptr<KBXSecretStore> store;
    if (libsecret)
        store = std::make_unique<KBXLibSecretStore>();
    else
        store = std::make_unique<KBXMemorySecretStore>();
    QCOMPARE(store->service(), QStringLiteral("Korbex"));

    KBXOptError error;
    // Items left from an earlier run are removed first; deleting a missing item is allowed, as
    // checked further down.
    store->deletePassword(kAccount);
    store->deletePassword(kOther);
    QCOMPARE(store->password(kAccount, &error), std::nullopt); // missing: none, and no error
    QCOMPARE(error, std::nullopt);
    QVERIFY(!store->hasPassword(kAccount, &error));
    QCOMPARE(error, std::nullopt);

    QCOMPARE(store->setPassword(kAccount, QStringLiteral("first")), std::nullopt);
    // The mix of non-ASCII characters and symbols checks that the value comes back unchanged.
    QCOMPARE(store->setPassword(kOther, QStringLiteral("p\u00e4ss \u5bc6 +/=")), std::nullopt);
    QCOMPARE(store->password(kAccount, &error), std::optional<QString>(QStringLiteral("first")));
    QCOMPARE(error, std::nullopt);
    QCOMPARE(store->setPassword(kAccount, QStringLiteral("second")), std::nullopt); // replaces
    QCOMPARE(store->password(kAccount), std::optional<QString>(QStringLiteral("second")));
    QCOMPARE(store->password(kOther), std::optional<QString>(QStringLiteral("p\u00e4ss \u5bc6 +/=")));
    QVERIFY(store->hasPassword(kAccount, &error));
    QCOMPARE(error, std::nullopt);
    QCOMPARE(store->setPassword(kAccount, QString()), std::nullopt); // an empty text is a value
    QCOMPARE(store->password(kAccount), std::optional<QString>(QString()));
    // An empty stored text still counts as present, so presence does not depend on the value.
    QVERIFY(store->hasPassword(kAccount));

    QCOMPARE(store->deletePassword(kAccount), std::nullopt);
    QCOMPARE(store->password(kAccount, &error), std::nullopt);
    QCOMPARE(error, std::nullopt);
    QVERIFY(!store->hasPassword(kAccount, &error));
    QCOMPARE(error, std::nullopt);
    QVERIFY(store->hasPassword(kOther)); // only the deleted account's item is gone
    QCOMPARE(store->deletePassword(kAccount), std::nullopt); // missing item: still fine
    QCOMPARE(store->password(kOther), std::optional<QString>(QStringLiteral("p\u00e4ss \u5bc6 +/=")));
    QCOMPARE(store->deletePassword(kOther), std::nullopt);
}

void TestSecretStore::memoryStoreUnavailable()
{
    KBXMemorySecretStore store;
    QCOMPARE(store.setPassword(kAccount, QStringLiteral("kept")), std::nullopt);
    // While it is unavailable, reads return no value plus an error, and writes and deletes return
    // errors.
    store.setUnavailable(true);
    KBXOptError error;
    QCOMPARE(store.password(kAccount, &error), std::nullopt);
    QVERIFY(error);
    QCOMPARE(error->domain, QString::fromLatin1(KBXErrorDomain::Keychain));
    QCOMPARE(error->code, KBXSecretStoreError::Unavailable);
    // Clearing the slot makes the next check prove that hasPassword set an error of its own.
    error.reset();
    QVERIFY(!store.hasPassword(kAccount, &error));
    QVERIFY(error);
    // A returned error is truthy, so these checks confirm that the set and the delete were
    // refused.
    QVERIFY(store.setPassword(kAccount, QStringLiteral("lost")));
    QVERIFY(store.deletePassword(kAccount));
    store.setUnavailable(false);
    // The value stored before the outage survives: neither refused call touched it.
    QCOMPARE(store.password(kAccount, &error), std::optional<QString>(QStringLiteral("kept")));
    QCOMPARE(error, std::nullopt);
}

void TestSecretStore::sharedStoreCanBeReplaced()
{
    auto memory = std::make_shared<KBXMemorySecretStore>();
    KBXSecretStore::setShared(memory);
    QCOMPARE(KBXSecretStore::shared().get(), memory.get());
    // A null store makes shared() fall back to a libsecret store.
    KBXSecretStore::setShared(nullptr);
    const auto real = KBXSecretStore::shared();
    QVERIFY(dynamic_cast<KBXLibSecretStore *>(real.get()));
    // A second call returns the same pointer and does not build a new store.
    QCOMPARE(KBXSecretStore::shared(), real); // one instance per process
}

void TestSecretStore::interoperatesWithSecretTool()
{
    if (!m_haveService)
        QSKIP("needs the private Secret Service that scripts/test starts");
    KBXLibSecretStore store;
    const QString cipher = QStringLiteral("q1w2e3r4t5y6u7i8o9p0AA==");
    QCOMPARE(store.setPassword(kAccount, cipher), std::nullopt);
    // An exact comparison: the item must be stored under the service and account attributes with
    // the text unchanged.
    QCOMPARE(secretTool({QStringLiteral("lookup"), QStringLiteral("service"), QStringLiteral("Korbex"),
                         QStringLiteral("account"), kAccount}),
             cipher.toUtf8());
    // An item written by another tool under the same attributes is read back.
    QVERIFY(!secretTool({QStringLiteral("store"), QStringLiteral("--label=by hand"), QStringLiteral("service"),
                         QStringLiteral("Korbex"), QStringLiteral("account"), kOther},
                        QByteArray("from secret-tool"))
                 .isNull());
    // The store reads an item it did not write, matched only by the same attributes.
    QCOMPARE(store.password(kOther), std::optional<QString>(QStringLiteral("from secret-tool")));
    QCOMPARE(store.deletePassword(kOther), std::nullopt);
    QCOMPARE(store.deletePassword(kAccount), std::nullopt);
    QCOMPARE(secretTool({QStringLiteral("lookup"), QStringLiteral("service"), QStringLiteral("Korbex"),
                         QStringLiteral("account"), kAccount}),
             QByteArray()); // gone: secret-tool fails
}

void TestSecretStore::unreachableServiceFailsPromptly_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<qint64>("code");
    // Three ways to have no working service: no socket, a bus without the service, and a socket
    // that never answers; only the last is expected to time out.
    QTest::newRow("no bus") << QStringLiteral("no bus") << KBXSecretStoreError::Unavailable;
    QTest::newRow("bus without Secret Service") << QStringLiteral("empty bus") << KBXSecretStoreError::Unavailable;
    QTest::newRow("bus that never answers") << QStringLiteral("silent") << KBXSecretStoreError::TimedOut;
}

void TestSecretStore::unreachableServiceFailsPromptly()
{
    QFETCH(QString, kind);
    QFETCH(qint64, code);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString address;
    SilentSocket silent;
    QProcess bus;
    if (kind == QStringLiteral("no bus")) {
        address = QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("no-such-socket"));
    } else if (kind == QStringLiteral("silent")) {
        QVERIFY(silent.listen(dir.filePath(QStringLiteral("silent"))));
        address = QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("silent"));
    } else {
        // A private bus with no activatable services at all.
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            QSKIP("dbus-daemon is not installed");
        QFile config(dir.filePath(QStringLiteral("bus.conf")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        // A session bus that listens in the temporary folder, with an allow-all policy and no
        // service files, so nothing can be started on demand.
        config.write("<busconfig><type>session</type><listen>unix:dir=" + dir.path().toUtf8()
                     + "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        config.close();
        // --print-address writes the bus address as the first output line, and --nofork keeps the
        // daemon as this process's child so it can be killed.
        bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config.fileName(),
                                                  QStringLiteral("--print-address"), QStringLiteral("--nofork")});
        QVERIFY(bus.waitForStarted());
        QVERIFY(bus.waitForReadyRead(30000));
        address = QString::fromUtf8(bus.readLine()).trimmed();
        QVERIFY(!address.isEmpty());
    }

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The child finds the bus only through this variable, and it runs without DISPLAY.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    env.remove(QStringLiteral("DISPLAY"));
    child.setProcessEnvironment(env);
    // The 500 ms timeout lets the silent-socket case fail quickly.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--secret-child"), QStringLiteral("500")});
    QVERIFY(child.waitForStarted());
    const bool finished = child.waitForFinished(60000); // a guard against a hang, not a speed check
    if (!finished)
        child.kill();
    // The child and the bus are cleaned up before the first check, because a failing QVERIFY
    // returns at once and would leave them running.
    if (bus.state() != QProcess::NotRunning) {
        bus.kill();
        bus.waitForFinished();
    }
    QVERIFY2(finished, "the secret store hung without a Secret Service");
    QCOMPARE(child.exitCode(), 0);
    const QString expected = QStringLiteral("%1/%2").arg(QString::fromLatin1(KBXErrorDomain::Keychain)).arg(code);
    // SkipEmptyParts drops the empty piece after the final newline.
    QStringList lines = QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (code == KBXSecretStoreError::TimedOut) {
        // Once a call has timed out, D-Bus may give the half-open connection up
        // before the next call: that one then fails at once as unavailable, which
        // is just as good (an error, no hang).
        const QString unavailable = QStringLiteral("%1/%2").arg(QString::fromLatin1(KBXErrorDomain::Keychain))
                                        .arg(KBXSecretStoreError::Unavailable);
        // Starting at 1 leaves the first line, the set, strictly to the timeout code; only later
        // calls may fail as unavailable.
        for (qsizetype i = 1; i < lines.size(); ++i)
            lines[i].replace(unavailable, expected);
    }
    // All four operations must fail with the expected code, and read and find must also report no
    // value.
    QCOMPARE(lines, (QStringList{QStringLiteral("set ") + expected, QStringLiteral("read ") + expected + QStringLiteral(" none"),
                                 QStringLiteral("find ") + expected + QStringLiteral(" none"),
                                 QStringLiteral("delete ") + expected}));
    // Each failure is logged on standard error.
    QCOMPARE(child.readAllStandardError().count("keychain:"), 4);
}

int main(int argc, char *argv[])
{
    // The check argc > 2 ensures the timeout argument is present; the child path runs before any
    // QCoreApplication exists.
    if (argc > 2 && qstrcmp(argv[1], "--secret-child") == 0)
        return runChild(QByteArray(argv[2]).toInt());
    QCoreApplication app(argc, argv);
    TestSecretStore test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_secretstore.moc"
