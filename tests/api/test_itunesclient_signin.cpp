// Sign-in, the web session that follows it, and the team switch, against scripted
// loopback services.

#include "support/KBXTestEnv.h"
#include "test_itunesclient_fixture.h"

using namespace kbxclienttest;

namespace {

const QString KeyPath = QStringLiteral("/itc/static-resources/controllers/login_cntrl.js");
const QString SigninPath = QStringLiteral("/appleauth/auth/signin");
const QString RoutePath = QStringLiteral("/WebObjects/iTunesConnect.woa/wa/route");
const QString ServerInitPath = QStringLiteral("/WebObjects/iTunesConnect.woa/wa/LCHomePage/serverInit");
const QString WoaPath = QStringLiteral("/WebObjects/iTunesConnect.woa");
const QString DetailPath = QStringLiteral("/WebObjects/iTunesConnect.woa/ra/user/detail");

// Expected log lines take the form "<service> <METHOD> <target>", with the query kept. SigninLine
// therefore holds the widget key K3Y scraped from the key script, and RouteLine holds the entry
// page's "noext" query.
const QString LogoutLine = QStringLiteral("reporting GET /api/user/logout");
const QString KeyLine = QStringLiteral("itc GET /itc/static-resources/controllers/login_cntrl.js");
const QString SigninLine = QStringLiteral("identity POST /appleauth/auth/signin?widgetKey=K3Y");
const QString RouteLine = QStringLiteral("itc GET /WebObjects/iTunesConnect.woa/wa/route?noext");
const QString WoaLine = QStringLiteral("itc GET /WebObjects/iTunesConnect.woa");
const QString ServerInitLine = QStringLiteral("itc GET /WebObjects/iTunesConnect.woa/wa/LCHomePage/serverInit");
const QString SessionLine = QStringLiteral("session GET /v1/session");
const QString DetailLine = QStringLiteral("asc GET /WebObjects/iTunesConnect.woa/ra/user/detail");
const QString OptionsLine = QStringLiteral("identity GET /appleauth/auth");

// Describes one team with contentProviderId 7. The sign-in's completion callback receives this
// body parsed, and the whole-sequence test compares it object for object.
const QByteArray DetailBody = "{\"data\":{\"associatedAccounts\":[{\"contentProvider\":{\"contentProviderId\":7,\"name\":\"Team\"}}]}}";

// Headers an operation sets, without the ones the transport adds by itself.
QStringList tableHeaders(const KBXLoopbackRequest &request)
{
    // These names are compared with what headerNames returns, which the expected lists below show
    // in lower case. Transport-added headers vary with the connection, so leaving them out keeps
    // the comparisons stable.
    static const QStringList transport{QStringLiteral("host"), QStringLiteral("content-length"),
                                       QStringLiteral("cookie"), QStringLiteral("connection"),
                                       QStringLiteral("accept-encoding"), QStringLiteral("expect")};
    QStringList names;
    for (const QString &name : headerNames(request)) {
        if (transport.contains(name))
            continue;
        if (name == QLatin1String("accept") && request.header("Accept") == "*/*")
            continue;
        names << name;
    }
    return names;
}

// Every step of a sign-in without verification answers successfully.
void scriptSuccessfulSignin(ClientRig &rig)
{
    // Scripts one reply per service and "METHOD path" pair. A test that calls rig.on again for the
    // same pair afterwards replaces the reply, which is how the data-driven tests vary single
    // steps.
    rig.on(QStringLiteral("reporting"), QStringLiteral("GET /api/user/logout"), KBXLoopbackReply::text("bye"));
    // The script's "itcServiceKey = 'K3Y'" line is what ends up as the widgetKey query on
    // SigninLine.
    rig.on(QStringLiteral("itc"), QStringLiteral("GET ") + KeyPath,
           KBXLoopbackReply::text("var a = 1;\nitcServiceKey = 'K3Y'\n", "application/javascript"));
    // The myacinfo cookie on this reply is what lets the flow go straight on to the web session; a
    // reply with neither it nor an /auth Location ends in error 1002.
    rig.on(QStringLiteral("identity"), QStringLiteral("POST ") + SigninPath,
           withCookies(KBXLoopbackReply::json("{}"), {"dslang=US", "myacinfo=XYZ; Path=/; Secure"}));
    // The itctx cookie from the entry page must be sent again on the next
    // /WebObjects/iTunesConnect.woa visit, as the whole-sequence test checks.
    rig.on(QStringLiteral("itc"), QStringLiteral("GET ") + RoutePath,
           withCookies(KBXLoopbackReply::text("<html>route</html>"), {"itctx=abc; Path=/"}));
    rig.on(QStringLiteral("itc"), QStringLiteral("GET ") + WoaPath, KBXLoopbackReply::text("<html>woa</html>"));
    // serverInit and /v1/session stay unvisited on the happy path. They are scripted so that the
    // fallback rows, which replace only the route or WOA replies, still have answers.
    rig.on(QStringLiteral("itc"), QStringLiteral("GET ") + ServerInitPath,
           withCookies(KBXLoopbackReply::text("<html>init</html>"), {"wosid=1; Path=/"}));
    rig.on(QStringLiteral("session"), QStringLiteral("GET /v1/session"), KBXLoopbackReply::json("{\"provider\":{}}"));
    rig.on(QStringLiteral("asc"), QStringLiteral("GET ") + DetailPath, KBXLoopbackReply::json(DetailBody));
}

// Collects what the two callbacks of signinWithEmail received. An authType of 99 shows that the
// two-step callback never ran, and an undefined detail shows that the completion carried none.
struct SigninOutcome {
    bool completed = false;
    int twoStepCalls = 0;
    QJsonValue detail;
    KBXOptError error;
    uint authType = 99;
    std::optional<QJsonArray> devices;
};

// Both callbacks write error into out, so whichever runs last decides it. The password holds a
// double quote so the request body must escape it, which the whole-sequence test then checks.
void signIn(ClientRig &rig, SigninOutcome &out)
{
    rig.client->signinWithEmail(
        QStringLiteral("dev@example.test"), QStringLiteral("pa\"ss"),
        [&out](const QString &email, const QString &password, uint authType,
               const std::optional<QJsonArray> &devices, const KBXOptError &error) {
            // The two-step callback hands back the same credentials it was given, so verification
            // can resume the sign-in with them.
            QCOMPARE(email, QStringLiteral("dev@example.test"));
            QCOMPARE(password, QStringLiteral("pa\"ss"));
            ++out.twoStepCalls;
            out.authType = authType;
            out.devices = devices;
            out.error = error;
        },
        [&out](const QJsonValue &detail, const KBXOptError &error) {
            out.completed = true;
            out.detail = detail;
            out.error = error;
        });
}

} // namespace

class TestItunesClientSignin : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The XDG directories are isolated so that settings such as the stored trust cookie come
        // only from what each test writes.
        kbxtest::isolateXdg();
        // These cases check the plain sign-in request and its body; the SRP exchange
        // has its own tests.
        qputenv("KORBEX_SIGNIN", "legacy");
    }

    // Four threads call sharedClient at once. All of them, and a later call from the main thread,
    // must get the same pointer, and the client must live in the application's thread even if a
    // worker thread created it.
    void sharedClientIsCreatedOnce()
    {
        // With KORBEX_ENDPOINTS unset, the shared client must come up with
        // KBXEndpoints::defaults().
        qunsetenv("KORBEX_ENDPOINTS");
        QList<ItunesClient *> seen(4, nullptr);
        QList<QThread *> threads;
        for (int i = 0; i < seen.size(); ++i)
            threads << QThread::create([&seen, i] { seen[i] = ItunesClient::sharedClient(); });
        for (QThread *t : threads)
            t->start();
        for (QThread *t : threads) {
            // Each thread gets 10 seconds; a thread that has not finished fails the test before it
            // is deleted.
            QVERIFY(t->wait(10000));
            delete t;
        }
        ItunesClient *client = ItunesClient::sharedClient();
        QVERIFY(client);
        QCOMPARE(seen, QList<ItunesClient *>(4, client));
        QCOMPARE(client->thread(), QCoreApplication::instance()->thread());
        QVERIFY(client->manager());
        QCOMPARE(client->endpoints(), KBXEndpoints::defaults());
        // A fresh client has no CSRF token, sale cube id or trusted devices, and a refresh-token
        // time of 0.
        QVERIFY(!client->csfrToken());
        QVERIFY(!client->cubeIdForSale());
        QVERIFY(!client->trustedDevices());
        QCOMPARE(client->lastRefreshTokenTime(), 0.0);
    }

    void serviceKeyIsScraped_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("key"); // null: not found
        QTest::newRow("plain") << QByteArray("x;\nitcServiceKey = 'abc123';\n") << "abc123";
        // The match runs to the last apostrophe on the line, so "'a' + 'b'" yields a' + 'b rather
        // than a.
        QTest::newRow("greedy to the last apostrophe") << QByteArray("itcServiceKey = 'a' + 'b'\n") << "a' + 'b";
        QTest::newRow("first of two lines") << QByteArray("itcServiceKey = 'one'\nitcServiceKey = 'two'\n") << "one";
        // The key must end on the line where it starts; an apostrophe on the next line does not
        // close it.
        QTest::newRow("not across lines") << QByteArray("itcServiceKey = 'a\nb'") << QString();
        QTest::newRow("no marker") << QByteArray("var key = 'abc';") << QString();
        // Bytes that are not valid UTF-8 give no key at all rather than a partly decoded one.
        QTest::newRow("invalid UTF-8") << QByteArray("itcServiceKey = '\xff\xfe'") << QString();
    }
    void serviceKeyIsScraped()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, key);
        const auto found = ItunesClient::serviceKeyFromScript(script);
        // A null expected key means serviceKeyFromScript must return an empty optional; otherwise
        // the value must match exactly.
        QCOMPARE(found.has_value(), !key.isNull());
        if (found)
            QCOMPARE(*found, key);
    }

    void signinWithoutVerificationSendsTheWholeSequence()
    {
        ClientRig rig;
        scriptSuccessfulSignin(rig);
        SigninOutcome out;
        signIn(rig, out);
        QTRY_VERIFY_WITH_TIMEOUT(out.completed, 10000);
        QVERIFY(!out.error);
        QCOMPARE(out.twoStepCalls, 0);
        QCOMPARE(out.detail.toObject(), QJsonDocument::fromJson(DetailBody).object());
        // The route reply sets itctx, so the flow skips serverInit and /v1/session and goes route,
        // WOA, then user detail.
        QCOMPARE(rig.lines(), QStringList({LogoutLine, KeyLine, SigninLine, RouteLine, WoaLine, DetailLine}));

        const LoggedRequest signin = rig.last(SigninPath);
        // The body has exactly three fields, and the password comes back with its quote intact
        // after JSON parsing.
        QCOMPARE(signin.json(), QJsonObject({{"accountName", "dev@example.test"}, {"password", "pa\"ss"}, {"rememberMe", true}}));
        QVERIFY(signin.request.body.contains("\"rememberMe\":true")); // compact JSON, a real boolean
        QCOMPARE(signin.request.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(tableHeaders(signin.request), QStringList({"accept-language", "content-type", "user-agent"}));
        // The page cookie set by the entry page goes with the next visit.
        QVERIFY(rig.last(WoaPath).request.header("Cookie").contains("itctx=abc"));
    }

    void storedTrustValueIsSentVerbatim_data()
    {
        QTest::addColumn<QString>("stored"); // null: nothing stored
        QTest::newRow("none stored") << QString();
        // Two cookies are stored as one string joined by ", ". The sign-in must send that whole
        // string unchanged, without splitting or reformatting it.
        QTest::newRow("joined cookies") << "myacinfo=DES1; Path=/; Secure, dslang=US-EN; Domain=apple.com";
    }
    void storedTrustValueIsSentVerbatim()
    {
        QFETCH(QString, stored);
        ClientRig rig;
        scriptSuccessfulSignin(rig);
        if (!stored.isNull())
            rig.settings->setString(KBXSettingsKey::TrustCookie, stored);
        // A header left by an earlier operation is dropped by the new encoder.
        rig.client->manager()->setHeader(QStringLiteral("CSRF"), QStringLiteral("old"));
        SigninOutcome out;
        signIn(rig, out);
        QTRY_VERIFY_WITH_TIMEOUT(out.completed, 10000);
        const KBXLoopbackRequest signin = rig.last(SigninPath).request;
        // A Set-Cookie request header appears only when a trust value was stored, and then it
        // carries that stored string byte for byte.
        QCOMPARE(signin.hasHeader("Set-Cookie"), !stored.isNull());
        if (!stored.isNull())
            QCOMPARE(QString::fromLatin1(signin.header("Set-Cookie")), stored);
        QVERIFY(!signin.hasHeader("CSRF"));
        // The key-page request comes earlier in the flow and never carries the trust value.
        QVERIFY(!rig.last(KeyPath).request.hasHeader("Set-Cookie"));
    }

    void signinReplyDecidesTheOutcome_data()
    {
        QTest::addColumn<QByteArray>("keyScript");
        QTest::addColumn<int>("keyStatus");
        QTest::addColumn<KBXLoopbackReply>("signinReply");
        QTest::addColumn<QString>("outcome");   // "detail", "twostep", "error"
        QTest::addColumn<QString>("errorDomain");
        QTest::addColumn<int>("errorCode");
        QTest::addColumn<QStringList>("lines");

        // Rows differ only in the key script, its status and the sign-in reply. Error domain and
        // code are checked only for "error" rows, and the lines list the full request log.
        const QByteArray key = "itcServiceKey = 'K3Y'";
        const QString url = QString::fromLatin1(KBXErrorDomain::URL);
        const QString korbex = QString::fromLatin1(KBXErrorDomain::Korbex);
        QTest::newRow("myacinfo among other cookies")
            << key << 200 << withCookies(KBXLoopbackReply::json("{}"), {"a=1", "myacinfo=XYZ; Path=/; Secure"})
            << "detail" << QString() << 0
            << QStringList{LogoutLine, KeyLine, SigninLine, RouteLine, WoaLine, DetailLine};
        // A Location of exactly /auth leads to GET /appleauth/auth, with scnt copied from the
        // sign-in reply. The "hsa" options reply then maps to authType 0 and one trusted device.
        QTest::newRow("location /auth asks for verification")
            << key << 200 << KBXLoopbackReply::json("{}").withHeader("Location", "/auth").withHeader("scnt", "S")
            << "twostep" << QString() << 0
            << QStringList{LogoutLine, KeyLine, SigninLine, OptionsLine};
        // Only the exact /auth Location asks for verification; a longer path counts as a failed
        // sign-in, code 1002.
        QTest::newRow("location /auth/other")
            << key << 200 << KBXLoopbackReply::json("{}").withHeader("Location", "/auth/other")
            << "error" << korbex << 1002 << QStringList{LogoutLine, KeyLine, SigninLine};
        QTest::newRow("neither cookie nor location")
            << key << 200 << withCookies(KBXLoopbackReply::json("{}"), {"other=1"})
            << "error" << korbex << 1002 << QStringList{LogoutLine, KeyLine, SigninLine};
        // A 409 status fails with the URL-domain error -1011 even though a /auth Location is
        // present.
        QTest::newRow("409 passes the status error on")
            << key << 200 << KBXLoopbackReply::json("{}", 409).withHeader("Location", "/auth")
            << "error" << url << -1011 << QStringList{LogoutLine, KeyLine, SigninLine};
        // Without a key in the script the error has a null domain and code 0, and the sign-in POST
        // is never sent.
        QTest::newRow("no service key: the empty error, no sign-in request")
            << QByteArray("nothing here") << 200 << KBXLoopbackReply::json("{}")
            << "error" << QString() << 0 << QStringList{LogoutLine, KeyLine};
        QTest::newRow("service key page fails")
            << key << 503 << KBXLoopbackReply::json("{}")
            << "error" << url << -1011 << QStringList{LogoutLine, KeyLine};
    }
    void signinReplyDecidesTheOutcome()
    {
        QFETCH(QByteArray, keyScript);
        QFETCH(int, keyStatus);
        QFETCH(KBXLoopbackReply, signinReply);
        QFETCH(QString, outcome);
        QFETCH(QString, errorDomain);
        QFETCH(int, errorCode);
        QFETCH(QStringList, lines);

        ClientRig rig;
        scriptSuccessfulSignin(rig);
        // The sign-out fails: sign-in carries on regardless.
        rig.on(QStringLiteral("reporting"), QStringLiteral("GET /api/user/logout"), KBXLoopbackReply::text("no", "text/html", 500));
        rig.on(QStringLiteral("itc"), QStringLiteral("GET ") + KeyPath,
               KBXLoopbackReply::text(keyScript, "application/javascript", keyStatus));
        rig.on(QStringLiteral("identity"), QStringLiteral("POST ") + SigninPath, signinReply);
        // This is reached only by the "twostep" row; the other rows end before any request to
        // /appleauth/auth.
        rig.on(QStringLiteral("identity"), QStringLiteral("GET /appleauth/auth"),
               KBXLoopbackReply::json("{\"authType\":\"hsa\",\"deviceVerification\":{\"trustedDevices\":[{\"id\":\"d1\"}]}}"));

        SigninOutcome out;
        signIn(rig, out);
        if (outcome == QLatin1String("twostep")) {
            QTRY_COMPARE_WITH_TIMEOUT(out.twoStepCalls, 1, 10000);
            QVERIFY(!out.completed);
            QVERIFY(!out.error);
            QCOMPARE(out.authType, 0u);
            QCOMPARE(out.devices->size(), 1);
            // The options request must carry the scnt value from the sign-in reply.
            QCOMPARE(rig.last(QStringLiteral("/appleauth/auth")).request.header("scnt"), QByteArray("S"));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(out.completed, 10000);
            QCOMPARE(out.twoStepCalls, 0);
            if (outcome == QLatin1String("detail")) {
                QVERIFY(!out.error);
                QVERIFY(out.detail.isObject());
            } else {
                QVERIFY(out.error);
                QCOMPARE(out.error->domain, errorDomain);
                QCOMPARE(out.error->code, qint64(errorCode));
                // On failure the completion gets no detail, leaving the value undefined rather
                // than null or empty.
                QVERIFY(out.detail.isUndefined());
            }
        }
        QCOMPARE(rig.lines(), lines);
    }

    void webSessionFallsBack_data()
    {
        QTest::addColumn<KBXLoopbackReply>("route");
        // The first woaFailures visits to /WebObjects/iTunesConnect.woa answer 502, and later
        // visits succeed.
        QTest::addColumn<int>("woaFailures"); // how many /WebObjects/iTunesConnect.woa visits fail first
        QTest::addColumn<KBXLoopbackReply>("serverInit");
        QTest::addColumn<QStringList>("steps"); // between the sign-in request and the user detail

        const auto page = [](const QByteArray &cookie) {
            return withCookies(KBXLoopbackReply::text("<html/>"), {cookie});
        };
        QTest::newRow("entry page with cookie") << page("itctx=1") << 0 << page("wosid=1")
                                                << QStringList{RouteLine, WoaLine};
        // When the route page fails, serverInit is tried. Its wosid cookie leads to a WOA visit,
        // and then /v1/session is still requested.
        QTest::newRow("entry page 500") << KBXLoopbackReply::text("err", "text/html", 500) << 0 << page("wosid=1")
                                        << QStringList{RouteLine, ServerInitLine, WoaLine, SessionLine};
        // If neither route nor serverInit sets a cookie, no WOA visit happens and the flow goes
        // straight to /v1/session.
        QTest::newRow("entry page without cookie") << KBXLoopbackReply::text("<html/>") << 0 << KBXLoopbackReply::text("<html/>")
                                                   << QStringList{RouteLine, ServerInitLine, SessionLine};
        // A failed WOA visit after a good route leads to serverInit, a second WOA visit, and then
        // /v1/session.
        QTest::newRow("web application page fails") << page("itctx=1") << 1 << page("wosid=1")
                                                    << QStringList{RouteLine, WoaLine, ServerInitLine, WoaLine, SessionLine};
        // Even when every web-session page fails, the sign-in still reaches the user detail.
        QTest::newRow("everything fails") << KBXLoopbackReply::text("gone", "text/html", 410) << 0 << KBXLoopbackReply::text("x", "text/html", 404)
                                          << QStringList{RouteLine, ServerInitLine, SessionLine};
    }
    void webSessionFallsBack()
    {
        QFETCH(KBXLoopbackReply, route);
        QFETCH(int, woaFailures);
        QFETCH(KBXLoopbackReply, serverInit);
        QFETCH(QStringList, steps);

        ClientRig rig;
        scriptSuccessfulSignin(rig);
        rig.on(QStringLiteral("itc"), QStringLiteral("GET ") + RoutePath, route);
        rig.on(QStringLiteral("itc"), QStringLiteral("GET ") + ServerInitPath, serverInit);
        int woaVisits = 0;
        rig.on(QStringLiteral("itc"), QStringLiteral("GET ") + WoaPath, [&](const KBXLoopbackRequest &) {
            return woaVisits++ < woaFailures ? KBXLoopbackReply::text("down", "text/html", 502)
                                             : KBXLoopbackReply::text("<html/>");
        });
        // /v1/session always fails with non-JSON content, which shows that its failure never ends
        // the sign-in.
        rig.on(QStringLiteral("session"), QStringLiteral("GET /v1/session"), KBXLoopbackReply::text("not json", "text/html", 500));

        SigninOutcome out;
        signIn(rig, out);
        QTRY_VERIFY_WITH_TIMEOUT(out.completed, 10000);
        QVERIFY(!out.error); // only the user detail decides
        QVERIFY(out.detail.isObject());
        // The prefix and the detail request are the same in every row; only the web-session steps
        // between them differ.
        QCOMPARE(rig.lines(), QStringList({LogoutLine, KeyLine, SigninLine}) + steps + QStringList{DetailLine});
    }

    void pageVisitWithoutCookieIsCode1003()
    {
        ClientRig rig;
        rig.on(QStringLiteral("itc"), QStringLiteral("GET /page"), KBXLoopbackReply::text("<html/>"));
        KBXOptError error;
        bool done = false;
        // Raw mode is used because in JSON mode an HTML reply already fails with -1016, as the
        // team-switch rows show. That way the error seen here comes from the missing cookie.
        rig.client->manager()->setReplyMode(KBXHTTPSession::ReplyMode::Raw);
        rig.client->setSigninCookies(QStringLiteral("XYZ"), rig.endpoints.itcURL(QStringLiteral("/page")),
                                     [&](const KBXOptError &e) { error = e; done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
        // The page answered 200 but set no cookie, which gives client error 1003 after exactly one
        // request.
        QVERIFY(isClientError(error, 1003));
        QCOMPARE(rig.lines(), QStringList{QStringLiteral("itc GET /page")});
    }

    void userDetailFailureEndsTheSignin()
    {
        ClientRig rig;
        scriptSuccessfulSignin(rig);
        rig.on(QStringLiteral("asc"), QStringLiteral("GET ") + DetailPath, KBXLoopbackReply::json("{}", 401));
        SigninOutcome out;
        signIn(rig, out);
        QTRY_VERIFY_WITH_TIMEOUT(out.completed, 10000);
        QVERIFY(out.error);
        QCOMPARE(out.error->code, qint64(-1011));
        // The 401 from the user detail is passed on as -1011, with the HTTP status kept on the
        // error.
        QCOMPARE(out.error->httpStatus(), 401);
        QVERIFY(out.detail.isUndefined());
        // All six requests of the normal sequence were made before the detail failed.
        QCOMPARE(rig.lines().size(), 6);
    }

    void teamSwitchStartsAFreshHeaderTable_data()
    {
        QTest::addColumn<KBXLoopbackReply>("reply");
        QTest::addColumn<int>("errorCode"); // 0: success
        QTest::newRow("accepted") << KBXLoopbackReply::json("{\"ok\":true}") << 0;
        // In JSON reply mode an HTML body is rejected with -1016, even with status 200.
        QTest::newRow("HTML in JSON mode") << KBXLoopbackReply::text("<html>login</html>") << -1016;
        QTest::newRow("refused") << KBXLoopbackReply::json("{}", 403) << -1011;
    }
    void teamSwitchStartsAFreshHeaderTable()
    {
        QFETCH(KBXLoopbackReply, reply);
        QFETCH(int, errorCode);
        ClientRig rig;
        rig.on(QStringLiteral("asc"), QStringLiteral("POST /WebObjects/iTunesConnect.woa/ra/v1/session/webSession"), reply);
        KBXHTTPSession *session = rig.client->manager();
        // Stale values are left under the names an earlier operation might set. The switch must
        // start from a fresh table so that none of them is sent.
        for (const char *name : {"CSRF", "X-Requested-With", "scnt", "Set-Cookie", "Accept", "Content-Type"})
            session->setHeader(QString::fromLatin1(name), QStringLiteral("old"));
        session->setReplyMode(KBXHTTPSession::ReplyMode::JSON);

        KBXOptError error;
        bool done = false;
        rig.client->refreshTeamWithProviderId(QStringLiteral("118000"), [&](const KBXOptError &e) { error = e; done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
        QCOMPARE(error ? int(error->code) : 0, errorCode);

        const KBXLoopbackRequest request = rig.last(QStringLiteral("/WebObjects/iTunesConnect.woa/ra/v1/session/webSession")).request;
        // contentProviderId is sent as the string given, and dsId "123" is not set anywhere in
        // this test.
        QCOMPARE(QJsonDocument::fromJson(request.body).object(),
                 QJsonObject({{"contentProviderId", "118000"}, {"dsId", "123"}}));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(tableHeaders(request), QStringList({"accept-language", "content-type", "user-agent"}));
        // A failed switch keeps the fresh table too.
        QCOMPARE(session->headers().keys(), QStringList({"Accept-Language", "User-Agent"}));
    }
};

QTEST_GUILESS_MAIN(TestItunesClientSignin)
#include "test_itunesclient_signin.moc"
