// A full refresh of korbex-cli against korbex-sandbox (500 and 2000 apps per team,
// no injected latency), compared with curl sending the same requests.
//
// The baseline: the requests of the refresh cycle that the `korbex-cli refresh`
// just before sent (from the app summary on), taken from the sandbox's request log
// and written as a curl config file with the same methods, URLs, headers, cookies
// and bodies, sent one after the other over kept-alive connections by one
// `curl -K file`; each reply's status must be the one the client got. The sign-in
// that korbex-cli makes first (a handful of requests) is not replayed: it would open
// a new session and end the one the replay's cookies belong to. So korbex-cli is
// measured as a whole process, sign-in included, against curl's cycle alone.
// Every korbex-cli run starts from the store the sign-in left (the account and its
// teams, no apps or sales). Both sides run alternated in one loop; the figures are
// medians.
//
// Prints:
//   refresh_cpu_vs_curl_500_apps         CPU time (user + system), korbex-cli / curl
//   refresh_wall_vs_curl_2000_apps       wall time, korbex-cli / curl
//   refresh_fsyncs_500_apps_empty_store  fsync and fdatasync calls of one refresh
// and the medians behind them, with those of a team of one app first: the part of
// a refresh that does not grow with the team (start, keyring, sign-in). The
// "_team_part" ratios set the one-app medians off on both sides: what the apps of
// the team cost korbex-cli against what their requests cost curl. KBX_BENCH_RUNS
// sets the number of pairs (default 5), as it sets the runs of every benchmark.
//
// Runs in a throwaway home with its own D-Bus session and unlocked keyring: the
// program starts itself again under dbus-run-session.

#include "KBXBenchStats.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace {

int fail(const QString &message)
{
    std::fprintf(stderr, "bench_refresh: %s\n", qPrintable(message));
    return 1;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A value in a curl config file: double-quoted, with curl's escapes.
QByteArray configQuoted(const QByteArray &value)
{
    QByteArray out = "\"";
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out + '"';
}

// The curl config of the logged requests: same method, URL, headers (cookies
// included) and body.
// The expected status of each request goes to `statuses`.
QByteArray curlConfig(const QList<QJsonObject> &requests, QList<int> *statuses)
{
    QByteArray config;
    for (qsizetype i = 0; i < requests.size(); ++i) {
        const QJsonObject r = requests[i];
        if (i > 0)
            config += "next\n";
        config += "url = " + configQuoted("http://" + r.value(QLatin1String("host")).toString().toUtf8()
                                          + r.value(QLatin1String("path")).toString().toUtf8())
            + '\n';
        config += "output = \"/dev/null\"\nwrite-out = \"%{http_code}\\n\"\n";
        const QByteArray method = r.value(QLatin1String("method")).toString().toLatin1();
        const QByteArray body = r.contains(QLatin1String("bodyBase64"))
            ? QByteArray::fromBase64(r.value(QLatin1String("bodyBase64")).toString().toLatin1())
            : r.value(QLatin1String("body")).toString().toUtf8();
        if (method == "HEAD")
            config += "head\n";
        else if (method != "GET" && !(method == "POST" && !body.isEmpty()))
            config += "request = " + configQuoted(method) + '\n';
        if (!body.isEmpty() || method == "POST")
            config += "data-binary = " + configQuoted(body) + '\n';
        bool hasAccept = false;
        bool hasContentType = false;
        for (const QJsonValue &h : r.value(QLatin1String("headers")).toArray()) {
            const QByteArray name = h.toArray().at(0).toString().toLatin1();
            const QByteArray value = h.toArray().at(1).toString().toUtf8();
            const QByteArray lower = name.toLower();
            if (lower == "host" || lower == "content-length" || lower == "connection")
                continue;
            hasAccept = hasAccept || lower == "accept";
            hasContentType = hasContentType || lower == "content-type";
            config += "header = " + configQuoted(name + ": " + value) + '\n';
        }
        if (!hasAccept)
            config += "header = \"Accept:\"\n";
        if (!hasContentType && !body.isEmpty())
            config += "header = \"Content-Type:\"\n";
        statuses->append(r.value(QLatin1String("status")).toInt());
    }
    return config;
}

struct Sandbox {
    QProcess process;
    QString endpoints;
    QString log;

    bool start(const QString &bin, int apps, const QString &logPath)
    {
        log = logPath;
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(bin + QStringLiteral("/korbex-sandbox"),
                      {QStringLiteral("--apps"), QString::number(apps), QStringLiteral("--request-log"), log});
        if (!process.waitForStarted(10000))
            return false;
        QByteArray first;
        while (!first.contains('\n') && process.waitForReadyRead(60000))
            first += process.readAllStandardOutput();
        if (!first.startsWith("KORBEX_ENDPOINTS="))
            return false;
        endpoints = QString::fromUtf8(first.left(first.indexOf('\n')).mid(17));
        return true;
    }
    ~Sandbox()
    {
        process.terminate();
        process.waitForFinished(10000);
    }
    QList<QJsonObject> requestsFrom(qsizetype line) const
    {
        QList<QJsonObject> out;
        const QList<QByteArray> lines = readFile(log).split('\n');
        for (qsizetype i = line; i < lines.size(); ++i)
            if (!lines[i].isEmpty())
                out << QJsonDocument::fromJson(lines[i]).object();
        return out;
    }
    qsizetype lineCount() const { return readFile(log).count('\n'); }
};

// The store files, copied aside and back.
struct StoreSnapshot {
    QString store;
    QString saved;
    bool take()
    {
        for (const char *suffix : {"", "-wal", "-shm"}) {
            QFile::remove(saved + QLatin1String(suffix));
            if (QFile::exists(store + QLatin1String(suffix))
                && !QFile::copy(store + QLatin1String(suffix), saved + QLatin1String(suffix)))
                return false;
        }
        return true;
    }
    bool restore() const
    {
        for (const char *suffix : {"", "-wal", "-shm"}) {
            QFile::remove(store + QLatin1String(suffix));
            if (QFile::exists(saved + QLatin1String(suffix))
                && !QFile::copy(saved + QLatin1String(suffix), store + QLatin1String(suffix)))
                return false;
        }
        return true;
    }
};

// One team size: sign in and keep the signed-in store; a first untimed pair that
// checks the replay; the fsync count of one refresh (when fsyncs is given); then
// the paired runs, each curl run replaying the korbex-cli run just before it.
int measure(const QString &bin, const QString &work, int apps, int runs, KBXBenchPair *pair, int *fsyncs)
{
    Sandbox sandbox;
    if (!sandbox.start(bin, apps, QDir(work).filePath(QStringLiteral("requests-%1.jsonl").arg(apps))))
        return fail(QStringLiteral("korbex-sandbox did not start"));
    qputenv("KORBEX_ENDPOINTS", sandbox.endpoints.toUtf8());
    const QString cli = bin + QStringLiteral("/korbex-cli");

    // Sign in (a fresh store and cookie file for each team size).
    const QString data = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Korbex");
    QDir(data).removeRecursively();
    QProcess login;
    login.start(cli, {QStringLiteral("login"), QStringLiteral("direct@sandbox.test")});
    login.write("Sandbox-Pass-1\n");
    login.closeWriteChannel();
    if (!login.waitForFinished(120000) || login.exitCode() != 0)
        return fail(QStringLiteral("korbex-cli login failed: ") + QString::fromUtf8(login.readAllStandardError()));
    StoreSnapshot snapshot{data + QStringLiteral("/Korbex_2.sqlite"), QDir(work).filePath(QStringLiteral("signed-in.sqlite"))};
    if (!snapshot.take())
        return fail(QStringLiteral("cannot copy the store"));

    // korbex-cli refresh from the signed-in store; its cycle's requests (from the
    // app summary on) become the next curl config.
    const std::string devNull = "/dev/null";
    QList<QJsonObject> cycle;
    auto runClient = [&](KBXBenchRun *out, const std::vector<std::string> &prefix) {
        if (!snapshot.restore())
            return false;
        const qsizetype before = sandbox.lineCount();
        std::vector<std::string> argv = prefix;
        argv.push_back(cli.toStdString());
        argv.push_back("refresh");
        if (!kbxBenchLaunch(argv, out, devNull.c_str()))
            return false;
        cycle.clear();
        for (const QJsonObject &r : sandbox.requestsFrom(before))
            if (!cycle.isEmpty() || r.value(QLatin1String("path")).toString().contains(QLatin1String("/summary/v2")))
                cycle << r;
        return !cycle.isEmpty();
    };
    const std::string curl = QStandardPaths::findExecutable(QStringLiteral("curl")).toStdString();
    const QString configPath = QDir(work).filePath(QStringLiteral("requests-%1.curl").arg(apps));
    const QString curlOut = QDir(work).filePath(QStringLiteral("curl-%1.out").arg(apps));
    QString mismatch;
    auto runCurl = [&](KBXBenchRun *out) {
        QList<int> statuses;
        {
            QFile config(configPath);
            if (!config.open(QIODevice::WriteOnly) || config.write(curlConfig(cycle, &statuses)) < 0)
                return false;
        }
        if (!kbxBenchLaunch({curl, "--no-progress-meter", "-K", configPath.toStdString()}, out, curlOut.toUtf8().constData()))
            return false;
        // The replay must get what the client got, or the comparison means nothing.
        QList<int> got;
        for (const QByteArray &line : readFile(curlOut).split('\n'))
            if (!line.isEmpty())
                got << line.toInt();
        for (qsizetype i = 0; i < statuses.size() && mismatch.isEmpty(); ++i)
            if (i >= got.size() || got[i] != statuses[i])
                mismatch = QStringLiteral("request %1 of %2 (%3 %4) got %5, not %6")
                               .arg(i + 1)
                               .arg(statuses.size())
                               .arg(cycle[i].value(QLatin1String("method")).toString(),
                                    cycle[i].value(QLatin1String("path")).toString())
                               .arg(i < got.size() ? got[i] : -1)
                               .arg(statuses[i]);
        return mismatch.isEmpty();
    };

    // A first pair, untimed: it also checks that the replay works.
    KBXBenchRun run;
    if (!runClient(&run, {}) || !runCurl(&run))
        return fail(QStringLiteral("the first pair failed ") + mismatch);

    if (fsyncs) {
        const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
        if (strace.isEmpty())
            return fail(QStringLiteral("needs strace (scripts/deps)"));
        // Every fsync and fdatasync of the process, its threads included.
        const QString trace = QDir(work).filePath(QStringLiteral("fsync.trace"));
        if (!runClient(&run, {strace.toStdString(), "-f", "-qq", "-e", "trace=fsync,fdatasync", "-o", trace.toStdString()}))
            return fail(QStringLiteral("korbex-cli refresh under strace failed"));
        *fsyncs = int(QString::fromUtf8(readFile(trace))
                          .count(QRegularExpression(QStringLiteral("\\b(fsync|fdatasync)\\("))));
    }

    if (!kbxBenchPaired(runs, [&](KBXBenchRun *out) { return runClient(out, {}); }, runCurl, pair))
        return fail(QStringLiteral("a paired run failed ") + mismatch);
    const int requestCount = int(cycle.size());
    std::printf("refresh_requests_%d_apps: %d\n", apps, requestCount);
    std::printf("refresh_wall_ms_%d_apps: %.0f (curl %.0f)\n", apps, pair->a.wallMs, pair->b.wallMs);
    std::printf("refresh_cpu_ms_%d_apps: %.0f (curl %.0f)\n", apps, pair->a.cpuMs, pair->b.cpuMs);
    std::fflush(stdout);
    return 0;
}

// The CPU ratio of what a team adds over a team of one app.
double teamPartCpuRatio(const KBXBenchPair &team, const KBXBenchPair &single)
{
    const double curl = team.b.cpuMs - single.b.cpuMs;
    return curl > 0 ? (team.a.cpuMs - single.a.cpuMs) / curl : 0;
}

// Under dbus-run-session: unlock a keyring, then measure.
int inner(const QString &bin, const QString &work)
{
    QProcess keyring;
    keyring.start(QStringLiteral("gnome-keyring-daemon"), {QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
    keyring.write("bench");
    keyring.closeWriteChannel();
    if (!keyring.waitForFinished(30000) || keyring.exitCode() != 0)
        return fail(QStringLiteral("gnome-keyring-daemon did not start"));
    const int runs = kbxBenchRuns(5);

    KBXBenchPair single, small, large;
    int fsyncs = -1;
    if (int rc = measure(bin, work, 1, runs, &single, nullptr))
        return rc;
    if (int rc = measure(bin, work, 500, runs, &small, &fsyncs))
        return rc;
    std::printf("refresh_cpu_vs_curl_500_apps: %.2f\n", small.cpuRatio());
    std::printf("refresh_wall_vs_curl_500_apps: %.2f\n", small.wallRatio());
    std::printf("refresh_cpu_vs_curl_500_apps_team_part: %.2f\n", teamPartCpuRatio(small, single));
    std::printf("refresh_fsyncs_500_apps_empty_store: %d\n", fsyncs);
    std::fflush(stdout);
    if (int rc = measure(bin, work, 2000, runs, &large, nullptr))
        return rc;
    std::printf("refresh_wall_vs_curl_2000_apps: %.2f\n", large.wallRatio());
    std::printf("refresh_cpu_vs_curl_2000_apps: %.2f\n", large.cpuRatio());
    std::printf("refresh_cpu_vs_curl_2000_apps_team_part: %.2f\n", teamPartCpuRatio(large, single));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString bin = QCoreApplication::applicationDirPath();
    const QStringList args = app.arguments();
    if (args.size() == 3 && args[1] == QLatin1String("--inner"))
        return inner(bin, args[2]);

    for (const char *tool : {"dbus-run-session", "gnome-keyring-daemon", "curl"})
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            return fail(QStringLiteral("needs %1 (scripts/deps)").arg(QLatin1String(tool)));
    QTemporaryDir dir;
    if (!dir.isValid())
        return fail(QStringLiteral("no temporary folder"));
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

    QProcess session;
    session.setProcessEnvironment(env);
    session.setProcessChannelMode(QProcess::ForwardedChannels);
    session.start(QStringLiteral("dbus-run-session"),
                  {QStringLiteral("--"), QCoreApplication::applicationFilePath(), QStringLiteral("--inner"), dir.path()});
    if (!session.waitForFinished(3600 * 1000) || session.exitStatus() != QProcess::NormalExit)
        return fail(QStringLiteral("the session did not finish"));
    return session.exitCode();
}
