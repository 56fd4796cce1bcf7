/*
 * Signs in to the account and carries it through two-step or two-factor verification.
 * signinWithEmail clears the stored cube id and CSRF token, signs out, fetches a service key from
 * a login script and posts the credentials. It uses the SRP exchange by default, or a plain JSON
 * body when KORBEX_SIGNIN says legacy. The sign-in reply either carries a myacinfo cookie, which
 * leads to the web session and the user details, or points to /auth, which starts verification
 * through handleTwoStep. Verification fetches the offered channels, sends codes and submits the
 * entered code; a verified session stores its trust cookie in settings, and the next sign-in sends
 * it back.
 */
#include "api/ItunesClient.h"

#include "api/ItunesClientReplies.h"
#include "platform/KBXSettings.h"
#include "util/KBXJsonText.h"
#include "util/KBXLog.h"

#include <QJsonDocument>
#include <QRegularExpression>

#include <utility>

using namespace kbxitunes;

// ---------------------------------------------------------------------------
// Sign-in

void ItunesClient::signinWithEmail(const QString &email, const QString &password, TwoStepHandler handleTwoStep,
                                   UserDetailCompletion completion)
{
    // Both belong to the previous account; clearing them makes the next sales refresh fetch a new
    // cube id and token.
    m_cubeIdForSale.reset();
    m_csfrToken.reset();

    QPointer<ItunesClient> self(this);
    // The sign-out result is ignored: sign-in goes on whether or not the logout succeeded.
    signOutCompletion([self, email, password, handleTwoStep = std::move(handleTwoStep),
                       completion = std::move(completion)](const KBXOptError &) mutable {
        if (!self)
            return;
        self->getServiceKeyCompletion([self, email, password, handleTwoStep = std::move(handleTwoStep),
                                       completion = std::move(completion)](const KBXOptError &error,
                                                                           const QString &serviceKey) mutable {
            if (!self)
                return;
            // A missing service key ends sign-in with an undefined value and the error, before any
            // credentials are sent.
            if (error) {
                if (completion)
                    completion(QJsonValue(QJsonValue::Undefined), error);
                return;
            }
            self->postSigninRequestWithEmail(email, password, serviceKey, std::move(handleTwoStep),
                                             std::move(completion));
        });
    });
}

void ItunesClient::signOutCompletion(ErrorCompletion completion)
{
    m_manager->setReplyMode(KBXHTTPSession::ReplyMode::Raw);
    QPointer<ItunesClient> self(this);
    m_manager->GET(
        m_endpoints.reportingURL(QStringLiteral("/api/user/logout")), std::nullopt,
        [self, completion](const KBXHTTPTask &, const KBXHTTPResult &) {
            // Any reply counts as signed out; only the failure callback logs and passes an error
            // on.
            if (self && completion)
                completion(std::nullopt);
        },
        logAndPassError(self, completion));
}

std::optional<QString> ItunesClient::serviceKeyFromScript(const QByteArray &body)
{
    // The capture is greedy, so on a line with more apostrophes it runs to the last one.
    static const QRegularExpression re(QStringLiteral("itcServiceKey = '(.*)'"));
    const QRegularExpressionMatch m = re.match(utf8Text(body));
    if (!m.hasMatch())
        return std::nullopt;
    // Example: the match itcServiceKey = 'abc' has 21 characters, and mid(17, 3) gives abc.
    const QString matched = m.captured(0);
    // The whole match without "itcServiceKey = '" and the closing apostrophe.
    return matched.mid(17, matched.size() - 18);
}

void ItunesClient::getServiceKeyCompletion(ServiceKeyCompletion completion)
{
    m_manager->setReplyMode(KBXHTTPSession::ReplyMode::Raw);
    QPointer<ItunesClient> self(this);
    m_manager->GET(
        m_endpoints.itcURL(QStringLiteral("/itc/static-resources/controllers/login_cntrl.js")), std::nullopt,
        [self, completion](const KBXHTTPTask &, const KBXHTTPResult &result) {
            if (!self || !completion)
                return;
            const auto key = serviceKeyFromScript(result.bytes);
            // A script without the key gives an empty error and an empty key.
            if (!key)
                completion(KBXError::empty(), QString());
            else
                completion(std::nullopt, *key);
        },
        [self, completion](const KBXHTTPTask &, const KBXError &error) {
            if (!self)
                return;
            KBXLogError(QStringLiteral("====== get service key failed"));
            if (completion)
                completion(error, QString());
        });
}

bool ItunesClient::legacySigninRequested()
{
    // Example: KORBEX_SIGNIN set to " Legacy " selects the legacy sign-in; unset or any other
    // value selects SRP.
    return qEnvironmentVariable("KORBEX_SIGNIN").trimmed().compare(QLatin1String("legacy"), Qt::CaseInsensitive) == 0;
}

void ItunesClient::postSigninRequestWithEmail(const QString &email, const QString &password, const QString &serviceKey,
                                              TwoStepHandler handleTwoStep, UserDetailCompletion completion)
{
    m_manager->installEncoder(KBXHTTPSession::Encoder::JSON);
    // A trust cookie stored by storeSessionCompletion after an earlier verification is sent along;
    // with none stored, no header is set.
    const QString trust = settings()->string(KBXSettingsKey::TrustCookie);
    if (!trust.isEmpty())
        m_manager->setHeader(QStringLiteral("Set-Cookie"), trust);
    m_manager->setReplyMode(KBXHTTPSession::ReplyMode::Raw);
    // The password is handed to KBXLog::addSecret before any request that carries it is made.
    KBXLog::addSecret(password);

    // There is no fallback from one to the other: a service that answers the SRP
    // exchange badly never gets the password in the clear.
    if (legacySigninRequested())
        postLegacySigninRequest(email, password, serviceKey, std::move(handleTwoStep), std::move(completion));
    else
        postSrpSignin(email, password, serviceKey, std::move(handleTwoStep), std::move(completion));
}

void ItunesClient::postLegacySigninRequest(const QString &email, const QString &password, const QString &serviceKey,
                                           TwoStepHandler handleTwoStep, UserDetailCompletion completion)
{
    const QJsonObject body{
        {QStringLiteral("accountName"), email},
        {QStringLiteral("password"), password},
        {QStringLiteral("rememberMe"), true},
    };
    QPointer<ItunesClient> self(this);
    m_manager->POST(
        m_endpoints.identityURL(QStringLiteral("/appleauth/auth/signin?widgetKey=") + serviceKey), body,
        [self, email, password, handleTwoStep, completion](const KBXHTTPTask &task, const KBXHTTPResult &) {
            // Whether sign-in succeeded is judged from the reply headers in handleSigninReply, not
            // from the body.
            if (self)
                self->handleSigninReply(task, email, password, handleTwoStep, completion);
        },
        [self, completion](const KBXHTTPTask &, const KBXError &error) {
            if (self && completion)
                completion(QJsonValue(QJsonValue::Undefined), error);
        });
}

void ItunesClient::handleSigninReply(const KBXHTTPTask &task, const QString &email, const QString &password,
                                     const TwoStepHandler &handleTwoStep, const UserDetailCompletion &completion)
{
    static const QRegularExpression cookieRe(QStringLiteral("myacinfo=([^;]*)"));
    const QString cookies = task ? task->header(QStringLiteral("Set-Cookie")) : QString();
    const QRegularExpressionMatch m = cookieRe.match(cookies);
    if (m.hasMatch()) {
        // Example: a Set-Cookie of myacinfo=XYZ; Path=/ matches myacinfo=XYZ, and mid(9) drops the
        // nine characters of myacinfo= to leave XYZ.
        const QString myacinfo = m.captured(0).mid(9);
        QPointer<ItunesClient> self(this);
        // The web session result is ignored; the user details request decides the completion.
        setSigninCookies(myacinfo, [self, completion](const KBXOptError &) {
            if (self)
                self->getUserDetailsCompletion(completion);
        });
        return;
    }
    // A Location of exactly /auth means the account needs verification. The completion is then not
    // called here, and handleTwoStep takes over.
    if (task && task->header(QStringLiteral("Location")) == QLatin1String("/auth")) {
        startVerification(task, email, password, handleTwoStep);
        return;
    }
    // A reply with neither the cookie nor the redirect is a failed sign-in.
    if (completion)
        completion(QJsonValue(QJsonValue::Undefined), clientError(KBXClientError::NoSigninCookie));
}

void ItunesClient::startVerification(const KBXHTTPTask &task, const QString &email, const QString &password,
                                     const TwoStepHandler &handleTwoStep)
{
    // The verification result goes to handleTwoStep together with the email and password the
    // sign-in started with.
    handleTwoStepWithResponse(task, [email, password, handleTwoStep](uint authType,
                                                                     const std::optional<QJsonArray> &devices,
                                                                     const KBXOptError &error) {
        if (handleTwoStep)
            handleTwoStep(email, password, authType, devices, error);
    });
}

// ---------------------------------------------------------------------------
// Two-step and two-factor verification

KBXError ItunesClient::verificationError(const KBXHTTPTask &task, const KBXError &error)
{
    // Without a task the status is 0 and the original error is passed on. For example, a 423 reply
    // becomes TooManyAttempts whatever its error was.
    const int status = task ? task->statusCode : 0;
    switch (status) {
    case 400:
        return clientError(KBXClientError::WrongCode);
    case 401:
        return clientError(KBXClientError::Unauthorized);
    case 423:
        return clientError(KBXClientError::TooManyAttempts);
    default:
        return error;
    }
}

void ItunesClient::handleTwoStepWithResponse(const KBXHTTPTask &response, TwoStepCompletion completion)
{
    const QString sessionId = response ? response->header(QStringLiteral("x-apple-id-session-id")) : QString();
    const QString scnt = response ? response->header(QStringLiteral("scnt")) : QString();
    // The session id and scnt of the sign-in reply are set on m_manager, so the later verification
    // requests carry them; a missing header gives an empty value.
    m_manager->setHeader(QStringLiteral("scnt"), scnt);
    m_manager->setHeader(QStringLiteral("X-Apple-Id-Session-Id"), sessionId);
    m_manager->setHeader(QStringLiteral("Accept"), QStringLiteral("application/json"));
    m_manager->setReplyMode(KBXHTTPSession::ReplyMode::JSON);
    sendTwoStepCodeVia(KBXCodeChannel::Options, QJsonValue(QJsonValue::Undefined), std::move(completion));
}

void ItunesClient::sendTwoStepCodeVia(uint channel, const QJsonValue &deviceID, TwoStepCompletion completion)
{
    m_manager->setReplyMode(KBXHTTPSession::ReplyMode::JSON);
    QPointer<ItunesClient> self(this);

    auto success = [self, channel, completion](const KBXHTTPTask &, const KBXHTTPResult &result) {
        if (!self)
            return;
        const QJsonObject reply = result.json.toObject();
        // The options reply names the kind of verification. authType hsa offers trusted devices
        // for two-step; authenticationType hsa2 offers trusted phone numbers for two-factor.
        if (channel == KBXCodeChannel::Options) {
            if (reply.value(QStringLiteral("authType")).toString() == QLatin1String("hsa")) {
                // The list is kept in m_trustedDevices as well as passed on; a member that is not
                // an array gives nothing.
                self->m_trustedDevices = arrayOrNothing(
                    reply.value(QStringLiteral("deviceVerification")).toObject().value(QStringLiteral("trustedDevices")));
                if (completion)
                    completion(KBXAuthType::TwoStep, self->m_trustedDevices, std::nullopt);
            } else if (reply.value(QStringLiteral("authenticationType")).toString() == QLatin1String("hsa2")) {
                self->m_trustedDevices = arrayOrNothing(reply.value(QStringLiteral("trustedPhoneNumbers")));
                if (completion)
                    completion(KBXAuthType::TwoFactor, self->m_trustedDevices, std::nullopt);
            } else {
                // Neither kind we know: the caller still gets its one completion.
                KBXError error = KBXError::empty();
                error.description = QStringLiteral("The account asks for a kind of verification that is not supported.");
                KBXLogError(error.toString());
                if (completion)
                    completion(KBXAuthType::TwoFactor, std::nullopt, error);
            }
            return;
        }
        if (channel == KBXCodeChannel::TrustedDevice) {
            self->m_trustedDevices = arrayOrNothing(reply.value(QStringLiteral("trustedDevices")));
            if (completion)
                completion(KBXAuthType::TwoStep, self->m_trustedDevices, std::nullopt);
            return;
        }
        // A phone request: a non-empty trustedPhoneNumbers replaces the stored list. Otherwise the
        // completion gets no list and no error, and m_trustedDevices stays as it was.
        const QJsonValue phones = reply.value(QStringLiteral("trustedPhoneNumbers"));
        if (phones.isArray() && !phones.toArray().isEmpty()) {
            self->m_trustedDevices = phones.toArray();
            if (completion)
                completion(KBXAuthType::TwoFactor, self->m_trustedDevices, std::nullopt);
        } else if (completion) {
            completion(KBXAuthType::TwoFactor, std::nullopt, std::nullopt);
        }
    };
    // Every failure reports TwoFactor, whatever channel was asked, with the status mapped by
    // verificationError.
    auto failure = [self, completion](const KBXHTTPTask &task, const KBXError &error) {
        if (!self)
            return;
        KBXLogError(error.toString());
        if (completion)
            completion(KBXAuthType::TwoFactor, std::nullopt, verificationError(task, error));
    };

    switch (channel) {
    case KBXCodeChannel::Options:
        m_manager->GET(m_endpoints.identityURL(QStringLiteral("/appleauth/auth")), std::nullopt, success, failure);
        break;
    case KBXCodeChannel::TrustedDevice:
        // The device id is made text and percent-encoded as one path segment.
        m_manager->PUT(m_endpoints.identityURL(QStringLiteral("/appleauth/auth/verify/device/%1/securitycode")
                                                   .arg(pathSegment(KBXJsonText(deviceID)))),
                       std::nullopt, success, failure);
        break;
    default: {
        const QJsonObject body{
            {QStringLiteral("phoneNumber"), QJsonObject{{QStringLiteral("id"), deviceID}}},
            {QStringLiteral("mode"), channel == KBXCodeChannel::TextMessage ? QStringLiteral("sms") : QStringLiteral("voice")},
        };
        m_manager->PUT(m_endpoints.identityURL(QStringLiteral("/appleauth/auth/verify/phone")), body, success, failure);
        break;
    }
    }
}

void ItunesClient::handleTwoFactor(const QString &code, const QJsonValue &deviceID, uint authType,
                                   ErrorCompletion completion)
{
    m_manager->setHeader(QStringLiteral("Accept"), QStringLiteral("application/json"));
    m_manager->setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    m_manager->setReplyMode(KBXHTTPSession::ReplyMode::JSON);

    QString path;
    QJsonObject body;
    // Any auth type other than TwoStep is treated as two-factor: the code goes in a nested
    // securityCode object to the trusted-device path. Two-step puts the code at the top level and
    // the device id in the path.
    if (authType != KBXAuthType::TwoStep) {
        path = QStringLiteral("/appleauth/auth/verify/trusteddevice/securitycode");
        body.insert(QStringLiteral("securityCode"), QJsonObject{{QStringLiteral("code"), code}});
    } else {
        path = QStringLiteral("/appleauth/auth/verify/device/%1/securitycode").arg(pathSegment(KBXJsonText(deviceID)));
        body.insert(QStringLiteral("code"), code);
    }

    QPointer<ItunesClient> self(this);
    m_manager->POST(
        m_endpoints.identityURL(path), body,
        [self, completion](const KBXHTTPTask &, const KBXHTTPResult &) {
            // A verified code is followed by the trust request, whose result becomes this
            // completion's result.
            if (self)
                self->storeSessionCompletion(completion);
        },
        [self, completion](const KBXHTTPTask &task, const KBXError &error) {
            if (!self)
                return;
            KBXLogError(error.toString());
            if (completion)
                completion(verificationError(task, error));
        });
}

void ItunesClient::storeSessionCompletion(ErrorCompletion completion)
{
    QPointer<ItunesClient> self(this);
    m_manager->GET(
        m_endpoints.identityURL(QStringLiteral("/appleauth/auth/2sv/trust")), std::nullopt,
        [self, completion](const KBXHTTPTask &task, const KBXHTTPResult &) {
            if (!self)
                return;
            // The Set-Cookie header of the trust reply is stored as it stands. An empty one
            // removes any stored cookie, so an old trust cookie is not sent at the next sign-in.
            const QString trust = task ? task->header(QStringLiteral("Set-Cookie")) : QString();
            KBXSettings *settings = self->settings();
            if (trust.isEmpty())
                settings->remove(KBXSettingsKey::TrustCookie);
            else
                settings->setString(KBXSettingsKey::TrustCookie, trust);
            // flush is called before the completion runs.
            settings->flush();
            if (completion)
                completion(std::nullopt);
        },
        logAndPassError(self, completion));
}
