// The sign-in as Apple's identity service runs it today: a Hashcash proof of work,
// then an SRP-6a exchange in two requests (init, complete). Only A, M1 and M2 leave
// the process; the password, its derived key and the private exponent never do.

#include "api/ItunesClient.h"

#include "api/ItunesClientReplies.h"
#include "api/KBXHashcash.h"
#include "api/KBXSrp.h"
#include "platform/KBXSettings.h"
#include "util/KBXLog.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QMetaObject>
#include <QRegularExpression>
#include <QThreadPool>

using namespace kbxitunes;

namespace {

// Iteration counts above this are refused: the derivation runs on the main thread.
constexpr qint64 MaxIterations = 10'000'000;

const QString HashcashHeader = QStringLiteral("X-Apple-HC");

KBXError exchangeError(const QString &description)
{
    KBXError error = clientError(KBXClientError::BadSigninExchange);
    error.description = description;
    return error;
}

// The error of a failed init or complete request, for the statuses the identity
// service gives a meaning to; anything else passes through.
KBXError signinError(const KBXHTTPTask &task, const KBXError &error)
{
    const int status = task ? task->statusCode : error.httpStatus();
    KBXError mapped;
    switch (status) {
    case 401:
    case 403:
        mapped = clientError(KBXClientError::NoSigninCookie);
        break;
    case 412:
        mapped = clientError(KBXClientError::AccountNeedsAttention);
        mapped.description = QStringLiteral(
            "Apple wants you to review your Apple ID (for example to accept new terms or to secure the account) "
            "before it can be used here. Sign in once at https://appleid.apple.com or "
            "https://appstoreconnect.apple.com in a web browser, then try again.");
        break;
    case 503:
        mapped = clientError(KBXClientError::ServiceBusy);
        mapped.description = QStringLiteral("Apple's sign-in service is busy at the moment. Try again later.");
        break;
    default:
        return error;
    }
    mapped.failingUrl = error.failingUrl;
    mapped.response = error.response;
    mapped.underlying = std::make_shared<KBXError>(error);
    return mapped;
}

// The token of a stored trust value: the value of its "DES..." cookie.
QString trustToken(const QString &stored)
{
    static const QRegularExpression re(QStringLiteral("(?:^|[\\s,;])DES[0-9A-Za-z]*=\"?([^\";,\\s]+)"));
    const QRegularExpressionMatch m = re.match(stored);
    return m.hasMatch() ? m.captured(1) : QString();
}

QByteArray base64Field(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isString())
        return {};
    const auto decoded = QByteArray::fromBase64Encoding(v.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? *decoded : QByteArray();
}

} // namespace

struct ItunesClient::SrpSignin {
    QString email;
    QString password;
    QString serviceKey;
    TwoStepHandler handleTwoStep;
    UserDetailCompletion completion;
    std::unique_ptr<KBXSrp::Client> srp;

    void fail(const KBXError &error)
    {
        KBXLogError(error.toString());
        if (completion)
            completion(QJsonValue(QJsonValue::Undefined), error);
    }
};

void ItunesClient::postSrpSignin(const QString &email, const QString &password, const QString &serviceKey,
                                 TwoStepHandler handleTwoStep, UserDetailCompletion completion)
{
    auto signin = std::make_shared<SrpSignin>();
    signin->email = email;
    signin->password = password;
    signin->serviceKey = serviceKey;
    signin->handleTwoStep = std::move(handleTwoStep);
    signin->completion = std::move(completion);
    fetchHashcash(std::move(signin));
}

void ItunesClient::fetchHashcash(std::shared_ptr<SrpSignin> signin)
{
    QPointer<ItunesClient> self(this);
    m_manager->GET(
        m_endpoints.identityURL(QStringLiteral("/appleauth/auth/signin?widgetKey=") + signin->serviceKey), std::nullopt,
        [self, signin](const KBXHTTPTask &task, const KBXHTTPResult &) {
            if (!self)
                return;
            const QString bitsText = task ? task->header(QStringLiteral("X-Apple-HC-Bits")) : QString();
            const QString challenge = task ? task->header(QStringLiteral("X-Apple-HC-Challenge")) : QString();
            if (bitsText.isEmpty() || challenge.isEmpty()) {
                // No demand, no stamp.
                self->postSrpInit(signin);
                return;
            }
            bool ok = false;
            const int bits = bitsText.trimmed().toInt(&ok);
            if (!ok || bits < 0 || bits > KBXHashcash::MaxBits) {
                signin->fail(exchangeError(
                    QStringLiteral("Apple's sign-in service asks for a proof of work of \"%1\" bits; Korbex computes "
                                   "at most %2.")
                        .arg(bitsText.left(40))
                        .arg(KBXHashcash::MaxBits)));
                return;
            }
            // Minting may take a moment: it runs off the main thread, and the chain
            // goes on there once the stamp is found.
            const QDateTime now = QDateTime::currentDateTimeUtc();
            QThreadPool::globalInstance()->start([self, signin, bits, challenge, now] {
                const auto stamp = KBXHashcash::mint(bits, challenge, now);
                QMetaObject::invokeMethod(
                    self.data(),
                    [self, signin, stamp] {
                        if (!self)
                            return;
                        if (!stamp) {
                            signin->fail(exchangeError(
                                QStringLiteral("Apple's sign-in service sent a proof-of-work challenge that cannot "
                                               "be answered.")));
                            return;
                        }
                        self->m_manager->setHeader(HashcashHeader, QString::fromLatin1(*stamp));
                        self->postSrpInit(signin);
                    },
                    Qt::QueuedConnection);
            });
        },
        [self, signin](const KBXHTTPTask &task, const KBXError &error) {
            if (self)
                signin->fail(signinError(task, error));
        });
}

void ItunesClient::postSrpInit(std::shared_ptr<SrpSignin> signin)
{
    signin->srp = std::make_unique<KBXSrp::Client>();
    if (!signin->srp->isValid()) {
        signin->fail(exchangeError(QStringLiteral("No random numbers are available for the sign-in exchange.")));
        return;
    }
    const QJsonObject body{
        {QStringLiteral("a"), QString::fromLatin1(signin->srp->publicKey().toBase64())},
        {QStringLiteral("accountName"), signin->email},
        {QStringLiteral("protocols"), QJsonArray{QStringLiteral("s2k"), QStringLiteral("s2k_fo")}},
    };
    m_manager->setReplyMode(KBXHTTPSession::ReplyMode::Raw);
    QPointer<ItunesClient> self(this);
    m_manager->POST(
        m_endpoints.identityURL(QStringLiteral("/appleauth/auth/signin/init")), body,
        [self, signin](const KBXHTTPTask &, const KBXHTTPResult &result) {
            if (!self)
                return;
            QJsonParseError parseError;
            const QJsonDocument doc = QJsonDocument::fromJson(result.bytes, &parseError);
            if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
                signin->fail(exchangeError(QStringLiteral("Apple's sign-in service sent an unreadable answer to "
                                                          "the start of the sign-in.")));
                return;
            }
            self->postSrpComplete(signin, doc.object());
        },
        [self, signin](const KBXHTTPTask &task, const KBXError &error) {
            if (self)
                signin->fail(signinError(task, error));
        });
}

void ItunesClient::postSrpComplete(std::shared_ptr<SrpSignin> signin, const QJsonObject &initReply)
{
    const QByteArray salt = base64Field(initReply, "salt");
    const QByteArray serverKey = base64Field(initReply, "b");
    const QJsonValue iterationValue = initReply.value(QLatin1String("iteration"));
    const double iterationNumber = iterationValue.toDouble(-1);
    const QString protocolText = initReply.value(QLatin1String("protocol")).toString();
    const QJsonValue challenge = initReply.value(QLatin1String("c"));

    QString problem;
    if (salt.isEmpty())
        problem = QStringLiteral("no salt");
    else if (serverKey.isEmpty())
        problem = QStringLiteral("no public key");
    else if (!iterationValue.isDouble() || iterationNumber < 1 || iterationNumber > double(MaxIterations)
             || iterationNumber != double(qint64(iterationNumber)))
        problem = QStringLiteral("no usable iteration count");
    else if (!KBXSrp::protocolFromName(protocolText))
        problem = QStringLiteral("an unknown protocol \"%1\"").arg(protocolText.left(40));
    else if (!challenge.isString() || challenge.toString().isEmpty())
        problem = QStringLiteral("no challenge");
    if (!problem.isEmpty()) {
        signin->srp.reset();
        signin->fail(exchangeError(
            QStringLiteral("Apple's sign-in service answered the start of the sign-in with %1.").arg(problem)));
        return;
    }

    QByteArray password = signin->password.toUtf8();
    QByteArray key = KBXSrp::passwordKey(password, salt, int(iterationNumber), *KBXSrp::protocolFromName(protocolText));
    KBXSrp::cleanse(password);
    QString error;
    const bool ok = !key.isEmpty()
        && signin->srp->processChallenge(signin->email.toUtf8(), key, salt, serverKey, &error);
    KBXSrp::cleanse(key);
    const QByteArray m1 = ok ? signin->srp->m1() : QByteArray();
    const QByteArray m2 = ok ? signin->srp->m2() : QByteArray();
    signin->srp.reset();
    if (!ok) {
        signin->fail(exchangeError(error.isEmpty() ? QStringLiteral("The sign-in exchange could not be computed.")
                                                   : error));
        return;
    }

    QJsonArray trustTokens;
    const QString token = trustToken(settings()->string(KBXSettingsKey::TrustCookie));
    if (!token.isEmpty())
        trustTokens.append(token);
    const QJsonObject body{
        {QStringLiteral("accountName"), signin->email},
        {QStringLiteral("c"), challenge},
        {QStringLiteral("m1"), QString::fromLatin1(m1.toBase64())},
        {QStringLiteral("m2"), QString::fromLatin1(m2.toBase64())},
        {QStringLiteral("rememberMe"), true},
        {QStringLiteral("trustTokens"), trustTokens},
    };
    m_manager->setReplyMode(KBXHTTPSession::ReplyMode::Raw);
    QPointer<ItunesClient> self(this);
    m_manager->POST(
        m_endpoints.identityURL(QStringLiteral("/appleauth/auth/signin/complete?isRememberMeEnabled=true")), body,
        [self, signin](const KBXHTTPTask &task, const KBXHTTPResult &) {
            if (!self)
                return;
            self->m_manager->setHeader(HashcashHeader, QString());
            self->handleSigninReply(task, signin->email, signin->password, signin->handleTwoStep, signin->completion);
        },
        [self, signin](const KBXHTTPTask &task, const KBXError &error) {
            if (!self)
                return;
            self->m_manager->setHeader(HashcashHeader, QString());
            if (task && task->statusCode == 409) {
                // The account asks for verification: the reply names its session.
                self->startVerification(task, signin->email, signin->password, signin->handleTwoStep);
                return;
            }
            signin->fail(signinError(task, error));
        });
}
