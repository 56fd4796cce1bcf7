/*
 * Runs one KBXLoopbackServer per service on consecutive IPv4 loopback addresses and passes every
 * request they receive to handle(). handle() sends control-prefixed paths to control(), applies
 * the first matching scripted fault, and otherwise routes the request to that service's handler.
 * start() must succeed before any request arrives: it creates the servers, opens the optional
 * request log, and builds the catalogue and API service that route() relies on. All services share
 * the state that reset() clears, and each non-control request can be appended to the log as one
 * JSON line.
 */
#include "KBXSandbox.h"
#include "KBXSandboxReplies.h"

#include <QCryptographicHash>
#include <QJsonArray>

#include <cstdio>

namespace kbxsandbox {

namespace {
const char *serviceName(Sandbox::Service s)
{
    // The order of the names matches the Service enum. They appear in the log, in fault matching
    // and in endpointsValue().
    static const char *const names[] = {"identity", "itc", "asc", "reporting", "session", "images", "api", "lookup", "rates"};
    return names[s];
}
} // namespace

Sandbox::Sandbox(Options options)
    : m_options(std::move(options))
{
    // A working copy of the faults. handle() counts down `remaining` on it, and reset() copies the
    // start faults back over it.
    m_faults = m_options.faults;
    m_hashcash = std::make_unique<HashcashGate>(m_options.hashcashBits);
}

Sandbox::~Sandbox() = default;

// Stops at the first failure with *error set. Servers that were already listening by then stay in
// m_servers.
bool Sandbox::start(QString *error)
{
    // Services take consecutive addresses counted up from this one, so it must be IPv4 and
    // loopback.
    const QHostAddress first(m_options.firstAddress);
    if (first.protocol() != QAbstractSocket::IPv4Protocol || !first.isLoopback()) {
        *error = QStringLiteral("the first address must be an IPv4 loopback address, not %1").arg(m_options.firstAddress);
        return false;
    }
    for (int s = 0; s < ServiceCount; ++s) {
        const QHostAddress address(first.toIPv4Address() + quint32(s));
        if (!address.isLoopback()) {
            *error = QStringLiteral("%1 is outside 127.0.0.0/8").arg(address.toString());
            return false;
        }
        auto server = std::make_unique<KBXLoopbackServer>();
        // The sandbox keeps no copy of the requests itself, and recording would make each server's
        // list grow with every request.
        server->setRecording(false);
        // The same port is used on every address, which works because the addresses differ. Port 0
        // gives each server its own ephemeral port.
        if (!server->listen(address, m_options.port)) {
            *error = QStringLiteral("cannot listen on %1:%2").arg(address.toString()).arg(m_options.port);
            return false;
        }
        const Service service = Service(s);
        // The handler captures `this`. The servers are owned by m_servers, so they are destroyed
        // with the Sandbox.
        server->setHandler([this, service](const KBXLoopbackRequest &r) { return handle(service, r); });
        m_servers[s] = std::move(server);
    }
    if (!m_options.requestLog.isEmpty()) {
        m_log = std::make_unique<QFile>(m_options.requestLog);
        if (!m_log->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
            *error = QStringLiteral("cannot write the request log %1: %2").arg(m_options.requestLog, m_log->errorString());
            return false;
        }
    }
    // The catalogue needs the Images base URL, so it is built after the servers. It must also
    // exist before APIService, which keeps a reference to it.
    m_catalogue = std::make_unique<Catalogue>(m_options.seed, m_options.apps, baseUrl(Images));
    m_catalogue->setNoSalesDays(m_options.api.noSalesDays);
    m_api = std::make_unique<APIService>(*m_catalogue, m_options.api);
    // The overall result is the API service's start(), which checks the team and prepares the key.
    return m_api->start(error);
}

QString Sandbox::baseUrl(Service service) const
{
    // Returns an empty string before start() or when that service's server was never created.
    return m_servers[service] ? m_servers[service]->baseUrl() : QString();
}

QString Sandbox::endpointsValue() const
{
    QStringList pairs;
    // Images is left out of the endpoint list.
    for (const Service s : {Identity, Itc, Asc, Reporting, Session, Api, Lookup, Rates})
        pairs.append(QLatin1String(serviceName(Service(s))) + QLatin1Char('=') + baseUrl(Service(s)));
    return pairs.join(QLatin1Char(','));
}

void Sandbox::reset()
{
    // m_srpVerifiers, m_loginGeneration and the sequence and token counters survive a reset, so
    // tokens issued afterwards still differ from earlier ones.
    m_login.reset();
    m_itcSessions.clear();
    m_verifications.clear();
    m_trust.clear();
    m_lastProvider.clear();
    m_csrfTokens.clear();
    m_hashcash->clear();
    m_srpExchanges.clear();
    m_faults = m_options.faults;
}

// As at Apple, a new session starts with the team the account last switched to, or
// with its first team.
qint64 Sandbox::sessionProviderFor(const Account &account) const
{
    // The e-mail is lowercased for the lookup. A remembered team that the account no longer
    // belongs to, or no remembered team at all, falls back to the first team.
    const qint64 last = m_lastProvider.value(account.email.toLower(), 0);
    return account.teams.contains(last) ? last : account.teams.value(0);
}

QString Sandbox::newToken(const char *purpose, int bytes)
{
    // Deterministic for a given seed. Each SHA-256 adds 64 hex characters, so 40 bytes needs 80
    // characters: two hashes, trimmed to 80. The counter is shared by all purposes and advances
    // once per hash.
    QByteArray out;
    while (out.size() < bytes * 2) {
        out += QCryptographicHash::hash(QByteArray::number(m_options.seed) + ':' + purpose + ':'
                                            + QByteArray::number(++m_tokenCounter),
                                        QCryptographicHash::Sha256)
                   .toHex();
    }
    return QString::fromLatin1(out.left(bytes * 2));
}

QString Sandbox::trustCookieName(const QString &email) const
{
    // "DES" plus the first 34 hex characters of the hash, 37 characters in all. Differently cased
    // forms of one e-mail give the same name.
    return QStringLiteral("DES")
        + QString::fromLatin1(QCryptographicHash::hash("trust:" + email.toLower().toUtf8(), QCryptographicHash::Sha256)
                                  .toHex()
                                  .left(34));
}

const Account *Sandbox::loggedInAccount() const
{
    // Null when no one is signed in, or when the catalogue has no account for the signed-in
    // e-mail.
    return m_login ? m_catalogue->account(m_login->email) : nullptr;
}

const Sandbox::Login *Sandbox::itcSession(const KBXLoopbackRequest &request) const
{
    if (!m_login)
        return nullptr;
    const QString itctx = requestCookies(request).value(QStringLiteral("itctx"));
    const auto it = m_itcSessions.constFind(itctx);
    // An itctx recorded under an earlier login generation is refused, so sessions from before a
    // newer sign-in stop working.
    if (itctx.isEmpty() || it == m_itcSessions.constEnd() || it.value() != m_login->generation)
        return nullptr;
    return &*m_login;
}

KBXLoopbackReply Sandbox::handle(Service service, const KBXLoopbackRequest &request)
{
    const QByteArray path = request.path();
    // Control requests bypass faults and are not logged.
    if (path.startsWith(kControlPrefix))
        return control(request);

    std::optional<Fault> hit;
    // Only the first matching fault applies. `hit` is copied before the countdown, so the log
    // shows the count as it was when matched.
    for (Fault &f : m_faults) {
        if (f.matches(QLatin1String(serviceName(service)), request.method, path)) {
            hit = f;
            if (f.remaining > 0)
                --f.remaining;
            break;
        }
    }

    KBXLoopbackReply reply;
    using Kind = Fault::Kind;
    // These kinds alter the normal reply afterwards, so the request is still routed.
    if (!hit || hit->kind == Kind::Delay || hit->kind == Kind::NoCookie || hit->kind == Kind::Pad) {
        reply = route(service, request);
    } else if (hit->kind == Kind::Status && service == Api) {
        reply = APIService::statusError(hit->value);
    } else if (hit->kind == Kind::Status) {
        reply = htmlPage(hit->value, QStringLiteral("%1 %2").arg(hit->value).arg(
                                         QString::fromLatin1(KBXLoopbackServer::reasonPhrase(hit->value))));
    } else if (hit->kind == Kind::Html) {
        reply = htmlPage(200, QStringLiteral("We'll be back soon"));
    } else if (hit->kind == Kind::NotJson) {
        // A cut-off JSON body, sent with the JSON content type.
        reply = KBXLoopbackReply::json("{\"data\":{\"result\":[{\"metadata\":");
    } else if (hit->kind == Kind::Drop) {
        reply = KBXLoopbackReply::drop();
    } else if (hit->kind == Kind::Redirect) {
        reply = KBXLoopbackReply::redirect(hit->location.toUtf8(), hit->value);
    } else if (hit->kind == Kind::Oversize) {
        // Streams `value` filler bytes with no declared length, then closes.
        reply = KBXLoopbackReply::stream(hit->value, false);
    } else {
        reply = KBXLoopbackReply::hang();
    }
    if (hit && hit->kind == Kind::Delay)
        reply.delayMs += hit->value;
    if (hit && hit->kind == Kind::Pad)
        reply.body.append(QByteArray(hit->value, ' '));
    if (hit && hit->kind == Kind::NoCookie)
        reply.headers.removeIf([](const auto &h) { return h.first.compare("Set-Cookie", Qt::CaseInsensitive) == 0; });
    // The configured latency is added to every reply, on top of any Delay fault.
    if (m_options.latencyMs > 0)
        reply.delayMs += m_options.latencyMs;
    logRequest(service, request, reply, hit ? &*hit : nullptr);
    return reply;
}

void Sandbox::logRequest(Service service, const KBXLoopbackRequest &request, const KBXLoopbackReply &reply,
                         const Fault *fault)
{
    // Without a log file, nothing is recorded.
    if (!m_log)
        return;
    QJsonArray headers;
    for (const auto &h : request.headers)
        headers.append(QJsonArray{QString::fromLatin1(h.first), QString::fromUtf8(h.second)});
    QJsonObject line{{QStringLiteral("seq"), qint64(++m_sequence)},
                     {QStringLiteral("service"), QLatin1String(serviceName(service))},
                     {QStringLiteral("method"), QString::fromLatin1(request.method)},
                     {QStringLiteral("host"), QString::fromUtf8(request.header("Host"))},
                     {QStringLiteral("path"), QString::fromUtf8(request.target)},
                     {QStringLiteral("headers"), headers}};
    const QString body = QString::fromUtf8(request.body);
    // The body is kept as text only if it survives a UTF-8 round trip unchanged. A lone 0xFF byte
    // decodes to a replacement character that re-encodes as three bytes, so such a body is stored
    // as base64.
    if (body.toUtf8() == request.body)
        line.insert(QStringLiteral("body"), body);
    else
        line.insert(QStringLiteral("bodyBase64"), QString::fromLatin1(request.body.toBase64()));
    if (reply.action == KBXLoopbackReply::Action::Respond)
        line.insert(QStringLiteral("status"), reply.status);
    else
        line.insert(QStringLiteral("action"),
                    reply.action == KBXLoopbackReply::Action::Drop ? QStringLiteral("drop") : QStringLiteral("hang"));
    if (fault)
        line.insert(QStringLiteral("fault"), fault->toJson());
    m_log->write(compact(line) + '\n');
    // Flushed after each line so the log is complete up to the last request.
    m_log->flush();
}

KBXLoopbackReply Sandbox::route(Service service, const KBXLoopbackRequest &request)
{
    switch (service) {
    case Identity: return identity(request);
    case Itc: return itc(request);
    case Asc: return asc(request);
    case Session: return session(request);
    case Reporting: return reporting(request);
    case Images: return images(request);
    // The API service gets its own base URL to build links in its replies.
    case Api: return m_api->api(request, baseUrl(Api));
    case Lookup: return m_api->lookup(request);
    case Rates: return m_api->rates(request);
    // ServiceCount is not a real service and falls through to the 404 page.
    case ServiceCount: break;
    }
    return htmlPage(404, QStringLiteral("404 Not Found"));
}

} // namespace kbxsandbox
