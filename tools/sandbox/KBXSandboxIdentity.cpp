#include "KBXSandbox.h"
#include "KBXSandboxReplies.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QRegularExpression>
#include <QUrlQuery>

namespace kbxsandbox {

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

} // namespace kbxsandbox
