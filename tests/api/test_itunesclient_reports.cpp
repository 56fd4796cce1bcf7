// Sales reporting queries (token, cube id, ranked list, time series, the reporting
// session cookie) and the app catalogue and add-on queries.

#include "support/KBXTestEnv.h"
#include "test_itunesclient_fixture.h"

#include <ctime>

using namespace kbxclienttest;

namespace {

// Shared prefix of the cube queries; the cube id and a query suffix are appended, e.g.
// "CUBE-7/rank".
const QString CubePath = QStringLiteral("/gsf/salesTrendsApp/businessareas/InternetServices/subjectareas/iTunes/vcubes/");
// Expected log lines, in the form LoggedRequest::line() produces, for the four requests of a first
// refresh.
const QString ProfileLine = QStringLiteral("reporting GET /gsf/salesTrendsApp/user/profile");
const QString TokenLine = QStringLiteral("reporting GET /gsf/owasp/csrf-guard.js");
const QString RankLine = QStringLiteral("reporting POST ") + CubePath + QStringLiteral("CUBE-7/rank");
const QString SeriesLine = QStringLiteral("reporting POST ") + CubePath + QStringLiteral("CUBE-7/timeseries/");
const QString SummaryPath = QStringLiteral("/WebObjects/iTunesConnect.woa/ra/apps/manageyourapps/summary/v2");

// Two cube entries; the refresh is expected to pick the first, "CUBE-7", and send its cube queries
// under it.
const QByteArray ProfileBody = "{\"result\":{\"customizedInfo\":{\"cubeIds\":[{\"sales\":\"CUBE-7\"},{\"sales\":\"other\"}]}}}";
// Two injectTokens calls; only the first pair's value, "T0K3N", is expected to be scraped.
const QByteArray TokenScript = "(function(){ injectTokens(\"CSRF\", \"T0K3N\"); injectTokens(\"CSRF\", \"LATER\"); })();";
// Three entries: a string key, a numeric key and empty metadata; the time series is expected to
// filter on "111" and "222", so the number arrives as a string and the empty entry adds nothing.
const QByteArray RankBody =
    "{\"result\":[{\"metadata\":[{\"key\":\"111\",\"title\":\"A\"}]},{\"metadata\":[{\"key\":222}]},{\"metadata\":[]}]}";
// Its "result" array is what a successful refresh hands to its callback.
const QByteArray SeriesBody = "{\"result\":[{\"data\":[{\"day\":\"2024-03-12\",\"units_utc\":3}]}]}";

void setTimeZone(const QByteArray &tz)
{
    // tzset makes the C library reread TZ, so local-time conversions made after this call use the
    // new zone.
    qputenv("TZ", tz);
    tzset();
}

// 2024-03-13 10:15:00 UTC unless a test moves it.
double g_now = 1710324900.0;

// The reporting services, queried as after a sign-in (which installed the JSON encoder).
void scriptReporting(ClientRig &rig)
{
    rig.client->manager()->installEncoder(KBXHTTPSession::Encoder::JSON);
    const QString reporting = QStringLiteral("reporting");
    // One route per step of a first refresh; tests override a single step with rig.on afterwards.
    rig.on(reporting, QStringLiteral("GET /gsf/salesTrendsApp/user/profile"), KBXLoopbackReply::json(ProfileBody));
    rig.on(reporting, QStringLiteral("GET /gsf/owasp/csrf-guard.js"), KBXLoopbackReply::text(TokenScript, "text/javascript"));
    rig.on(reporting, QStringLiteral("POST ") + CubePath + QStringLiteral("CUBE-7/rank"), KBXLoopbackReply::json(RankBody));
    rig.on(reporting, QStringLiteral("POST ") + CubePath + QStringLiteral("CUBE-7/timeseries/"), KBXLoopbackReply::json(SeriesBody));
}

struct SaleOutcome {
    bool done = false;
    KBXOptError error;
    QJsonValue result;
};

// Resets out so one SaleOutcome can serve several refreshes in a row; out is captured by reference
// and must outlive the callback.
void refreshSales(ClientRig &rig, SaleOutcome &out)
{
    out = SaleOutcome();
    rig.client->refreshSaleDataCompletion([&out](const KBXOptError &error, const KBXJsonViewRef &result) {
        // A second call fails the test from inside the callback.
        QVERIFY(!out.done); // exactly once
        out.done = true;
        out.error = error;
        // Copied out of the view as a QJsonValue; a refresh that delivers nothing shows up as
        // undefined, which several tests check.
        out.result = result.value.toJsonValue();
    });
}

QJsonObject expectedInterval()
{
    // Computed at call time, so it follows the current g_now and TZ.
    const auto period = ItunesClient::reportingPeriod();
    return QJsonObject{{"key", "day"}, {"startDate", period.first}, {"endDate", period.second}};
}

} // namespace

class TestItunesClientReports : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        kbxtest::isolateXdg();
        // The override reads g_now on every call, so a test moves the clock just by assigning
        // g_now.
        KBXClock::setOverride([] { return QDateTime::fromMSecsSinceEpoch(qint64(g_now * 1000), Qt::UTC); });
    }
    void init()
    {
        // QtTest calls init before every test function and data row, so each starts at the default
        // clock in Berlin, where 10:15 UTC is 11:15 on 2024-03-13.
        g_now = 1710324900.0;
        setTimeZone("Europe/Berlin");
    }
    void cleanupTestCase() { KBXClock::setOverride({}); }

    void csrfTokenIsScraped_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("token"); // null: not found
        QTest::newRow("first pair only") << TokenScript << "T0K3N";
        // An empty but non-null string: the token is found and is empty, unlike the null rows
        // below.
        QTest::newRow("empty token") << QByteArray("injectTokens(\"CSRF\", \"\");") << "";
        QTest::newRow("no opening marker") << QByteArray("injectTokens(\"XSRF\", \"A\");") << QString();
        QTest::newRow("no closing marker") << QByteArray("injectTokens(\"CSRF\", \"A\")") << QString();
        // A closing marker that only precedes the opening one does not count.
        QTest::newRow("closing marker only before") << QByteArray("\"); injectTokens(\"CSRF\", \"A") << QString();
        // A token that is not valid UTF-8 counts as not found.
        QTest::newRow("invalid UTF-8") << QByteArray("injectTokens(\"CSRF\", \"\xff\");") << QString();
    }
    void csrfTokenIsScraped()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, token);
        const auto found = ItunesClient::csrfTokenFromScript(script);
        QCOMPARE(found.has_value(), !token.isNull());
        if (found)
            QCOMPARE(*found, token);
    }

    void reportingPeriodIsLocal_data()
    {
        QTest::addColumn<QByteArray>("tz");
        QTest::addColumn<QString>("nowUtc");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        // Tokyo is UTC+9, so 20:30 UTC on 03-12 is 05:30 on 03-13 there; the window ends at that
        // local date and starts seven dates earlier, 03-06, both written as midnight with a Z
        // suffix.
        QTest::newRow("east of UTC, already tomorrow there")
            << QByteArray("Asia/Tokyo") << "2024-03-12T20:30:00Z" << "2024-03-06T00:00:00.000Z" << "2024-03-13T00:00:00.000Z";
        // At 23:59:59 UTC the date is still 03-12, so the end stays 03-12 and the start is 03-05.
        QTest::newRow("last second of the day") << QByteArray("UTC") << "2024-03-12T23:59:59Z"
                                                << "2024-03-05T00:00:00.000Z" << "2024-03-12T00:00:00.000Z";
        // US daylight time began on 2024-03-10, so 05:00 UTC on 03-12 is 22:00 PDT on 03-11; local
        // midnight of 03-11 minus 7 × 24 hours is 23:00 PST on 03-03, one date earlier than
        // counting seven dates back.
        QTest::newRow("spring change inside the window: eighth day")
            << QByteArray("America/Los_Angeles") << "2024-03-12T05:00:00Z" << "2024-03-03T00:00:00.000Z" << "2024-03-11T00:00:00.000Z";
    }
    void reportingPeriodIsLocal()
    {
        QFETCH(QByteArray, tz);
        QFETCH(QString, nowUtc);
        QFETCH(QString, start);
        QFETCH(QString, end);
        // Zone first, then clock: both are read only when reportingPeriod runs.
        setTimeZone(tz);
        // Seconds since the epoch, the unit the clock override multiplies by 1000.
        g_now = QDateTime::fromString(nowUtc, Qt::ISODate).toMSecsSinceEpoch() / 1000.0;
        const auto period = ItunesClient::reportingPeriod();
        QCOMPARE(period.first, start);
        QCOMPARE(period.second, end);
    }

    // A refresh with nothing held must fetch the profile, then the token, then both cube queries,
    // and keep the cube id and token it found.
    void firstRefreshSendsEveryQuery()
    {
        ClientRig rig;
        scriptReporting(rig);
        rig.client->manager()->setReplyMode(KBXHTTPSession::ReplyMode::JSON); // as the app summary leaves it
        SaleOutcome out;
        refreshSales(rig, out);
        QTRY_VERIFY_WITH_TIMEOUT(out.done, 10000);
        QVERIFY2(!out.error, out.error ? qPrintable(out.error->toString()) : "");
        QCOMPARE(out.result, QJsonDocument::fromJson(SeriesBody).object().value("result"));
        QCOMPARE(rig.lines(), QStringList({ProfileLine, TokenLine, RankLine, SeriesLine}));
        QCOMPARE(rig.client->cubeIdForSale(), std::optional<QString>(QStringLiteral("CUBE-7")));
        QCOMPARE(rig.client->csfrToken(), std::optional<QString>(QStringLiteral("T0K3N")));
        // Token time is stored in the clock's seconds, so it equals g_now exactly.
        QCOMPARE(rig.client->lastRefreshTokenTime(), g_now);

        // Index 2 is the ranked query, as the line order compared above has just confirmed.
        const KBXLoopbackRequest rank = rig.log.at(2).request;
        QCOMPARE(QJsonDocument::fromJson(rank.body).object(),
                 QJsonObject({{"cubeApiType", "RANK"},
                              {"filters", QJsonArray()},
                              {"limit", 500},
                              {"group", QJsonArray{"content"}},
                              {"measures", QJsonArray{QJsonObject{{"key", "units_utc"}}}},
                              {"interval", expectedInterval()}}));
        // Pins the default case: 11:15 on 03-13 in Berlin gives an end date of 2024-03-13.
        QCOMPARE(expectedInterval().value("endDate").toString(), QStringLiteral("2024-03-13T00:00:00.000Z"));

        const KBXLoopbackRequest series = rig.log.at(3).request;
        // The filter lists RankBody's keys in order, the numeric 222 as a string, and the measures
        // add Royalty_utc after units_utc.
        QCOMPARE(QJsonDocument::fromJson(series.body).object(),
                 QJsonObject({{"cubeApiType", "TIMESERIES"},
                              {"filters", QJsonArray{QJsonObject{{"dimensionKey", "content"},
                                                                 {"optionKeys", QJsonArray{"111", "222"}}}}},
                              {"limit", 500},
                              {"group", QJsonArray{"content"}},
                              {"measures", QJsonArray{QJsonObject{{"key", "units_utc"}}, QJsonObject{{"key", "Royalty_utc"}}}},
                              {"interval", expectedInterval()}}));
        // Both POSTs must carry the JSON content type, the combined X-Requested-With value and the
        // scraped token in the CSRF header.
        for (const KBXLoopbackRequest &r : {rank, series}) {
            QCOMPARE(r.header("Content-Type"), QByteArray("application/json;charset=utf-8"));
            QCOMPARE(r.header("X-Requested-With"), QByteArray("XMLHttpRequest, OWASP CSRFGuard Project"));
            QCOMPARE(r.header("CSRF"), QByteArray("T0K3N"));
        }
        // The refresh must leave the session's cache policy set to ignore local cache data.
        QCOMPARE(rig.client->manager()->cachePolicy(), KBXHTTPSession::CachePolicy::ReloadIgnoringLocalCacheData);
    }

    void tokenIsReusedFor120Seconds_data()
    {
        QTest::addColumn<double>("elapsed");
        QTest::addColumn<QStringList>("lines");
        // The boundary is strict: a token exactly 120 s old is reused, one 120.5 s old is fetched
        // again.
        QTest::newRow("120 s: reused") << 120.0 << QStringList{RankLine, SeriesLine};
        QTest::newRow("120.5 s: fetched again") << 120.5 << QStringList{TokenLine, RankLine, SeriesLine};
    }
    void tokenIsReusedFor120Seconds()
    {
        QFETCH(double, elapsed);
        QFETCH(QStringList, lines);
        ClientRig rig;
        scriptReporting(rig);
        SaleOutcome out;
        refreshSales(rig, out);
        QTRY_VERIFY_WITH_TIMEOUT(out.done, 10000);
        // Time of the first fetch, kept to check that a reused token keeps its timestamp.
        const double fetchedAt = g_now;
        g_now += elapsed;
        // Asked after moving the clock and before the second refresh starts.
        QCOMPARE(rig.client->needRefreshCSRFToken(), elapsed > 120);
        // Clearing the log leaves only the second refresh's requests to compare.
        rig.log.clear();
        refreshSales(rig, out);
        QTRY_VERIFY_WITH_TIMEOUT(out.done, 10000);
        QVERIFY(!out.error);
        QCOMPARE(rig.lines(), lines);
        QCOMPARE(rig.client->lastRefreshTokenTime(), elapsed > 120 ? g_now : fetchedAt);
    }

    void cubeIdIsFetchedOncePerSignin()
    {
        ClientRig rig;
        scriptReporting(rig);
        SaleOutcome out;
        refreshSales(rig, out);
        QTRY_VERIFY_WITH_TIMEOUT(out.done, 10000);
        refreshSales(rig, out);
        QTRY_VERIFY_WITH_TIMEOUT(out.done, 10000);
        // Two refreshes in a row request the profile once; the second reuses the stored cube id.
        QCOMPARE(rig.count(QStringLiteral("/gsf/salesTrendsApp/user/profile")), 1);

        // A sign-in (here ending early, at the service key) forgets cube id and token.
        bool signedIn = false;
        // No identity route is scripted, so the sign-in gets 404 replies; its callback still runs,
        // which the wait below relies on.
        rig.client->signinWithEmail(QStringLiteral("a@b.test"), QStringLiteral("p"), {},
                                    [&](const QJsonValue &, const KBXOptError &) { signedIn = true; });
        // Checked right after the call, before any reply arrives, so the sign-in must clear both
        // at once.
        QVERIFY(!rig.client->cubeIdForSale());
        QVERIFY(!rig.client->csfrToken());
        QTRY_VERIFY_WITH_TIMEOUT(signedIn, 10000);
        rig.log.clear();
        rig.client->manager()->setReplyMode(KBXHTTPSession::ReplyMode::JSON);
        refreshSales(rig, out);
        QTRY_VERIFY_WITH_TIMEOUT(out.done, 10000);
        QVERIFY(!out.error);
        // After the sign-in the full four-step sequence runs again.
        QCOMPARE(rig.lines(), QStringList({ProfileLine, TokenLine, RankLine, SeriesLine}));
    }

    void emptyRankedListSendsNoTimeSeries_data()
    {
        QTest::addColumn<bool>("heldAlready");
        QTest::newRow("cube id and token fetched first") << false;
        QTest::newRow("cube id and token held") << true;
    }
    void emptyRankedListSendsNoTimeSeries()
    {
        QFETCH(bool, heldAlready);
        ClientRig rig;
        scriptReporting(rig);
        SaleOutcome out;
        // With heldAlready the first refresh fills cube id and token, and its requests are cleared
        // from the log.
        if (heldAlready) {
            refreshSales(rig, out);
            QTRY_VERIFY_WITH_TIMEOUT(out.done, 10000);
            rig.log.clear();
        }
        // Replaces the scripted ranked reply with an empty result list for the refresh below.
        rig.on(QStringLiteral("reporting"), QStringLiteral("POST ") + CubePath + QStringLiteral("CUBE-7/rank"),
               KBXLoopbackReply::json("{\"result\":[]}"));
        refreshSales(rig, out);
        QTRY_VERIFY_WITH_TIMEOUT(out.done, 10000);
        QVERIFY(!out.error);
        // An empty ranked list ends the refresh without error, with no result and no time-series
        // request.
        QVERIFY(out.result.isUndefined());
        // When held, the token is still fresh because the clock has not moved, so only the ranked
        // query is sent.
        QCOMPARE(rig.lines(), heldAlready ? QStringList{RankLine} : QStringList({ProfileLine, TokenLine, RankLine}));
    }

    void failingStepEndsTheRefresh_data()
    {
        QTest::addColumn<QString>("methodAndPath");
        QTest::addColumn<KBXLoopbackReply>("reply");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<int>("code");
        // requests: how many requests the log must hold when the refresh stops, i.e. the number of
        // the step that fails.
        QTest::addColumn<int>("requests");
        const QString url = QString::fromLatin1(KBXErrorDomain::URL);
        QTest::newRow("profile 500") << "GET /gsf/salesTrendsApp/user/profile" << KBXLoopbackReply::json("{}", 500)
                                     << url << -1011 << 1;
        // This row and the token row below answer with status 200 and must still fail, with an
        // empty domain and code 0, because the cube id or the token markers are missing.
        QTest::newRow("profile without cube id") << "GET /gsf/salesTrendsApp/user/profile"
                                                 << KBXLoopbackReply::json("{\"result\":{\"customizedInfo\":{\"cubeIds\":[]}}}")
                                                 << QString() << 0 << 1;
        QTest::newRow("token script without markers") << "GET /gsf/owasp/csrf-guard.js"
                                                      << KBXLoopbackReply::text("var x;", "text/javascript")
                                                      << QString() << 0 << 2;
        QTest::newRow("token 404") << "GET /gsf/owasp/csrf-guard.js" << KBXLoopbackReply::text("no", "text/html", 404)
                                   << url << -1011 << 2;
        QTest::newRow("ranked 403") << QString(QStringLiteral("POST ") + CubePath + QStringLiteral("CUBE-7/rank"))
                                    << KBXLoopbackReply::json("{}", 403) << url << -1011 << 3;
        QTest::newRow("ranked HTML") << QString(QStringLiteral("POST ") + CubePath + QStringLiteral("CUBE-7/rank"))
                                     << KBXLoopbackReply::text("<html>sign in</html>") << url << -1016 << 3;
        QTest::newRow("time series 500") << QString(QStringLiteral("POST ") + CubePath + QStringLiteral("CUBE-7/timeseries/"))
                                         << KBXLoopbackReply::json("{}", 500) << url << -1011 << 4;
        // A truncated JSON body fails in the parser's own domain; code -1 in this row skips the
        // code check below.
        QTest::newRow("time series not JSON")
            << QString(QStringLiteral("POST ") + CubePath + QStringLiteral("CUBE-7/timeseries/"))
            << KBXLoopbackReply::json("{\"result\": [") << QStringLiteral("NSCocoaErrorDomain") << -1 << 4;
    }
    void failingStepEndsTheRefresh()
    {
        QFETCH(QString, methodAndPath);
        QFETCH(KBXLoopbackReply, reply);
        QFETCH(QString, domain);
        QFETCH(int, code);
        QFETCH(int, requests);
        ClientRig rig;
        scriptReporting(rig);
        // Overrides just the step under test; the earlier steps keep their scripted successes.
        rig.on(QStringLiteral("reporting"), methodAndPath, reply);
        rig.client->manager()->setReplyMode(KBXHTTPSession::ReplyMode::JSON);
        SaleOutcome out;
        refreshSales(rig, out);
        QTRY_VERIFY_WITH_TIMEOUT(out.done, 10000);
        QVERIFY(out.error);
        QCOMPARE(out.error->domain, domain);
        if (code != -1) // the parser's own code is not ours to fix
            QCOMPARE(out.error->code, qint64(code));
        QVERIFY(out.result.isUndefined());
        // No request past the failing step may be sent.
        QCOMPARE(rig.log.size(), requests);
    }

    void reportingSessionCookieIsDropped_data()
    {
        QTest::addColumn<bool>("timeSeries");
        QTest::newRow("ranked query") << false;
        QTest::newRow("time-series query") << true;
    }
    // Before either query, a JSESSIONID cookie set for exactly the reporting host must be removed,
    // while the same name under the parent domain or another host, and other cookies on the
    // reporting host, stay.
    void reportingSessionCookieIsDropped()
    {
        QFETCH(bool, timeSeries);
        ClientRig rig;
        scriptReporting(rig);
        const QString reportingHost = ClientRig::hostOf(QStringLiteral("reporting"));
        // Ties the cookie domain used below to the host the client actually queries.
        QCOMPARE(rig.endpoints.reportingHost(), reportingHost);
        const auto cookie = [](const char *name, const char *value, const QString &domain) {
            KBXCookie c;
            c.name = QString::fromLatin1(name);
            c.value = QString::fromLatin1(value);
            c.domain = domain;
            return c;
        };
        QVERIFY(rig.jar()->setCookie(cookie("JSESSIONID", "HOST", reportingHost)));
        QVERIFY(rig.jar()->setCookie(cookie("JSESSIONID", "PARENT", QStringLiteral(".korbex.test"))));
        QVERIFY(rig.jar()->setCookie(cookie("JSESSIONID", "ITC", ClientRig::hostOf(QStringLiteral("itc")))));
        QVERIFY(rig.jar()->setCookie(cookie("myacinfo", "M", reportingHost)));

        bool done = false;
        // A single id is enough to send one time-series request.
        if (timeSeries)
            rig.client->realRefreshSaleDataWithAdamIDs({QStringLiteral("1")}, [&](const KBXOptError &, const KBXJsonViewRef &) { done = true; });
        else
            rig.client->refreshRankedDataCompletion([&](const KBXOptError &, const std::optional<QStringList> &) { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 10000);

        QStringList left;
        for (const KBXCookie &c : rig.jar()->cookies())
            left << c.domain + QLatin1Char(' ') + c.name + QLatin1Char('=') + c.value;
        left.sort();
        QCOMPARE(left, QStringList({".korbex.test JSESSIONID=PARENT", "itc.korbex.test JSESSIONID=ITC",
                                    "reporting.korbex.test myacinfo=M"}));
        // log.last is the query just sent; its Cookie header must no longer carry the removed
        // cookie but still carry the other reporting-host cookie.
        const QByteArray sent = rig.log.last().request.header("Cookie");
        QVERIFY2(!sent.contains("JSESSIONID=HOST"), sent.constData());
        QVERIFY2(sent.contains("myacinfo=M"), sent.constData());
    }

    void timeSeriesWithoutIdsSendsNothing()
    {
        ClientRig rig;
        bool done = false;
        KBXOptError error;
        rig.client->realRefreshSaleDataWithAdamIDs({}, [&](const KBXOptError &e, const KBXJsonViewRef &) { done = true; error = e; });
        // Checked without waiting: with no ids the callback runs within the call itself.
        QVERIFY(done);
        QVERIFY(!error);
        // No route is scripted and nothing is logged, so no request was sent.
        QVERIFY(rig.log.isEmpty());
    }

    void appSummaryIsDeliveredUnexamined_data()
    {
        QTest::addColumn<KBXLoopbackReply>("reply");
        QTest::addColumn<int>("errorCode"); // 0: success
        QTest::newRow("summary") << KBXLoopbackReply::json("{\"data\":{\"summaries\":[{\"adamId\":\"1\"}]}}") << 0;
        QTest::newRow("unauthorized") << KBXLoopbackReply::json("{}", 401) << -1011;
        QTest::newRow("login page instead") << KBXLoopbackReply::text("<html/>") << -1016;
    }
    void appSummaryIsDeliveredUnexamined()
    {
        QFETCH(KBXLoopbackReply, reply);
        QFETCH(int, errorCode);
        ClientRig rig;
        // The summary is served by the itc service, not by reporting.
        rig.on(QStringLiteral("itc"), QStringLiteral("GET ") + SummaryPath, reply);
        // Raw reply mode; the rows still expect an HTTP error status and an HTML body to come back
        // as coded errors.
        rig.client->manager()->setReplyMode(KBXHTTPSession::ReplyMode::Raw);
        rig.client->manager()->setHeader(QStringLiteral("CSRF"), QStringLiteral("T")); // left by a sales query
        bool done = false;
        KBXOptError error;
        QJsonValue result;
        rig.client->refreshAppsSummaryCompletion([&](const KBXOptError &e, const KBXJsonViewRef &r) {
            done = true;
            error = e;
            result = r.value.toJsonValue();
        });
        QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
        QCOMPARE(rig.lines(), QStringList{QStringLiteral("itc GET ") + SummaryPath});
        // The CSRF header left by a sales query is sent along with this request too.
        QCOMPARE(rig.log.first().request.header("CSRF"), QByteArray("T"));
        // Code 0 stands for no error in this comparison.
        QCOMPARE(error ? int(error->code) : 0, errorCode);
        if (errorCode == 0)
            QCOMPARE(result.toObject(), QJsonDocument::fromJson(reply.body).object());
        else
            QVERIFY(result.isUndefined());
    }

    // Add-ons reduce to title, category, adamId, purpleSoftwareAdamIds and status, taken from
    // referenceName, addOnType, adamId, purpleSoftwareAdamIds and iTunesConnectStatus.
    void addOnsAreReducedToFiveFields()
    {
        ClientRig rig;
        // Covers an extra key, a string adamId with a null status, an entry with only a name,
        // escaped characters with an exponent number and a nested status, and a bare 42 that is
        // not an object.
        const QByteArray body =
            "{\"data\":["
            "{\"referenceName\":\"Gold Pack\",\"addOnType\":\"ITC.addons.type.consumable\",\"adamId\":123,"
            "\"purpleSoftwareAdamIds\":[456],\"iTunesConnectStatus\":\"readyForSale\",\"extra\":\"dropped\"},"
            "{\"referenceName\":\"Silver\",\"addOnType\":\"t\",\"adamId\":\"124\",\"purpleSoftwareAdamIds\":[],"
            "\"iTunesConnectStatus\":null},"
            "{\"referenceName\":\"No status\"},"
            "{\"referenceName\":\"Esc \\\"q\\\" \\u00e9\",\"adamId\":1.0e3,\"iTunesConnectStatus\":{\"a\":[1]}},"
            "42]}";
        // The path begins with two slashes, as the client sends it; the route key must match that
        // exactly.
        rig.on(QStringLiteral("itc"), QStringLiteral("GET //WebObjects/iTunesConnect.woa/ra/apps/123/addons"),
               KBXLoopbackReply::json(body));
        bool done = false;
        KBXOptError error;
        std::optional<QJsonArray> iaps;
        rig.client->refreshAppIAPInfoWithAdamID(QStringLiteral("123"), [&](const KBXOptError &e, const std::optional<QJsonArray> &l) {
            done = true;
            error = e;
            iaps = l;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
        QVERIFY(!error);
        QCOMPARE(rig.lines(), QStringList{QStringLiteral("itc GET //WebObjects/iTunesConnect.woa/ra/apps/123/addons")});
        QVERIFY(iaps);
        const QJsonValue null(QJsonValue::Null);
        // Missing keys become null, values pass through as they are (1.0e3 equals 1000, the nested
        // object stays), and the 42 entry yields nothing, leaving four entries.
        QCOMPARE(*iaps, QJsonArray({
            QJsonObject{{"title", "Gold Pack"}, {"category", "ITC.addons.type.consumable"}, {"adamId", 123},
                        {"purpleSoftwareAdamIds", QJsonArray{456}}, {"status", "readyForSale"}},
            QJsonObject{{"title", "Silver"}, {"category", "t"}, {"adamId", "124"},
                        {"purpleSoftwareAdamIds", QJsonArray()}, {"status", null}},
            QJsonObject{{"title", "No status"}, {"category", null}, {"adamId", null},
                        {"purpleSoftwareAdamIds", null}, {"status", null}},
            QJsonObject{{"title", QStringLiteral("Esc \"q\" \u00e9")}, {"category", null}, {"adamId", 1000},
                        {"purpleSoftwareAdamIds", null}, {"status", QJsonObject{{"a", QJsonArray{1}}}}},
        }));

        // The purchase chain reads the reply in place and delivers the same entries.
        done = false;
        KBXIAPEntries chained;
        // The multi-id call must deliver the same four entries as the single-id call.
        rig.client->refreshAppsIAPInfoWithAdamIDs(
            {QStringLiteral("123")}, [&](const QString &, const KBXOptError &e, const KBXIAPEntries &l) {
                done = true;
                error = e;
                chained = l;
            });
        QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
        QVERIFY(!error);
        QCOMPARE(chained.toArray(), *iaps);

        // A large reply is not kept alive for its entries: they are copied out.
        const QByteArray large = body.left(body.size() - 1) + ",\"padding\":\"" + QByteArray(100000, 'x') + "\"}";
        const KBXIAPEntries copied =
            KBXIAPEntries::ofReply(KBXJsonViewRef::rootOf(KBXJsonView::parse(large))).forKeeping();
        // Holding under 2048 bytes shows the padding is not part of what forKeeping keeps, while
        // the entries still compare equal.
        QVERIFY(copied.heldBytes() > 0 && copied.heldBytes() < 2048);
        QCOMPARE(copied.toArray(), *iaps);
    }

    void addOnsReplyOutcomes_data()
    {
        QTest::addColumn<KBXLoopbackReply>("reply");
        QTest::addColumn<int>("errorCode"); // 0: success with an empty list
        // A reply without data, even an empty 204 body, is success with an empty list; a 404 or a
        // dropped connection is an error with no list.
        QTest::newRow("no data key") << KBXLoopbackReply::json("{\"other\":1}") << 0;
        QTest::newRow("empty body") << KBXLoopbackReply::json("", 204) << 0;
        QTest::newRow("not found") << KBXLoopbackReply::json("{}", 404) << -1011;
        QTest::newRow("dropped connection") << KBXLoopbackReply::drop() << -1005;
    }
    void addOnsReplyOutcomes()
    {
        QFETCH(KBXLoopbackReply, reply);
        QFETCH(int, errorCode);
        ClientRig rig;
        rig.on(QStringLiteral("itc"), QStringLiteral("GET //WebObjects/iTunesConnect.woa/ra/apps/9/addons"), reply);
        bool done = false;
        KBXOptError error;
        std::optional<QJsonArray> iaps;
        rig.client->refreshAppIAPInfoWithAdamID(QStringLiteral("9"), [&](const KBXOptError &e, const std::optional<QJsonArray> &l) {
            done = true;
            error = e;
            iaps = l;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
        QCOMPARE(error ? int(error->code) : 0, errorCode);
        // A list arrives exactly when there is no error.
        QCOMPARE(iaps.has_value(), errorCode == 0);
        if (iaps)
            QVERIFY(iaps->isEmpty());
    }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, whose event loop the QTRY waits spin
// so that replies can arrive.
QTEST_GUILESS_MAIN(TestItunesClientReports)
#include "test_itunesclient_reports.moc"
