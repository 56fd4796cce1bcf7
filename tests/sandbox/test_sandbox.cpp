/*
 * Drives the sandbox process through KBXSandboxProcess with a small HTTP client that keeps cookies
 * per service, and checks its replies against the data the sandbox reports through expected(). The
 * Client's helpers follow the order a session needs. serviceKey fetches the key the sign-in target
 * embeds, signIn posts the credentials, and enter opens the web application. csrfToken and cube
 * then read the token and cube id that the queries from reportBody and reportHeaders depend on.
 * The tests also cover team switching, two-step and two-factor verification, lockout, faults, the
 * request log, and garbage that must never stop the process.
 */
#include "support/KBXSandboxProcess.h"
#include "support/KBXTestEnv.h"

#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <QtTest>

using namespace kbxtest;
using Headers = QList<QPair<QByteArray, QByteArray>>;

namespace {
// Fixed start of every reporting query path; the cube id from Client::cube() and then "/rank" or
// "/timeseries/" are appended to it.
const QByteArray kRankPathPrefix = "/gsf/salesTrendsApp/businessareas/InternetServices/subjectareas/iTunes/vcubes/";

// A tiny per-service cookie store, enough to act as a client of the sandbox.
struct Client {
    // The cookie jar is keyed by service name, then by cookie name. The QMap keeps names sorted,
    // so the Cookie header lists them in name order, for example "a=1; b=2".
    KBXSandboxProcess *sandbox = nullptr;
    QHash<QString, QMap<QByteArray, QByteArray>> cookies;

    SandboxReply send(const QString &service, const QByteArray &method, const QByteArray &target,
                      const QByteArray &body = {}, Headers headers = {})
    {
        // Only the target service's cookies are sent. The Cookie header goes after any headers the
        // caller passed, and Content-Type is added only when there is a body.
        QByteArrayList pairs;
        for (auto it = cookies[service].cbegin(); it != cookies[service].cend(); ++it)
            pairs.append(it.key() + '=' + it.value());
        if (!pairs.isEmpty())
            headers.emplaceBack("Cookie", pairs.join("; "));
        if (!body.isEmpty())
            headers.emplaceBack("Content-Type", "application/json");
        const SandboxReply reply = sandbox->request(service, method, target, body, headers);
        // Every Set-Cookie in the reply updates the jar. Only the part before the first ";" is
        // kept, split at its first "=", so "a=1; Path=/" stores a → 1. A later cookie of the same
        // name replaces it.
        for (const auto &h : reply.headers) {
            if (h.first.compare("Set-Cookie", Qt::CaseInsensitive) != 0)
                continue;
            const QByteArray pair = h.second.split(';').first();
            const qsizetype eq = pair.indexOf('=');
            cookies[service].insert(pair.left(eq), pair.mid(eq + 1));
        }
        return reply;
    }

    QByteArray serviceKey()
    {
        // The key is the text between the quotes after "itcServiceKey = " in the login script; a
        // script without that line gives an empty key. Each call costs one itc request.
        const QByteArray script = send(QStringLiteral("itc"), "GET", "/itc/static-resources/controllers/login_cntrl.js").body;
        static const QRegularExpression key(QStringLiteral("itcServiceKey = '(.*)'"));
        return key.match(QString::fromUtf8(script)).captured(1).toUtf8();
    }

    SandboxReply signIn(const QByteArray &email, const QByteArray &password = sandbox::kPassword, Headers extra = {})
    {
        // The credentials go as compact JSON with rememberMe set. The target embeds a freshly
        // fetched service key, and extra headers pass through to send unchanged.
        const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("accountName"), QString::fromUtf8(email)},
                                                          {QStringLiteral("password"), QString::fromUtf8(password)},
                                                          {QStringLiteral("rememberMe"), true}})
                                    .toJson(QJsonDocument::Compact);
        return send(QStringLiteral("identity"), "POST", "/appleauth/auth/signin?widgetKey=" + serviceKey(), body, extra);
    }

    // Signs the direct account in and enters the web application.
    bool enter()
    {
        // The application route is requested only when the sign-in answered 200, so a failed
        // sign-in returns false after one request.
        return signIn(sandbox::kDirect).status == 200
            && send(QStringLiteral("itc"), "GET", "/WebObjects/iTunesConnect.woa/wa/route?noext").status == 200;
    }

    QByteArray csrfToken()
    {
        const QByteArray script = send(QStringLiteral("reporting"), "GET", "/gsf/owasp/csrf-guard.js").body;
        const QByteArray open = "injectTokens(\"CSRF\", \"";
        // The token is the text between the marker and the next "\");" after it. A script
        // containing injectTokens("CSRF", "T1"); gives "T1", and a script without the marker gives
        // an empty token.
        const qsizetype at = script.indexOf(open);
        return at < 0 ? QByteArray() : script.mid(at + open.size(), script.indexOf("\");", at) - at - open.size());
    }

    QByteArray cube()
    {
        const QJsonObject profile = send(QStringLiteral("reporting"), "GET", "/gsf/salesTrendsApp/user/profile").json();
        // Takes the sales cube id of the first cubeIds entry in the profile; a missing field
        // yields an empty id.
        return profile[QLatin1String("result")][QLatin1String("customizedInfo")][QLatin1String("cubeIds")][0][QLatin1String("sales")]
            .toString()
            .toUtf8();
    }
};

// Midnight UTC in the text form the queries carry: 2024-05-01 becomes "2024-05-01T00:00:00.000Z".
QString queryDate(const QDate &d) { return d.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral("T00:00:00.000Z"); }

QByteArray reportBody(bool timeSeries, const QDate &first, const QDate &last, const QStringList &ids = {})
{
    // A rank query has no filters and only the units measure. A time-series query adds a content
    // filter on the given ids and the Royalty_utc measure. Both ask for at most 500 rows, grouped
    // by content, per day from first to last.
    QJsonArray filters;
    QJsonArray measures{QJsonObject{{QStringLiteral("key"), QStringLiteral("units_utc")}}};
    if (timeSeries) {
        filters.append(QJsonObject{{QStringLiteral("dimensionKey"), QStringLiteral("content")},
                                   {QStringLiteral("optionKeys"), QJsonArray::fromStringList(ids)}});
        measures.append(QJsonObject{{QStringLiteral("key"), QStringLiteral("Royalty_utc")}});
    }
    const QJsonObject body{{QStringLiteral("cubeApiType"), timeSeries ? QStringLiteral("TIMESERIES") : QStringLiteral("RANK")},
                           {QStringLiteral("filters"), filters},
                           {QStringLiteral("limit"), 500},
                           {QStringLiteral("group"), QJsonArray{QStringLiteral("content")}},
                           {QStringLiteral("measures"), measures},
                           {QStringLiteral("interval"), QJsonObject{{QStringLiteral("key"), QStringLiteral("day")},
                                                                    {QStringLiteral("startDate"), queryDate(first)},
                                                                    {QStringLiteral("endDate"), queryDate(last)}}}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

Headers reportHeaders(const QByteArray &token)
{
    // The CSRF header comes first because reportingChecksTokenAndSession drops the token with
    // removeFirst.
    return {{"CSRF", token}, {"X-Requested-With", "XMLHttpRequest, OWASP CSRFGuard Project"}};
}
// The raw client here speaks the plain sign-in, which the sandbox serves with
// --legacy-signin (the SRP sign-in is checked through Korbex's client, in tests/api).
bool startPlain(KBXSandboxProcess &sandbox, QStringList arguments = {})
{
    // The flag is appended after any arguments the caller gave.
    arguments << QStringLiteral("--legacy-signin");
    return sandbox.start(arguments);
}

} // namespace

class TestSandbox : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { kbxtest::isolateXdg(); }

    // The same seed gives the same world; another seed another one. The catalogue has
    // the shapes the client must cope with.
    void dataIsDeterministicPerSeed()
    {
        // a and b share seed and app count, and c differs only in seed. a and b still have
        // different endpoints, so any sameness comes from the seed alone.
        KBXSandboxProcess a, b, c;
        QVERIFY2(a.start({QStringLiteral("--seed"), QStringLiteral("7"), QStringLiteral("--apps"), QStringLiteral("30")}),
                 qPrintable(a.errorString()));
        QVERIFY(b.start({QStringLiteral("--seed"), QStringLiteral("7"), QStringLiteral("--apps"), QStringLiteral("30")}));
        QVERIFY(c.start({QStringLiteral("--seed"), QStringLiteral("8"), QStringLiteral("--apps"), QStringLiteral("30")}));
        QVERIFY(a.endpoints() != b.endpoints());
        // 2024-02-25 to 2024-03-10 inclusive is 15 days: 5 in February of that leap year and 10 in
        // March.
        const QString first = QStringLiteral("2024-02-25"), last = QStringLiteral("2024-03-10");
        QJsonObject ea = a.expected(QLatin1String(sandbox::kSharedTeam), first, last);
        QJsonObject eb = b.expected(QLatin1String(sandbox::kSharedTeam), first, last);
        const QJsonObject ec = c.expected(QLatin1String(sandbox::kSharedTeam), first, last);
        // Icon URLs name each sandbox's own icon host; everything else must agree.
        ea.remove(QStringLiteral("apps"));
        eb.remove(QStringLiteral("apps"));
        QCOMPARE(ea, eb);
        // With seed 8 the figures differ, while the two seed-7 processes agree on everything but
        // apps.
        QVERIFY(ea[QLatin1String("figures")] != ec[QLatin1String("figures")]);
        QCOMPARE(ea[QLatin1String("days")].toArray().size(), 15);

        const QJsonArray apps = a.expected(QLatin1String(sandbox::kSharedTeam), first, last)[QLatin1String("apps")].toArray();
        QCOMPARE(apps.size(), 30);
        // The loop below requires at least one null icon and at least three purchase statuses, one
        // of them readyForSale, with a null status counted as "null". The final check requires
        // some days with zero units.
        QVERIFY(!apps[1][QLatin1String("onSale")].toBool());
        QSet<QString> statuses;
        bool nullIcon = false;
        for (const QJsonValue &app : apps) {
            nullIcon |= app[QLatin1String("iconUrl")].isNull();
            for (const QJsonValue &p : app[QLatin1String("purchases")].toArray())
                statuses.insert(p[QLatin1String("status")].isNull() ? QStringLiteral("null") : p[QLatin1String("status")].toString());
        }
        QVERIFY(nullIcon);
        QVERIFY(statuses.contains(QStringLiteral("readyForSale")));
        QVERIFY(statuses.size() >= 3);
        int zeroDays = 0;
        for (const QJsonValue &f : ea[QLatin1String("figures")].toArray())
            for (const QJsonValue &d : f[QLatin1String("days")].toArray())
                zeroDays += d[QLatin1String("units")].toInt() == 0;
        QVERIFY(zeroDays > 0);
    }

    // What the HTTP replies carry agrees with the sandbox's own account of its data,
    // and the cookies, token and team selection are checked on the way.
    void servedReportsMatchExpected()
    {
        KBXSandboxProcess sbx;
        // Before sign-in the summary is refused with 401.
        QVERIFY2(startPlain(sbx, {QStringLiteral("--apps"), QStringLiteral("15")}), qPrintable(sbx.errorString()));
        Client client{&sbx, {}};
        QCOMPARE(client.send(QStringLiteral("itc"), "GET", "/WebObjects/iTunesConnect.woa/ra/apps/manageyourapps/summary/v2").status, 401);
        QVERIFY(client.enter());
        QCOMPARE(client.send(QStringLiteral("itc"), "GET", "/WebObjects/iTunesConnect.woa").status, 200);
        const QJsonObject detail = client.send(QStringLiteral("asc"), "GET", "/WebObjects/iTunesConnect.woa/ra/user/detail").json();
        QCOMPARE(detail[QLatin1String("data")][QLatin1String("associatedAccounts")].toArray().size(), 2);
        QCOMPARE(detail[QLatin1String("data")][QLatin1String("sessionToken")][QLatin1String("contentProviderId")].toVariant().toString(),
                 QLatin1String(sandbox::kSharedTeam));

        // Switch to the account's own team; a team of another account is refused.
        QCOMPARE(client.send(QStringLiteral("asc"), "POST", "/WebObjects/iTunesConnect.woa/ra/v1/session/webSession",
                             "{\"contentProviderId\":\"118000003\",\"dsId\":\"123\"}").status, 403);
        // Only the provider id differs between the two switches, so it alone decides between 403
        // and 200.
        QCOMPARE(client.send(QStringLiteral("asc"), "POST", "/WebObjects/iTunesConnect.woa/ra/v1/session/webSession",
                             "{\"contentProviderId\":\"118000002\",\"dsId\":\"123\"}").status, 200);
        // expected() without dates describes the team just selected and gives the apps, ranked ids
        // and figures the replies are checked against.
        const QJsonObject expected = sbx.expected(QStringLiteral("118000002"));

        const QJsonArray summaries = client.send(QStringLiteral("itc"), "GET", "/WebObjects/iTunesConnect.woa/ra/apps/manageyourapps/summary/v2")
                                         .json()[QLatin1String("data")][QLatin1String("summaries")].toArray();
        QCOMPARE(summaries.size(), 15);
        QCOMPARE(summaries[0][QLatin1String("adamId")].toString(), expected[QLatin1String("apps")][0][QLatin1String("adamId")].toString());
        const QByteArray appId = summaries[0][QLatin1String("adamId")].toString().toUtf8();
        // The addons path starts with "//" and is sent exactly so.
        const SandboxReply addons = client.send(QStringLiteral("itc"), "GET", "//WebObjects/iTunesConnect.woa/ra/apps/" + appId + "/addons");
        QCOMPARE(addons.status, 200);
        QCOMPARE(addons.json()[QLatin1String("data")].toArray().size(),
                 expected[QLatin1String("apps")][0][QLatin1String("purchases")].toArray().size());
        QCOMPARE(addons.json()[QLatin1String("data")][0][QLatin1String("purpleSoftwareAdamIds")][0].toVariant().toString(),
                 QString::fromUtf8(appId));

        // The client's seven-day window.
        const QDate last = QDate::currentDate();
        // first is the date 7 × 86400 = 604800 seconds before the start of today.
        const QDate first = QDateTime::fromSecsSinceEpoch(last.startOfDay().toSecsSinceEpoch() - 604800).date();
        const QByteArray token = client.csrfToken();
        QVERIFY(!token.isEmpty());
        const QByteArray cubePath = kRankPathPrefix + client.cube();
        // The reporting queries are refused while JSESSIONID is attached, so it is removed before
        // each query. The rank reply sets a new one, which the check below expects.
        client.cookies[QStringLiteral("reporting")].remove("JSESSIONID");
        const SandboxReply rank = client.send(QStringLiteral("reporting"), "POST", cubePath + "/rank",
                                              reportBody(false, first, last), reportHeaders(token));
        QCOMPARE(rank.status, 200);
        QVERIFY(rank.header("Set-Cookie").startsWith("JSESSIONID="));
        QStringList ids;
        for (const QJsonValue &r : rank.json()[QLatin1String("result")].toArray())
            ids.append(r[QLatin1String("metadata")][0][QLatin1String("key")].toString());
        // The ranked ids must match in order, not just as a set.
        QCOMPARE(QJsonArray::fromStringList(ids), expected[QLatin1String("ranked")].toArray());
        QVERIFY(!ids.isEmpty());

        client.cookies[QStringLiteral("reporting")].remove("JSESSIONID");
        const SandboxReply series = client.send(QStringLiteral("reporting"), "POST", cubePath + "/timeseries/",
                                                reportBody(true, first, last, ids), reportHeaders(token));
        QCOMPARE(series.status, 200);
        const QJsonArray result = series.json()[QLatin1String("result")].toArray();
        const QJsonArray figures = expected[QLatin1String("figures")].toArray();
        QCOMPARE(result.size(), figures.size());
        // Series and figures line up index by index: the same content id and number of days, then
        // per day the day, units and proceeds.
        for (int i = 0; i < result.size(); ++i) {
            QCOMPARE(result[i][QLatin1String("metadata")][0][QLatin1String("key")].toString(), figures[i][QLatin1String("contentId")].toString());
            const QJsonArray points = result[i][QLatin1String("data")].toArray();
            const QJsonArray days = figures[i][QLatin1String("days")].toArray();
            QCOMPARE(points.size(), days.size());
            for (int d = 0; d < points.size(); ++d) {
                QCOMPARE(points[d][QLatin1String("day")].toString(), days[d][QLatin1String("day")].toString());
                QCOMPARE(points[d][QLatin1String("units_utc")].toInt(), days[d][QLatin1String("units")].toInt());
                QCOMPARE(points[d][QLatin1String("Royalty_utc")].toDouble(), days[d][QLatin1String("proceeds")].toDouble());
            }
        }
    }

    void largeCatalogueRanksAtMost500()
    {
        KBXSandboxProcess sbx;
        // All 3000 apps appear in the summary, but the rank query asks for at most 500 and must
        // get exactly 500.
        QVERIFY2(startPlain(sbx, {QStringLiteral("--apps"), QStringLiteral("3000")}), qPrintable(sbx.errorString()));
        Client client{&sbx, {}};
        QVERIFY(client.enter());
        QCOMPARE(client.send(QStringLiteral("itc"), "GET", "/WebObjects/iTunesConnect.woa/ra/apps/manageyourapps/summary/v2")
                     .json()[QLatin1String("data")][QLatin1String("summaries")].toArray().size(), 3000);
        const QByteArray token = client.csrfToken();
        const QByteArray cubePath = kRankPathPrefix + client.cube();
        // clear() drops every reporting cookie, JSESSIONID among them, before the query.
        client.cookies[QStringLiteral("reporting")].clear();
        const QDate day(2024, 5, 1);
        const SandboxReply rank = client.send(QStringLiteral("reporting"), "POST", cubePath + "/rank",
                                              reportBody(false, day.addDays(-7), day), reportHeaders(token));
        QCOMPARE(rank.json()[QLatin1String("result")].toArray().size(), 500);
    }

    // The reporting queries refuse a request without the current token or with the
    // reporting session cookie still attached.
    void reportingChecksTokenAndSession_data()
    {
        QTest::addColumn<bool>("withToken");
        QTest::addColumn<bool>("withJSessionId");
        QTest::addColumn<bool>("loggedOut");
        QTest::addColumn<int>("status");
        // Only a current token without the session cookie succeeds. A kept session cookie, a
        // missing token, or a token read before logout each give 403.
        QTest::newRow("token, no session cookie") << true << false << false << 200;
        QTest::newRow("session cookie kept") << true << true << false << 403;
        QTest::newRow("no token") << false << false << false << 403;
        QTest::newRow("token from before logout") << true << false << true << 403;
    }
    void reportingChecksTokenAndSession()
    {
        QFETCH(bool, withToken);
        QFETCH(bool, withJSessionId);
        QFETCH(bool, loggedOut);
        QFETCH(int, status);
        KBXSandboxProcess sbx;
        QVERIFY2(startPlain(sbx), qPrintable(sbx.errorString()));
        Client client{&sbx, {}};
        QVERIFY(client.enter());
        // The token and cube are read while signed in, and these reads leave a JSESSIONID in the
        // jar before each row decides whether to keep it.
        const QByteArray token = client.csrfToken();
        const QByteArray cubePath = kRankPathPrefix + client.cube();
        QVERIFY(client.cookies[QStringLiteral("reporting")].contains("JSESSIONID"));
        if (!withJSessionId)
            client.cookies[QStringLiteral("reporting")].remove("JSESSIONID");
        if (loggedOut)
            QCOMPARE(client.send(QStringLiteral("reporting"), "GET", "/api/user/logout").status, 200);
        // Without a token the CSRF header is removed entirely rather than sent empty, leaving only
        // X-Requested-With.
        Headers headers = reportHeaders(withToken ? token : QByteArray());
        if (!withToken)
            headers.removeFirst();
        const QDate day(2024, 5, 1);
        // Both query kinds must give the row's status. The rank body has no ids; the time-series
        // body asks for the single content id 1410000000.
        for (const QByteArray &tail : {QByteArray("/rank"), QByteArray("/timeseries/")}) {
            const SandboxReply reply = client.send(QStringLiteral("reporting"), "POST", cubePath + tail,
                                                   reportBody(tail != "/rank", day.addDays(-7), day, {QStringLiteral("1410000000")}),
                                                   headers);
            QCOMPARE(reply.status, status);
            // After each query any JSESSIONID is dropped. For the session row it is replaced by
            // "STALE", so the second query carries one too.
            client.cookies[QStringLiteral("reporting")].remove("JSESSIONID");
            if (withJSessionId)
                client.cookies[QStringLiteral("reporting")].insert("JSESSIONID", "STALE");
        }
    }

    void wrongPassword_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        // By default a wrong password is still answered 200, with the error only in the body;
        // --wrong-password-status makes it 401.
        QTest::newRow("default") << QStringList() << 200;
        QTest::newRow("answered 401") << QStringList{QStringLiteral("--wrong-password-status"), QStringLiteral("401")} << 401;
    }
    void wrongPassword()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        KBXSandboxProcess sbx;
        QVERIFY2(startPlain(sbx, arguments), qPrintable(sbx.errorString()));
        Client client{&sbx, {}};
        // A known account with a wrong password and an unknown account get the same reply: no
        // myacinfo cookie, no Location, error code -20101.
        for (const QByteArray &email : {QByteArray(sandbox::kDirect), QByteArray("nobody@sandbox.test")}) {
            const SandboxReply reply = client.signIn(email, "wrong");
            QCOMPARE(reply.status, status);
            QVERIFY(!reply.header("Set-Cookie").contains("myacinfo"));
            QVERIFY(reply.header("Location").isEmpty());
            QCOMPARE(reply.json()[QLatin1String("serviceErrors")][0][QLatin1String("code")].toString(), QStringLiteral("-20101"));
        }
        // No sign-in succeeded, so the user detail stays 401.
        QCOMPARE(client.send(QStringLiteral("asc"), "GET", "/WebObjects/iTunesConnect.woa/ra/user/detail").status, 401);
    }

    // Two-step and two-factor verification at the HTTP level, then a trusted sign-in.
    void verificationFlow_data()
    {
        QTest::addColumn<QByteArray>("email");
        QTest::addColumn<bool>("twoStep");
        QTest::newRow("hsa") << QByteArray(sandbox::kTwoStep) << true;
        QTest::newRow("hsa2") << QByteArray(sandbox::kTwoFactor) << false;
    }
    void verificationFlow()
    {
        QFETCH(QByteArray, email);
        QFETCH(bool, twoStep);
        KBXSandboxProcess sbx;
        QVERIFY2(startPlain(sbx), qPrintable(sbx.errorString()));
        Client client{&sbx, {}};
        const QString identity = QStringLiteral("identity");

        // For these accounts a correct password gives 200 with Location /auth and no myacinfo
        // cookie, so sign-in is not yet complete.
        const SandboxReply signIn = client.signIn(email);
        QCOMPARE(signIn.status, 200);
        QCOMPARE(signIn.header("Location"), QByteArray("/auth"));
        QVERIFY(!signIn.header("Set-Cookie").contains("myacinfo"));
        // The session id and scnt from the sign-in reply must go with every verification request.
        const Headers session{{"X-Apple-Id-Session-Id", signIn.header("x-apple-id-session-id")},
                              {"scnt", signIn.header("scnt")},
                              {"Accept", "application/json"}};
        QVERIFY(!session[0].second.isEmpty() && !session[1].second.isEmpty());

        // Without these headers, or with a wrong scnt, the options request is 401.
        QCOMPARE(client.send(identity, "GET", "/appleauth/auth").status, 401);
        QCOMPARE(client.send(identity, "GET", "/appleauth/auth", {}, {session[0], {"scnt", "other"}}).status, 401);
        const QJsonObject options = client.send(identity, "GET", "/appleauth/auth", {}, session).json();
        QJsonArray devices;
        if (twoStep) {
            QCOMPARE(options[QLatin1String("authType")].toString(), QStringLiteral("hsa"));
            devices = options[QLatin1String("deviceVerification")][QLatin1String("trustedDevices")].toArray();
        } else {
            QCOMPARE(options[QLatin1String("authenticationType")].toString(), QStringLiteral("hsa2"));
            devices = options[QLatin1String("trustedPhoneNumbers")].toArray();
        }
        QCOMPARE(devices.size(), 2);
        // Both account kinds list exactly two devices or phones, and the second one is used.
        const QJsonValue deviceId = devices[1][QLatin1String("id")];

        // Ask for a code on the account's own channel; the other channel is refused.
        const QByteArray phoneBody = "{\"phoneNumber\":{\"id\":" + QJsonDocument(QJsonArray{deviceId}).toJson(QJsonDocument::Compact).mid(1).chopped(1)
            + "},\"mode\":\"voice\"}";
        // The phone body above writes the id through a one-element JSON array with its brackets
        // cut off. A numeric id stays a number and a string id keeps its quotes: [2] gives 2. The
        // device path uses the same id as text.
        const QByteArray devicePath = "/appleauth/auth/verify/device/" + deviceId.toVariant().toString().toUtf8() + "/securitycode";
        // Two-step asks the device endpoint and two-factor the phone endpoint; the other account
        // kind's endpoint answers 400 below.
        const SandboxReply code = twoStep ? client.send(identity, "PUT", devicePath, {}, session)
                                          : client.send(identity, "PUT", "/appleauth/auth/verify/phone", phoneBody, session);
        QCOMPARE(code.status, 200);
        QCOMPARE(code.json()[twoStep ? QLatin1String("trustedDevices") : QLatin1String("trustedPhoneNumbers")].toArray().size(), 2);
        QCOMPARE(twoStep ? client.send(identity, "PUT", "/appleauth/auth/verify/phone", phoneBody, session).status
                         : client.send(identity, "PUT", devicePath, {}, session).status,
                 400);

        // Sends a code where the account's kind expects it: a plain code on the device path, or
        // the code nested in securityCode on the trusted-device path.
        const auto submit = [&](const QByteArray &value) {
            return twoStep ? client.send(identity, "POST", devicePath, "{\"code\":\"" + value + "\"}", session)
                           : client.send(identity, "POST", "/appleauth/auth/verify/trusteddevice/securitycode",
                                         "{\"securityCode\":{\"code\":\"" + value + "\"}}", session);
        };
        // Trust is refused with 401 until a code is accepted. A wrong code gets 400 and the
        // correct one 204.
        QCOMPARE(client.send(identity, "GET", "/appleauth/auth/2sv/trust", {}, session).status, 401);
        QCOMPARE(submit("000000").status, 400);
        QCOMPARE(submit(twoStep ? sandbox::kTwoStepCode : sandbox::kTwoFactorCode).status, 204);
        const SandboxReply trust = client.send(identity, "GET", "/appleauth/auth/2sv/trust", {}, session);
        QCOMPARE(trust.status, 204);
        // The trust value is a whole Set-Cookie header value; only its name prefix and a Max-Age
        // attribute are required.
        const QByteArray trustValue = trust.header("Set-Cookie");
        QVERIFY(trustValue.startsWith("DES"));
        QVERIFY(trustValue.contains("Max-Age="));

        // The trust value sent back as a "Set-Cookie" request header skips verification.
        client.cookies.clear();
        // With the jar empty, the myacinfo cookie and the missing Location can come only from the
        // trust value. The user detail 200 then shows the session works.
        const SandboxReply trusted = client.signIn(email, sandbox::kPassword, {{"Set-Cookie", trustValue}});
        QCOMPARE(trusted.status, 200);
        QVERIFY(trusted.header("Set-Cookie").contains("myacinfo="));
        QVERIFY(trusted.header("Location").isEmpty());
        QCOMPARE(client.send(QStringLiteral("asc"), "GET", "/WebObjects/iTunesConnect.woa/ra/user/detail").status, 200);
        // Without it, or with a forged value, verification is asked for again.
        QCOMPARE(client.signIn(email).header("Location"), QByteArray("/auth"));
        // The forged value keeps the cookie name through its "=" and replaces only the value.
        QCOMPARE(client.signIn(email, sandbox::kPassword, {{"Set-Cookie", trustValue.left(trustValue.indexOf('=') + 1) + "forged"}})
                     .header("Location"),
                 QByteArray("/auth"));
    }

    void fifthWrongCodeLocks()
    {
        KBXSandboxProcess sbx;
        QVERIFY2(startPlain(sbx), qPrintable(sbx.errorString()));
        Client client{&sbx, {}};
        const auto startVerification = [&] {
            const SandboxReply signIn = client.signIn(sandbox::kTwoFactor);
            return Headers{{"X-Apple-Id-Session-Id", signIn.header("X-Apple-ID-Session-Id")}, {"scnt", signIn.header("scnt")}};
        };
        const auto submit = [&](const Headers &session, const QByteArray &code) {
            return client.send(QStringLiteral("identity"), "POST", "/appleauth/auth/verify/trusteddevice/securitycode",
                               "{\"securityCode\":{\"code\":\"" + code + "\"}}", session).status;
        };
        Headers session = startVerification();
        // Four wrong codes get 400. The fifth gets 423, and from then on even the correct code
        // gets 423 in that session.
        for (int i = 0; i < 4; ++i)
            QCOMPARE(submit(session, "111111"), 400);
        QCOMPARE(submit(session, "111111"), 423);
        QCOMPARE(submit(session, sandbox::kTwoFactorCode), 423);
        // A new sign-in starts a new verification with a fresh count.
        session = startVerification();
        // Four wrong codes stay below the lock again, so the correct code now succeeds with 204.
        for (int i = 0; i < 4; ++i)
            QCOMPARE(submit(session, "222222"), 400);
        QCOMPARE(submit(session, sandbox::kTwoFactorCode), 204);
    }

    // Faults set at start and at run time, and the request log.
    void faultsAndRequestLog()
    {
        KBXSandboxProcess sbx;
        // Start faults are written as service:path=kind:value with an optional @ suffix. "@always"
        // keeps the 503 for every request. The 500 has no suffix and is served once, after which
        // the unsigned request gets its normal 401.
        QVERIFY2(startPlain(sbx, {QStringLiteral("--fault"), QStringLiteral("itc:/itc/static-resources/controllers/login_cntrl.js=status:503@always"),
                            QStringLiteral("--fault"), QStringLiteral("asc:/WebObjects/iTunesConnect.woa/ra/user/detail=status:500")}),
                 qPrintable(sbx.errorString()));
        Client client{&sbx, {}};
        const QByteArray keyPath = "/itc/static-resources/controllers/login_cntrl.js";
        QCOMPARE(client.send(QStringLiteral("itc"), "GET", keyPath).status, 503);
        QCOMPARE(client.send(QStringLiteral("itc"), "GET", keyPath).status, 503);
        QCOMPARE(client.send(QStringLiteral("asc"), "GET", "/WebObjects/iTunesConnect.woa/ra/user/detail").status, 500);
        QCOMPARE(client.send(QStringLiteral("asc"), "GET", "/WebObjects/iTunesConnect.woa/ra/user/detail").status, 401);
        // clearFaults removes both start faults, so the key script is served normally again.
        QVERIFY(sbx.clearFaults());
        QCOMPARE(client.send(QStringLiteral("itc"), "GET", keyPath).status, 200);

        QVERIFY(sbx.setFault(QStringLiteral("itc"), QString::fromUtf8(keyPath), QStringLiteral("drop")));
        // A drop fault closes the connection without a reply, which send reports as status 0.
        QCOMPARE(client.send(QStringLiteral("itc"), "GET", keyPath).status, 0);
        QVERIFY(sbx.setFault(QStringLiteral("itc"), QString::fromUtf8(keyPath), QStringLiteral("notjson"), 0, 2));
        for (int i = 0; i < 2; ++i) {
            const SandboxReply reply = client.send(QStringLiteral("itc"), "GET", keyPath);
            // The notjson fault keeps the JSON content type but sends a body that does not parse,
            // and both requests in the loop get it.
            QCOMPARE(reply.header("Content-Type"), QByteArray("application/json"));
            QVERIFY(QJsonDocument::fromJson(reply.body).isNull());
        }
        // The wildcard path covers the route page, whose reply then carries no Set-Cookie, while
        // the sign-in on identity still succeeds.
        QVERIFY(sbx.setFault(QStringLiteral("itc"), QStringLiteral("/WebObjects/*"), QStringLiteral("nocookie")));
        QCOMPARE(client.signIn(sandbox::kDirect).status, 200);
        const SandboxReply page = client.send(QStringLiteral("itc"), "GET", "/WebObjects/iTunesConnect.woa/wa/route?noext");
        QCOMPARE(page.status, 200);
        QVERIFY(page.header("Set-Cookie").isEmpty());
        QVERIFY(sbx.setFault(QStringLiteral("itc"), QString::fromUtf8(keyPath), QStringLiteral("html")));
        // The html fault switches the content type. plain is the body served under it, and the pad
        // fault must return that body followed by exactly 1000 spaces.
        QCOMPARE(client.send(QStringLiteral("itc"), "GET", keyPath).header("Content-Type"), QByteArray("text/html;charset=UTF-8"));
        const QByteArray plain = client.send(QStringLiteral("itc"), "GET", keyPath).body;
        QVERIFY(sbx.setFault(QStringLiteral("itc"), QString::fromUtf8(keyPath), QStringLiteral("pad"), 1000));
        QCOMPARE(client.send(QStringLiteral("itc"), "GET", keyPath).body, plain + QByteArray(1000, ' '));
        // A pad of 0, an unknown service and an unknown fault kind each make setFault return
        // false.
        QVERIFY(!sbx.setFault(QStringLiteral("itc"), QString::fromUtf8(keyPath), QStringLiteral("pad"), 0));
        QVERIFY(!sbx.setFault(QStringLiteral("nowhere"), QStringLiteral("/"), QStringLiteral("drop")));
        QVERIFY(!sbx.setFault(QStringLiteral("itc"), QStringLiteral("/"), QStringLiteral("explode")));

        // Reset brings back the start faults and forgets the sign-in.
        QVERIFY(sbx.reset());
        // The @always 503 from the start arguments is active again after reset, and the state
        // holds no login.
        QCOMPARE(client.send(QStringLiteral("itc"), "GET", keyPath).status, 503);
        QVERIFY(sbx.state()[QLatin1String("login")].isNull());

        // The itc log's first entry is a key-script GET answered 503 with its fault recorded. Its
        // host is the authority, host and port, of the itc base URL.
        const QList<QJsonObject> log = sbx.requestLog(QStringLiteral("itc"));
        QVERIFY(log.size() >= 8);
        QCOMPARE(log.first()[QLatin1String("method")].toString(), QStringLiteral("GET"));
        QCOMPARE(log.first()[QLatin1String("path")].toString(), QString::fromUtf8(keyPath));
        QCOMPARE(log.first()[QLatin1String("status")].toInt(), 503);
        QVERIFY(log.first().contains(QStringLiteral("fault")));
        QCOMPARE(log.first()[QLatin1String("host")].toString(), QUrl(sbx.baseUrl(QStringLiteral("itc"))).authority());
        // Requests to the sandbox's own /__sandbox/ control paths appear in no log.
        for (const QJsonObject &line : sbx.requestLog())
            QVERIFY(!line[QLatin1String("path")].toString().startsWith(QLatin1String("/__sandbox/")));
        // The first identity entry is the sign-in. Its path keeps the query, and its body and
        // headers are logged as sent, Content-Type included as a name and value pair.
        const QJsonObject signIn = sbx.requestLog(QStringLiteral("identity")).first();
        QVERIFY(signIn[QLatin1String("path")].toString().startsWith(QLatin1String("/appleauth/auth/signin?widgetKey=")));
        QVERIFY(signIn[QLatin1String("body")].toString().contains(QLatin1String("\"rememberMe\":true")));
        QVERIFY(signIn[QLatin1String("headers")].toArray().contains(QJsonArray{QStringLiteral("Content-Type"), QStringLiteral("application/json")}));
        QCOMPARE(sbx.stop(), 0);
    }

    // The faults that test the client's own limits: a redirect to a given address
    // (text form with "=" and ":" in its URL, and the JSON form) and an oversized
    // body streamed without a declared length.
    void redirectAndOversizeFaults()
    {
        KBXSandboxProcess sbx;
        // The target URL contains "=" and ":", so the text form must split the fault only at its
        // own separators. "@2" limits the redirect to two requests, and the third is no longer
        // redirected.
        const QString elsewhere = QStringLiteral("http://127.0.0.99:9/collect?a=b:c");
        QVERIFY2(startPlain(sbx, {QStringLiteral("--fault"),
                            QStringLiteral("identity:/appleauth/auth/signin=redirect:307:%1@2").arg(elsewhere)}),
                 qPrintable(sbx.errorString()));
        Client client{&sbx, {}};
        for (int i = 0; i < 2; ++i) {
            const SandboxReply r = client.send(QStringLiteral("identity"), "POST", "/appleauth/auth/signin?widgetKey=k", "{}");
            QCOMPARE(r.status, 307);
            QCOMPARE(r.header("Location"), elsewhere.toUtf8());
        }
        QVERIFY(client.send(QStringLiteral("identity"), "POST", "/appleauth/auth/signin?widgetKey=k", "{}").status != 307);

        // The JSON form carries the location as its own field and is posted to the asc service's
        // /__sandbox/fault control path.
        const QByteArray fault = QJsonDocument(QJsonObject{
            {"service", "asc"}, {"path", "/x"}, {"kind", "redirect"}, {"value", 302}, {"location", "https://a.test/y"}})
                                     .toJson(QJsonDocument::Compact);
        QCOMPARE(sbx.request(QStringLiteral("asc"), "POST", "/__sandbox/fault", fault,
                             {{"Content-Type", "application/json"}}).status, 200);
        const SandboxReply moved = client.send(QStringLiteral("asc"), "GET", "/x");
        QCOMPARE(moved.status, 302);
        QCOMPARE(moved.header("Location"), QByteArray("https://a.test/y"));
        // A redirect fault with status 200 is refused.
        QVERIFY(!sbx.setFault(QStringLiteral("asc"), QStringLiteral("/x"), QStringLiteral("redirect"), 200));

        // 3 × 1024 × 1024 + 17 = 3145745 body bytes.
        const int size = 3 * 1024 * 1024 + 17;
        QVERIFY(sbx.setFault(QStringLiteral("itc"), QStringLiteral("/big"), QStringLiteral("oversize"), size));
        // The whole response comes back in raw: the head must show 200 with no Content-Length, and
        // the bytes after the blank line must number exactly size.
        const QByteArray raw = sbx.rawExchange(QStringLiteral("itc"), "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", 30000);
        const qsizetype headEnd = raw.indexOf("\r\n\r\n");
        QVERIFY(headEnd > 0);
        const QByteArray head = raw.left(headEnd).toLower();
        QVERIFY(head.startsWith("http/1.1 200"));
        QVERIFY(!head.contains("content-length"));
        QCOMPARE(raw.size() - headEnd - 4, qsizetype(size));
        // The last itc log entry names the oversize fault by kind.
        const QJsonObject logged = sbx.requestLog(QStringLiteral("itc")).last();
        QCOMPARE(logged[QLatin1String("fault")].toObject()[QLatin1String("kind")].toString(), QStringLiteral("oversize"));
    }

    void addonsPathIsLoggedAsSent()
    {
        KBXSandboxProcess sbx;
        QVERIFY2(startPlain(sbx), qPrintable(sbx.errorString()));
        Client client{&sbx, {}};
        QVERIFY(client.enter());
        // App 1410000000 has add-ons while 1420000000 gets 404, and the log keeps the doubled
        // leading slash as sent.
        QCOMPARE(client.send(QStringLiteral("itc"), "GET", "//WebObjects/iTunesConnect.woa/ra/apps/1410000000/addons").status, 200);
        QCOMPARE(client.send(QStringLiteral("itc"), "GET", "//WebObjects/iTunesConnect.woa/ra/apps/1420000000/addons").status, 404);
        QCOMPARE(sbx.requestLog(QStringLiteral("itc")).last()[QLatin1String("path")].toString(),
                 QStringLiteral("//WebObjects/iTunesConnect.woa/ra/apps/1420000000/addons"));
    }

    // The SRP sign-in's endpoints answer nonsense with client errors, never a crash or
    // a sign-in.
    void srpEndpointsRefuseGarbage()
    {
        KBXSandboxProcess sbx;
        // Started without --legacy-signin, so the plain sign-in is refused below with 403.
        QVERIFY2(sbx.start({QStringLiteral("--apps"), QStringLiteral("1")}), qPrintable(sbx.errorString()));
        Client client{&sbx, {}};
        const QByteArray key = client.serviceKey();
        const SandboxReply page = client.send(QStringLiteral("identity"), "GET", "/appleauth/auth/signin?widgetKey=" + key);
        QCOMPARE(page.status, 200);
        // The sign-in page's reply headers carry a bits value of 10 and a non-empty challenge.
        QCOMPARE(page.header("X-Apple-HC-Bits"), QByteArray("10"));
        QVERIFY(!page.header("X-Apple-HC-Challenge").isEmpty());
        // The plain request is no longer accepted.
        QCOMPARE(client.signIn(sandbox::kDirect).status, 403);
        // The stamps range from empty and malformed field lists to one with an oversized number
        // and one built on the served challenge. The bodies range from empty and broken JSON to
        // wrongly typed fields and a 600-byte value.
        const QList<QByteArray> stamps{"", "1:10:x:y::z", "1:99999999999999999999:20260101000000:c::1",
                                       "2:10:20260101000000:" + page.header("X-Apple-HC-Challenge") + "::0", "::::::"};
        const QList<QByteArray> bodies{
            "", "null", "[]", "{", "{\"a\":\"AA==\",\"accountName\":\"direct@sandbox.test\",\"protocols\":[\"s2k\"]}",
            "{\"a\":\"" + QByteArray(600, '\xff').toBase64() + "\",\"accountName\":{},\"protocols\":\"s2k\"}",
            "{\"accountName\":\"direct@sandbox.test\",\"c\":\"d-x\",\"m1\":\"***\",\"m2\":null,\"trustTokens\":{}}"};
        // Every combination, 2 targets × 5 stamps × 7 bodies = 70 requests, must get a 4xx.
        // Afterwards the process must still run and hold no login.
        for (const QByteArray &target : {QByteArray("/appleauth/auth/signin/init"),
                                        QByteArray("/appleauth/auth/signin/complete?isRememberMeEnabled=true")}) {
            for (const QByteArray &stamp : stamps) {
                for (const QByteArray &body : bodies) {
                    const SandboxReply reply = client.send(QStringLiteral("identity"), "POST", target, body,
                                                           {{"Content-Type", "application/json"}, {"X-Apple-HC", stamp}});
                    QVERIFY2(reply.status >= 400 && reply.status < 500, target + ' ' + body);
                }
            }
        }
        QVERIFY(sbx.isRunning());
        QVERIFY(sbx.state().value("login").isNull());
    }

    // Garbage on the wire and nonsense requests to every endpoint get errors, never a crash.
    void garbageNeverCrashes()
    {
        KBXSandboxProcess sbx;
        QVERIFY2(startPlain(sbx, {QStringLiteral("--apps"), QStringLiteral("3")}), qPrintable(sbx.errorString()));
        const QStringList services{QStringLiteral("identity"), QStringLiteral("itc"), QStringLiteral("asc"),
                                   QStringLiteral("reporting"), QStringLiteral("session"), QStringLiteral("images")};
        // Each of the six services answers both a text garbage line and 15 binary bytes with a 400
        // status line.
        for (const QString &service : services) {
            QVERIFY(sbx.rawExchange(service, "GARBAGE\r\n\r\n").startsWith("HTTP/1.1 400"));
            QVERIFY(sbx.rawExchange(service, QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15)).startsWith("HTTP/1.1 400"));
        }
        Client client{&sbx, {}};
        QVERIFY(client.enter());
        const QByteArray token = client.csrfToken();
        const QByteArray cube = client.cube();
        // The targets include %2e%2e and %00 escapes, an addons id that does not exist, a rank
        // path with no cube id, a bare "*" and the control paths.
        const QList<QByteArray> targets{
            "/appleauth/auth/signin?widgetKey=", "/appleauth/auth", "/appleauth/auth/verify/phone",
            "/appleauth/auth/verify/device/%2e%2e/securitycode", "/appleauth/auth/verify/trusteddevice/securitycode",
            "/appleauth/auth/2sv/trust", "/WebObjects/iTunesConnect.woa/ra/v1/session/webSession",
            "//WebObjects/iTunesConnect.woa/ra/apps/99999999999999/addons", "/__sandbox/fault", "/__sandbox/expected?providerId=x",
            kRankPathPrefix + cube + "/rank", kRankPathPrefix + cube + "/timeseries/", kRankPathPrefix + "/rank", "*", "/%00",
        };
        // The bodies include broken JSON, an impossible date, a limit of 1e300 over a range from
        // year 1 to 9999, and wrongly typed fields.
        const QList<QByteArray> bodies{"", "null", "[]", "{", "{\"interval\":{\"startDate\":\"2024-13-45T00:00:00.000Z\"}}",
                                       "{\"cubeApiType\":\"RANK\",\"limit\":1e300,\"measures\":[{\"key\":\"units_utc\"}],"
                                       "\"filters\":[],\"interval\":{\"key\":\"day\",\"startDate\":\"0001-01-01T00:00:00.000Z\","
                                       "\"endDate\":\"9999-12-31T00:00:00.000Z\"}}",
                                       "{\"phoneNumber\":{\"id\":{}},\"securityCode\":[],\"contentProviderId\":-1}"};
        // Seed 42 makes the noise bodies the same on every run.
        QRandomGenerator random(42);
        for (const QString &service : services) {
            for (const QByteArray &target : targets) {
                for (const QByteArray &body : bodies) {
                    // 6 services × 15 targets × 7 bodies × 3 methods = 1890 requests. Each must
                    // get an HTTP status from 200 to 599, so a dropped connection, status 0,
                    // fails.
                    for (const QByteArray &method : {QByteArray("POST"), QByteArray("PUT"), QByteArray("GET")}) {
                        const SandboxReply reply = client.send(service, method, target, body, reportHeaders(token));
                        QVERIFY2(reply.status >= 200 && reply.status < 600, target.constData());
                    }
                }
                QByteArray noise(64, '\0');
                for (char &c : noise)
                    c = char(random.bounded(256));
                // 64 random bytes, sent with the application/json type that send adds to any body,
                // must be refused with 400 or more.
                QVERIFY(client.send(service, "POST", target, noise).status >= 400);
            }
        }
        QVERIFY(sbx.isRunning());
        // After all of this, the session service still answers 200 and stop() returns 0.
        QCOMPARE(client.send(QStringLiteral("session"), "GET", "/v1/session").status, 200);
        QCOMPARE(sbx.stop(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSandbox)
#include "test_sandbox.moc"
