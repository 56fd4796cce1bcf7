/*
 * Answers the identity service's sign-in paths and runs the verification that may follow them.
 * There are two sign-in modes. With m_options.legacySignin, a POST to the sign-in path carries the
 * password. Otherwise a GET hands out a hashcash challenge, init starts an SRP exchange stored
 * under its handle "c", and complete checks the proofs. Either way passwordAccepted ends the step:
 * it logs the account in at once (m_login plus a myacinfo cookie) when trusted, and otherwise
 * opens a pending verification keyed by session id and scnt. The verification paths need those two
 * headers, and /2sv/trust turns a verified session into a trust value in m_trust that later
 * sign-ins present.
 */
#include "KBXSandbox.h"
#include "KBXSandboxReplies.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonValue>
#include <QRegularExpression>
#include <QUrlQuery>

namespace kbxsandbox {

// ---- identity service ---------------------------------------------------------------

KBXLoopbackReply Sandbox::identity(const KBXLoopbackRequest &request)
{
    const QByteArray path = request.path();
    if (path == "/appleauth/auth/signin") {
        if (request.method == "POST")
            return signIn(request);
        // A GET only makes sense in SRP mode, where it fetches the hashcash challenge; in legacy
        // mode every method but POST gets 405.
        return request.method == "GET" && !m_options.legacySignin ? hashcashChallenge(request) : methodNotAllowed();
    }
    // In legacy mode the init and complete paths skip these branches and fall into the
    // /appleauth/auth/ prefix below, where, lacking a session, they get 401 rather than 404.
    if (!m_options.legacySignin && path == "/appleauth/auth/signin/init")
        return request.method == "POST" ? srpInit(request) : methodNotAllowed();
    if (!m_options.legacySignin && path == "/appleauth/auth/signin/complete")
        return request.method == "POST" ? srpComplete(request) : methodNotAllowed();
    // Every other path under /appleauth/auth goes to verification, which checks the session
    // headers before the path, so an unknown path sent without a session gets 401, not 404.
    if (path == "/appleauth/auth" || path.startsWith("/appleauth/auth/"))
        return verification(request, path);
    return identityError(404, QStringLiteral("-20001"), QStringLiteral("Not found."));
}

// Checks run in a fixed order, each with its own error: widget key (400), JSON content type (415),
// then a body with text accountName and password (400). Only after these does SRP mode refuse with
// 403, so a malformed request is reported as malformed in either mode.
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

    if (!m_options.legacySignin)
        return identityError(403, QStringLiteral("-20283"),
                             QStringLiteral("This way of signing in is no longer supported."));

    const Account *account = m_catalogue->account(body->value(QLatin1String("accountName")).toString());
    // An unknown account and a wrong password get the same reply, whose status comes from
    // m_options.wrongPasswordStatus.
    if (!account || body->value(QLatin1String("password")).toString() != QLatin1String(kPassword))
        return identityError(m_options.wrongPasswordStatus, QStringLiteral("-20101"),
                             QStringLiteral("Your Apple ID or password was entered incorrectly."));
    // The legacy path hands over to verification with 200 and passes no trust tokens, so only the
    // request's header can make the account trusted.
    return passwordAccepted(*account, trustedBy(*account, request, {}), 200);
}

// True when the account needs no verification, or when a trust value that m_trust maps to this
// account's email (case ignored) arrives either among trustTokens or in the request's header.
bool Sandbox::trustedBy(const Account &account, const KBXLoopbackRequest &request, const QJsonArray &trustTokens) const
{
    if (account.verification == Verification::None)
        return true;
    // A trust value issued after an earlier verification, sent back as the request
    // header "Set-Cookie" or (SRP) as one of the "trustTokens".
    for (const QJsonValue &token : trustTokens)
        if (m_trust.value(token.toString()).compare(account.email, Qt::CaseInsensitive) == 0)
            return true;
    // The header may hold several name=value pairs; a pair counts only if its name is this
    // account's trust cookie name and m_trust records its value for this account, so a trust value
    // issued to another account does not pass.
    static const QRegularExpression des(QStringLiteral("(DES[0-9a-f]+)=([^;,\\s]+)"));
    auto it = des.globalMatch(QString::fromUtf8(request.header("Set-Cookie")));
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        if (m.captured(1) == trustCookieName(account.email)
            && m_trust.value(m.captured(2)).compare(account.email, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// handoverStatus is the status of the reply that asks for verification: 200 from the legacy
// sign-in, 409 from SRP. The JSON body names the verification type in both outcomes.
KBXLoopbackReply Sandbox::passwordAccepted(const Account &account, bool trusted, int handoverStatus)
{
    const QByteArray authType = account.verification == Verification::TwoStep     ? "hsa"
                                : account.verification == Verification::TwoFactor ? "hsa2"
                                                                                  : "non-sa";
    if (trusted) {
        // A trusted sign-in replaces any earlier login, and the generation counter rises with each
        // one, so every login gets a number above all earlier ones.
        Login login;
        login.email = account.email;
        login.token = QStringLiteral("DAWTKNV2") + newToken("myacinfo", 48);
        login.provider = sessionProviderFor(account);
        login.generation = ++m_loginGeneration;
        m_login = login;
        KBXLoopbackReply reply = KBXLoopbackReply::json("{\"authType\":\"" + authType + "\"}");
        reply.withHeader("Set-Cookie", "dslang=US-EN; Path=/")
            .withHeader("Set-Cookie", "myacinfo=" + login.token.toLatin1() + "; Path=/; HttpOnly");
        return reply;
    }

    // Verification needed: the reply names the verification session in its headers.
    for (auto it = m_verifications.begin(); it != m_verifications.end();) {
        if (it->email == account.email)
            it = m_verifications.erase(it);
        else
            ++it;
    }
    PendingVerification v;
    v.email = account.email;
    v.sessionId = newToken("session", 32);
    v.scnt = QStringLiteral("AAAA-") + newToken("scnt", 24);
    m_verifications.insert(v.sessionId, v);
    // The client must send back X-Apple-ID-Session-Id and scnt with every verification request;
    // verification refuses a request whose scnt differs from the stored one.
    KBXLoopbackReply reply = KBXLoopbackReply::json("{\"authType\":\"" + authType + "\"}", handoverStatus);
    reply.withHeader("Location", "/auth")
        .withHeader("X-Apple-ID-Session-Id", v.sessionId.toLatin1())
        .withHeader("scnt", v.scnt.toLatin1())
        .withHeader("Set-Cookie", "aasp=" + newToken("aasp", 16).toLatin1() + "; Path=/; HttpOnly");
    return reply;
}

// ---- SRP sign-in --------------------------------------------------------------------

KBXLoopbackReply Sandbox::hashcashChallenge(const KBXLoopbackRequest &request)
{
    const QUrlQuery query(QString::fromUtf8(request.query()));
    if (query.queryItemValue(QStringLiteral("widgetKey")) != m_catalogue->serviceKey())
        return identityError(400, QStringLiteral("-20209"), QStringLiteral("The widget key is not valid."));
    KBXLoopbackReply reply = htmlPage(200, QStringLiteral("Sign In"));
    // With zero bits no challenge is issued and the page carries no hashcash headers.
    if (m_hashcash->bits() > 0) {
        const QString challenge = m_hashcash->issue(newToken("hashcash", 16));
        reply.withHeader("X-Apple-HC-Bits", QByteArray::number(m_hashcash->bits()))
            .withHeader("X-Apple-HC-Challenge", challenge.toLatin1());
    }
    return reply;
}

// The first SRP step checks content type and hashcash, strictly decodes the client's value "a" as
// base64, and requires the configured protocol among "protocols". An unknown account gets a fixed
// 401 here, unlike the legacy path's configurable status.
KBXLoopbackReply Sandbox::srpInit(const KBXLoopbackRequest &request)
{
    if (!request.header("Content-Type").toLower().startsWith("application/json"))
        return identityError(415, QStringLiteral("-20210"), QStringLiteral("Unsupported content type."));
    // A non-empty text from the hashcash check is the refusal, sent back as the error message;
    // srpComplete makes the same check with the second argument true.
    if (const QString refused = m_hashcash->check(request.header("X-Apple-HC"), false); !refused.isEmpty())
        return identityError(400, QStringLiteral("-20212"), refused);
    const auto body = jsonBody(request);
    const auto A = body ? QByteArray::fromBase64Encoding(body->value(QLatin1String("a")).toString().toLatin1(),
                                                         QByteArray::AbortOnBase64DecodingErrors)
                        : QByteArray::FromBase64Result{};
    const QJsonArray protocols = body ? body->value(QLatin1String("protocols")).toArray() : QJsonArray();
    if (!body || !A || A.decoded.isEmpty() || !body->value(QLatin1String("accountName")).isString()
        || !protocols.contains(m_options.srpProtocol))
        return identityError(400, QStringLiteral("-20211"), QStringLiteral("Malformed sign-in request."));
    const Account *account = m_catalogue->account(body->value(QLatin1String("accountName")).toString());
    if (!account)
        return identityError(401, QStringLiteral("-20101"), QStringLiteral("Your Apple ID or password was entered incorrectly."));

    // The stored verifier: made from the password once, with the account's own salt
    // and iteration count.
    const QString key = account->email.toLower();
    // The salt is the first 16 bytes of SHA-256 over "srp:" plus the lower-cased email. Byte 20 of
    // the same hash sets the iterations from 1000 to 2020 in steps of 4; for example, a byte of 16
    // gives 1064. The verifier is computed once per lower-cased email and reused after that.
    if (!m_srpVerifiers.contains(key)) {
        const QByteArray seed = QCryptographicHash::hash("srp:" + key.toUtf8(), QCryptographicHash::Sha256);
        const int iterations = 1000 + int(quint8(seed.at(20))) * 4;
        m_srpVerifiers.insert(key, srp::makeVerifier(QByteArray(kPassword), seed.left(16), iterations,
                                                     m_options.srpProtocol));
    }
    SrpExchange exchange;
    exchange.email = account->email;
    exchange.verifier = m_srpVerifiers.value(key);
    // srp::start fills in the server's side of the exchange, including B, from the client's value;
    // a failure is reported as a malformed request.
    if (!srp::start(exchange, A.decoded))
        return identityError(400, QStringLiteral("-20211"), QStringLiteral("Malformed sign-in request."));
    // The handle c is the only link between init and complete, so the client must send it back
    // unchanged.
    const QString c = QStringLiteral("d-") + newToken("srp", 12) + QStringLiteral(":RNO");
    m_srpExchanges.insert(c, exchange);
    return jsonReply({{QStringLiteral("iteration"), exchange.verifier.iterations},
                      {QStringLiteral("salt"), QString::fromLatin1(exchange.verifier.salt.toBase64())},
                      {QStringLiteral("protocol"), exchange.verifier.protocol},
                      {QStringLiteral("b"), QString::fromLatin1(exchange.B.toBase64())},
                      {QStringLiteral("c"), c}});
}

KBXLoopbackReply Sandbox::srpComplete(const KBXLoopbackRequest &request)
{
    if (!request.header("Content-Type").toLower().startsWith("application/json"))
        return identityError(415, QStringLiteral("-20210"), QStringLiteral("Unsupported content type."));
    if (const QString refused = m_hashcash->check(request.header("X-Apple-HC"), true); !refused.isEmpty())
        return identityError(400, QStringLiteral("-20212"), refused);
    const auto body = jsonBody(request);
    if (!body)
        return identityError(400, QStringLiteral("-20211"), QStringLiteral("Malformed sign-in request."));
    // An exchange is answered once, right or wrong.
    const auto exchange = m_srpExchanges.take(body->value(QLatin1String("c")).toString());
    // An unknown or already used handle yields a default exchange with an empty email, which the
    // check below refuses with 401.
    const Account *account = m_catalogue->account(body->value(QLatin1String("accountName")).toString());
    // Proofs that are absent or not valid base64 decode to an empty array and are left to
    // srp::verify to refuse.
    const auto decode = [&](const char *name) {
        const auto r = QByteArray::fromBase64Encoding(body->value(QLatin1String(name)).toString().toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        return r ? *r : QByteArray();
    };
    // The account named in this request must be the one that started the exchange, compared
    // without case.
    if (!account || exchange.email.isEmpty() || exchange.email.compare(account->email, Qt::CaseInsensitive) != 0
        || !srp::verify(exchange, body->value(QLatin1String("accountName")).toString().toUtf8(), decode("m1"),
                        decode("m2")))
        return identityError(401, QStringLiteral("-20101"), QStringLiteral("Your Apple ID or password was entered incorrectly."));
    // 409 marks a hand-over to verification from the SRP path; both the body's trustTokens and the
    // request's header can make the account trusted.
    return passwordAccepted(*account, trustedBy(*account, request, body->value(QLatin1String("trustTokens")).toArray()),
                            409);
}

// Replies here carry the session headers back via withSession, except 405 replies, the 404 for an
// unknown path and the refusal of a missing or mismatched session.
KBXLoopbackReply Sandbox::verification(const KBXLoopbackRequest &request, const QByteArray &path)
{
    const QString sessionId = QString::fromUtf8(request.header("X-Apple-Id-Session-Id"));
    const QString scnt = QString::fromUtf8(request.header("scnt"));
    auto session = m_verifications.find(sessionId);
    if (sessionId.isEmpty() || session == m_verifications.end() || session->scnt != scnt)
        return identityError(401, QStringLiteral("-20528"), QStringLiteral("Your session has expired. Please sign in again."));
    const Account *account = m_catalogue->account(session->email);
    // Two-step accounts use 4-digit codes and trusted devices; all others use 6-digit codes and
    // phone numbers.
    const bool twoStep = account->verification == Verification::TwoStep;
    // securityCodeLocked reports the lock as it stands before this request's code, if any, is
    // checked.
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
        // A locked session refuses every code, even the right one, without touching the counter.
        if (session->locked)
            return lockedReply();
        if (code == account->code()) {
            session->verified = true;
            session->wrongCodes = 0;
            return withSession(KBXLoopbackReply::text({}, "application/json", 204));
        }
        // A right code resets the count, so only five wrong codes in a row lock the session: four
        // wrong codes are each answered 400, and the fifth gets 423 and sets the lock.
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
        // Two-step accounts are told about trusted devices; everyone else gets the phone-number
        // shape, with the first phone as the default.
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
        // Ids are compared as text, so a number 2 in the request matches a stored "2"; a request
        // without an id matches nothing.
        QJsonObject phone;
        for (const QJsonValue &p : account->trustedPhoneNumbers)
            if (!id.isUndefined() && valueText(p.toObject().value(QLatin1String("id"))) == valueText(id))
                phone = p.toObject();
        if (phone.isEmpty() || (mode != QLatin1String("sms") && mode != QLatin1String("voice")))
            return withSession(identityError(400, QStringLiteral("-21668"), QStringLiteral("Invalid phone number or mode.")));
        // No code is checked here; the reply only confirms the chosen phone and mode.
        return withSession(jsonReply({{QStringLiteral("trustedPhoneNumber"), phone},
                                      {QStringLiteral("trustedPhoneNumbers"), account->trustedPhoneNumbers},
                                      {QStringLiteral("securityCode"), securityCode},
                                      {QStringLiteral("mode"), mode},
                                      {QStringLiteral("type"), QStringLiteral("verification")},
                                      {QStringLiteral("authenticationType"), QStringLiteral("hsa2")}}));
    }
    // The device must be known before the method is looked at, so an unknown device gets 400 even
    // for a method that would otherwise get 405.
    if (device.hasMatch()) {
        if (!twoStep)
            return wrongMethod();
        if (!knownDevice(device.captured(1)))
            return withSession(identityError(400, QStringLiteral("-21670"), QStringLiteral("Unknown trusted device.")));
        // PUT only lists the devices and code rules; a POST submits the code found in "code".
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
        // Two-factor codes arrive nested as securityCode.code.
        const QJsonValue code = body ? body->value(QLatin1String("securityCode")).toObject().value(QLatin1String("code")) : QJsonValue();
        if (!code.isString())
            return withSession(identityError(400, QStringLiteral("-21671"), QStringLiteral("Malformed request.")));
        return checkCode(code.toString());
    }
    if (path == "/appleauth/auth/2sv/trust") {
        if (request.method != "GET")
            return methodNotAllowed();
        // Trust is handed out only after checkCode has accepted a code for this session.
        if (!session->verified)
            return withSession(identityError(401, QStringLiteral("-21672"), QStringLiteral("Verification is not complete.")));
        const QString value = QStringLiteral("HSARMTKNSRVXWFla") + newToken("trust", 40);
        m_trust.insert(value, account->email);
        // The reply takes the session headers before the session is erased, because withSession
        // reads scnt through the iterator that erase invalidates; erasing also means the session
        // id cannot be used again.
        KBXLoopbackReply reply = withSession(KBXLoopbackReply::text({}, "application/json", 204));
        m_verifications.erase(session);
        // The cookie is named per account by trustCookieName, and its value is what trustedBy
        // looks up in m_trust on a later sign-in; Max-Age is in seconds.
        reply.withHeader("Set-Cookie", trustCookieName(account->email).toLatin1() + '=' + value.toLatin1()
                                           + "; Max-Age=2592000; Path=/; HttpOnly");
        return reply;
    }
    return identityError(404, QStringLiteral("-20001"), QStringLiteral("Not found."));
}

} // namespace kbxsandbox
