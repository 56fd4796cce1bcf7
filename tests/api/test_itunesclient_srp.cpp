// The SRP sign-in against scripted loopback services: what the proof-of-work, init
// and complete requests carry, how the complete reply maps onto the sign-in's
// outcomes, and that an unusable init reply or proof-of-work demand ends the
// sign-in before any proof (or password) is sent.

#include "api/KBXHashcash.h"
#include "api/KBXSrp.h"
#include "support/KBXTestEnv.h"
#include "test_itunesclient_fixture.h"

using namespace kbxclienttest;

namespace {

const QString SigninPath = QStringLiteral("/appleauth/auth/signin");
const QString InitPath = QStringLiteral("/appleauth/auth/signin/init");
const QString CompletePath = QStringLiteral("/appleauth/auth/signin/complete");
const QString DetailPath = QStringLiteral("/WebObjects/iTunesConnect.woa/ra/user/detail");
const QString RoutePath = QStringLiteral("/WebObjects/iTunesConnect.woa/wa/route");
// The password holds double quotes so that any place it might leak would also contain them in
// escaped or raw form; the final scan looks for it.
const QString Password = QStringLiteral("Secret-\"Pass\"-1");

// In SRP mode the sign-in page is fetched with GET, carrying the widget key, and then the init and
// complete POSTs follow. No plain POST with the password appears.
const QStringList SigninLines{
    QStringLiteral("reporting GET /api/user/logout"),
    QStringLiteral("itc GET /itc/static-resources/controllers/login_cntrl.js"),
    QStringLiteral("identity GET /appleauth/auth/signin?widgetKey=K3Y"),
    QStringLiteral("identity POST /appleauth/auth/signin/init"),
    QStringLiteral("identity POST /appleauth/auth/signin/complete?isRememberMeEnabled=true"),
};

// Builds a valid init reply. Keys in changes are added or overwritten and keys in drop are
// removed, so each unusable row differs from the valid reply in one field. The salt is 16 bytes
// and b is 4 bytes repeated 64 times, 256 bytes in all.
QByteArray initReply(const QJsonObject &changes = {}, const QStringList &drop = {})
{
    QJsonObject o{{"iteration", 1000},
                  {"salt", QString::fromLatin1(QByteArray("0123456789abcdef").toBase64())},
                  {"protocol", "s2k"},
                  {"b", QString::fromLatin1(QByteArray::fromHex("0badc0de").repeated(64).toBase64())},
                  {"c", "d-1234:RNO"}};
    for (auto it = changes.begin(); it != changes.end(); ++it)
        o.insert(it.key(), it.value());
    for (const QString &key : drop)
        o.remove(key);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Every request of a sign-in without verification answers successfully; the
// proof-of-work page asks for `bits` (none when negative).
void scriptSignin(ClientRig &rig, int bits = 8, const QByteArray &init = initReply())
{
    rig.on("reporting", "GET /api/user/logout", KBXLoopbackReply::text("bye"));
    rig.on("itc", "GET /itc/static-resources/controllers/login_cntrl.js",
           KBXLoopbackReply::text("itcServiceKey = 'K3Y'\n", "application/javascript"));
    KBXLoopbackReply page = KBXLoopbackReply::text("<html>sign in</html>", "text/html");
    // withHeader changes page in place, since the returned reference is discarded. With bits below
    // zero the page asks for no proof of work.
    if (bits >= 0)
        page.withHeader("X-Apple-HC-Bits", QByteArray::number(bits)).withHeader("X-Apple-HC-Challenge", "chal-42");
    rig.on("identity", "GET " + SigninPath, page);
    rig.on("identity", "POST " + InitPath, KBXLoopbackReply::json(init));
    // The complete reply sets myacinfo, so the exchange goes on into the web session and the user
    // detail.
    rig.on("identity", "POST " + CompletePath,
           withCookies(KBXLoopbackReply::json("{\"authType\":\"non-sa\"}"), {"myacinfo=XYZ; Path=/; Secure"}));
    rig.on("itc", "GET " + RoutePath, withCookies(KBXLoopbackReply::text("<html/>"), {"itctx=abc; Path=/"}));
    rig.on("itc", "GET /WebObjects/iTunesConnect.woa", KBXLoopbackReply::text("<html/>"));
    rig.on("asc", "GET " + DetailPath, KBXLoopbackReply::json("{\"data\":{}}"));
}

struct Outcome {
    bool completed = false;
    int twoStepCalls = 0;
    uint authType = 99;
    KBXOptError error;
};

void signIn(ClientRig &rig, Outcome &out)
{
    rig.client->signinWithEmail(
        QStringLiteral("dev@example.test"), Password,
        [&out](const QString &, const QString &password, uint authType, const std::optional<QJsonArray> &,
               const KBXOptError &error) {
            QCOMPARE(password, Password);
            ++out.twoStepCalls;
            out.authType = authType;
            out.error = error;
        },
        [&out](const QJsonValue &, const KBXOptError &error) {
            out.completed = true;
            out.error = error;
        });
}

// Waits up to 10 seconds for either callback; it returns false if neither ran in that time.
bool waitForEnd(const Outcome &out)
{
    return QTest::qWaitFor([&] { return out.completed || out.twoStepCalls > 0; }, 10000);
}

} // namespace

class TestItunesClientSrp : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        kbxtest::isolateXdg();
        // Without KORBEX_SIGNIN the client uses the init/complete exchange.
        qunsetenv("KORBEX_SIGNIN");
    }

    void exchangeSendsOnlyTheProofs_data()
    {
        QTest::addColumn<int>("bits");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QJsonArray>("tokens");
        QTest::newRow("proof of work, no trust value") << 8 << QString() << QJsonArray();
        // The stored cookie's value, the part between the first "=" and ";", is
        // "HSARMTKNSRVX-token=", and it must become the only trust token.
        QTest::newRow("no proof of work asked, trust value stored")
            << -1 << "DES5c14a2b=HSARMTKNSRVX-token=; Max-Age=2592000; Path=/; HttpOnly" << QJsonArray{"HSARMTKNSRVX-token="};
    }
    void exchangeSendsOnlyTheProofs()
    {
        QFETCH(int, bits);
        QFETCH(QString, stored);
        QFETCH(QJsonArray, tokens);
        ClientRig rig;
        // An empty stored value is never written, so that row also checks that Set-Cookie is
        // absent on init and complete.
        if (!stored.isEmpty())
            rig.settings->setString(KBXSettingsKey::TrustCookie, stored);
        scriptSignin(rig, bits);
        Outcome out;
        signIn(rig, out);
        QVERIFY(waitForEnd(out));
        QVERIFY2(!out.error, out.error ? qPrintable(out.error->toString()) : "");
        QCOMPARE(rig.lines().mid(0, 5), SigninLines);
        QCOMPARE(rig.lines().at(5), QStringLiteral("itc GET /WebObjects/iTunesConnect.woa/wa/route?noext"));

        const LoggedRequest init = rig.last(InitPath);
        const LoggedRequest complete = rig.last(CompletePath);
        // QJsonObject::keys returns the names sorted, so these lists name the exact field sets of
        // each body.
        QCOMPARE(init.json().keys(), QStringList({"a", "accountName", "protocols"}));
        QCOMPARE(init.json().value("accountName").toString(), QStringLiteral("dev@example.test"));
        QCOMPARE(init.json().value("protocols").toArray(), QJsonArray({"s2k", "s2k_fo"}));
        const QByteArray a = QByteArray::fromBase64(init.json().value("a").toString().toLatin1());
        // The client's public value is at most 256 bytes; the lower bound still allows a value
        // that lost some leading zero bytes.
        QVERIFY(a.size() > 200 && a.size() <= 256);
        QCOMPARE(complete.json().keys(), QStringList({"accountName", "c", "m1", "m2", "rememberMe", "trustTokens"}));
        QCOMPARE(complete.json().value("c").toString(), QStringLiteral("d-1234:RNO"));
        QCOMPARE(complete.json().value("rememberMe"), QJsonValue(true));
        QCOMPARE(complete.json().value("trustTokens").toArray(), tokens);
        for (const char *proof : {"m1", "m2"})
            QCOMPARE(QByteArray::fromBase64(complete.json().value(proof).toString().toLatin1()).size(), 32);

        for (const LoggedRequest *r : {&init, &complete}) {
            QCOMPARE(r->request.header("Content-Type"), QByteArray("application/json"));
            // With nothing stored, the header reads empty, which equals the empty bytes of a null
            // QString.
            QCOMPARE(r->request.header("Set-Cookie"), stored.toUtf8());
            const QByteArray stamp = r->request.header("X-Apple-HC");
            if (bits < 0) {
                QVERIFY(stamp.isEmpty());
                continue;
            }
            // The stamp has the fields version 1, the requested 8 bits, fourteen digits, the
            // page's challenge, an empty field, and a counter.
            QVERIFY2(QRegularExpression(QStringLiteral("^1:8:\\d{14}:chal-42::\\d+$")).match(QString::fromLatin1(stamp)).hasMatch(),
                     stamp.constData());
            // Besides having the right shape, the stamp must actually hash to 8 leading zero bits.
            QVERIFY(KBXHashcash::hasLeadingZeroBits(stamp, 8));
        }
        // The stamp belongs to the sign-in only.
        QVERIFY(rig.last(RoutePath).request.header("X-Apple-HC").isEmpty());
        // Neither the password nor its digest leaves the process.
        const QByteArray digest = QCryptographicHash::hash(Password.toUtf8(), QCryptographicHash::Sha256);
        // Every logged request's target, body and header values are joined and searched for the
        // raw password and for the hex and base64 forms of its SHA-256 digest.
        for (const LoggedRequest &r : rig.log) {
            QByteArray all = r.request.target + r.request.body;
            for (const auto &h : r.request.headers)
                all += h.second;
            for (const QByteArray &form : {Password.toUtf8(), digest.toHex(), digest.toBase64()})
                QVERIFY2(!all.contains(form), qPrintable(r.line()));
        }
    }

    void completeReplyDecidesTheOutcome_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("describes"); // a word the error's description holds
        const QString korbex = QString::fromLatin1(KBXErrorDomain::Korbex);
        // 401 and 403 both mean a wrong password, code 1002, which is checked without any wording.
        QTest::newRow("401 wrong password") << 401 << korbex << 1002 << QString();
        QTest::newRow("403 wrong password") << 403 << korbex << 1002 << QString();
        QTest::newRow("412 needs the web site") << 412 << korbex << 1005 << "web browser";
        QTest::newRow("503 busy") << 503 << korbex << 1006 << "busy";
        // A 500 is not mapped; it passes through as the URL-domain error -1011.
        QTest::newRow("500 passes through") << 500 << QString::fromLatin1(KBXErrorDomain::URL) << -1011 << QString();
        QTest::newRow("409 hands over to verification") << 409 << QString() << 0 << QString();
    }
    void completeReplyDecidesTheOutcome()
    {
        QFETCH(int, status);
        QFETCH(QString, domain);
        QFETCH(int, code);
        QFETCH(QString, describes);
        ClientRig rig;
        scriptSignin(rig);
        KBXLoopbackReply reply = KBXLoopbackReply::json("{\"serviceErrors\":[]}", status);
        reply.withHeader("X-Apple-ID-Session-Id", "sess-1").withHeader("scnt", "scnt-1");
        rig.on("identity", "POST " + CompletePath, reply);
        // This options reply is read only in the 409 row, where "hsa2" maps to authType 1.
        rig.on("identity", "GET /appleauth/auth",
               KBXLoopbackReply::json("{\"authenticationType\":\"hsa2\",\"trustedPhoneNumbers\":[{\"id\":1}]}"));
        Outcome out;
        signIn(rig, out);
        QVERIFY(waitForEnd(out));
        if (status == 409) {
            QCOMPARE(out.twoStepCalls, 1);
            QVERIFY(!out.completed);
            QVERIFY(!out.error);
            QCOMPARE(out.authType, 1u);
            const LoggedRequest options = rig.last(QStringLiteral("/appleauth/auth"));
            // The session id and scnt from the 409 reply are sent back on the options request,
            // which is what lets verification continue.
            QCOMPARE(options.request.header("X-Apple-Id-Session-Id"), QByteArray("sess-1"));
            QCOMPARE(options.request.header("scnt"), QByteArray("scnt-1"));
            return;
        }
        QVERIFY(out.completed);
        QCOMPARE(out.twoStepCalls, 0);
        QVERIFY(out.error);
        QCOMPARE(out.error->domain, domain);
        QCOMPARE(out.error->code, qint64(code));
        if (!describes.isEmpty())
            QVERIFY2(out.error->description.contains(describes), qPrintable(out.error->description));
        // On any error the user detail is never requested.
        QCOMPARE(rig.count(DetailPath), 0);
    }

    // Nothing the service answers makes the client send a proof it cannot compute,
    // or fall back to the plain request with the password.
    void unusableDemandsEndTheSignin_data()
    {
        QTest::addColumn<int>("bits");
        QTest::addColumn<QByteArray>("init");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("initSent");
        // N is the group prime; a server value equal to it must be rejected just like zero.
        const QByteArray n = KBXSrp::groupPrime();
        // A demand for 33 bits is over the limit, so the sign-in ends before init is sent.
        QTest::newRow("proof of work beyond the limit") << 33 << initReply() << 200 << 1007 << false;
        QTest::newRow("init not JSON") << 8 << QByteArray("<html>") << 200 << 1007 << true;
        QTest::newRow("no salt") << 8 << initReply({}, {"salt"}) << 200 << 1007 << true;
        QTest::newRow("salt not base64") << 8 << initReply({{"salt", "***"}}) << 200 << 1007 << true;
        QTest::newRow("no B") << 8 << initReply({}, {"b"}) << 200 << 1007 << true;
        // "AA==" decodes to a single zero byte.
        QTest::newRow("B is zero") << 8 << initReply({{"b", "AA=="}}) << 200 << 1007 << true;
        QTest::newRow("B is N") << 8 << initReply({{"b", QString::fromLatin1(n.toBase64())}}) << 200 << 1007 << true;
        QTest::newRow("no iteration count") << 8 << initReply({}, {"iteration"}) << 200 << 1007 << true;
        QTest::newRow("iteration count 0") << 8 << initReply({{"iteration", 0}}) << 200 << 1007 << true;
        // The iteration count has to be a JSON number; the same value written as text is rejected.
        QTest::newRow("iteration count as text") << 8 << initReply({{"iteration", "1000"}}) << 200 << 1007 << true;
        QTest::newRow("unknown protocol") << 8 << initReply({{"protocol", "s2k_new"}}) << 200 << 1007 << true;
        QTest::newRow("no challenge") << 8 << initReply({}, {"c"}) << 200 << 1007 << true;
        QTest::newRow("init answered 503") << 8 << initReply() << 503 << 1006 << true;
        QTest::newRow("init answered 401") << 8 << initReply() << 401 << 1002 << true;
    }
    void unusableDemandsEndTheSignin()
    {
        QFETCH(int, bits);
        QFETCH(QByteArray, init);
        QFETCH(int, status);
        QFETCH(int, code);
        QFETCH(bool, initSent);
        ClientRig rig;
        scriptSignin(rig, bits, init);
        // Rows with a non-200 status replace the scripted init reply so that the same body comes
        // back with that status.
        if (status != 200)
            rig.on("identity", "POST " + InitPath, KBXLoopbackReply::json(init, status));
        Outcome out;
        signIn(rig, out);
        QVERIFY(waitForEnd(out));
        QVERIFY(out.completed);
        QVERIFY(isClientError(out.error, code));
        // Every unusable demand comes with a description except the 1002 wrong-password case.
        QVERIFY(!out.error->description.isEmpty() || code == 1002);
        QCOMPARE(rig.count(InitPath), initSent ? 1 : 0);
        QCOMPARE(rig.count(CompletePath), 0);
        // No plain sign-in request was sent instead.
        QVERIFY(rig.lines().filter(QStringLiteral("POST /appleauth/auth/signin?")).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestItunesClientSrp)
#include "test_itunesclient_srp.moc"
