// One full refresh of korbex-cli against korbex-sandbox with 500 apps per team and
// no injected latency: the wall time of `korbex-cli refresh` (signing in again
// included) and the number of requests its cycle sent (from the app summary on).
// Runs in a throwaway home with its own D-Bus session and unlocked keyring.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>

namespace {
constexpr int Apps = 500;

int fail(const char *message)
{
    std::fprintf(stderr, "bench_refresh: %s\n", message);
    return 1;
}

// The session: sign in (not timed), then the timed refresh; prints the markers
// the benchmark reads.
const char *const kSession =
    "printf %s bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 3\n"
    "printf 'Sandbox-Pass-1\\n' | \"$BIN/korbex-cli\" login direct@sandbox.test >/dev/null 2>&1 || exit 4\n"
    "echo \"before $(wc -l < \"$LOG\")\"\n"
    "t0=$EPOCHREALTIME\n"
    "\"$BIN/korbex-cli\" refresh >/dev/null 2>\"$ERR\" || exit 5\n"
    "t1=$EPOCHREALTIME\n"
    "echo \"elapsed $t0 $t1\"\n";
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString bin = QCoreApplication::applicationDirPath();
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-run-session")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty())
        return fail("needs dbus-run-session and gnome-keyring-daemon (scripts/deps)");

    QTemporaryDir dir;
    if (!dir.isValid())
        return fail("no temporary folder");
    const QString log = dir.filePath(QStringLiteral("requests.jsonl"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"home", "config", "data", "cache", "runtime"})
        QDir().mkpath(dir.filePath(QLatin1String(name)));
    QFile::setPermissions(dir.filePath(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "GNOME_KEYRING_CONTROL"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("runtime")));

    QProcess sandbox;
    sandbox.setProcessEnvironment(env);
    sandbox.setProcessChannelMode(QProcess::SeparateChannels);
    sandbox.start(bin + QStringLiteral("/korbex-sandbox"),
                  {QStringLiteral("--apps"), QString::number(Apps), QStringLiteral("--request-log"), log});
    if (!sandbox.waitForStarted(10000))
        return fail("korbex-sandbox did not start");
    QByteArray first;
    while (!first.contains('\n') && sandbox.waitForReadyRead(30000))
        first += sandbox.readAllStandardOutput();
    if (!first.startsWith("KORBEX_ENDPOINTS="))
        return fail("korbex-sandbox printed no endpoints");
    env.insert(QStringLiteral("KORBEX_ENDPOINTS"), QString::fromUtf8(first.left(first.indexOf('\n')).mid(17)));
    env.insert(QStringLiteral("BIN"), bin);
    env.insert(QStringLiteral("LOG"), log);
    env.insert(QStringLiteral("ERR"), dir.filePath(QStringLiteral("refresh.err")));

    QProcess session;
    session.setProcessEnvironment(env);
    session.start(QStringLiteral("dbus-run-session"),
                  {QStringLiteral("--"), QStringLiteral("bash"), QStringLiteral("-c"), QString::fromLatin1(kSession)});
    const bool finished = session.waitForFinished(600000);
    const QString output = QString::fromUtf8(session.readAllStandardOutput());
    sandbox.terminate();
    sandbox.waitForFinished(10000);
    if (!finished || session.exitCode() != 0) {
        QFile err(dir.filePath(QStringLiteral("refresh.err")));
        if (err.open(QIODevice::ReadOnly))
            std::fprintf(stderr, "%s", err.readAll().right(2000).constData());
        std::fprintf(stderr, "bench_refresh: session ended with %d\n", session.exitCode());
        return 1;
    }

    const QRegularExpressionMatch before = QRegularExpression(QStringLiteral("before (\\d+)")).match(output);
    const QRegularExpressionMatch elapsed =
        QRegularExpression(QStringLiteral("elapsed ([0-9.]+) ([0-9.]+)")).match(output);
    if (!before.hasMatch() || !elapsed.hasMatch())
        return fail("the session printed no timing");

    // The cycle's requests: from the app summary request on.
    QFile requests(log);
    if (!requests.open(QIODevice::ReadOnly))
        return fail("no request log");
    const QList<QByteArray> lines = requests.readAll().split('\n');
    int count = 0;
    bool inCycle = false;
    for (qsizetype i = before.captured(1).toLongLong(); i < lines.size(); ++i) {
        if (lines[i].isEmpty())
            continue;
        const QString path = QJsonDocument::fromJson(lines[i]).object().value(QStringLiteral("path")).toString();
        inCycle = inCycle || path.contains(QStringLiteral("/summary/v2"));
        count += inCycle ? 1 : 0;
    }
    std::printf("refresh_full_cycle_s_500_apps: %.2f\n",
                elapsed.captured(2).toDouble() - elapsed.captured(1).toDouble());
    std::printf("refresh_requests_500_apps: %d\n", count);
    return 0;
}
