#include "KBXSandbox.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>
#include <QUrlQuery>

#include <cstdio>

namespace kbxsandbox {

namespace {
const QByteArray kWebObjects = "/WebObjects/iTunesConnect.woa";
const QByteArray kCubesPrefix = "/gsf/salesTrendsApp/businessareas/InternetServices/subjectareas/iTunes/vcubes/";
const QByteArray kControlPrefix = "/__sandbox/";
const QByteArray kCsrfGuardHeader = "OWASP CSRFGuard Project";

QByteArray compact(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

KBXLoopbackReply jsonReply(const QJsonObject &o, int status = 200) { return KBXLoopbackReply::json(compact(o), status); }

KBXLoopbackReply htmlPage(int status, const QString &title)
{
    if (status == 204 || status == 304 || status < 200)
        return KBXLoopbackReply::text({}, "text/html", status);
    const QByteArray t = title.toHtmlEscaped().toUtf8();
    return KBXLoopbackReply::text("<!DOCTYPE html>\n<html><head><title>" + t + "</title></head><body><h1>" + t
                                      + "</h1></body></html>\n",
                                  "text/html;charset=UTF-8", status);
}

// The identity service's error shape.
KBXLoopbackReply identityError(int status, const QString &code, const QString &message)
{
    const QJsonObject error{{QStringLiteral("code"), code}, {QStringLiteral("message"), message},
                            {QStringLiteral("suppressDismissal"), false}};
    return jsonReply({{QStringLiteral("serviceErrors"), QJsonArray{error}}, {QStringLiteral("hasError"), true}}, status);
}

// The iTunes Connect and App Store Connect error shape.
KBXLoopbackReply connectError(int status, const QString &message)
{
    return jsonReply({{QStringLiteral("data"), QJsonValue::Null},
                      {QStringLiteral("messages"), QJsonObject{{QStringLiteral("warn"), QJsonValue::Null},
                                                               {QStringLiteral("info"), QJsonValue::Null},
                                                               {QStringLiteral("error"), QJsonArray{message}}}},
                      {QStringLiteral("statusCode"), QStringLiteral("ERROR")}},
                     status);
}

// The reporting service's error shape.
KBXLoopbackReply reportingError(int status, const QString &code, const QString &message)
{
    return jsonReply({{QStringLiteral("errorCode"), code}, {QStringLiteral("message"), message},
                      {QStringLiteral("statusCode"), QStringLiteral("ERROR")}},
                     status);
}

KBXLoopbackReply methodNotAllowed() { return htmlPage(405, QStringLiteral("405 Method Not Allowed")); }

std::optional<QJsonObject> jsonBody(const KBXLoopbackRequest &request)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(request.body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

QHash<QString, QString> requestCookies(const KBXLoopbackRequest &request)
{
    QHash<QString, QString> cookies;
    for (const auto &h : request.headers) {
        if (h.first.compare("Cookie", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray &pair : h.second.split(';')) {
            const qsizetype eq = pair.indexOf('=');
            if (eq <= 0)
                continue;
            cookies.insert(QString::fromUtf8(pair.left(eq).trimmed()), QString::fromUtf8(pair.mid(eq + 1).trimmed()));
        }
    }
    return cookies;
}

// A JSON value naming an id: a number or a text of digits.
std::optional<qint64> idValue(const QJsonValue &v)
{
    if (v.isDouble() && v.toDouble() >= 0 && v.toDouble() < 9e15 && v.toDouble() == double(qint64(v.toDouble())))
        return qint64(v.toDouble());
    if (v.isString()) {
        bool ok = false;
        const qint64 id = v.toString().toLongLong(&ok);
        if (ok && id >= 0)
            return id;
    }
    return std::nullopt;
}

QString valueText(const QJsonValue &v)
{
    if (v.isDouble())
        return QString::number(qint64(v.toDouble()));
    return v.toString();
}

// "yyyy-MM-ddT00:00:00.000Z" -> the date it names.
QDate queryDate(const QJsonValue &v)
{
    static const QRegularExpression pattern(QStringLiteral("^(\\d{4}-\\d{2}-\\d{2})T00:00:00\\.000Z$"));
    const QRegularExpressionMatch m = pattern.match(v.toString());
    if (!m.hasMatch())
        return {};
    return QDate::fromString(m.captured(1), QStringLiteral("yyyy-MM-dd"));
}

quint32 crc32(const QByteArray &data)
{
    static quint32 table[256];
    static bool ready = false;
    if (!ready) {
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
        ready = true;
    }
    quint32 c = 0xFFFFFFFFu;
    for (char ch : data)
        c = table[(c ^ quint8(ch)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

QByteArray bigEndian(quint32 v)
{
    QByteArray b(4, '\0');
    b[0] = char(v >> 24);
    b[1] = char(v >> 16);
    b[2] = char(v >> 8);
    b[3] = char(v);
    return b;
}

// A small square PNG of one colour.
QByteArray solidPng(quint32 rgb, int size = 16)
{
    const auto chunk = [](const QByteArray &type, const QByteArray &data) {
        return bigEndian(quint32(data.size())) + type + data + bigEndian(crc32(type + data));
    };
    QByteArray header = bigEndian(quint32(size)) + bigEndian(quint32(size));
    header += char(8); // bit depth
    header += char(2); // RGB
    header += QByteArray(3, '\0');
    QByteArray pixels;
    for (int y = 0; y < size; ++y) {
        pixels += char(0); // no filter
        for (int x = 0; x < size; ++x) {
            pixels += char(rgb >> 16);
            pixels += char(rgb >> 8);
            pixels += char(rgb);
        }
    }
    const QByteArray zlib = qCompress(pixels).mid(4); // qCompress prefixes the length
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", zlib) + chunk("IEND", {});
}

const char *serviceName(Sandbox::Service s)
{
    static const char *const names[] = {"identity", "itc", "asc", "reporting", "session", "images"};
    return names[s];
}
} // namespace

Sandbox::Sandbox(Options options)
    : m_options(std::move(options))
{
    m_faults = m_options.faults;
}

Sandbox::~Sandbox() = default;

bool Sandbox::start(QString *error)
{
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
        server->setRecording(false);
        if (!server->listen(address, m_options.port)) {
            *error = QStringLiteral("cannot listen on %1:%2").arg(address.toString()).arg(m_options.port);
            return false;
        }
        const Service service = Service(s);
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
    m_catalogue = std::make_unique<Catalogue>(m_options.seed, m_options.apps, baseUrl(Images));
    return true;
}

QString Sandbox::baseUrl(Service service) const
{
    return m_servers[service] ? m_servers[service]->baseUrl() : QString();
}

QString Sandbox::endpointsValue() const
{
    QStringList pairs;
    for (int s = Identity; s <= Session; ++s)
        pairs.append(QLatin1String(serviceName(Service(s))) + QLatin1Char('=') + baseUrl(Service(s)));
    return pairs.join(QLatin1Char(','));
}

void Sandbox::reset()
{
    m_login.reset();
    m_itcSessions.clear();
    m_verifications.clear();
    m_trust.clear();
    m_lastProvider.clear();
    m_csrfTokens.clear();
    m_faults = m_options.faults;
}

// As at Apple, a new session starts with the team the account last switched to, or
// with its first team.
qint64 Sandbox::sessionProviderFor(const Account &account) const
{
    const qint64 last = m_lastProvider.value(account.email.toLower(), 0);
    return account.teams.contains(last) ? last : account.teams.value(0);
}

QString Sandbox::newToken(const char *purpose, int bytes)
{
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
    return QStringLiteral("DES")
        + QString::fromLatin1(QCryptographicHash::hash("trust:" + email.toLower().toUtf8(), QCryptographicHash::Sha256)
                                  .toHex()
                                  .left(34));
}

const Account *Sandbox::loggedInAccount() const
{
    return m_login ? m_catalogue->account(m_login->email) : nullptr;
}

const Sandbox::Login *Sandbox::itcSession(const KBXLoopbackRequest &request) const
{
    if (!m_login)
        return nullptr;
    const QString itctx = requestCookies(request).value(QStringLiteral("itctx"));
    const auto it = m_itcSessions.constFind(itctx);
    if (itctx.isEmpty() || it == m_itcSessions.constEnd() || it.value() != m_login->generation)
        return nullptr;
    return &*m_login;
}

KBXLoopbackReply Sandbox::handle(Service service, const KBXLoopbackRequest &request)
{
    const QByteArray path = request.path();
    if (path.startsWith(kControlPrefix))
        return control(request);

    std::optional<Fault> hit;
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
    if (!hit || hit->kind == Kind::Delay || hit->kind == Kind::NoCookie) {
        reply = route(service, request);
    } else if (hit->kind == Kind::Status) {
        reply = htmlPage(hit->value, QStringLiteral("%1 %2").arg(hit->value).arg(
                                         QString::fromLatin1(KBXLoopbackServer::reasonPhrase(hit->value))));
    } else if (hit->kind == Kind::Html) {
        reply = htmlPage(200, QStringLiteral("We'll be back soon"));
    } else if (hit->kind == Kind::NotJson) {
        reply = KBXLoopbackReply::json("{\"data\":{\"result\":[{\"metadata\":");
    } else if (hit->kind == Kind::Drop) {
        reply = KBXLoopbackReply::drop();
    } else if (hit->kind == Kind::Redirect) {
        reply = KBXLoopbackReply::redirect(hit->location.toUtf8(), hit->value);
    } else if (hit->kind == Kind::Oversize) {
        reply = KBXLoopbackReply::stream(hit->value, false);
    } else {
        reply = KBXLoopbackReply::hang();
    }
    if (hit && hit->kind == Kind::Delay)
        reply.delayMs += hit->value;
    if (hit && hit->kind == Kind::NoCookie)
        reply.headers.removeIf([](const auto &h) { return h.first.compare("Set-Cookie", Qt::CaseInsensitive) == 0; });
    if (m_options.latencyMs > 0)
        reply.delayMs += m_options.latencyMs;
    logRequest(service, request, reply, hit ? &*hit : nullptr);
    return reply;
}

void Sandbox::logRequest(Service service, const KBXLoopbackRequest &request, const KBXLoopbackReply &reply,
                         const Fault *fault)
{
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
    case ServiceCount: break;
    }
    return htmlPage(404, QStringLiteral("404 Not Found"));
}

// ---- control ------------------------------------------------------------------

KBXLoopbackReply Sandbox::control(const KBXLoopbackRequest &request)
{
    const QByteArray path = request.path();
    const QByteArray what = path.mid(kControlPrefix.size());
    const auto fail = [](int status, const QString &message) {
        return jsonReply({{QStringLiteral("ok"), false}, {QStringLiteral("error"), message}}, status);
    };
    if (what == "fault" && request.method == "POST") {
        const auto body = jsonBody(request);
        if (!body)
            return fail(400, QStringLiteral("the body must be a JSON object"));
        QString error;
        const auto fault = Fault::fromJson(*body, &error);
        if (!fault)
            return fail(400, error);
        m_faults.prepend(*fault); // the newest fault wins over older ones
        return jsonReply({{QStringLiteral("ok"), true}, {QStringLiteral("fault"), fault->toJson()}});
    }
    if (what == "fault" && request.method == "DELETE") {
        m_faults.clear();
        return jsonReply({{QStringLiteral("ok"), true}});
    }
    if (what == "reset" && request.method == "POST") {
        reset();
        return jsonReply({{QStringLiteral("ok"), true}});
    }
    if (what == "state" && request.method == "GET") {
        QJsonArray faults;
        for (const Fault &f : m_faults)
            faults.append(f.toJson());
        QJsonValue login(QJsonValue::Null);
        if (m_login)
            login = QJsonObject{{QStringLiteral("email"), m_login->email},
                                {QStringLiteral("providerId"), QString::number(m_login->provider)}};
        return jsonReply({{QStringLiteral("ok"), true},
                          {QStringLiteral("login"), login},
                          {QStringLiteral("pendingVerifications"), int(m_verifications.size())},
                          {QStringLiteral("trustedValues"), int(m_trust.size())},
                          {QStringLiteral("faults"), faults}});
    }
    if (what == "expected" && request.method == "GET") {
        const QUrlQuery query(QString::fromUtf8(request.query()));
        // The same window the client asks for: the start of today and the day that
        // began 604800 seconds earlier, both in local time.
        const QDate today = QDate::currentDate();
        QDate last = today;
        QDate first = QDateTime::fromSecsSinceEpoch(today.startOfDay().toSecsSinceEpoch() - 604800).date();
        if (query.hasQueryItem(QStringLiteral("first")))
            first = QDate::fromString(query.queryItemValue(QStringLiteral("first")), QStringLiteral("yyyy-MM-dd"));
        if (query.hasQueryItem(QStringLiteral("last")))
            last = QDate::fromString(query.queryItemValue(QStringLiteral("last")), QStringLiteral("yyyy-MM-dd"));
        if (!first.isValid() || !last.isValid() || first > last || first.daysTo(last) > 400)
            return fail(400, QStringLiteral("\"first\" and \"last\" must be yyyy-MM-dd dates at most 400 days apart"));
        if (query.hasQueryItem(QStringLiteral("providerId"))) {
            const Team *team = m_catalogue->team(query.queryItemValue(QStringLiteral("providerId")).toLongLong());
            if (!team)
                return fail(404, QStringLiteral("unknown providerId"));
            return jsonReply(m_catalogue->expected(*team, first, last));
        }
        QJsonArray teams;
        for (const Team *team : m_catalogue->teams())
            teams.append(m_catalogue->expected(*team, first, last));
        return jsonReply({{QStringLiteral("teams"), teams}});
    }
    return fail(404, QStringLiteral("unknown control request"));
}

// ---- identity service ---------------------------------------------------------------

KBXLoopbackReply Sandbox::identity(const KBXLoopbackRequest &request)
{
    const QByteArray path = request.path();
    if (path == "/appleauth/auth/signin")
        return request.method == "POST" ? signIn(request) : methodNotAllowed();
    if (path == "/appleauth/auth" || path.startsWith("/appleauth/auth/"))
        return verification(request, path);
    return identityError(404, QStringLiteral("-20001"), QStringLiteral("Not found."));
}

KBXLoopbackReply Sandbox::signIn(const KBXLoopbackRequest &request)
{
    const QUrlQuery query(QString::fromUtf8(request.query()));
    if (query.queryItemValue(QStringLiteral("widgetKey")) != m_catalogue->serviceKey())
        return identityError(400, QStringLiteral("-20209"), QStringLiteral("The widget key is not valid."));
    if (!request.header("Content-Type").toLower().startsWith("application/json"))
        return identityError(415, QStringLiteral("-20210"), QStringLiteral("Unsupported content type."));
    const auto body = jsonBody(request);
    if (!body || !body->value(QLatin1String("accountName")).isString() || !body->value(QLatin1String("password")).isString())
        return identityError(400, QStringLiteral("-20211"), QStringLiteral("Malformed sign-in request."));

    const Account *account = m_catalogue->account(body->value(QLatin1String("accountName")).toString());
    if (!account || body->value(QLatin1String("password")).toString() != QLatin1String(kPassword))
        return identityError(m_options.wrongPasswordStatus, QStringLiteral("-20101"),
                             QStringLiteral("Your Apple ID or password was entered incorrectly."));

    bool trusted = account->verification == Verification::None;
    if (!trusted) {
        // A trust value issued after an earlier verification, sent back as the
        // request header "Set-Cookie".
        static const QRegularExpression des(QStringLiteral("(DES[0-9a-f]+)=([^;,\\s]+)"));
        auto it = des.globalMatch(QString::fromUtf8(request.header("Set-Cookie")));
        while (it.hasNext() && !trusted) {
            const QRegularExpressionMatch m = it.next();
            trusted = m.captured(1) == trustCookieName(account->email)
                && m_trust.value(m.captured(2)).compare(account->email, Qt::CaseInsensitive) == 0;
        }
    }
    const QByteArray authType = account->verification == Verification::TwoStep     ? "hsa"
                                : account->verification == Verification::TwoFactor ? "hsa2"
                                                                                   : "non-sa";
    if (trusted) {
        Login login;
        login.email = account->email;
        login.token = QStringLiteral("DAWTKNV2") + newToken("myacinfo", 48);
        login.provider = sessionProviderFor(*account);
        login.generation = ++m_loginGeneration;
        m_login = login;
        KBXLoopbackReply reply = KBXLoopbackReply::json("{\"authType\":\"" + authType + "\"}");
        reply.withHeader("Set-Cookie", "dslang=US-EN; Path=/")
            .withHeader("Set-Cookie", "myacinfo=" + login.token.toLatin1() + "; Path=/; HttpOnly");
        return reply;
    }

    // Verification needed: the reply names the verification session in its headers.
    for (auto it = m_verifications.begin(); it != m_verifications.end();) {
        if (it->email == account->email)
            it = m_verifications.erase(it);
        else
            ++it;
    }
    PendingVerification v;
    v.email = account->email;
    v.sessionId = newToken("session", 32);
    v.scnt = QStringLiteral("AAAA-") + newToken("scnt", 24);
    m_verifications.insert(v.sessionId, v);
    KBXLoopbackReply reply = KBXLoopbackReply::json("{\"authType\":\"" + authType + "\"}");
    reply.withHeader("Location", "/auth")
        .withHeader("X-Apple-ID-Session-Id", v.sessionId.toLatin1())
        .withHeader("scnt", v.scnt.toLatin1())
        .withHeader("Set-Cookie", "aasp=" + newToken("aasp", 16).toLatin1() + "; Path=/; HttpOnly");
    return reply;
}

KBXLoopbackReply Sandbox::verification(const KBXLoopbackRequest &request, const QByteArray &path)
{
    const QString sessionId = QString::fromUtf8(request.header("X-Apple-Id-Session-Id"));
    const QString scnt = QString::fromUtf8(request.header("scnt"));
    auto session = m_verifications.find(sessionId);
    if (sessionId.isEmpty() || session == m_verifications.end() || session->scnt != scnt)
        return identityError(401, QStringLiteral("-20528"), QStringLiteral("Your session has expired. Please sign in again."));
    const Account *account = m_catalogue->account(session->email);
    const bool twoStep = account->verification == Verification::TwoStep;
    const QJsonObject securityCode{{QStringLiteral("length"), twoStep ? 4 : 6},
                                   {QStringLiteral("tooManyCodesSent"), false},
                                   {QStringLiteral("tooManyCodesValidated"), false},
                                   {QStringLiteral("securityCodeLocked"), session->locked}};
    const auto withSession = [&](KBXLoopbackReply reply) {
        reply.withHeader("scnt", session->scnt.toLatin1()).withHeader("X-Apple-ID-Session-Id", sessionId.toLatin1());
        return reply;
    };
    const auto wrongMethod = [&] {
        return withSession(identityError(400, QStringLiteral("-21667"),
                                         QStringLiteral("This verification method is not available for your account.")));
    };
    const auto lockedReply = [&] {
        return withSession(identityError(423, QStringLiteral("-21669"),
                                         QStringLiteral("Too many verification codes have been entered. Try again later.")));
    };
    // Checks a submitted code; the fifth wrong code in a row locks the session.
    const auto checkCode = [&](const QString &code) {
        if (session->locked)
            return lockedReply();
        if (code == account->code()) {
            session->verified = true;
            session->wrongCodes = 0;
            return withSession(KBXLoopbackReply::text({}, "application/json", 204));
        }
        if (++session->wrongCodes >= 5) {
            session->locked = true;
            return lockedReply();
        }
        return withSession(identityError(400, QStringLiteral("-21669"), QStringLiteral("Incorrect verification code.")));
    };
    static const QRegularExpression devicePath(QStringLiteral("^/appleauth/auth/verify/device/([^/]+)/securitycode$"));
    const QRegularExpressionMatch device = devicePath.match(QString::fromUtf8(path));
    const auto knownDevice = [&](const QString &id) {
        for (const QJsonValue &d : account->trustedDevices)
            if (valueText(d.toObject().value(QLatin1String("id"))) == id)
                return true;
        return false;
    };

    if (path == "/appleauth/auth") {
        if (request.method != "GET")
            return methodNotAllowed();
        if (twoStep)
            return withSession(jsonReply({{QStringLiteral("authType"), QStringLiteral("hsa")},
                                          {QStringLiteral("deviceVerification"),
                                           QJsonObject{{QStringLiteral("trustedDevices"), account->trustedDevices},
                                                       {QStringLiteral("securityCode"), securityCode},
                                                       {QStringLiteral("canRecover"), true}}},
                                          {QStringLiteral("hsa2Account"), false}}));
        return withSession(jsonReply({{QStringLiteral("authenticationType"), QStringLiteral("hsa2")},
                                      {QStringLiteral("trustedPhoneNumbers"), account->trustedPhoneNumbers},
                                      {QStringLiteral("trustedPhoneNumber"), account->trustedPhoneNumbers.first()},
                                      {QStringLiteral("securityCode"), securityCode},
                                      {QStringLiteral("hsa2Account"), true},
                                      {QStringLiteral("supportsRecovery"), true}}));
    }
    if (path == "/appleauth/auth/verify/phone") {
        if (request.method != "PUT")
            return methodNotAllowed();
        if (twoStep)
            return wrongMethod();
        if (session->locked)
            return lockedReply();
        const auto body = jsonBody(request);
        const QString mode = body ? body->value(QLatin1String("mode")).toString() : QString();
        const QJsonValue id = body ? body->value(QLatin1String("phoneNumber")).toObject().value(QLatin1String("id")) : QJsonValue();
        QJsonObject phone;
        for (const QJsonValue &p : account->trustedPhoneNumbers)
            if (!id.isUndefined() && valueText(p.toObject().value(QLatin1String("id"))) == valueText(id))
                phone = p.toObject();
        if (phone.isEmpty() || (mode != QLatin1String("sms") && mode != QLatin1String("voice")))
            return withSession(identityError(400, QStringLiteral("-21668"), QStringLiteral("Invalid phone number or mode.")));
        return withSession(jsonReply({{QStringLiteral("trustedPhoneNumber"), phone},
                                      {QStringLiteral("trustedPhoneNumbers"), account->trustedPhoneNumbers},
                                      {QStringLiteral("securityCode"), securityCode},
                                      {QStringLiteral("mode"), mode},
                                      {QStringLiteral("type"), QStringLiteral("verification")},
                                      {QStringLiteral("authenticationType"), QStringLiteral("hsa2")}}));
    }
    if (device.hasMatch()) {
        if (!twoStep)
            return wrongMethod();
        if (!knownDevice(device.captured(1)))
            return withSession(identityError(400, QStringLiteral("-21670"), QStringLiteral("Unknown trusted device.")));
        if (request.method == "PUT") {
            if (session->locked)
                return lockedReply();
            return withSession(jsonReply({{QStringLiteral("trustedDevices"), account->trustedDevices},
                                          {QStringLiteral("securityCode"), securityCode}}));
        }
        if (request.method != "POST")
            return methodNotAllowed();
        const auto body = jsonBody(request);
        if (!body || !body->value(QLatin1String("code")).isString())
            return withSession(identityError(400, QStringLiteral("-21671"), QStringLiteral("Malformed request.")));
        return checkCode(body->value(QLatin1String("code")).toString());
    }
    if (path == "/appleauth/auth/verify/trusteddevice/securitycode") {
        if (request.method != "POST")
            return methodNotAllowed();
        if (twoStep)
            return wrongMethod();
        const auto body = jsonBody(request);
        const QJsonValue code = body ? body->value(QLatin1String("securityCode")).toObject().value(QLatin1String("code")) : QJsonValue();
        if (!code.isString())
            return withSession(identityError(400, QStringLiteral("-21671"), QStringLiteral("Malformed request.")));
        return checkCode(code.toString());
    }
    if (path == "/appleauth/auth/2sv/trust") {
        if (request.method != "GET")
            return methodNotAllowed();
        if (!session->verified)
            return withSession(identityError(401, QStringLiteral("-21672"), QStringLiteral("Verification is not complete.")));
        const QString value = QStringLiteral("HSARMTKNSRVXWFla") + newToken("trust", 40);
        m_trust.insert(value, account->email);
        KBXLoopbackReply reply = withSession(KBXLoopbackReply::text({}, "application/json", 204));
        m_verifications.erase(session);
        reply.withHeader("Set-Cookie", trustCookieName(account->email).toLatin1() + '=' + value.toLatin1()
                                           + "; Max-Age=2592000; Path=/; HttpOnly");
        return reply;
    }
    return identityError(404, QStringLiteral("-20001"), QStringLiteral("Not found."));
}

// ---- iTunes Connect host ----------------------------------------------------------

KBXLoopbackReply Sandbox::itc(const KBXLoopbackRequest &request)
{
    const QByteArray path = request.path();
    if (path == "/itc/static-resources/controllers/login_cntrl.js") {
        if (request.method != "GET")
            return methodNotAllowed();
        const QByteArray script = "(function () {\n"
                                  "    'use strict';\n"
                                  "    var itcServiceKey = '"
            + m_catalogue->serviceKey().toLatin1()
            + "';\n"
              "    var itcServiceUrl = '/appleauth';\n"
              "    angular.module('itc').controller('loginCntrl', function ($scope) {\n"
              "        $scope.serviceKey = itcServiceKey;\n"
              "    });\n"
              "})();\n";
        return KBXLoopbackReply::text(script, "application/javascript");
    }
    if (path == kWebObjects + "/wa/route" || path == kWebObjects + "/wa/LCHomePage/serverInit") {
        if (request.method != "GET")
            return methodNotAllowed();
        if (!m_login)
            return htmlPage(401, QStringLiteral("Sign in to iTunes Connect"));
        const QString itctx = newToken("itctx", 24);
        m_itcSessions.insert(itctx, m_login->generation);
        KBXLoopbackReply reply = htmlPage(200, QStringLiteral("iTunes Connect"));
        reply.withHeader("Set-Cookie", "itctx=" + itctx.toLatin1() + "; Path=/; HttpOnly")
            .withHeader("Set-Cookie", "wosid=" + newToken("wosid", 11).toLatin1() + "; Path=/");
        return reply;
    }
    if (path == kWebObjects) {
        if (request.method != "GET")
            return methodNotAllowed();
        return itcSession(request) ? htmlPage(200, QStringLiteral("iTunes Connect"))
                                   : htmlPage(401, QStringLiteral("Sign in to iTunes Connect"));
    }
    if (path == kWebObjects + "/ra/apps/manageyourapps/summary/v2") {
        if (request.method != "GET")
            return methodNotAllowed();
        const Login *login = itcSession(request);
        if (!login)
            return connectError(401, QStringLiteral("You are not signed in."));
        const Team *team = m_catalogue->team(login->provider);
        return team ? jsonReply(m_catalogue->summary(*team)) : connectError(403, QStringLiteral("No team selected."));
    }
    // The add-ons path is sent with a doubled slash; like the real host this one also
    // answers the single-slash form.
    static const QRegularExpression addons(QStringLiteral("^//?WebObjects/iTunesConnect\\.woa/ra/apps/([0-9]{1,15})/addons$"));
    const QRegularExpressionMatch m = addons.match(QString::fromUtf8(path));
    if (m.hasMatch()) {
        if (request.method != "GET")
            return methodNotAllowed();
        const Login *login = itcSession(request);
        if (!login)
            return connectError(401, QStringLiteral("You are not signed in."));
        const Team *team = m_catalogue->team(login->provider);
        const App *app = team ? m_catalogue->app(*team, m.captured(1).toLongLong()) : nullptr;
        if (!app)
            return connectError(404, QStringLiteral("The app was not found."));
        return jsonReply(m_catalogue->addons(*app));
    }
    return htmlPage(404, QStringLiteral("404 Not Found"));
}

// ---- App Store Connect host -------------------------------------------------------

KBXLoopbackReply Sandbox::asc(const KBXLoopbackRequest &request)
{
    const QByteArray path = request.path();
    if (path == kWebObjects + "/ra/user/detail") {
        if (request.method != "GET")
            return methodNotAllowed();
        const Account *account = loggedInAccount();
        if (!account)
            return connectError(401, QStringLiteral("You are not signed in."));
        return jsonReply(m_catalogue->userDetail(*account, m_login->provider));
    }
    if (path == kWebObjects + "/ra/v1/session/webSession") {
        if (request.method != "POST")
            return methodNotAllowed();
        const Account *account = loggedInAccount();
        if (!account)
            return connectError(401, QStringLiteral("You are not signed in."));
        const auto body = jsonBody(request);
        const auto provider = body ? idValue(body->value(QLatin1String("contentProviderId"))) : std::nullopt;
        if (!provider)
            return connectError(400, QStringLiteral("contentProviderId is missing."));
        if (!account->teams.contains(*provider))
            return connectError(403, QStringLiteral("You do not have access to this provider."));
        m_login->provider = *provider;
        m_lastProvider.insert(account->email.toLower(), *provider);
        return jsonReply({{QStringLiteral("data"), QJsonObject{{QStringLiteral("contentProviderId"), *provider},
                                                               {QStringLiteral("dsId"), QString::number(account->dsId)}}},
                          {QStringLiteral("statusCode"), QStringLiteral("SUCCESS")}});
    }
    return htmlPage(404, QStringLiteral("404 Not Found"));
}

// ---- session service ---------------------------------------------------------------

KBXLoopbackReply Sandbox::session(const KBXLoopbackRequest &request)
{
    if (request.path() != "/v1/session")
        return jsonReply({{QStringLiteral("errors"), QJsonArray{QJsonObject{{QStringLiteral("status"), QStringLiteral("404")}}}}}, 404);
    if (request.method != "GET")
        return methodNotAllowed();
    const Account *account = loggedInAccount();
    if (!account)
        return jsonReply({{QStringLiteral("errors"), QJsonArray{QJsonObject{{QStringLiteral("status"), QStringLiteral("401")},
                                                                            {QStringLiteral("code"), QStringLiteral("NOT_AUTHORIZED")}}}}},
                         401);
    const Team *team = m_catalogue->team(m_login->provider);
    QJsonArray providers;
    for (qint64 id : account->teams)
        providers.append(QJsonObject{{QStringLiteral("providerId"), id},
                                     {QStringLiteral("name"), m_catalogue->team(id) ? m_catalogue->team(id)->name : QString()}});
    return jsonReply({{QStringLiteral("user"), QJsonObject{{QStringLiteral("fullName"), account->firstName + QLatin1Char(' ') + account->lastName},
                                                           {QStringLiteral("emailAddress"), account->email},
                                                           {QStringLiteral("prsId"), QString::number(account->dsId)}}},
                      {QStringLiteral("provider"), QJsonObject{{QStringLiteral("providerId"), m_login->provider},
                                                               {QStringLiteral("name"), team ? team->name : QString()}}},
                      {QStringLiteral("availableProviders"), providers}});
}

// ---- reporting service --------------------------------------------------------------

KBXLoopbackReply Sandbox::reporting(const KBXLoopbackRequest &request)
{
    const QByteArray path = request.path();
    const auto withSessionCookie = [this](KBXLoopbackReply reply) {
        reply.withHeader("Set-Cookie", "JSESSIONID=" + newToken("jsession", 16).toUpper().toLatin1() + "; Path=/; HttpOnly");
        return reply;
    };
    if (path == "/api/user/logout") {
        if (request.method != "GET")
            return methodNotAllowed();
        m_csrfTokens.clear();
        return htmlPage(200, QStringLiteral("Signed out"));
    }
    if (path == "/gsf/owasp/csrf-guard.js") {
        if (request.method != "GET")
            return methodNotAllowed();
        if (!m_login)
            return htmlPage(401, QStringLiteral("401 Unauthorized"));
        const QString token = newToken("csrf", 20).toUpper();
        m_csrfTokens.insert(token);
        const QByteArray script = "/* CSRF protection for XMLHttpRequest */\n"
                                  "(function () {\n"
                                  "    function injectTokens(tokenName, tokenValue) {\n"
                                  "        XMLHttpRequest.prototype.csrfName = tokenName;\n"
                                  "        XMLHttpRequest.prototype.csrfValue = tokenValue;\n"
                                  "    }\n"
                                  "    injectTokens(\"CSRF\", \""
            + token.toLatin1()
            + "\");\n"
              "})();\n";
        return withSessionCookie(KBXLoopbackReply::text(script, "text/javascript"));
    }
    if (path == "/gsf/salesTrendsApp/user/profile") {
        if (request.method != "GET")
            return methodNotAllowed();
        const Account *account = loggedInAccount();
        if (!account)
            return reportingError(401, QStringLiteral("UNAUTHORIZED"), QStringLiteral("You are not signed in."));
        const QJsonObject cube{{QStringLiteral("sales"), account->cubeId},
                               {QStringLiteral("subscription"), QStringLiteral("subscription_") + QString::number(account->dsId)},
                               {QStringLiteral("subscriptionEvent"), QStringLiteral("subscription_event_") + QString::number(account->dsId)}};
        return withSessionCookie(jsonReply(
            {{QStringLiteral("result"), QJsonObject{{QStringLiteral("userId"), QString::number(account->dsId)},
                                                    {QStringLiteral("customizedInfo"),
                                                     QJsonObject{{QStringLiteral("cubeIds"), QJsonArray{cube}},
                                                                 {QStringLiteral("preferredCurrency"), QStringLiteral("USD")}}}}},
             {QStringLiteral("statusCode"), QStringLiteral("SUCCESS")}}));
    }
    if (path.startsWith(kCubesPrefix)) {
        const QByteArray rest = path.mid(kCubesPrefix.size());
        const qsizetype slash = rest.indexOf('/');
        const QByteArray tail = slash < 0 ? QByteArray() : rest.mid(slash);
        if (slash > 0 && (tail == "/rank" || tail == "/timeseries/")) {
            if (request.method != "POST")
                return methodNotAllowed();
            KBXLoopbackReply reply = reportingQuery(request, QString::fromUtf8(rest.left(slash)), tail != "/rank");
            return reply.status == 200 ? withSessionCookie(reply) : reply;
        }
    }
    return reportingError(404, QStringLiteral("NOT_FOUND"), QStringLiteral("Not found."));
}

KBXLoopbackReply Sandbox::reportingQuery(const KBXLoopbackRequest &request, const QString &cube, bool timeSeries)
{
    const Account *account = loggedInAccount();
    if (!account)
        return reportingError(401, QStringLiteral("UNAUTHORIZED"), QStringLiteral("You are not signed in."));
    if (cube != account->cubeId)
        return reportingError(404, QStringLiteral("CUBE_NOT_FOUND"), QStringLiteral("Unknown cube."));
    // The session cookie and the token must not disagree: a request that still carries
    // an earlier session is refused, as is one without the current token.
    if (requestCookies(request).contains(QStringLiteral("JSESSIONID")))
        return reportingError(403, QStringLiteral("CSRF_SESSION_MISMATCH"),
                              QStringLiteral("Potential cross-site request forgery attack thwarted (session)."));
    if (!m_csrfTokens.contains(QString::fromUtf8(request.header("CSRF")))
        || !request.header("X-Requested-With").contains(kCsrfGuardHeader))
        return reportingError(403, QStringLiteral("CSRF_TOKEN_MISMATCH"),
                              QStringLiteral("Potential cross-site request forgery attack thwarted (token)."));

    const auto body = jsonBody(request);
    if (!body)
        return reportingError(400, QStringLiteral("BAD_REQUEST"), QStringLiteral("The request body is not JSON."));
    const QString apiType = body->value(QLatin1String("cubeApiType")).toString();
    if (apiType != (timeSeries ? QLatin1String("TIMESERIES") : QLatin1String("RANK")))
        return reportingError(400, QStringLiteral("BAD_REQUEST"), QStringLiteral("Unexpected cubeApiType."));
    const QJsonObject interval = body->value(QLatin1String("interval")).toObject();
    const QDate first = queryDate(interval.value(QLatin1String("startDate")));
    const QDate last = queryDate(interval.value(QLatin1String("endDate")));
    if (interval.value(QLatin1String("key")).toString() != QLatin1String("day") || !first.isValid() || !last.isValid()
        || first > last || first.daysTo(last) > 400)
        return reportingError(400, QStringLiteral("BAD_INTERVAL"), QStringLiteral("The interval is not valid."));
    QStringList measures;
    for (const QJsonValue &m : body->value(QLatin1String("measures")).toArray())
        measures.append(m.toObject().value(QLatin1String("key")).toString());
    if (!measures.contains(QLatin1String("units_utc")))
        return reportingError(400, QStringLiteral("BAD_MEASURES"), QStringLiteral("No known measure requested."));
    const QJsonValue limitValue = body->value(QLatin1String("limit"));
    const int limit = limitValue.isUndefined() ? kRankLimit : limitValue.toInt(-1);
    if (limit < 1 || limit > 1000)
        return reportingError(400, QStringLiteral("BAD_LIMIT"), QStringLiteral("The limit is not valid."));
    if (!body->value(QLatin1String("filters")).isArray())
        return reportingError(400, QStringLiteral("BAD_FILTERS"), QStringLiteral("Filters are missing."));

    const Team *team = m_catalogue->team(m_login->provider);
    if (!team)
        return reportingError(403, QStringLiteral("NO_PROVIDER"), QStringLiteral("No provider selected."));

    if (!timeSeries) {
        QJsonArray result;
        for (const RankedItem &item : m_catalogue->ranked(*team, first, last, std::min(limit, kRankLimit)))
            result.append(QJsonObject{
                {QStringLiteral("metadata"), QJsonArray{QJsonObject{{QStringLiteral("key"), item.contentId},
                                                                     {QStringLiteral("title"), item.title},
                                                                     {QStringLiteral("dimensionKey"), QStringLiteral("content")}}}},
                {QStringLiteral("data"), QJsonArray{QJsonObject{{QStringLiteral("units_utc"), item.units}}}}});
        return jsonReply({{QStringLiteral("result"), result},
                          {QStringLiteral("size"), int(result.size())},
                          {QStringLiteral("statusCode"), QStringLiteral("SUCCESS")}});
    }

    QStringList ids;
    for (const QJsonValue &f : body->value(QLatin1String("filters")).toArray()) {
        const QJsonObject filter = f.toObject();
        if (filter.value(QLatin1String("dimensionKey")).toString() != QLatin1String("content"))
            continue;
        for (const QJsonValue &key : filter.value(QLatin1String("optionKeys")).toArray())
            if (key.isString() || key.isDouble())
                ids.append(valueText(key));
    }
    if (ids.isEmpty())
        return reportingError(400, QStringLiteral("BAD_FILTERS"), QStringLiteral("No content selected."));
    QJsonArray result;
    for (const QString &id : std::as_const(ids)) {
        const QString title = m_catalogue->contentTitle(*team, id);
        if (title.isNull() || result.size() >= limit)
            continue;
        QJsonArray points;
        for (QDate d = first; d <= last; d = d.addDays(1)) {
            const DayFigure f = m_catalogue->figure(*team, id, d);
            QJsonObject point{{QStringLiteral("day"), Catalogue::dayText(d)}};
            if (measures.contains(QLatin1String("units_utc")))
                point.insert(QStringLiteral("units_utc"), f.units);
            if (measures.contains(QLatin1String("Royalty_utc")))
                point.insert(QStringLiteral("Royalty_utc"), f.proceeds);
            points.append(point);
        }
        result.append(QJsonObject{
            {QStringLiteral("metadata"), QJsonArray{QJsonObject{{QStringLiteral("key"), id},
                                                                 {QStringLiteral("title"), title},
                                                                 {QStringLiteral("dimensionKey"), QStringLiteral("content")}}}},
            {QStringLiteral("data"), points}});
    }
    return jsonReply({{QStringLiteral("result"), result},
                      {QStringLiteral("size"), int(result.size())},
                      {QStringLiteral("statusCode"), QStringLiteral("SUCCESS")}});
}

// ---- icons ------------------------------------------------------------------------

KBXLoopbackReply Sandbox::images(const KBXLoopbackRequest &request)
{
    static const QRegularExpression icon(QStringLiteral("^/image/thumb/Purple/([0-9]{1,15})/AppIcon-60x60bb\\.png$"));
    const QRegularExpressionMatch m = icon.match(QString::fromUtf8(request.path()));
    if (!m.hasMatch())
        return htmlPage(404, QStringLiteral("404 Not Found"));
    if (request.method != "GET" && request.method != "HEAD")
        return methodNotAllowed();
    const qint64 id = m.captured(1).toLongLong();
    for (const Team *team : m_catalogue->teams()) {
        if (m_catalogue->app(*team, id)) {
            const quint32 rgb = quint32(qHash(id, uint(m_options.seed)) & 0xFFFFFF);
            return KBXLoopbackReply::text(solidPng(rgb), "image/png");
        }
    }
    return htmlPage(404, QStringLiteral("404 Not Found"));
}

} // namespace kbxsandbox
