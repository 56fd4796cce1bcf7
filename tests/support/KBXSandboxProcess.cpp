/*
 * Runs the sandbox server binary as a child process for tests and talks to it over hand-built
 * HTTP/1.1 on raw TCP sockets. start() reads the service base URLs from the first two lines of the
 * child's standard output and keeps them for later requests and for the environment handed to
 * clients. request() writes the message text, rawExchange() sends it and reads until parseReply()
 * sees a whole reply, and request() parses the bytes a second time with end-of-data allowed.
 * Fault, reset, state and expectation calls go to /__sandbox paths on the identity service. The
 * request log is a JSON-lines file that is read and truncated directly.
 */
#include "support/KBXSandboxProcess.h"

#include "support/KBXTestEnv.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpSocket>
#include <QUrl>

#include <csignal>

namespace kbxtest {

namespace {
// Counts starts within this test process, so that together with the pid each generated log path is
// unique.
int g_instance = 0;

// Reads one reply from the front of data. Without a Content-Length the body runs to
// the end of the data, which is only complete once the connection has closed.
bool parseReply(const QByteArray &data, SandboxReply *reply, bool atEnd = false)
{
    // Headers end at the first blank line; until it arrives the reply is incomplete.
    const qsizetype end = data.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    const QList<QByteArray> lines = data.left(end).split('\n');
    // For example, "HTTP/1.1 200 OK" splits into three parts, and status becomes 200.
    const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
    if (statusLine.size() < 2 || !statusLine[0].startsWith("HTTP/"))
        return false;
    reply->status = statusLine[1].toInt();
    reply->headers.clear();
    qsizetype length = -1;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // Skips lines with no colon or with an empty name.
        if (colon <= 0)
            continue;
        reply->headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
        if (line.left(colon).compare("Content-Length", Qt::CaseInsensitive) == 0)
            length = line.mid(colon + 1).trimmed().toLongLong();
    }
    // These statuses carry no body whatever the headers say, so the reply is complete once the
    // headers are.
    if (reply->status == 204 || reply->status == 304 || reply->status < 200)
        length = 0;
    // For example, with end at 40 and Content-Length 10, at least 54 bytes must be present.
    if (length >= 0 && data.size() < end + 4 + length)
        return false;
    reply->body = length >= 0 ? data.mid(end + 4, length) : data.mid(end + 4);
    // With no length, the body is only accepted when the caller says no more data is coming.
    return length >= 0 || atEnd;
}
} // namespace

// Joins repeated headers with ", ". It yields an empty array when the name is absent.
QByteArray SandboxReply::header(const QByteArray &name) const
{
    QByteArrayList values;
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            values.append(h.second);
    return values.join(", ");
}

// A body that is not a JSON object yields an empty object.
QJsonObject SandboxReply::json() const { return QJsonDocument::fromJson(body).object(); }

KBXSandboxProcess::KBXSandboxProcess() = default;

KBXSandboxProcess::~KBXSandboxProcess() { stop(); }

bool KBXSandboxProcess::start(const QStringList &arguments)
{
    // Ends any earlier child first, so at most one sandbox is owned at a time.
    stop();
    m_error.clear();
    m_endpoints.clear();
    m_bases.clear();
    QStringList args = arguments;
    // A caller-given log path is used as is. Otherwise a path under the temp root is built from
    // the pid and the counter, such as sandbox-requests-1234-1.jsonl.
    const qsizetype logIndex = args.indexOf(QStringLiteral("--request-log"));
    if (logIndex >= 0 && logIndex + 1 < args.size()) {
        m_logPath = args[logIndex + 1];
    } else {
        const QString root = tempRoot().isEmpty() ? QDir::tempPath() : tempRoot();
        m_logPath = QStringLiteral("%1/sandbox-requests-%2-%3.jsonl").arg(root).arg(QCoreApplication::applicationPid()).arg(++g_instance);
        // Removing any leftover file keeps entries from an earlier run out of requestLog().
        QFile::remove(m_logPath);
        args << QStringLiteral("--request-log") << m_logPath;
    }

    const QString program = binDir() + QStringLiteral("/korbex-sandbox");
    if (!QFileInfo(program).isExecutable()) {
        m_error = QStringLiteral("%1 is not built").arg(program);
        return false;
    }
    m_process = std::make_unique<QProcess>();
    m_process->setProgram(program);
    m_process->setArguments(args);
    m_process->start();
    if (!m_process->waitForStarted(10000)) {
        m_error = QStringLiteral("cannot start %1: %2").arg(program, m_process->errorString());
        m_process.reset();
        return false;
    }
    // The first two lines name the services and the icon host.
    QByteArray out;
    const QDeadlineTimer deadline(20000);
    // Waits for two newline-terminated lines, up to 20 seconds in all, stopping early if the child
    // exits.
    while (out.count('\n') < 2 && !deadline.hasExpired() && m_process->state() == QProcess::Running) {
        if (!m_process->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            break;
        out += m_process->readAllStandardOutput();
    }
    const QList<QByteArray> lines = out.split('\n');
    // Fewer than three pieces means the second line never got its newline.
    if (lines.size() < 3 || !lines[0].startsWith("KORBEX_ENDPOINTS=")) {
        m_error = QStringLiteral("the sandbox did not report its endpoints: %1 %2")
                      .arg(QString::fromUtf8(out), QString::fromUtf8(m_process->readAllStandardError()));
        stop();
        return false;
    }
    m_endpoints = QString::fromUtf8(lines[0].mid(int(qstrlen("KORBEX_ENDPOINTS="))).trimmed());
    // Each comma-separated "name=URL" pair maps a service name to its base URL.
    for (const QString &pair : m_endpoints.split(QLatin1Char(','))) {
        const qsizetype eq = pair.indexOf(QLatin1Char('='));
        m_bases.insert(pair.left(eq), pair.mid(eq + 1));
    }
    const QByteArray icons = lines[1].trimmed();
    // The icon line is optional and is stored under the name "images".
    if (icons.startsWith("KORBEX_SANDBOX_ICONS="))
        m_bases.insert(QStringLiteral("images"), QString::fromUtf8(icons.mid(int(qstrlen("KORBEX_SANDBOX_ICONS=")))));
    return true;
}

// Returns the exit code only after a normal exit. It returns -1 when there is no child, after a
// crash, or after a forced kill.
int KBXSandboxProcess::stop()
{
    if (!m_process)
        return -1;
    int code = -1;
    if (m_process->state() != QProcess::NotRunning) {
        ::kill(pid_t(m_process->processId()), SIGTERM);
        // SIGTERM comes first so the sandbox can shut down itself. It gets 10 seconds before a
        // hard kill.
        if (!m_process->waitForFinished(10000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        } else if (m_process->exitStatus() == QProcess::NormalExit) {
            code = m_process->exitCode();
        }
    } else if (m_process->exitStatus() == QProcess::NormalExit) {
        code = m_process->exitCode();
    }
    m_process.reset();
    return code;
}

bool KBXSandboxProcess::isRunning() const { return m_process && m_process->state() == QProcess::Running; }

QByteArray KBXSandboxProcess::standardError() const
{
    // Reading drains QProcess's buffer, so a second call returns only output that arrived since
    // the first.
    return m_process ? m_process->readAllStandardError() : QByteArray();
}

QProcessEnvironment KBXSandboxProcess::environment() const
{
    // Gives a client under test the current endpoint list on top of the parent's environment.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KORBEX_ENDPOINTS"), m_endpoints);
    return env;
}

QList<QJsonObject> KBXSandboxProcess::requestLog(const QString &service) const
{
    // A missing log file gives an empty list. An empty service name returns every entry.
    QList<QJsonObject> out;
    QFile file(m_logPath);
    if (!file.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (service.isEmpty() || o.value(QLatin1String("service")).toString() == service)
            out.append(o);
    }
    return out;
}

void KBXSandboxProcess::clearRequestLog()
{
    // The sandbox appends, so cutting the file to nothing is safe while it runs.
    QFile file(m_logPath);
    if (file.exists())
        file.resize(0);
}

bool KBXSandboxProcess::setFault(const QString &service, const QString &path, const QString &kind, int value, int count)
{
    QJsonObject body{{QStringLiteral("service"), service}, {QStringLiteral("path"), path}, {QStringLiteral("kind"), kind},
                     {QStringLiteral("value"), value}};
    // A negative count is sent as "always", meaning the fault never runs out.
    body.insert(QStringLiteral("count"), count < 0 ? QJsonValue(QStringLiteral("always")) : QJsonValue(count));
    return request(QStringLiteral("identity"), "POST", "/__sandbox/fault", QJsonDocument(body).toJson(QJsonDocument::Compact),
                   {{"Content-Type", "application/json"}})
               .status
        == 200;
}

bool KBXSandboxProcess::clearFaults()
{
    return request(QStringLiteral("identity"), "DELETE", "/__sandbox/fault").status == 200;
}

bool KBXSandboxProcess::reset() { return request(QStringLiteral("identity"), "POST", "/__sandbox/reset").status == 200; }

bool KBXSandboxProcess::fresh()
{
    // With &&, faults are cleared only if the reset succeeded. The log is truncated either way.
    const bool done = reset() && clearFaults();
    clearRequestLog();
    return done;
}

QJsonObject KBXSandboxProcess::state() const
{
    return request(QStringLiteral("identity"), "GET", "/__sandbox/state").json();
}

QJsonObject KBXSandboxProcess::expected(const QString &providerId, const QString &first, const QString &last) const
{
    // Each value is percent-encoded so reserved characters cannot break the query. first and last
    // are added only when non-empty.
    QByteArray target = "/__sandbox/expected?providerId=" + QUrl::toPercentEncoding(providerId);
    if (!first.isEmpty())
        target += "&first=" + QUrl::toPercentEncoding(first);
    if (!last.isEmpty())
        target += "&last=" + QUrl::toPercentEncoding(last);
    return request(QStringLiteral("identity"), "GET", target).json();
}

QByteArray KBXSandboxProcess::rawExchange(const QString &service, const QByteArray &bytes, int timeoutMs) const
{
    // Connecting, writing and the read loop each get the full timeoutMs, so the whole call can
    // take about three times as long.
    const QUrl base(baseUrl(service));
    QTcpSocket socket;
    socket.connectToHost(base.host(), quint16(base.port()));
    // Returns empty bytes if the connection cannot be made.
    if (!socket.waitForConnected(timeoutMs))
        return {};
    socket.write(bytes);
    socket.waitForBytesWritten(timeoutMs);
    QByteArray data;
    const QDeadlineTimer deadline(timeoutMs);
    SandboxReply parsed;
    while (!deadline.hasExpired() && socket.state() == QAbstractSocket::ConnectedState) {
        if (!socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            break;
        data += socket.readAll();
        // Stops as soon as the bytes hold a reply with a known length. Otherwise it reads until
        // the server closes or the deadline passes.
        if (parseReply(data, &parsed))
            break;
    }
    // Collects bytes that arrived after the last wait ended.
    data += socket.readAll();
    return data;
}

SandboxReply KBXSandboxProcess::request(const QString &service, const QByteArray &method, const QByteArray &target,
                                        const QByteArray &body, const QList<QPair<QByteArray, QByteArray>> &headers,
                                        int timeoutMs) const
{
    const QUrl base(baseUrl(service));
    QByteArray out = method + ' ' + target + " HTTP/1.1\r\nHost: " + base.authority().toUtf8() + "\r\n";
    for (const auto &h : headers)
        out += h.first + ": " + h.second + "\r\n";
    // POST and PUT always state a length, even zero, so the server knows the body is empty.
    if (!body.isEmpty() || method == "POST" || method == "PUT")
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    // Connection: close makes the server end the connection after replying, which is why the final
    // parse may accept a body that runs to the end of the data.
    out += "Connection: close\r\n\r\n" + body;
    SandboxReply reply;
    // A missing or unparsable reply becomes a default-constructed SandboxReply.
    if (!parseReply(rawExchange(service, out, timeoutMs), &reply, true))
        reply = SandboxReply();
    return reply;
}

} // namespace kbxtest
