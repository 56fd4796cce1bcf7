#pragma once

#include "KBXLoopbackServer.h"
#include "KBXSandboxAPIKey.h"
#include "KBXSandboxCatalogue.h"

#include <QDate>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

// The App Store Connect API as a team key reads it, Apple's public App Store lookup
// service and the European Central Bank's reference rates file, over the same
// catalogue and daily figures the web route serves.
namespace kbxsandbox {

// A storefront the daily reports split sales over.
struct Storefront {
    const char *country;
    const char *currency;
    int decimals;   // of the currency's amounts
    double factor;  // local price per dollar of the catalogue's price
};

// One line of a daily sales report.
struct ReportRow {
    QString sku;
    QString title;
    QString version;
    QString productType;
    QString appleId;
    QString parentId;      // the app's SKU for an in-app purchase
    QString subscription;  // "New" or "Renewal" for auto-renewable subscriptions
    QString period;
    QString category;
    QString device;
    QString platform;
    const Storefront *storefront = nullptr;
    int units = 0;
    double proceedsPerUnit = 0;
    double customerPrice = 0;
    // Whether the line counts as first-time downloads or purchases of the content
    // named by appleId (false for updates and re-downloads).
    bool counted = true;
};

class APIService {
public:
    struct Options {
        QString keyFile;      // empty: a new key pair
        QString writeKeyTo;   // empty: not written
        int pendingDays = 1;  // today and the days before it not yet published
        QSet<QDate> noSalesDays;
        qint64 teamProviderId = 118000001;
    };

    APIService(const Catalogue &catalogue, Options options);
    bool start(QString *error);

    KBXLoopbackReply api(const KBXLoopbackRequest &request, const QString &baseUrl);
    KBXLoopbackReply lookup(const KBXLoopbackRequest &request) const;
    KBXLoopbackReply rates(const KBXLoopbackRequest &request) const;

    // {"issuerID", "keyID", "vendorNumber", "privateKey", "team"}
    QJsonObject keyInfo() const;
    // What an account of this key must show after a refresh over first..last.
    QJsonObject expected(const QDate &first, const QDate &last) const;

    // The API's error shape.
    static KBXLoopbackReply error(int status, const QString &code, const QString &title, const QString &detail);
    // The API's reply to a status a fault scripts.
    static KBXLoopbackReply statusError(int status);

    const Team &team() const { return *m_team; }
    bool isPending(const QDate &day) const;
    bool hasNoSales(const QDate &day) const;
    QList<ReportRow> reportRows(const QDate &day) const;
    QByteArray reportText(const QDate &day) const;
    // The reference rates per euro of a working day, empty on days without a fixing.
    QMap<QString, double> ratesOn(const QDate &day) const;
    // The rates of the day or of the last working day before it.
    QMap<QString, double> ratesFor(const QDate &day) const;
    QList<QDate> rateDays() const; // newest first, the file's 90 days

private:
    KBXLoopbackReply apps(const KBXLoopbackRequest &request, const QString &baseUrl) const;
    KBXLoopbackReply purchases(const KBXLoopbackRequest &request, const QString &baseUrl, const App &app) const;
    KBXLoopbackReply subscriptionGroups(const KBXLoopbackRequest &request, const QString &baseUrl, const App &app) const;
    KBXLoopbackReply salesReports(const KBXLoopbackRequest &request) const;
    quint64 mix(quint64 a, quint64 b = 0, quint64 c = 0, quint64 d = 0) const;

    const Catalogue &m_catalogue;
    Options m_options;
    const Team *m_team = nullptr;
    APIKey m_key;
};

QString apiStateOf(const InAppPurchase &iap); // "APPROVED", "MISSING_METADATA", ...
bool isAutoRenewable(const InAppPurchase &iap);
// "CONSUMABLE", "NON_CONSUMABLE", "NON_RENEWING_SUBSCRIPTION" or "AUTO_RENEWABLE_SUBSCRIPTION".
QString apiKindOf(const InAppPurchase &iap);

} // namespace kbxsandbox
