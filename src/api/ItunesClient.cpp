#include "api/ItunesClient.h"

#include "api/KBXCookieJar.h"
#include "platform/KBXPaths.h"
#include "platform/KBXSettings.h"
#include "util/KBXCalendarDay.h"
#include "util/KBXClock.h"
#include "util/KBXLog.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QThread>
#include <QUrl>

#include <cmath>
#include <utility>

namespace {

constexpr double TokenMaxAge = 120.0;

const QString ReportingRequestedWith = QStringLiteral("XMLHttpRequest, OWASP CSRFGuard Project");

KBXError clientError(qint64 code)
{
    return KBXError(QString::fromLatin1(KBXErrorDomain::Korbex), code);
}

// The body as UTF-8 text; invalid UTF-8 gives a null text (no marker can match).
QString utf8Text(const QByteArray &body)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(body);
    if (decoder.hasError())
        return QString();
    return text;
}

// A JSON value as the text it stands for: strings as they are, numbers in decimal.
QString jsonText(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double: {
        const double d = value.toDouble();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9007199254740992.0)
            return QString::number(static_cast<qint64>(d));
        return QString::number(d, 'g', 17);
    }
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return QString();
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    }
    return QString();
}

// A value placed into one path segment: characters that would change the path
// (a slash, "?", "#", spaces...) are percent-encoded; plain ids stay as they are.
QString pathSegment(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

std::optional<QJsonArray> arrayOrNothing(const QJsonValue &value)
{
    if (value.isArray())
        return value.toArray();
    return std::nullopt;
}

// The header table as a dictionary description for the log.
QString describeHeaders(const QMap<QString, QString> &headers)
{
    QString text = QStringLiteral("{\n");
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        text += QStringLiteral("    \"%1\" = \"%2\";\n").arg(it.key(), it.value());
    text += QLatin1Char('}');
    return text;
}

QJsonObject intervalObject()
{
    const auto period = ItunesClient::reportingPeriod();
    return QJsonObject{
        {QStringLiteral("key"), QStringLiteral("day")},
        {QStringLiteral("startDate"), period.first},
        {QStringLiteral("endDate"), period.second},
    };
}

// The body of a sales-cube query: grouped by content, at most 500 rows, daily
// over the reporting period.
QJsonObject reportingQueryBody(const QString &apiType, const QJsonArray &filters, const QJsonArray &measures)
{
    return QJsonObject{
        {QStringLiteral("cubeApiType"), apiType},
        {QStringLiteral("filters"), filters},
        {QStringLiteral("limit"), 500},
        {QStringLiteral("group"), QJsonArray{QStringLiteral("content")}},
        {QStringLiteral("measures"), measures},
        {QStringLiteral("interval"), intervalObject()},
    };
}

QJsonObject measure(const QString &key)
{
    return QJsonObject{{QStringLiteral("key"), key}};
}

// The failure callback of a request whose completion takes only an error: while
// the client lives it logs logLine (unless null) and passes the error on.
KBXHTTPSession::Failure passError(const QPointer<ItunesClient> &self, const ItunesClient::ErrorCompletion &completion,
                                  const QString &logLine = QString())
{
    return [self, completion, logLine](const KBXHTTPTask &, const KBXError &error) {
        if (!self)
            return;
        if (!logLine.isNull())
            KBXLogError(logLine);
        if (completion)
            completion(error);
    };
}

// The same, logging the error itself.
KBXHTTPSession::Failure logAndPassError(const QPointer<ItunesClient> &self,
                                        const ItunesClient::ErrorCompletion &completion)
{
    return [self, completion](const KBXHTTPTask &, const KBXError &error) {
        if (!self)
            return;
        KBXLogError(error.toString());
        if (completion)
            completion(error);
    };
}

} // namespace

// ---------------------------------------------------------------------------
// Creation

namespace {
ItunesClient *g_sharedClient = nullptr;

// Runs while the application object is destroyed: the session's network thread is
// stopped and joined here, before static data it may still read goes away.
void deleteSharedClient()
{
    delete g_sharedClient;
    g_sharedClient = nullptr;
}
} // namespace

ItunesClient *ItunesClient::sharedClient()
{
    static ItunesClient *const instance = [] {
        KBXHTTPSession::Options options;
        options.cookieFile = KBXPaths::cookieFile();
        auto *session = new KBXHTTPSession(options);
        auto *client = new ItunesClient(KBXEndpoints::fromEnvironmentOrExit(), session, nullptr);
        // Replies arrive on the main thread, so the client lives there whoever asked first.
        if (QCoreApplication::instance() && client->thread() != QCoreApplication::instance()->thread())
            client->moveToThread(QCoreApplication::instance()->thread());
        if (QCoreApplication::instance()) {
            g_sharedClient = client;
            qAddPostRoutine(deleteSharedClient);
        }
        return client;
    }();
    return instance;
}

ItunesClient::ItunesClient(KBXEndpoints endpoints, KBXHTTPSession *session, KBXSettings *settings, QObject *parent)
    : QObject(parent), m_endpoints(std::move(endpoints)), m_settings(settings)
{
    if (!session)
        session = new KBXHTTPSession(this);
    else if (!session->parent())
        session->setParent(this);
    m_manager = session;
}

ItunesClient::~ItunesClient() = default;

KBXSettings *ItunesClient::settings() const
{
    return m_settings ? m_settings.data() : KBXSettings::shared();
}

// ---------------------------------------------------------------------------
// Sign-in

void ItunesClient::signinWithEmail(const QString &email, const QString &password, TwoStepHandler handleTwoStep,
                                   UserDetailCompletion completion)
{
    m_cubeIdForSale.reset();
    m_csfrToken.reset();

    QPointer<ItunesClient> self(this);
    signOutCompletion([self, email, password, handleTwoStep = std::move(handleTwoStep),
                       completion = std::move(completion)](const KBXOptError &) mutable {
        if (!self)
            return;
        self->getServiceKeyCompletion([self, email, password, handleTwoStep = std::move(handleTwoStep),
                                       completion = std::move(completion)](const KBXOptError &error,
                                                                           const QString &serviceKey) mutable {
            if (!self)
                return;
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
            if (self && completion)
                completion(std::nullopt);
        },
        logAndPassError(self, completion));
}

std::optional<QString> ItunesClient::serviceKeyFromScript(const QByteArray &body)
{
    static const QRegularExpression re(QStringLiteral("itcServiceKey = '(.*)'"));
    const QRegularExpressionMatch m = re.match(utf8Text(body));
    if (!m.hasMatch())
        return std::nullopt;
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

void ItunesClient::postSigninRequestWithEmail(const QString &email, const QString &password, const QString &serviceKey,
                                              TwoStepHandler handleTwoStep, UserDetailCompletion completion)
{
    m_manager->installEncoder(KBXHTTPSession::Encoder::JSON);
    const QString trust = settings()->string(KBXSettingsKey::TrustCookie);
    if (!trust.isEmpty())
        m_manager->setHeader(QStringLiteral("Set-Cookie"), trust);
    m_manager->setReplyMode(KBXHTTPSession::ReplyMode::Raw);
    KBXLog::addSecret(password);

    const QJsonObject body{
        {QStringLiteral("accountName"), email},
        {QStringLiteral("password"), password},
        {QStringLiteral("rememberMe"), true},
    };
    QPointer<ItunesClient> self(this);
    m_manager->POST(
        m_endpoints.identityURL(QStringLiteral("/appleauth/auth/signin?widgetKey=") + serviceKey), body,
        [self, email, password, handleTwoStep, completion](const KBXHTTPTask &task, const KBXHTTPResult &) {
            if (!self)
                return;
            static const QRegularExpression cookieRe(QStringLiteral("myacinfo=([^;]*)"));
            const QString cookies = task ? task->header(QStringLiteral("Set-Cookie")) : QString();
            const QRegularExpressionMatch m = cookieRe.match(cookies);
            if (m.hasMatch()) {
                const QString myacinfo = m.captured(0).mid(9);
                self->setSigninCookies(myacinfo, [self, completion](const KBXOptError &) {
                    if (self)
                        self->getUserDetailsCompletion(completion);
                });
                return;
            }
            if (task && task->header(QStringLiteral("Location")) == QLatin1String("/auth")) {
                self->handleTwoStepWithResponse(
                    task, [email, password, handleTwoStep](uint authType, const std::optional<QJsonArray> &devices,
                                                           const KBXOptError &error) {
                        if (handleTwoStep)
                            handleTwoStep(email, password, authType, devices, error);
                    });
                return;
            }
            if (completion)
                completion(QJsonValue(QJsonValue::Undefined), clientError(KBXClientError::NoSigninCookie));
        },
        [self, completion](const KBXHTTPTask &, const KBXError &error) {
            if (self && completion)
                completion(QJsonValue(QJsonValue::Undefined), error);
        });
}

// ---------------------------------------------------------------------------
// Two-step and two-factor verification

KBXError ItunesClient::verificationError(const KBXHTTPTask &task, const KBXError &error)
{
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
        if (channel == KBXCodeChannel::Options) {
            if (reply.value(QStringLiteral("authType")).toString() == QLatin1String("hsa")) {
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
        const QJsonValue phones = reply.value(QStringLiteral("trustedPhoneNumbers"));
        if (phones.isArray() && !phones.toArray().isEmpty()) {
            self->m_trustedDevices = phones.toArray();
            if (completion)
                completion(KBXAuthType::TwoFactor, self->m_trustedDevices, std::nullopt);
        } else if (completion) {
            completion(KBXAuthType::TwoFactor, std::nullopt, std::nullopt);
        }
    };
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
        m_manager->PUT(m_endpoints.identityURL(QStringLiteral("/appleauth/auth/verify/device/%1/securitycode")
                                                   .arg(pathSegment(jsonText(deviceID)))),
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
    if (authType != KBXAuthType::TwoStep) {
        path = QStringLiteral("/appleauth/auth/verify/trusteddevice/securitycode");
        body.insert(QStringLiteral("securityCode"), QJsonObject{{QStringLiteral("code"), code}});
    } else {
        path = QStringLiteral("/appleauth/auth/verify/device/%1/securitycode").arg(pathSegment(jsonText(deviceID)));
        body.insert(QStringLiteral("code"), code);
    }

    QPointer<ItunesClient> self(this);
    m_manager->POST(
        m_endpoints.identityURL(path), body,
        [self, completion](const KBXHTTPTask &, const KBXHTTPResult &) {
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
            const QString trust = task ? task->header(QStringLiteral("Set-Cookie")) : QString();
            KBXSettings *settings = self->settings();
            if (trust.isEmpty())
                settings->remove(KBXSettingsKey::TrustCookie);
            else
                settings->setString(KBXSettingsKey::TrustCookie, trust);
            settings->flush();
            if (completion)
                completion(std::nullopt);
        },
        logAndPassError(self, completion));
}

// ---------------------------------------------------------------------------
// Web session and team switch

void ItunesClient::setSigninCookies(const QString &myacinfo, ErrorCompletion completion)
{
    QPointer<ItunesClient> self(this);
    setSigninCookies(myacinfo, m_endpoints.itcURL(QStringLiteral("/WebObjects/iTunesConnect.woa/wa/route?noext")),
                     [self, myacinfo, completion](const KBXOptError &error) {
                         if (!self)
                             return;
                         if (!error) {
                             if (completion)
                                 completion(std::nullopt);
                             return;
                         }
                         self->setSigninCookies(
                             myacinfo,
                             self->m_endpoints.itcURL(QStringLiteral("/WebObjects/iTunesConnect.woa/wa/LCHomePage/serverInit")),
                             [self, completion](const KBXOptError &) {
                                 if (self)
                                     self->setItctxSessionCompletion(completion);
                             });
                     });
}

void ItunesClient::setSigninCookies(const QString &myacinfo, const QString &urlString, ErrorCompletion completion)
{
    Q_UNUSED(myacinfo) // the jar already holds the cookie
    QPointer<ItunesClient> self(this);
    m_manager->GET(
        urlString, std::nullopt,
        [self, urlString, completion](const KBXHTTPTask &task, const KBXHTTPResult &) {
            if (!self)
                return;
            KBXLogError(QStringLiteral("visit %1 successed").arg(urlString));
            const QString cookies = task ? task->header(QStringLiteral("Set-Cookie")) : QString();
            if (cookies.isEmpty()) {
                if (completion)
                    completion(clientError(KBXClientError::NoPageCookie));
                return;
            }
            self->m_manager->GET(
                self->m_endpoints.itcURL(QStringLiteral("/WebObjects/iTunesConnect.woa")), std::nullopt,
                [self, completion](const KBXHTTPTask &, const KBXHTTPResult &) {
                    if (self && completion)
                        completion(std::nullopt);
                },
                passError(self, completion, QStringLiteral("visit WebObjects/iTunesConnect.woa failed")));
        },
        passError(self, completion, QStringLiteral("visit %1 failed").arg(urlString)));
}

void ItunesClient::setItctxSessionCompletion(ErrorCompletion completion)
{
    QPointer<ItunesClient> self(this);
    const QString url = m_endpoints.sessionURL(QStringLiteral("/v1/session"));
    m_manager->GET(
        url, std::nullopt,
        [self, url, completion](const KBXHTTPTask &, const KBXHTTPResult &) {
            if (!self)
                return;
            KBXLogError(QStringLiteral("visit %1 successed").arg(url));
            if (completion)
                completion(std::nullopt);
        },
        passError(self, completion));
}

void ItunesClient::getUserDetailsCompletion(UserDetailCompletion completion)
{
    m_manager->setReplyMode(KBXHTTPSession::ReplyMode::JSON);
    QPointer<ItunesClient> self(this);
    const QString url = m_endpoints.ascURL(QStringLiteral("/WebObjects/iTunesConnect.woa/ra/user/detail"));
    m_manager->GET(
        url, std::nullopt,
        [self, url, completion](const KBXHTTPTask &, const KBXHTTPResult &result) {
            if (!self)
                return;
            KBXLogError(QStringLiteral("visit %1 successed").arg(url));
            if (completion)
                completion(result.json, std::nullopt);
        },
        [self, completion](const KBXHTTPTask &, const KBXError &error) {
            if (self && completion)
                completion(QJsonValue(QJsonValue::Undefined), error);
        });
}

void ItunesClient::refreshTeamWithProviderId(const QString &providerId, ErrorCompletion completion)
{
    m_manager->installEncoder(KBXHTTPSession::Encoder::JSON);
    const QJsonObject body{
        {QStringLiteral("contentProviderId"), providerId},
        {QStringLiteral("dsId"), QStringLiteral("123")},
    };
    QPointer<ItunesClient> self(this);
    m_manager->POST(
        m_endpoints.ascURL(QStringLiteral("/WebObjects/iTunesConnect.woa/ra/v1/session/webSession")), body,
        [self, completion](const KBXHTTPTask &, const KBXHTTPResult &) {
            if (self && completion)
                completion(std::nullopt);
        },
        passError(self, completion));
}

// ---------------------------------------------------------------------------
// Sales reports

QPair<QString, QString> ItunesClient::reportingPeriod()
{
    const KBXCalendarDay::ReportingWindow window = KBXCalendarDay::reportingWindow();
    return {window.startText, window.endText};
}

void ItunesClient::refreshSaleDataCompletion(ResultCompletion completion)
{
    QPointer<ItunesClient> self(this);
    const auto fail = [completion](const KBXError &error) {
        if (completion)
            completion(error, QJsonValue(QJsonValue::Undefined));
    };

    // Steps 4 to 6: the ranked list, then its time series.
    const auto query = [self, completion, fail]() {
        self->refreshRankedDataCompletion([self, completion, fail](const KBXOptError &error,
                                                                   const std::optional<QStringList> &ids) {
            if (!self)
                return;
            if (error)
                return fail(*error);
            if (!ids || ids->isEmpty()) {
                if (completion)
                    completion(std::nullopt, QJsonValue(QJsonValue::Undefined));
                return;
            }
            self->realRefreshSaleDataWithAdamIDs(*ids, completion);
        });
    };
    // Steps 2 and 3: a token that is missing or too old is fetched first.
    const auto withToken = [self, query, fail]() {
        if (self->m_csfrToken && !self->needRefreshCSRFToken())
            return query();
        self->refreshCSFRTokenCompletion([self, query, fail](const KBXOptError &error) {
            if (!self)
                return;
            if (error)
                return fail(*error);
            query();
        });
    };

    if (m_cubeIdForSale)
        return withToken();
    refreshCubeId([self, withToken, fail](const KBXOptError &error) {
        if (!self)
            return;
        if (error)
            return fail(*error);
        withToken();
    });
}

std::optional<QString> ItunesClient::csrfTokenFromScript(const QByteArray &body)
{
    static const QString opening = QStringLiteral("injectTokens(\"CSRF\", \"");
    static const QString closing = QStringLiteral("\");");
    const QString text = utf8Text(body);
    const qsizetype open = text.indexOf(opening);
    if (open < 0)
        return std::nullopt;
    const qsizetype from = open + opening.size();
    const qsizetype close = text.indexOf(closing, from);
    if (close < 0)
        return std::nullopt;
    return text.mid(from, close - from);
}

void ItunesClient::refreshCSFRTokenCompletion(ErrorCompletion completion)
{
    m_manager->setReplyMode(KBXHTTPSession::ReplyMode::Raw);
    QPointer<ItunesClient> self(this);
    m_manager->GET(
        m_endpoints.reportingURL(QStringLiteral("/gsf/owasp/csrf-guard.js")), std::nullopt,
        [self, completion](const KBXHTTPTask &, const KBXHTTPResult &result) {
            if (!self)
                return;
            const auto token = csrfTokenFromScript(result.bytes);
            if (!token) {
                if (completion)
                    completion(KBXError::empty());
                return;
            }
            self->m_csfrToken = *token;
            self->m_lastRefreshTokenTime = KBXClock::nowSeconds();
            if (completion)
                completion(std::nullopt);
        },
        passError(self, completion, QStringLiteral("==== visit ligerService/owasp/csrf-guard.js failed")));
}

bool ItunesClient::needRefreshCSRFToken() const
{
    return KBXClock::nowSeconds() - m_lastRefreshTokenTime > TokenMaxAge;
}

void ItunesClient::refreshCubeId(ErrorCompletion completion)
{
    QPointer<ItunesClient> self(this);
    m_manager->GET(
        m_endpoints.reportingURL(QStringLiteral("/gsf/salesTrendsApp/user/profile")), std::nullopt,
        [self, completion](const KBXHTTPTask &, const KBXHTTPResult &result) {
            if (!self)
                return;
            const QJsonValue sales = result.json.toObject()
                                         .value(QStringLiteral("result")).toObject()
                                         .value(QStringLiteral("customizedInfo")).toObject()
                                         .value(QStringLiteral("cubeIds")).toArray()
                                         .at(0).toObject()
                                         .value(QStringLiteral("sales"));
            if (!sales.isString() && !sales.isDouble()) {
                // Without a cube id no query can be addressed: stop here rather than
                // sending requests with an empty path segment.
                KBXError error = KBXError::empty();
                error.description = QStringLiteral("The reporting profile names no sales cube.");
                KBXLogError(error.toString());
                if (completion)
                    completion(error);
                return;
            }
            self->m_cubeIdForSale = jsonText(sales);
            if (completion)
                completion(std::nullopt);
        },
        passError(self, completion));
}

void ItunesClient::deleteSessionIDFromCookie()
{
    if (KBXCookieJar *jar = m_manager->cookieJar())
        jar->deleteCookies(m_endpoints.reportingHost(), QStringLiteral("JSESSIONID"));
}

void ItunesClient::prepareReportingQuery()
{
    m_manager->setHeader(QStringLiteral("X-Requested-With"), ReportingRequestedWith);
    m_manager->setHeader(QStringLiteral("CSRF"), m_csfrToken.value_or(QString()));
    m_manager->setReplyMode(KBXHTTPSession::ReplyMode::JSON);
    deleteSessionIDFromCookie();
}

QString ItunesClient::reportingQueryURL(const QString &suffix) const
{
    const QString path =
        QStringLiteral("/gsf/salesTrendsApp/businessareas/InternetServices/subjectareas/iTunes/vcubes/%1")
            .arg(pathSegment(m_cubeIdForSale.value_or(QString())));
    return m_endpoints.reportingURL(path + suffix);
}

void ItunesClient::refreshRankedDataCompletion(RankedCompletion completion)
{
    m_manager->setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json;charset=utf-8"));
    prepareReportingQuery();

    const QJsonObject body = reportingQueryBody(QStringLiteral("RANK"), QJsonArray(),
                                                QJsonArray{measure(QStringLiteral("units_utc"))});
    QPointer<ItunesClient> self(this);
    m_manager->POST(
        reportingQueryURL(QStringLiteral("/rank")), body,
        [self, completion](const KBXHTTPTask &, const KBXHTTPResult &result) {
            if (!self)
                return;
            QStringList ids;
            const QJsonArray entries = result.json.toObject().value(QStringLiteral("result")).toArray();
            for (const QJsonValue &entry : entries) {
                const QJsonArray metadata = entry.toObject().value(QStringLiteral("metadata")).toArray();
                if (metadata.isEmpty())
                    continue; // an entry that names no content
                const QString key = jsonText(metadata.first().toObject().value(QStringLiteral("key")));
                if (!key.isEmpty())
                    ids << key;
            }
            if (completion)
                completion(std::nullopt, ids);
        },
        [self, completion](const KBXHTTPTask &, const KBXError &error) {
            if (!self)
                return;
            KBXLogError(QStringLiteral("refresh ranked failed"));
            if (completion)
                completion(error, std::nullopt);
        });
}

void ItunesClient::realRefreshSaleDataWithAdamIDs(const QStringList &adamIDs, ResultCompletion completion)
{
    if (adamIDs.isEmpty()) {
        // Nothing to ask for: no request, and the caller is not left waiting.
        if (completion)
            completion(std::nullopt, QJsonValue(QJsonValue::Undefined));
        return;
    }
    m_manager->setCachePolicy(KBXHTTPSession::CachePolicy::ReloadIgnoringLocalCacheData);
    prepareReportingQuery();

    const QJsonArray filters{QJsonObject{
        {QStringLiteral("dimensionKey"), QStringLiteral("content")},
        {QStringLiteral("optionKeys"), QJsonArray::fromStringList(adamIDs)},
    }};
    const QJsonObject body =
        reportingQueryBody(QStringLiteral("TIMESERIES"), filters,
                           QJsonArray{measure(QStringLiteral("units_utc")), measure(QStringLiteral("Royalty_utc"))});
    QPointer<ItunesClient> self(this);
    m_manager->POST(
        reportingQueryURL(QStringLiteral("/timeseries/")), body,
        [self, completion](const KBXHTTPTask &, const KBXHTTPResult &result) {
            if (self && completion)
                completion(std::nullopt, result.json.toObject().value(QStringLiteral("result")));
        },
        [self, completion](const KBXHTTPTask &, const KBXError &error) {
            if (!self)
                return;
            KBXLogError(QStringLiteral("Refresh sale data failed"));
            if (completion)
                completion(error, QJsonValue(QJsonValue::Undefined));
        });
}

// ---------------------------------------------------------------------------
// App catalogue and in-app purchases

void ItunesClient::refreshAppsSummaryCompletion(ResultCompletion completion)
{
    m_manager->setReplyMode(KBXHTTPSession::ReplyMode::JSON);
    const QMap<QString, QString> sentHeaders = m_manager->headers();
    QPointer<ItunesClient> self(this);
    m_manager->GET(
        m_endpoints.itcURL(QStringLiteral("/WebObjects/iTunesConnect.woa/ra/apps/manageyourapps/summary/v2")),
        std::nullopt,
        [self, completion](const KBXHTTPTask &, const KBXHTTPResult &result) {
            if (self && completion)
                completion(std::nullopt, result.json);
        },
        [self, sentHeaders, completion](const KBXHTTPTask &, const KBXError &error) {
            if (!self)
                return;
            KBXLogWarning(describeHeaders(KBXHTTPSession::loggableHeaders(sentHeaders)));
            if (completion)
                completion(error, QJsonValue(QJsonValue::Undefined));
        });
}

void ItunesClient::refreshAppIAPInfoWithAdamID(const QString &adamID, IAPCompletion completion)
{
    const QString url =
        m_endpoints.itcURL(QStringLiteral("//WebObjects/iTunesConnect.woa/ra/apps/%1/addons").arg(pathSegment(adamID)));
    m_manager->setReplyMode(KBXHTTPSession::ReplyMode::JSON);
    QPointer<ItunesClient> self(this);
    m_manager->GET(
        url, std::nullopt,
        [self, completion](const KBXHTTPTask &, const KBXHTTPResult &result) {
            if (!self)
                return;
            static const QList<QPair<QString, QString>> fields{
                {QStringLiteral("title"), QStringLiteral("referenceName")},
                {QStringLiteral("category"), QStringLiteral("addOnType")},
                {QStringLiteral("adamId"), QStringLiteral("adamId")},
                {QStringLiteral("purpleSoftwareAdamIds"), QStringLiteral("purpleSoftwareAdamIds")},
                {QStringLiteral("status"), QStringLiteral("iTunesConnectStatus")},
            };
            QJsonArray iaps;
            const QJsonArray items = result.json.toObject().value(QStringLiteral("data")).toArray();
            for (const QJsonValue &item : items) {
                if (!item.isObject())
                    continue;
                const QJsonObject source = item.toObject();
                QJsonObject entry;
                for (const auto &field : fields) {
                    // A missing source key is delivered as null.
                    const QJsonValue value = source.value(field.second);
                    entry.insert(field.first, value.isUndefined() ? QJsonValue(QJsonValue::Null) : value);
                }
                iaps.append(entry);
            }
            if (completion)
                completion(std::nullopt, iaps);
        },
        [self, completion](const KBXHTTPTask &, const KBXError &error) {
            if (self && completion)
                completion(error, std::nullopt);
        });
}
