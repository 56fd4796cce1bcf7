#pragma once

// A loopback server that plays the App Store Connect API, the lookup service and
// the rates file for one team key, and the business layer of an API key account
// wired to it with a temporary store and settings file and an in-memory secret
// store. The clock stands at noon on 10 March 2026 once fixTime() ran.

#include "api/ItunesClient.h"
#include "api/KBXConnectAPI.h"
#include "api/KBXHTTPSession.h"
#include "application/KBXAPIKey.h"
#include "application/KBXAuthModule.h"
#include "application/KBXBizLayer.h"
#include "application/KBXITCModule.h"
#include "platform/KBXSecretStore.h"
#include "platform/KBXSettings.h"
#include "store/KBXEventBus.h"
#include "store/KBXStore.h"
#include "util/KBXCalendarDay.h"
#include "util/KBXClock.h"
#include "KBXLoopbackServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include <ctime>
#include <memory>

namespace kbxapikey {
inline const QByteArray TestKey = "-----BEGIN PRIVATE KEY-----\n"
                           "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg28NbkICIDQ0pSsJw\n"
                           "xYNucZ2NZ5w4QlpJ05ZMWMfj5q2hRANCAASH5dSoJezcOdq+J946apEcMEdKQZKP\n"
                           "Dw+6gN2DldQiJTQPufyElOpxZhmMLE+zt95PaCl0huOWfWdBei5wRdVD\n"
                           "-----END PRIVATE KEY-----\n";
inline const QString Issuer = QStringLiteral("69a6de70-03db-47e3-e053-5b8c7c11a4d1");
inline const QString KeyID = QStringLiteral("KBX2SANDBX");
inline const QString Vendor = QStringLiteral("85012345");

// The clock stands at noon UTC on 10 March 2026 (the process runs in UTC): the
// window's report days are 3 to 10 March.
inline const QDateTime Now(QDate(2026, 3, 10), QTime(12, 0), Qt::UTC);

// The process in UTC and the program's clock at Now.
// The error's text for a failed check, empty for none.
inline QByteArray errorText(const KBXOptError &error) { return error ? error->toString().toUtf8() : QByteArray(); }
#define KBX_VERIFY_NO_ERROR(expr)                                                                                     \
    do {                                                                                                               \
        const KBXOptError kbxError_ = (expr);                                                                          \
        QVERIFY2(!kbxError_, kbxapikey::errorText(kbxError_).constData());                                             \
    } while (false)

inline void fixTime()
{
    qputenv("TZ", "UTC");
    tzset();
    KBXClock::setOverride([] { return Now; });
}

inline QByteArray notFound(const QString &detail)
{
    const QJsonObject error{{"status", "404"}, {"code", "NOT_FOUND"},
                            {"title", "The specified resource does not exist"}, {"detail", detail}};
    return QJsonDocument(QJsonObject{{"errors", QJsonArray{error}}}).toJson(QJsonDocument::Compact);
}
inline const QString NotYet = QStringLiteral(
    "Report is not available yet. Daily reports for the Americas are available by 5 am Pacific Time; Japan, "
    "Australia, and New Zealand by 5 am Japan Standard Time; and 5 am Central European Time for all other "
    "territories.");
inline const QString NoSales = QStringLiteral("There were no sales for the date specified.");

// One report line: the columns the program reads, the rest left empty.
inline QByteArray reportLine(const QString &type, const QString &appleID, const QString &parent, const QString &sku,
                      const QString &title, int units, const QString &proceeds, const QString &currency,
                      const QDate &day)
{
    const QString date = day.toString(QStringLiteral("MM/dd/yyyy"));
    const QStringList cells{"APPLE", "US", sku, "Dev", title, "1.0", type, QString::number(units), proceeds, date,
                            date, currency, "US", currency, appleID, proceeds, "", parent, "", "", "Games", "",
                            "iPhone", "iOS", "", "", "", ""};
    return cells.join(QLatin1Char('\t')).toUtf8() + '\n';
}
inline const QByteArray ReportHeader =
    "Provider\tProvider Country\tSKU\tDeveloper\tTitle\tVersion\tProduct Type Identifier\tUnits\tDeveloper Proceeds\t"
    "Begin Date\tEnd Date\tCustomer Currency\tCountry Code\tCurrency of Proceeds\tApple Identifier\tCustomer Price\t"
    "Promo Code\tParent Identifier\tSubscription\tPeriod\tCategory\tCMB\tDevice\tSupported Platforms\t"
    "Proceeds Reason\tPreserved Pricing\tClient\tOrder Type\n";

// The euro rates of Thursday 5 and Friday 6 March; the weekend takes Friday's.
inline const QByteArray Rates =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gesmes:Envelope xmlns:gesmes=\"http://www.gesmes.org/xml/2002-08-01\""
    " xmlns=\"http://www.ecb.int/vocabulary/2002-08-01/eurofxref\"><Cube>"
    "<Cube time=\"2026-03-06\"><Cube currency=\"USD\" rate=\"1.08\"/><Cube currency=\"JPY\" rate=\"160\"/>"
    "<Cube currency=\"GBP\" rate=\"0.85\"/></Cube>"
    "<Cube time=\"2026-03-05\"><Cube currency=\"USD\" rate=\"1.1\"/><Cube currency=\"JPY\" rate=\"150\"/>"
    "<Cube currency=\"GBP\" rate=\"0.9\"/></Cube></Cube></gesmes:Envelope>\n";

// The service: two apps, a purchase of the first on sale; reports on 6 and 7 March,
// none on 3 to 5 and 8 March, 9 and 10 March not published yet.
struct Service {
    KBXLoopbackServer server;
    QHash<QString, int> failDay;  // report date -> HTTP status to answer instead
    int ratesStatus = 200;
    int appsStatus = 200;
    QByteArray unitsOnSeventh = "1";

    Service()
    {
        server.listen();
        server.setHandler([this](const KBXLoopbackRequest &r) { return handle(r); });
    }

    KBXLoopbackReply handle(const KBXLoopbackRequest &request)
    {
        const QString path = QString::fromUtf8(request.path());
        const QUrlQuery query(QString::fromUtf8(request.query()));
        if (path == QLatin1String("/v1/apps")) {
            if (appsStatus != 200)
                return KBXLoopbackReply::json(R"({"errors":[{"status":"500","code":"UNEXPECTED_ERROR"}]})", appsStatus);
            auto app = [](const char *id, const char *name, const char *sku) {
                return QJsonObject{{"type", "apps"}, {"id", id},
                                   {"attributes", QJsonObject{{"name", name}, {"sku", sku}, {"bundleId", QStringLiteral("com.example.%1").arg(sku)}}}};
            };
            return KBXLoopbackReply::json(
                QJsonDocument(QJsonObject{{"data", QJsonArray{app("1001", "Alpha", "ALPHA"), app("1002", "Beta", "BETA")}},
                                          {"links", QJsonObject{{"self", server.baseUrl() + path}}}})
                    .toJson(QJsonDocument::Compact));
        }
        if (path == QLatin1String("/v1/apps/1001/inAppPurchasesV2")) {
            const QJsonObject coins{{"type", "inAppPurchases"}, {"id", "2001"},
                                    {"attributes", QJsonObject{{"name", "Coins"}, {"productId", "alpha.coins"},
                                                               {"inAppPurchaseType", "CONSUMABLE"}, {"state", "APPROVED"}}}};
            return KBXLoopbackReply::json(QJsonDocument(QJsonObject{{"data", QJsonArray{coins}}, {"links", QJsonObject{}}})
                                              .toJson(QJsonDocument::Compact));
        }
        if (path.startsWith(QLatin1String("/v1/apps/")) && path.endsWith(QLatin1String("/inAppPurchasesV2")))
            return KBXLoopbackReply::json(R"({"data":[],"links":{}})");
        if (path.endsWith(QLatin1String("/subscriptionGroups")))
            return KBXLoopbackReply::json(R"({"data":[],"included":[],"links":{}})");
        if (path == QLatin1String("/lookup"))
            return KBXLoopbackReply::json(
                R"({"resultCount":1,"results":[{"trackId":1001,"artworkUrl512":"http://127.0.0.1:9/alpha512.png",)"
                R"("artworkUrl100":"http://127.0.0.1:9/alpha100.png"}]})");
        if (path == QLatin1String(KBXConnectAPI::RatesPath))
            return ratesStatus == 200 ? KBXLoopbackReply::text(Rates, "text/xml")
                                      : KBXLoopbackReply::text("gone", "text/plain", ratesStatus);
        if (path == QLatin1String("/v1/salesReports")) {
            const QString dayText = query.queryItemValue(QStringLiteral("filter[reportDate]"));
            const QDate day = QDate::fromString(dayText, Qt::ISODate);
            if (query.queryItemValue(QStringLiteral("filter[vendorNumber]")) != Vendor)
                return KBXLoopbackReply::json(notFound(QStringLiteral("The vendor number provided is not valid.")), 404);
            if (failDay.contains(dayText))
                return KBXLoopbackReply::json(R"({"errors":[{"status":"500","code":"UNEXPECTED_ERROR","detail":"x"}]})",
                                              failDay.value(dayText));
            if (day >= QDate(2026, 3, 9))
                return KBXLoopbackReply::json(notFound(NotYet), 404);
            if (day == QDate(2026, 3, 6))
                return KBXLoopbackReply::text(
                    ReportHeader + reportLine("1F", "1001", "", "ALPHA", "Alpha", 3, "0.70", "USD", day)
                        + reportLine("1", "1001", "", "ALPHA", "Alpha", 2, "0.65", "EUR", day)
                        + reportLine("7", "1001", "", "ALPHA", "Alpha", 5, "0", "USD", day)
                        + reportLine("IA1", "2001", "ALPHA", "alpha.coins", "Coins", 4, "1.40", "GBP", day)
                        + reportLine("1", "1002", "", "BETA", "Beta", 1, "100", "JPY", day),
                    "text/tab-separated-values");
            if (day == QDate(2026, 3, 7))
                return KBXLoopbackReply::text(ReportHeader
                                                  + reportLine("1F", "1001", "", "ALPHA", "Alpha", unitsOnSeventh.toInt(),
                                                               "0.70", "USD", day),
                                              "text/tab-separated-values");
            return KBXLoopbackReply::json(notFound(NoSales), 404);
        }
        return KBXLoopbackReply::json(R"({"errors":[{"status":"404","code":"NOT_FOUND"}]})", 404);
    }

    QStringList reportDates() const
    {
        QStringList dates;
        for (const KBXLoopbackRequest &r : server.requests())
            if (r.path() == "/v1/salesReports")
                dates << QUrlQuery(QString::fromUtf8(r.query())).queryItemValue(QStringLiteral("filter[reportDate]"));
        return dates;
    }
    int count(const QByteArray &pathPart) const
    {
        int n = 0;
        for (const KBXLoopbackRequest &r : server.requests())
            n += r.path().contains(pathPart);
        return n;
    }
};

inline double key(int day) { return KBXCalendarDay::dayKeyFromDayText(QDate(2026, 3, day).toString(Qt::ISODate)).value(); }

struct Rig {
    Service service;
    QTemporaryDir dir;
    std::unique_ptr<KBXSettings> settings;
    std::unique_ptr<KBXStore> store;
    std::shared_ptr<KBXMemorySecretStore> secrets = std::make_shared<KBXMemorySecretStore>();
    std::unique_ptr<ItunesClient> client;
    std::unique_ptr<KBXBizLayer> biz;
    QList<qint64> statuses;
    int newSales = 0;
    QObject subscriber;

    Rig()
    {
        settings = std::make_unique<KBXSettings>(dir.filePath(QStringLiteral("settings.conf")));
        store = std::make_unique<KBXStore>();
        if (const KBXOptError error = store->open(dir.filePath(QStringLiteral("Korbex_2.sqlite"))))
            qFatal("cannot open the store: %s", qPrintable(error->toString()));
        // Every service on the loopback server: nothing reaches a real host.
        KBXEndpoints endpoints;
        for (QString *base : {&endpoints.identity, &endpoints.itc, &endpoints.asc, &endpoints.reporting,
                              &endpoints.session, &endpoints.api, &endpoints.lookup, &endpoints.rates})
            *base = service.server.baseUrl();
        KBXHTTPSession::Options options;
        options.timeoutMs = 10000;
        client = std::make_unique<ItunesClient>(endpoints, new KBXHTTPSession(options), settings.get());
        KBXBizServices services;
        services.client = client.get();
        services.store = store.get();
        services.settings = settings.get();
        services.secretStore = secrets;
        biz = std::make_unique<KBXBizLayer>(nullptr, services);
        kbxSubscribe(&subscriber, KBXAppStatusChangedNotification, [this](const GLEvent &) { statuses << biz->status(); });
        kbxSubscribe(&subscriber, KBXNewSaleRecordNotification, biz->itcModule(), [this](const GLEvent &) { ++newSales; });
    }
    ~Rig()
    {
        biz.reset();
        client.reset();
        store.reset();
    }

    KBXAuthModule *auth() const { return biz->authModule(); }
    KBXITCModule *itc() const { return biz->itcModule(); }
    KBXStoreContext *db() const { return store->mainContext(); }

    KBXOptError addKey(KBXAPIKeyCredentials credentials)
    {
        bool done = false;
        KBXOptError error;
        auth()->loginWithAPIKey(credentials, [&](const KBXOptError &e) {
            error = e;
            done = true;
        });
        if (!QTest::qWaitFor([&] { return done; }, 20000))
            return KBXError(QStringLiteral("test"), -1, QStringLiteral("the key check did not complete"));
        return error;
    }
    static KBXAPIKeyCredentials credentials(const QString &name = {})
    {
        return KBXAPIKeyCredentials{Issuer, KeyID, TestKey, Vendor, name};
    }

    // Runs one cycle of the engine; the error that ended it.
    KBXOptError refresh(bool salesOnly = false)
    {
        bool done = false;
        KBXOptError error;
        auto connection = QObject::connect(itc(), &KBXITCModule::refreshFinished, [&](const KBXOptError &e) {
            error = e;
            done = true;
        });
        salesOnly ? itc()->forceRefreshData() : itc()->refreshData();
        const bool finished = QTest::qWaitFor([&] { return done; }, 20000);
        QObject::disconnect(connection);
        if (!finished)
            return KBXError(QStringLiteral("test"), -1, QStringLiteral("the refresh did not finish"));
        return error;
    }

    std::optional<KBMSaleRecord> appRecord(const QString &adamID, int day) const
    {
        const auto app = store->mainContext()->findAppByAdamID(adamID);
        return app ? store->mainContext()->saleRecordForApp(app->id, key(day)) : std::nullopt;
    }
};

} // namespace kbxapikey
