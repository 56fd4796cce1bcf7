#include "api/KBXConnectAPI.h"

#include "api/KBXAPIKeySigner.h"

QString KBXConnectIAP::storeStatus() const
{
    return state == QLatin1String("APPROVED") ? QStringLiteral("readyForSale") : state;
}

QString KBXConnectAPI::keyRefusedMessage()
{
    return QStringLiteral("The key was refused: check the issuer ID, the key ID and that the key is still active.");
}

QString KBXConnectAPI::keyForbiddenMessage()
{
    return QStringLiteral("The key may not read sales reports: give it the Finance or Sales role.");
}

QString KBXConnectAPI::unknownVendorMessage()
{
    return QStringLiteral("No sales reports for this vendor number.");
}

KBXConnectAPI::KBXConnectAPI(KBXEndpoints endpoints, KBXHTTPSession *session, QObject *parent)
    : QObject(parent), m_endpoints(std::move(endpoints)), m_session(session ? session : new KBXHTTPSession(this))
{
    if (!m_session->parent())
        m_session->setParent(this);
}

KBXConnectAPI::~KBXConnectAPI() = default;

void KBXConnectAPI::setCredentials(const QString &issuerID, const QString &keyID, std::shared_ptr<KBXAPIKeySigner> signer)
{
    m_issuerID = issuerID;
    m_keyID = keyID;
    m_signer = std::move(signer);
}

static KBXError notYet()
{
    return KBXError(QString::fromLatin1(KBXErrorDomain::Korbex), KBXConnectAPIError::NoCredentials,
                    QStringLiteral("Not available yet."));
}

void KBXConnectAPI::apps(AppsCompletion completion) { completion(notYet(), {}); }
void KBXConnectAPI::iconURLs(const QStringList &, IconsCompletion completion) { completion(notYet(), {}); }
void KBXConnectAPI::inAppPurchases(const QString &, IAPsCompletion completion) { completion(notYet(), {}); }
void KBXConnectAPI::salesReport(const QString &, const QDate &day, ReportCompletion completion)
{
    KBXSalesReportDay result;
    result.day = day;
    result.error = notYet();
    completion(result);
}
void KBXConnectAPI::checkKey(const QString &, ErrorCompletion completion) { completion(notYet()); }
void KBXConnectAPI::ratesFile(BytesCompletion completion) { completion(notYet(), {}); }
QString KBXConnectAPI::salesReportPath(const QString &, const QDate &) { return {}; }
bool KBXConnectAPI::gunzip(const QByteArray &, QByteArray *) { return false; }
KBXError KBXConnectAPI::apiError(const KBXError &error) { return error; }
void KBXConnectAPI::getAPI(const QString &, JsonPage) {}
void KBXConnectAPI::getAllPages(const QString &, std::function<void(const QJsonObject &)>, ErrorCompletion) {}
void KBXConnectAPI::lookupBatch(QStringList, std::shared_ptr<QHash<QString, QString>>, IconsCompletion) {}
