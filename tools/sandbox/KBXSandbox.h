#pragma once

#include "KBXLoopbackServer.h"
#include "KBXSandboxAPI.h"
#include "KBXSandboxCatalogue.h"
#include "KBXSandboxFault.h"
#include "KBXSandboxSrp.h"

#include <QFile>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

namespace kbxsandbox {

// The stand-in for the identity service, the iTunes Connect and App Store Connect
// hosts, the session service, the reporting service, an icon host, the App Store
// Connect API, the App Store lookup service and the reference rates file, each on its
// own loopback address, sharing one state: who is signed in, pending verifications,
// issued trust values, CSRF tokens and the scripted faults.
class Sandbox {
public:
    enum Service { Identity, Itc, Asc, Reporting, Session, Images, Api, Lookup, Rates, ServiceCount };

    struct Options {
        quint64 seed = 1;
        int apps = 12;
        quint16 port = 0;                 // 0: an ephemeral port per service
        QString firstAddress = QStringLiteral("127.0.0.11");
        QString requestLog;               // empty: no log
        int latencyMs = 0;
        int wrongPasswordStatus = 200;
        bool legacySignin = false;                 // the plain sign-in instead of SRP
        QString srpProtocol = QStringLiteral("s2k"); // or "s2k_fo"
        int hashcashBits = 10;                     // 0: no proof of work asked for
        QList<Fault> faults;
        APIService::Options api;
    };

    explicit Sandbox(Options options);
    ~Sandbox();

    bool start(QString *error);
    // "identity=http://127.0.0.11:P,itc=...,asc=...,reporting=...,session=...,api=...,lookup=...,rates=..."
    QString endpointsValue() const;
    QString baseUrl(Service service) const;
    const Catalogue &catalogue() const { return *m_catalogue; }
    const APIService &apiService() const { return *m_api; }

    KBXLoopbackReply handle(Service service, const KBXLoopbackRequest &request);

    // The start-time state: no one signed in, the start faults armed again.
    void reset();

private:
    struct Login {
        QString email;
        QString token;       // the "myacinfo" value
        qint64 provider = 0; // the team the web session is set to
        int generation = 0;
    };
    struct PendingVerification {
        QString email;
        QString sessionId;
        QString scnt;
        int wrongCodes = 0;
        bool locked = false;
        bool verified = false;
    };

    qint64 sessionProviderFor(const Account &account) const;
    KBXLoopbackReply route(Service service, const KBXLoopbackRequest &request);
    KBXLoopbackReply control(const KBXLoopbackRequest &request);

    KBXLoopbackReply identity(const KBXLoopbackRequest &request);
    KBXLoopbackReply signIn(const KBXLoopbackRequest &request);
    KBXLoopbackReply hashcashChallenge(const KBXLoopbackRequest &request);
    KBXLoopbackReply srpInit(const KBXLoopbackRequest &request);
    KBXLoopbackReply srpComplete(const KBXLoopbackRequest &request);
    // The reply of an accepted password: signed in, or the verification hand-over
    // (a "Location: /auth" reply with `handoverStatus`).
    KBXLoopbackReply passwordAccepted(const Account &account, bool trusted, int handoverStatus);
    bool trustedBy(const Account &account, const KBXLoopbackRequest &request, const QJsonArray &trustTokens) const;
    KBXLoopbackReply verification(const KBXLoopbackRequest &request, const QByteArray &path);
    KBXLoopbackReply itc(const KBXLoopbackRequest &request);
    KBXLoopbackReply asc(const KBXLoopbackRequest &request);
    KBXLoopbackReply session(const KBXLoopbackRequest &request);
    KBXLoopbackReply reporting(const KBXLoopbackRequest &request);
    KBXLoopbackReply reportingQuery(const KBXLoopbackRequest &request, const QString &cube, bool timeSeries);
    KBXLoopbackReply images(const KBXLoopbackRequest &request);

    const Account *loggedInAccount() const;
    const Login *itcSession(const KBXLoopbackRequest &request) const;
    QString newToken(const char *purpose, int bytes);
    QString trustCookieName(const QString &email) const;
    void logRequest(Service service, const KBXLoopbackRequest &request, const KBXLoopbackReply &reply,
                    const Fault *fault);

    Options m_options;
    std::unique_ptr<Catalogue> m_catalogue;
    std::unique_ptr<APIService> m_api;
    std::unique_ptr<KBXLoopbackServer> m_servers[ServiceCount];
    std::unique_ptr<QFile> m_log;
    quint64 m_sequence = 0;
    quint64 m_tokenCounter = 0;

    // Runtime state, cleared by reset().
    std::optional<Login> m_login;
    int m_loginGeneration = 0;
    QHash<QString, int> m_itcSessions;            // "itctx" value -> login generation
    QHash<QString, PendingVerification> m_verifications; // session id -> pending verification
    QHash<QString, QString> m_trust;              // trust value -> e-mail
    QHash<QString, qint64> m_lastProvider;        // e-mail (lower case) -> team last switched to
    QSet<QString> m_csrfTokens;
    std::unique_ptr<HashcashGate> m_hashcash;
    QHash<QString, SrpExchange> m_srpExchanges;  // "c" of an init reply -> its exchange
    QHash<QString, SrpVerifier> m_srpVerifiers;  // e-mail (lower case) -> stored verifier
    QList<Fault> m_faults;
};

} // namespace kbxsandbox
