#include "api/KBXAPIKeySigner.h"
#include "api/KBXConnectAPI.h"
#include "support/KBXTestEnv.h"
#include "support/KBXTestKeys.h"
#include "util/KBXClock.h"

#include "KBXLoopbackServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QUrlQuery>

#include <zlib.h>

namespace {

const QString Issuer = QStringLiteral("69a6de70-03db-47e3-e053-5b8c7c11a4d1");
const QString KeyID = QStringLiteral("KBX2SANDBX");
const QString Vendor = QStringLiteral("85012345");

QByteArray gzip(const QByteArray &data)
{
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

QByteArray serviceError(int status, const QByteArray &code, const QByteArray &detail)
{
    return QJsonDocument(QJsonObject{{"errors", QJsonArray{QJsonObject{{"status", QString::number(status)},
                                                                       {"code", QString::fromLatin1(code)},
                                                                       {"title", "The specified resource does not exist"},
                                                                       {"detail", QString::fromLatin1(detail)}}}}})
        .toJson(QJsonDocument::Compact);
}

const QByteArray NoSalesDetail = "There were no sales for the date specified.";
const QByteArray PendingDetail =
    "Report is not available yet. Daily reports for the Americas are available by 5 am Pacific Time; Japan, "
    "Australia, and New Zealand by 5 am Japan Standard Time; and 5 am Central European Time for all other "
    "territories.";
const QByteArray VendorDetail = "The vendor number provided is not valid.";

KBXLoopbackReply apiReply(int status, const QByteArray &code, const QByteArray &detail)
{
    return KBXLoopbackReply::json(serviceError(status, code, detail), status);
}

QByteArray page(const QJsonArray &data, const QString &next = {}, const QJsonArray &included = {})
{
    QJsonObject object{{"data", data}, {"links", next.isEmpty() ? QJsonObject{{"self", "x"}} : QJsonObject{{"next", next}}}};
    if (!included.isEmpty())
        object.insert("included", included);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QJsonObject resource(const char *type, const QString &id, const QJsonObject &attributes)
{
    return QJsonObject{{"type", type}, {"id", id}, {"attributes", attributes}};
}

} // namespace

Q_DECLARE_METATYPE(KBXLoopbackReply)

class TestConnectAPI : public QObject {
    Q_OBJECT
    KBXLoopbackServer m_api;
    KBXLoopbackServer m_lookup;
    KBXLoopbackServer m_rates;
    std::shared_ptr<KBXAPIKeySigner> m_signer;
    std::unique_ptr<KBXConnectAPI> m_client;

    KBXEndpoints endpoints() const
    {
        KBXEndpoints e;
        e.identity = e.itc = e.asc = e.reporting = e.session = QStringLiteral("http://127.0.0.1:9");
        e.api = m_api.baseUrl();
        e.lookup = m_lookup.baseUrl();
        e.rates = m_rates.baseUrl();
        return e;
    }

    // Starts an operation and waits for its completion; a second completion would
    // show in the count.
    template <typename Start>
    auto waitFor(Start start)
    {
        auto calls = std::make_shared<int>(0);
        auto value = start(calls);
        (void)QTest::qWaitFor([&] { return *calls > 0; }, 20000);
        QTest::qWait(20); // a second completion would arrive here
        return std::pair{*calls, value};
    }

    std::pair<KBXOptError, QList<KBXConnectApp>> runApps()
    {
        auto out = std::make_shared<std::pair<KBXOptError, QList<KBXConnectApp>>>();
        int calls = 0;
        m_client->apps([&calls, out](const KBXOptError &error, const QList<KBXConnectApp> &apps) {
            ++calls;
            *out = {error, apps};
        });
        (void)QTest::qWaitFor([&] { return calls > 0; }, 20000);
        QTest::qWait(20);
        [&] { QCOMPARE(calls, 1); }();
        return *out;
    }

    KBXSalesReportDay runReport(const QDate &day)
    {
        KBXSalesReportDay out;
        int calls = 0;
        m_client->salesReport(Vendor, day, [&calls, &out](const KBXSalesReportDay &result) {
            ++calls;
            out = result;
        });
        (void)QTest::qWaitFor([&] { return calls > 0; }, 20000);
        QTest::qWait(20);
        [&] { QCOMPARE(calls, 1); }();
        return out;
    }

    QString bearer() { return QStringLiteral("Bearer ") + m_signer->token(Issuer, KeyID); }

private Q_SLOTS:
    void initTestCase()
    {
        kbxtest::isolateXdg();
        kbxtest::clearProxyEnvironment();
        QVERIFY(m_api.listen(QHostAddress(QStringLiteral("127.0.0.1"))));
        QVERIFY(m_lookup.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
        QVERIFY(m_rates.listen(QHostAddress(QStringLiteral("127.0.0.3"))));
        m_signer = KBXAPIKeySigner::fromPEM(kbxtest::generateKey());
        QVERIFY(m_signer);
        m_client = std::make_unique<KBXConnectAPI>(endpoints());
        m_client->setCredentials(Issuer, KeyID, m_signer);
    }
    void init()
    {
        for (KBXLoopbackServer *server : {&m_api, &m_lookup, &m_rates}) {
            server->setHandler({});
            server->clearRequests();
        }
    }

    void appsFollowEveryPageWithTheToken()
    {
        const QString next = m_api.baseUrl() + "/v1/apps?cursor=Mg&limit=200&fields%5Bapps%5D=name,sku,bundleId";
        m_api.enqueue(KBXLoopbackReply::json(
            page({resource("apps", "1001", {{"name", "Weather Pro"}, {"sku", "WEATHER"}, {"bundleId", "a.weather"}}),
                  resource("bundles", "77", {{"name", "not an app"}}),
                  resource("apps", "1002", {{"name", "Notes"}, {"sku", "NOTES"}, {"bundleId", "a.notes"}})},
                 next)));
        m_api.enqueue(KBXLoopbackReply::json(
            page({QJsonObject{{"type", "apps"}, {"id", 1003}, {"attributes", QJsonObject{{"name", "Ids as numbers"}}}}})));
        const auto [error, apps] = runApps();
        QVERIFY2(!error, qPrintable(error ? error->description : QString()));
        QCOMPARE(apps, (QList<KBXConnectApp>{{"1001", "Weather Pro", "WEATHER", "a.weather"},
                                             {"1002", "Notes", "NOTES", "a.notes"},
                                             {"1003", "Ids as numbers", "", ""}}));
        const QList<KBXLoopbackRequest> requests = m_api.requests();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests[0].target, QByteArray("/v1/apps?limit=200&fields[apps]=name,sku,bundleId"));
        QCOMPARE(QString::fromLatin1(m_api.baseUrl().toLatin1() + requests[1].target), next);
        for (const KBXLoopbackRequest &request : requests)
            QCOMPARE(QString::fromLatin1(request.header("Authorization")), bearer());
    }

    // A listing that cannot be read to its end gives an error and no partial list.
    void listingFailures_data()
    {
        QTest::addColumn<QList<KBXLoopbackReply>>("replies");
        QTest::addColumn<qint64>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("requests");
        const auto first = [this](const QString &next) {
            return KBXLoopbackReply::json(page({resource("apps", "1", {{"name", "A"}})}, next));
        };
        const QString second = m_api.baseUrl() + "/v1/apps?cursor=2";
        QTest::newRow("next page on another host")
            << QList<KBXLoopbackReply>{first(m_lookup.baseUrl() + "/v1/apps?cursor=2")}
            << KBXConnectAPIError::ForeignLink << "another host (127.0.0.2:" << 1;
        QTest::newRow("next page answers 500")
            << QList<KBXLoopbackReply>{first(second), KBXLoopbackReply::text("oops", "text/plain", 500)}
            << KBXURLError::BadServerResponse << "answered 500" << 2;
        QTest::newRow("next page not JSON") << QList<KBXLoopbackReply>{first(second), KBXLoopbackReply::text("<html>")}
                                            << KBXConnectAPIError::MalformedReply << "not the JSON expected" << 2;
        QTest::newRow("no data list") << QList<KBXLoopbackReply>{KBXLoopbackReply::json(R"({"data":{}})")}
                                      << KBXConnectAPIError::MalformedReply << "without its list of apps" << 1;
        QTest::newRow("key refused") << QList<KBXLoopbackReply>{apiReply(401, "NOT_AUTHORIZED", "bad token")}
                                     << KBXConnectAPIError::KeyRefused << KBXConnectAPI::keyRefusedMessage() << 1;
        QTest::newRow("role without access") << QList<KBXLoopbackReply>{apiReply(403, "FORBIDDEN_ERROR", "no")}
                                             << KBXConnectAPIError::KeyForbidden << KBXConnectAPI::keyForbiddenMessage()
                                             << 1;
        // (libcurl may retry a dropped kept-alive connection once: any code, any count)
        QTest::newRow("connection dropped") << QList<KBXLoopbackReply>{}
                                            << qint64(0) << "" << 0;
        const QString back = m_api.baseUrl() + "/v1/apps?cursor=1";
        QTest::newRow("a link back to a page read")
            << QList<KBXLoopbackReply>{first(back), first(second), first(back)} << KBXConnectAPIError::MalformedReply
            << "a page it had sent before" << 3;
    }
    void listingFailures()
    {
        QFETCH(QList<KBXLoopbackReply>, replies);
        QFETCH(qint64, code);
        QFETCH(QString, message);
        QFETCH(int, requests);
        if (replies.isEmpty())
            m_api.setHandler([](const KBXLoopbackRequest &) { return KBXLoopbackReply::drop(); });
        for (const KBXLoopbackReply &reply : replies)
            m_api.enqueue(reply);
        const auto [error, apps] = runApps();
        QVERIFY(error);
        QVERIFY(apps.isEmpty());
        if (code != 0)
            QCOMPARE(error->code, code);
        QVERIFY2(error->description.contains(message), qPrintable(error->description));
        if (requests != 0)
            QCOMPARE(m_api.requests().size(), requests);
    }

    void inAppPurchasesAndSubscriptions()
    {
        const QString base = m_api.baseUrl();
        m_api.setHandler([base](const KBXLoopbackRequest &request) {
            const QByteArray target = request.target;
            if (target == "/v1/apps/1001/inAppPurchasesV2?limit=200")
                return KBXLoopbackReply::json(page(
                    {resource("inAppPurchases", "2001",
                              {{"name", "Coins"}, {"productId", "a.coins"}, {"inAppPurchaseType", "CONSUMABLE"},
                               {"state", "APPROVED"}})},
                    base + "/v1/apps/1001/inAppPurchasesV2?cursor=2"));
            if (target == "/v1/apps/1001/inAppPurchasesV2?cursor=2")
                return KBXLoopbackReply::json(page({resource(
                    "inAppPurchases", "2002",
                    {{"name", "Pro"}, {"productId", "a.pro"}, {"inAppPurchaseType", "NON_CONSUMABLE"},
                     {"state", "READY_TO_SUBMIT"}})}));
            if (target == "/v1/apps/1001/subscriptionGroups?limit=200&include=subscriptions")
                return KBXLoopbackReply::json(
                    page({resource("subscriptionGroups", "g1", {{"referenceName", "Plans"}})},
                         base + "/v1/apps/1001/subscriptionGroups?cursor=2",
                         {resource("subscriptions", "3001",
                                   {{"name", "Monthly"}, {"productId", "a.month"}, {"state", "APPROVED"}}),
                          resource("subscriptionGroups", "skip", {})}));
            if (target == "/v1/apps/1001/subscriptionGroups?cursor=2")
                return KBXLoopbackReply::json(page(
                    {resource("subscriptionGroups", "g2", {})}, {},
                    {resource("subscriptions", "3002", {{"name", "Yearly"}, {"productId", "a.year"}, {"state", "REMOVED_FROM_SALE"}}),
                     resource("subscriptions", "3001", {{"name", "Monthly"}, {"productId", "a.month"}, {"state", "APPROVED"}})}));
            return KBXLoopbackReply::json(serviceError(404, "NOT_FOUND", "no such path"), 404);
        });
        KBXOptError error;
        QList<KBXConnectIAP> iaps;
        int calls = 0;
        m_client->inAppPurchases(QStringLiteral("1001"), [&](const KBXOptError &e, const QList<KBXConnectIAP> &list) {
            ++calls;
            error = e;
            iaps = list;
        });
        QVERIFY(QTest::qWaitFor([&] { return calls > 0; }, 20000));
        QVERIFY2(!error, qPrintable(error ? error->description : QString()));
        QCOMPARE(iaps, (QList<KBXConnectIAP>{
                           {"2001", "Coins", "a.coins", "CONSUMABLE", "APPROVED"},
                           {"2002", "Pro", "a.pro", "NON_CONSUMABLE", "READY_TO_SUBMIT"},
                           {"3001", "Monthly", "a.month", "AUTO_RENEWABLE_SUBSCRIPTION", "APPROVED"},
                           {"3002", "Yearly", "a.year", "AUTO_RENEWABLE_SUBSCRIPTION", "REMOVED_FROM_SALE"}}));
        QCOMPARE(iaps[0].storeStatus(), QStringLiteral("readyForSale"));
        QCOMPARE(iaps[1].storeStatus(), QStringLiteral("READY_TO_SUBMIT"));
        QCOMPARE(m_api.requests().size(), 4);
    }

    void salesReportOutcomes_data()
    {
        QTest::addColumn<KBXLoopbackReply>("reply");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QByteArray>("report");
        QTest::addColumn<QString>("message");
        using O = KBXSalesReportDay::Outcome;
        const QByteArray tsv = "Provider\tUnits\nAPPLE\t3\n";
        const QByteArray packed = gzip(tsv);
        QTest::newRow("report") << KBXLoopbackReply::text(packed, "application/a-gzip") << int(O::Report) << tsv
                                << QString();
        QTest::newRow("two gzip members") << KBXLoopbackReply::text(gzip("Provider\t") + gzip("Units\n"), "application/a-gzip")
                                          << int(O::Report) << QByteArray("Provider\tUnits\n") << QString();
        QTest::newRow("already plain text") << KBXLoopbackReply::text(tsv, "text/plain") << int(O::Report) << tsv
                                            << QString();
        QTest::newRow("cut-off gzip") << KBXLoopbackReply::text(packed.left(packed.size() - 12), "application/a-gzip")
                                      << int(O::Failed) << QByteArray() << "not gzip-compressed text";
        QTest::newRow("binary, not gzip") << KBXLoopbackReply::text(QByteArray("\x00\x01\x02\xff", 4), "application/a-gzip")
                                          << int(O::Failed) << QByteArray() << "not gzip-compressed text";
        QTest::newRow("empty body") << KBXLoopbackReply::text("", "application/a-gzip") << int(O::Failed)
                                    << QByteArray() << "not gzip-compressed text";
        QTest::newRow("no sales") << apiReply(404, "NOT_FOUND", NoSalesDetail) << int(O::NoSales) << QByteArray()
                                  << QString();
        QTest::newRow("not published yet") << apiReply(404, "NOT_FOUND", PendingDetail) << int(O::NotPublished)
                                           << QByteArray() << QString();
        QTest::newRow("unknown vendor") << apiReply(404, "NOT_FOUND", VendorDetail) << int(O::Failed) << QByteArray()
                                        << KBXConnectAPI::unknownVendorMessage();
        QTest::newRow("other 404") << apiReply(404, "NOT_FOUND", "Something else entirely.") << int(O::Failed)
                                   << QByteArray() << "answered 404: Something else entirely.";
        QTest::newRow("404 without a body") << KBXLoopbackReply::text("", "text/plain", 404) << int(O::Failed)
                                            << QByteArray() << "answered 404 (not found)";
        QTest::newRow("key refused") << apiReply(401, "NOT_AUTHORIZED", "x") << int(O::Failed) << QByteArray()
                                     << KBXConnectAPI::keyRefusedMessage();
        QTest::newRow("rate limited") << apiReply(429, "RATE_LIMIT_EXCEEDED", "The request rate limit has been reached.")
                                      << int(O::Failed) << QByteArray() << "answered 429: The request rate limit";
    }
    void salesReportOutcomes()
    {
        QFETCH(KBXLoopbackReply, reply);
        QFETCH(int, outcome);
        QFETCH(QByteArray, report);
        QFETCH(QString, message);
        m_api.enqueue(reply);
        const QDate day(2026, 3, 1);
        const QString token = bearer();
        const KBXSalesReportDay result = runReport(day);
        QCOMPARE(int(result.outcome), outcome);
        QCOMPARE(result.day, day);
        QCOMPARE(result.report, report);
        if (message.isEmpty())
            QVERIFY(result.error.isEmptyError());
        else
            QVERIFY2(result.error.description.contains(message), qPrintable(result.error.description));
        QCOMPARE(m_api.requests().size(), 1);
        const KBXLoopbackRequest request = m_api.requests().first();
        QCOMPARE(QString::fromLatin1(request.header("Authorization")), token);
        const QUrlQuery query(QString::fromLatin1(request.query()));
        QCOMPARE(QString::fromLatin1(request.path()), QStringLiteral("/v1/salesReports"));
        QCOMPARE(query.queryItems(QUrl::FullyDecoded),
                 (QList<QPair<QString, QString>>{{"filter[frequency]", "DAILY"},
                                                  {"filter[reportType]", "SALES"},
                                                  {"filter[reportSubType]", "SUMMARY"},
                                                  {"filter[version]", "1_0"},
                                                  {"filter[vendorNumber]", Vendor},
                                                  {"filter[reportDate]", "2026-03-01"}}));
    }

    void keyCheckReadsTheDayBeforeYesterday_data()
    {
        QTest::addColumn<KBXLoopbackReply>("reply");
        QTest::addColumn<QString>("message");
        QTest::newRow("report") << KBXLoopbackReply::text(gzip("Provider\n"), "application/a-gzip") << QString();
        QTest::newRow("no sales") << apiReply(404, "NOT_FOUND", NoSalesDetail) << QString();
        QTest::newRow("not published") << apiReply(404, "NOT_FOUND", PendingDetail) << QString();
        QTest::newRow("401") << apiReply(401, "NOT_AUTHORIZED", "Provide a properly configured and signed bearer token")
                             << "The key was refused: check the issuer ID, the key ID and that the key is still active.";
        QTest::newRow("403") << apiReply(403, "FORBIDDEN_ERROR", "This request is forbidden for security reasons")
                             << "The key may not read sales reports: give it the Finance or Sales role.";
        QTest::newRow("vendor") << apiReply(404, "NOT_FOUND", VendorDetail) << "No sales reports for this vendor number.";
    }
    void keyCheckReadsTheDayBeforeYesterday()
    {
        QFETCH(KBXLoopbackReply, reply);
        QFETCH(QString, message);
        // Just after midnight UTC on 1 March: the day before yesterday is 27 February.
        KBXClock::setOverride([] { return QDateTime(QDate(2026, 3, 1), QTime(0, 30), Qt::UTC); });
        m_api.enqueue(reply);
        KBXOptError error;
        int calls = 0;
        m_client->checkKey(Vendor, [&](const KBXOptError &e) {
            ++calls;
            error = e;
        });
        QVERIFY(QTest::qWaitFor([&] { return calls > 0; }, 20000));
        KBXClock::setOverride({});
        QCOMPARE(calls, 1);
        QCOMPARE(error ? error->description : QString(), message);
        QCOMPARE(m_api.requests().size(), 1);
        QVERIFY(m_api.requests().first().query().endsWith("filter[reportDate]=2026-02-27"));
    }

    void refusedTokenIsNotSentAgain()
    {
        m_api.enqueue(apiReply(401, "NOT_AUTHORIZED", "x"));
        m_api.enqueue(apiReply(404, "NOT_FOUND", NoSalesDetail));
        runReport(QDate(2026, 3, 1));
        QCOMPARE(int(runReport(QDate(2026, 3, 1)).outcome), int(KBXSalesReportDay::Outcome::NoSales));
        const QList<KBXLoopbackRequest> requests = m_api.requests();
        QCOMPARE(requests.size(), 2);
        QVERIFY(requests[0].header("Authorization") != requests[1].header("Authorization"));
    }

    void withoutAKeyNothingIsSent()
    {
        KBXConnectAPI client(endpoints());
        const auto [calls, result] = waitFor([&](std::shared_ptr<int> count) {
            auto out = std::make_shared<KBXSalesReportDay>();
            client.salesReport(Vendor, QDate(2026, 3, 1), [count, out](const KBXSalesReportDay &r) {
                ++*count;
                *out = r;
            });
            return out;
        });
        QCOMPARE(calls, 1);
        QCOMPARE(result->error.code, KBXConnectAPIError::NoCredentials);
        QVERIFY(m_api.requests().isEmpty());
    }

    // 250 ids go out as 100, 100 and 50; the largest artwork wins; no token leaves
    // for the lookup service or the rates host.
    void iconsInBatchesWithoutTheToken()
    {
        QList<QByteArray> batches;
        m_lookup.setHandler([&batches](const KBXLoopbackRequest &request) {
            const QByteArray ids = request.query().mid(3);
            batches << ids;
            QJsonArray results;
            for (const QByteArray &id : ids.split(',')) {
                const qint64 n = id.toLongLong();
                QJsonObject entry{{"trackId", n}};
                if (n % 3 != 0)
                    entry.insert("artworkUrl100", QStringLiteral("http://127.0.0.9/100/%1.png").arg(n));
                if (n % 3 == 1)
                    entry.insert("artworkUrl512", QStringLiteral("http://127.0.0.9/512/%1.png").arg(n));
                if (n % 5 != 0) // some ids unknown to the service
                    results.append(entry);
            }
            return KBXLoopbackReply::text(
                QJsonDocument(QJsonObject{{"resultCount", results.size()}, {"results", results}}).toJson(),
                "text/javascript");
        });
        QStringList ids;
        for (int i = 1; i <= 250; ++i)
            ids << QString::number(1000 + i);
        QHash<QString, QString> icons;
        KBXOptError error;
        int calls = 0;
        m_client->iconURLs(ids + QStringList{"1001"}, [&](const KBXOptError &e, const QHash<QString, QString> &found) {
            ++calls;
            error = e;
            icons = found;
        });
        QVERIFY(QTest::qWaitFor([&] { return calls > 0; }, 20000));
        QVERIFY(!error);
        QCOMPARE(batches.size(), 3);
        QCOMPARE(batches[0].count(',') + 1, 100);
        QCOMPARE(batches[2].count(',') + 1, 50);
        QVERIFY(batches[0].startsWith("1001,1002,"));
        QVERIFY(!icons.contains("1002")); // no artwork
        QVERIFY(!icons.contains("1005")); // unknown to the service
        QCOMPARE(icons.value("1003"), QStringLiteral("http://127.0.0.9/512/1003.png"));
        QCOMPARE(icons.value("1004"), QStringLiteral("http://127.0.0.9/100/1004.png"));
        QCOMPARE(icons.value("1247"), QStringLiteral("http://127.0.0.9/100/1247.png")); // the last batch

        m_rates.enqueue(KBXLoopbackReply::text("<xml/>", "text/xml"));
        QByteArray bytes;
        calls = 0;
        m_client->ratesFile([&](const KBXOptError &e, const QByteArray &b) {
            ++calls;
            error = e;
            bytes = b;
        });
        QVERIFY(QTest::qWaitFor([&] { return calls > 0; }, 20000));
        QCOMPARE(bytes, QByteArray("<xml/>"));
        QCOMPARE(m_rates.requests().first().target, QByteArray("/stats/eurofxref/eurofxref-hist-90d.xml"));
        for (const KBXLoopbackRequest &request : m_lookup.requests() + m_rates.requests())
            QVERIFY(!request.hasHeader("Authorization"));
    }

    void lookupFailures_data()
    {
        QTest::addColumn<KBXLoopbackReply>("reply");
        QTest::addColumn<QString>("message");
        QTest::newRow("not JSON") << KBXLoopbackReply::text("<html>", "text/html") << "without results";
        QTest::newRow("no results") << KBXLoopbackReply::json(R"({"resultCount":0})") << "without results";
        QTest::newRow("503") << KBXLoopbackReply::text("busy", "text/plain", 503) << "service unavailable";
    }
    void lookupFailures()
    {
        QFETCH(KBXLoopbackReply, reply);
        QFETCH(QString, message);
        m_lookup.enqueue(reply);
        KBXOptError error;
        int calls = 0;
        m_client->iconURLs({"1", "2"}, [&](const KBXOptError &e, const QHash<QString, QString> &) {
            ++calls;
            error = e;
        });
        QVERIFY(QTest::qWaitFor([&] { return calls > 0; }, 20000));
        QVERIFY(error);
        QVERIFY2(error->description.contains("lookup service") && error->description.contains(message),
                 qPrintable(error->description));
    }
};

QTEST_GUILESS_MAIN(TestConnectAPI)
#include "test_connect_api.moc"
