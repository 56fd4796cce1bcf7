#pragma once

#include "api/KBXEndpoints.h"
#include "api/KBXHTTPSession.h"
#include "util/KBXError.h"

#include <QDate>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class KBXAPIKeySigner;

// Error codes of the API client (KBXErrorDomain::Korbex).
namespace KBXConnectAPIError {
inline constexpr qint64 KeyRefused = 1100;      // 401: the token was refused
inline constexpr qint64 KeyForbidden = 1101;    // 403: the key's role may not read this
inline constexpr qint64 UnknownVendor = 1102;   // 404 naming the vendor number
inline constexpr qint64 MalformedReply = 1103;  // a reply that is not the JSON expected
inline constexpr qint64 BadReport = 1104;       // a report that is not gzip-compressed text
inline constexpr qint64 NoCredentials = 1105;   // no key set, or the token could not be signed
inline constexpr qint64 ForeignLink = 1106;     // a next-page link to another host
inline constexpr qint64 AlreadyStored = 1107;   // an account of that name is stored already
} // namespace KBXConnectAPIError

// One app of the team.
struct KBXConnectApp {
    QString id; // the Apple identifier, as in the reports' "Apple Identifier"
    QString name;
    QString sku;
    QString bundleId;
    bool operator==(const KBXConnectApp &) const = default;
};

// One in-app purchase or auto-renewable subscription of an app.
struct KBXConnectIAP {
    QString id; // the Apple identifier, as in the reports' "Apple Identifier"
    QString name;
    QString productId;
    // "CONSUMABLE", "NON_CONSUMABLE", "NON_RENEWING_SUBSCRIPTION" (the purchase's
    // inAppPurchaseType) or "AUTO_RENEWABLE_SUBSCRIPTION".
    QString kind;
    QString state; // as the service gives it, e.g. "APPROVED"
    // The status the store keeps: "readyForSale" for "APPROVED", the state otherwise.
    QString storeStatus() const;
    bool operator==(const KBXConnectIAP &) const = default;
};

// What the service said about one day's sales report.
struct KBXSalesReportDay {
    enum class Outcome {
        Report,       // `report` holds the report's text (gunzipped)
        NoSales,      // the day had no sales: a day of zeros
        NotPublished, // the report is not published yet: nothing may be stored
        Failed,       // `error` says why
    };
    QDate day;
    Outcome outcome = Outcome::Failed;
    QByteArray report;
    KBXError error;
};

// The client of the App Store Connect API for accounts that sign in with a team key,
// plus the two public services such an account needs: the App Store lookup service
// (app icons) and the euro reference rates file. API requests carry a bearer token
// from the signer; the other two carry none. Operations start on the main thread and
// complete there, exactly once; a destroyed client completes nothing.
class KBXConnectAPI : public QObject {
    Q_OBJECT
public:
    using ErrorCompletion = std::function<void(const KBXOptError &error)>;
    using AppsCompletion = std::function<void(const KBXOptError &error, const QList<KBXConnectApp> &apps)>;
    // App id → icon URL (the largest the lookup service gives); ids it does not
    // know are absent.
    using IconsCompletion = std::function<void(const KBXOptError &error, const QHash<QString, QString> &iconURLs)>;
    using IAPsCompletion = std::function<void(const KBXOptError &error, const QList<KBXConnectIAP> &iaps)>;
    using ReportCompletion = std::function<void(const KBXSalesReportDay &result)>;
    using BytesCompletion = std::function<void(const KBXOptError &error, const QByteArray &bytes)>;

    static constexpr int LookupBatchSize = 100;
    static constexpr const char *RatesPath = "/stats/eurofxref/eurofxref-hist-90d.xml";

    // The messages of the key check (and of any API request answered so).
    static QString keyRefusedMessage();
    static QString keyForbiddenMessage();
    static QString unknownVendorMessage();

    // A session without a parent becomes the client's; null makes a fresh in-memory
    // session.
    KBXConnectAPI(KBXEndpoints endpoints, KBXHTTPSession *session = nullptr, QObject *parent = nullptr);
    ~KBXConnectAPI() override;

    void setCredentials(const QString &issuerID, const QString &keyID, std::shared_ptr<KBXAPIKeySigner> signer);
    const KBXEndpoints &endpoints() const { return m_endpoints; }
    KBXHTTPSession *session() const { return m_session; }

    // Every app of the team, following every next-page link.
    void apps(AppsCompletion completion);
    // The icon URLs of these apps from the lookup service, at most LookupBatchSize
    // ids per request, one request after the other.
    void iconURLs(const QStringList &appIDs, IconsCompletion completion);
    // An app's in-app purchases and the subscriptions of its subscription groups.
    void inAppPurchases(const QString &appID, IAPsCompletion completion);
    // The daily sales summary of `vendorNumber` for `day`.
    void salesReport(const QString &vendorNumber, const QDate &day, ReportCompletion completion);
    // One small request that tells whether the key may read the vendor's reports:
    // the report of the day before yesterday (UTC). No error when it may; otherwise
    // the error's description is one of the three messages above, or the failure.
    void checkKey(const QString &vendorNumber, ErrorCompletion completion);
    // The euro reference rates of the last 90 days (the ECB's XML file), as bytes.
    void ratesFile(BytesCompletion completion);

    // Helpers (exposed for tests).
    static QString salesReportPath(const QString &vendorNumber, const QDate &day);
    // Gunzips `data`; a body that is already plain text passes as it is. False with
    // `out` untouched when it is neither.
    static bool gunzip(const QByteArray &data, QByteArray *out);
    // The error of a failed API request: 401/403 as the key messages, the service's
    // error detail in the description otherwise.
    static KBXError apiError(const KBXError &error);

private:
    using JsonPage = std::function<void(const KBXOptError &error, const QJsonObject &page)>;
    // Takes one page; an error stops the listing.
    using PageHandler = std::function<KBXOptError(const QJsonObject &page)>;
    // GET of an API URL with the bearer token; the reply as a JSON object.
    void getAPI(const QString &url, JsonPage completion);
    // Follows pages from `url`, passing each page to `each`, then completes.
    void getAllPages(const QString &url, PageHandler each, ErrorCompletion completion);
    void lookupBatch(QStringList remaining, std::shared_ptr<QHash<QString, QString>> found, IconsCompletion completion);

    KBXEndpoints m_endpoints;
    QPointer<KBXHTTPSession> m_session;
    QString m_issuerID;
    QString m_keyID;
    std::shared_ptr<KBXAPIKeySigner> m_signer;
};
