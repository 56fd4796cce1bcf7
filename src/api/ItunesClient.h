#pragma once

#include "api/KBXEndpoints.h"
#include "api/KBXHTTPSession.h"
#include "api/KBXIAPEntries.h"
#include "util/KBXError.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class KBXSettings;

// Error codes of the client's own domain (KBXErrorDomain::Korbex).
namespace KBXClientError {
inline constexpr qint64 WrongCode = 1000;          // a verification request answered 400
inline constexpr qint64 TooManyAttempts = 1001;    // a verification request answered 423
inline constexpr qint64 NoSigninCookie = 1002;     // sign-in reply without "myacinfo" and without "/auth"
inline constexpr qint64 NoPageCookie = 1003;       // a web-session page reply without "Set-Cookie"
inline constexpr qint64 Unauthorized = 1004;       // a verification request answered 401
inline constexpr qint64 AccountNeedsAttention = 1005; // sign-in answered 412: Apple wants the user on its web site
inline constexpr qint64 ServiceBusy = 1006;        // sign-in answered 503
inline constexpr qint64 BadSigninExchange = 1007;  // an unusable SRP or proof-of-work demand from the service
} // namespace KBXClientError

// Kinds of verification an account asks for.
namespace KBXAuthType {
inline constexpr uint TwoStep = 0;   // "hsa"
inline constexpr uint TwoFactor = 1; // "hsa2"
} // namespace KBXAuthType

// Where a verification code goes (0 only fetches the options).
namespace KBXCodeChannel {
inline constexpr uint Options = 0;
inline constexpr uint TextMessage = 1;
inline constexpr uint VoiceCall = 2;
inline constexpr uint TrustedDevice = 3;
} // namespace KBXCodeChannel

// The program's single client of Apple's web services: sign-in with two-step and
// two-factor verification, the web session and team switch, the sales reports, the
// app catalogue and the in-app purchases. Every request goes through one HTTP
// session (`manager()`). All operations are started on the main thread and complete
// there; each chain starts its next step from the previous step's callback and holds
// the client weakly (a destroyed client completes nothing).
class ItunesClient : public QObject {
    Q_OBJECT
public:
    using ErrorCompletion = std::function<void(const KBXOptError &error)>;
    // Result first, error last; the detail is undefined when there is none.
    using UserDetailCompletion = std::function<void(const QJsonValue &userDetail, const KBXOptError &error)>;
    using TwoStepHandler = std::function<void(const QString &email, const QString &password, uint authType,
                                              const std::optional<QJsonArray> &trustedDevices, const KBXOptError &error)>;
    using TwoStepCompletion = std::function<void(uint authType, const std::optional<QJsonArray> &trustedDevices,
                                                 const KBXOptError &error)>;
    // Error first; the value is empty (null or undefined) when there is none.
    using ServiceKeyCompletion = std::function<void(const KBXOptError &error, const QString &serviceKey)>;
    // The large replies (summary, sales) are read in place.
    using ResultCompletion = std::function<void(const KBXOptError &error, const KBXJsonViewRef &result)>;
    using RankedCompletion = std::function<void(const KBXOptError &error, const std::optional<QStringList> &adamIDs)>;
    using IAPCompletion = std::function<void(const KBXOptError &error, const std::optional<QJsonArray> &iaps)>;

    // The process's instance, created on first use (once, safe against concurrent
    // first calls) with the endpoints of the environment, the cookie file of the
    // user's data folder and the shared settings. Lives until the process ends.
    static ItunesClient *sharedClient();

    // An instance of its own (tests). A session without a parent becomes the
    // client's; null makes a fresh in-memory session. Null settings means the shared
    // settings.
    ItunesClient(KBXEndpoints endpoints, KBXHTTPSession *session, KBXSettings *settings, QObject *parent = nullptr);
    ~ItunesClient() override;

    // Properties.
    KBXHTTPSession *manager() const { return m_manager; }
    const KBXEndpoints &endpoints() const { return m_endpoints; }
    std::optional<QString> csfrToken() const { return m_csfrToken; }
    double lastRefreshTokenTime() const { return m_lastRefreshTokenTime; }
    std::optional<QJsonArray> trustedDevices() const { return m_trustedDevices; }
    std::optional<QString> cubeIdForSale() const { return m_cubeIdForSale; }

    // Sign-in.
    void signinWithEmail(const QString &email, const QString &password, TwoStepHandler handleTwoStep,
                         UserDetailCompletion completion);
    void signOutCompletion(ErrorCompletion completion);
    void getServiceKeyCompletion(ServiceKeyCompletion completion);
    // The sign-in request proper: the SRP exchange with its proof of work, or with
    // KORBEX_SIGNIN=legacy in the environment the plain request carrying the password.
    void postSigninRequestWithEmail(const QString &email, const QString &password, const QString &serviceKey,
                                    TwoStepHandler handleTwoStep, UserDetailCompletion completion);
    // Whether the environment asks for the plain sign-in (KORBEX_SIGNIN=legacy).
    static bool legacySigninRequested();

    // Two-step and two-factor verification.
    void handleTwoStepWithResponse(const KBXHTTPTask &response, TwoStepCompletion completion);
    void sendTwoStepCodeVia(uint channel, const QJsonValue &deviceID, TwoStepCompletion completion);
    void handleTwoFactor(const QString &code, const QJsonValue &deviceID, uint authType, ErrorCompletion completion);
    void storeSessionCompletion(ErrorCompletion completion);

    // Web session and team switch.
    void setSigninCookies(const QString &myacinfo, ErrorCompletion completion);
    void setSigninCookies(const QString &myacinfo, const QString &urlString, ErrorCompletion completion);
    void setItctxSessionCompletion(ErrorCompletion completion);
    void getUserDetailsCompletion(UserDetailCompletion completion);
    void refreshTeamWithProviderId(const QString &providerId, ErrorCompletion completion);

    // Sales reports.
    void refreshSaleDataCompletion(ResultCompletion completion);
    void refreshCSFRTokenCompletion(ErrorCompletion completion);
    bool needRefreshCSRFToken() const;
    void refreshCubeId(ErrorCompletion completion);
    void refreshRankedDataCompletion(RankedCompletion completion);
    void realRefreshSaleDataWithAdamIDs(const QStringList &adamIDs, ResultCompletion completion);
    void deleteSessionIDFromCookie();

    // App catalogue and in-app purchases.
    void refreshAppsSummaryCompletion(ResultCompletion completion);
    void refreshAppIAPInfoWithAdamID(const QString &adamID, IAPCompletion completion);
    // The lists of several apps, strictly one request after another in the order
    // given, each next request leaving as soon as the reply before it has arrived.
    // `completion` runs for every app in order, with the error of the first failing
    // one as its last call (with no entries). Each list is delivered as it stands in
    // its reply, not copied into a tree (a large reply's entries are copied out, so
    // that a kept list does not keep the whole reply). Returns an id for
    // cancelAppsIAPInfo().
    using AppIAPCompletion =
        std::function<void(const QString &adamID, const KBXOptError &error, const KBXIAPEntries &iaps)>;
    quint64 refreshAppsIAPInfoWithAdamIDs(const QStringList &adamIDs, AppIAPCompletion completion);
    void cancelAppsIAPInfo(quint64 id);

    // Helpers for the scraped and computed values (exposed for tests).
    static std::optional<QString> serviceKeyFromScript(const QByteArray &body);
    static std::optional<QString> csrfTokenFromScript(const QByteArray &body);
    // The "startDate" and "endDate" texts of the seven days before today (local).
    static QPair<QString, QString> reportingPeriod();

private:
    KBXSettings *settings() const;
    struct SrpSignin;
    void postLegacySigninRequest(const QString &email, const QString &password, const QString &serviceKey,
                                 TwoStepHandler handleTwoStep, UserDetailCompletion completion);
    void postSrpSignin(const QString &email, const QString &password, const QString &serviceKey,
                       TwoStepHandler handleTwoStep, UserDetailCompletion completion);
    void fetchHashcash(std::shared_ptr<SrpSignin> signin);
    void postSrpInit(std::shared_ptr<SrpSignin> signin);
    void postSrpComplete(std::shared_ptr<SrpSignin> signin, const QJsonObject &initReply);
    // A successful sign-in reply: the "myacinfo" cookie starts the web session, the
    // location "/auth" the verification, anything else is code 1002.
    void handleSigninReply(const KBXHTTPTask &task, const QString &email, const QString &password,
                           const TwoStepHandler &handleTwoStep, const UserDetailCompletion &completion);
    void startVerification(const KBXHTTPTask &task, const QString &email, const QString &password,
                           const TwoStepHandler &handleTwoStep);
    // The error of a failed verification request: 400, 401 and 423 map to the
    // client's codes, anything else passes through.
    static KBXError verificationError(const KBXHTTPTask &task, const KBXError &error);
    // The headers, reply mode and cookies every sales-cube query goes out with.
    void prepareReportingQuery();
    // The URL of a sales-cube query: the cube's path followed by suffix ("/rank").
    QString reportingQueryURL(const QString &suffix) const;

    KBXEndpoints m_endpoints;
    QPointer<KBXHTTPSession> m_manager;
    QPointer<KBXSettings> m_settings;
    std::optional<QString> m_csfrToken;
    double m_lastRefreshTokenTime = 0;
    std::optional<QJsonArray> m_trustedDevices;
    std::optional<QString> m_cubeIdForSale;
};
