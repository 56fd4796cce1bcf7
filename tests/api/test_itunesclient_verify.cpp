// Two-step and two-factor verification: the options, the code channels, the code
// submission with the trust step, and the errors of each.

#include "support/KBXTestEnv.h"
#include "test_itunesclient_fixture.h"

using namespace kbxclienttest;

namespace {

// Options reply for two-step verification. The "hsa" marker is under authType and two trusted
// devices are under deviceVerification, so the parsed list has 2 entries.
const QByteArray HsaReply =
    "{\"authType\":\"hsa\",\"deviceVerification\":{\"trustedDevices\":[{\"id\":\"d1\",\"name\":\"Mac\"},{\"id\":\"d2\",\"name\":\"Phone\"}]}}";
// Options reply for two-factor verification, with "hsa2" under authenticationType. The second
// phone number carries only an id, yet both entries count, so the list size is still 2.
const QByteArray Hsa2Reply =
    "{\"authenticationType\":\"hsa2\",\"trustedPhoneNumbers\":[{\"id\":1,\"numberWithDialCode\":\"+1 (•••) •••-••01\"},{\"id\":2}]}";

// Records what a TwoStepCompletion delivered, so each test can check how often it ran and with
// which type, list and error.
struct TwoStepOutcome {
    int calls = 0;
    // Starts at a value that matches no row's expected type (0 or 1), so a completion that never
    // set the type fails the comparison.
    uint authType = 99;
    std::optional<QJsonArray> devices;
    KBXOptError error;
    // The lambda captures this, so the outcome must outlive the request it is handed to; every
    // test keeps it on the stack until its completion has been waited for.
    ItunesClient::TwoStepCompletion callback()
    {
        return [this](uint type, const std::optional<QJsonArray> &d, const KBXOptError &e) {
            // Counting calls lets a test prove the completion fires exactly once, not once per
            // path that ends the request.
            ++calls;
            authType = type;
            devices = d;
            error = e;
        };
    }
};

// Runs the event loop a little further, so that a second completion would show.
void settle()
{
    // Twenty passes of the event loop let queued events run, so a late second completion would
    // raise a call count above 1 before it is compared.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

} // namespace

class TestItunesClientVerify : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs once before every other slot, so each ClientRig below is built after
    // kbxtest::isolateXdg has run.
    void initTestCase() { kbxtest::isolateXdg(); }

    void optionsNameTheKindOfVerification_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<uint>("authType");
        QTest::addColumn<int>("devices"); // -1: none
        QTest::addColumn<bool>("failed");
        // The rows show the mapping: hsa gives type 0 and hsa2 gives type 1, each with its two
        // entries.
        QTest::newRow("hsa") << HsaReply << 0u << 2 << false;
        QTest::newRow("hsa2") << Hsa2Reply << 1u << 2 << false;
        // When a reply carries both markers, the two-step reading wins: type 0, with the one
        // device from deviceVerification rather than the empty phone list.
        QTest::newRow("both markers: hsa wins")
            << QByteArray("{\"authType\":\"hsa\",\"authenticationType\":\"hsa2\",\"deviceVerification\":{\"trustedDevices\":[{\"id\":\"d1\"}]},\"trustedPhoneNumbers\":[]}")
            << 0u << 1 << false;
        // A reply with neither marker, or no body at all, fails: the completion reports type 1, no
        // list and an error.
        QTest::newRow("neither kind") << QByteArray("{\"authType\":\"sa\"}") << 1u << -1 << true;
        QTest::newRow("empty body") << QByteArray() << 1u << -1 << true;
    }
    void optionsNameTheKindOfVerification()
    {
        QFETCH(QByteArray, reply);
        QFETCH(uint, authType);
        QFETCH(int, devices);
        QFETCH(bool, failed);
        ClientRig rig;
        // Only the options GET is routed; rig.lines() below proves no other request was sent.
        rig.on(QStringLiteral("identity"), QStringLiteral("GET /appleauth/auth"), KBXLoopbackReply::json(reply));

        auto response = std::make_shared<KBXHTTPResponse>();
        response->statusCode = 200;
        // The options request must echo the session id and scnt from these response headers.
        response->headerLines = {{"X-Apple-ID-Session-Id", "SESSION-1"}, {"SCNT", "scnt-1"}, {"Location", "/auth"}};
        TwoStepOutcome out;
        rig.client->handleTwoStepWithResponse(response, out.callback());
        // QTRY polls up to 10 s for the asynchronous completion; settle() then gives a duplicate
        // call the chance to appear.
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 10000);
        settle();
        QCOMPARE(out.calls, 1);
        QCOMPARE(out.authType, authType);
        // A list exists exactly when the row gives a count, that is, when the reply was
        // understood.
        QCOMPARE(out.devices.has_value(), devices >= 0);
        QCOMPARE(bool(out.error), failed);
        if (devices >= 0) {
            QCOMPARE(out.devices->size(), devices);
            // The client also keeps the list it reported, so trustedDevices() must equal what the
            // completion received.
            QCOMPARE(rig.client->trustedDevices(), out.devices);
        }
        QCOMPARE(rig.lines(), QStringList{QStringLiteral("identity GET /appleauth/auth")});
        const KBXLoopbackRequest request = rig.log.first().request;
        // The response's SCNT and X-Apple-ID-Session-Id values come back as request headers,
        // together with a JSON Accept header.
        QCOMPARE(request.header("scnt"), QByteArray("scnt-1"));
        QCOMPARE(request.header("X-Apple-Id-Session-Id"), QByteArray("SESSION-1"));
        QCOMPARE(request.header("Accept"), QByteArray("application/json"));
    }

    void codeChannelsSendTheirRequests_data()
    {
        QTest::addColumn<uint>("channel");
        QTest::addColumn<QJsonValue>("deviceID");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QJsonObject>("body"); // empty: no body
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<uint>("authType");
        QTest::addColumn<int>("devices"); // -1: none

        const QString phone = QStringLiteral("identity PUT /appleauth/auth/verify/phone");
        const auto phoneBody = [](const QJsonValue &id, const char *mode) {
            return QJsonObject{{"phoneNumber", QJsonObject{{"id", id}}}, {"mode", QString::fromLatin1(mode)}};
        };
        // Channel 1 sends a PUT to verify/phone with mode "sms" and the given id as
        // phoneNumber.id; the hsa2 reply then yields type 1 and two numbers.
        QTest::newRow("text message") << 1u << QJsonValue(2) << phone << phoneBody(2, "sms") << Hsa2Reply << 1u << 2;
        // A reply without trustedPhoneNumbers reports no list, shown as -1, while the type stays
        // 1.
        QTest::newRow("voice call, no numbers in the reply")
            << 2u << QJsonValue(1) << phone << phoneBody(1, "voice") << QByteArray("{}") << 1u << -1;
        // A channel the client does not know, 7 here, falls back to a voice call; an empty
        // trustedPhoneNumbers array still gives no list.
        QTest::newRow("unknown channel is voice") << 7u << QJsonValue("x") << phone << phoneBody("x", "voice")
                                                  << QByteArray("{\"trustedPhoneNumbers\":[]}") << 1u << -1;
        // Channel 3 asks a trusted device for a code: the id goes into the path, the PUT has no
        // body, and the reply's trustedDevices give type 0 with one device.
        QTest::newRow("trusted device") << 3u << QJsonValue("d1")
                                        << "identity PUT /appleauth/auth/verify/device/d1/securitycode" << QJsonObject()
                                        << QByteArray("{\"trustedDevices\":[{\"id\":\"d1\"}]}") << 0u << 1;
        // The id is percent-encoded as a single path segment: "../x?y" becomes "..%2Fx%3Fy", so
        // "/" and "?" can neither climb the path nor start a query.
        QTest::newRow("device id cannot leave its path segment")
            << 3u << QJsonValue("../x?y") << "identity PUT /appleauth/auth/verify/device/..%2Fx%3Fy/securitycode"
            << QJsonObject() << QByteArray("{}") << 0u << -1;
        // A numeric id is written as its decimal digits, so 42 becomes the segment "42".
        QTest::newRow("numeric device id") << 3u << QJsonValue(42) << "identity PUT /appleauth/auth/verify/device/42/securitycode"
                                           << QJsonObject() << QByteArray("{}") << 0u << -1;
    }
    void codeChannelsSendTheirRequests()
    {
        QFETCH(uint, channel);
        QFETCH(QJsonValue, deviceID);
        QFETCH(QString, line);
        QFETCH(QJsonObject, body);
        QFETCH(QByteArray, reply);
        QFETCH(uint, authType);
        QFETCH(int, devices);
        ClientRig rig;
        // With the routes cleared, this one handler answers every request with the row's reply
        // whatever its path, and still logs it for rig.lines().
        rig.routes.clear();
        rig.servers.value(QStringLiteral("identity"))->setHandler([&](const KBXLoopbackRequest &request) {
            rig.log.append({QStringLiteral("identity"), request});
            return KBXLoopbackReply::json(reply);
        });
        // The JSON encoder makes the phone PUT body JSON, so it can be parsed back and compared
        // below.
        rig.client->manager()->installEncoder(KBXHTTPSession::Encoder::JSON);

        TwoStepOutcome out;
        rig.client->sendTwoStepCodeVia(channel, deviceID, out.callback());
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 10000);
        QVERIFY(!out.error);
        QCOMPARE(out.authType, authType);
        // Maps "no list" to -1, so the optional and the count compare in one step.
        QCOMPARE(out.devices ? int(out.devices->size()) : -1, devices);
        QCOMPARE(rig.lines(), QStringList{line});
        const KBXLoopbackRequest request = rig.log.first().request;
        // Device requests must carry no body at all; phone bodies are compared as parsed objects,
        // so key order does not matter.
        if (body.isEmpty())
            QVERIFY(request.body.isEmpty());
        else
            QCOMPARE(QJsonDocument::fromJson(request.body).object(), body);
    }

    // The options call stores two phone numbers. A later sms request whose reply is {} reports no
    // list, yet trustedDevices() still holds the earlier list.
    void phoneReplyWithoutNumbersKeepsTheOldList()
    {
        ClientRig rig;
        rig.on(QStringLiteral("identity"), QStringLiteral("GET /appleauth/auth"), KBXLoopbackReply::json(Hsa2Reply));
        rig.on(QStringLiteral("identity"), QStringLiteral("PUT /appleauth/auth/verify/phone"), KBXLoopbackReply::json("{}"));
        rig.client->manager()->installEncoder(KBXHTTPSession::Encoder::JSON);
        TwoStepOutcome first;
        // Channel 0 is the options request, GET /appleauth/auth, which stores the two hsa2 numbers
        // here.
        rig.client->sendTwoStepCodeVia(0, QJsonValue(), first.callback());
        QTRY_COMPARE_WITH_TIMEOUT(first.calls, 1, 10000);
        TwoStepOutcome second;
        rig.client->sendTwoStepCodeVia(1, QJsonValue(1), second.callback());
        QTRY_COMPARE_WITH_TIMEOUT(second.calls, 1, 10000);
        QVERIFY(!second.devices);
        QCOMPARE(rig.client->trustedDevices(), first.devices);
    }

    void failedVerificationRequestsMapTheStatus_data()
    {
        QTest::addColumn<QString>("request"); // options, sms, device, submit
        QTest::addColumn<KBXLoopbackReply>("reply");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<int>("code");
        const QString korbex = QString::fromLatin1(KBXErrorDomain::Korbex);
        const QString url = QString::fromLatin1(KBXErrorDomain::URL);
        // For each of the four requests, status 400 maps to code 1000 and 423 to 1001 in the
        // Korbex domain.
        for (const char *request : {"options", "sms", "device", "submit"}) {
            const QByteArray name(request);
            QTest::newRow(name + " 400") << QString::fromLatin1(request) << KBXLoopbackReply::json("{}", 400) << korbex << 1000;
            QTest::newRow(name + " 423") << QString::fromLatin1(request) << KBXLoopbackReply::json("{}", 423) << korbex << 1001;
        }
        // Status 401 is checked only for options and submission, both giving 1004.
        QTest::newRow("options 401") << "options" << KBXLoopbackReply::json("{}", 401) << korbex << 1004;
        QTest::newRow("submit 401") << "submit" << KBXLoopbackReply::json("{}", 401) << korbex << 1004;
        // Here 500 lands in the URL domain as -1011, an HTML body where JSON is expected gives
        // -1016, and a reply that never comes gives -1001.
        QTest::newRow("sms 500") << "sms" << KBXLoopbackReply::json("{}", 500) << url << -1011;
        QTest::newRow("submit HTML") << "submit" << KBXLoopbackReply::text("<html/>") << url << -1016;
        QTest::newRow("options time-out") << "options" << KBXLoopbackReply::hang() << url << -1001;
    }
    void failedVerificationRequestsMapTheStatus()
    {
        QFETCH(QString, request);
        QFETCH(KBXLoopbackReply, reply);
        QFETCH(QString, domain);
        QFETCH(int, code);
        ClientRig rig;
        // One second bounds the time-out row, whose server never answers.
        rig.client->manager()->setTimeoutMs(1000);
        rig.client->manager()->installEncoder(KBXHTTPSession::Encoder::JSON);
        // A stored trust value that a failing request must leave untouched.
        rig.settings->setString(KBXSettingsKey::TrustCookie, QStringLiteral("kept"));
        rig.servers.value(QStringLiteral("identity"))->setHandler([&](const KBXLoopbackRequest &r) {
            rig.log.append({QStringLiteral("identity"), r});
            return reply;
        });

        int calls = 0;
        KBXOptError error;
        if (request == QLatin1String("submit")) {
            // Submission with a six-digit code, no device id and type 1, so a failure here comes
            // from the first request.
            rig.client->handleTwoFactor(QStringLiteral("000000"), QJsonValue(), 1,
                                        [&](const KBXOptError &e) { ++calls; error = e; });
        } else {
            // Maps the row name to a channel: options is 0, sms 1, device 3.
            const uint channel = request == QLatin1String("options") ? 0 : request == QLatin1String("sms") ? 1 : 3;
            rig.client->sendTwoStepCodeVia(channel, QJsonValue("d1"), [&](uint t, const std::optional<QJsonArray> &d, const KBXOptError &e) {
                ++calls;
                error = e;
                QCOMPARE(t, 1u); // failures come with the two-factor type and no devices
                QVERIFY(!d);
            });
        }
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 10000);
        // Lets a duplicate completion show before the count is checked.
        settle();
        QCOMPARE(calls, 1);
        QVERIFY(error);
        QCOMPARE(error->domain, domain);
        QCOMPARE(error->code, qint64(code));
        // A failed submission never asks for trust and keeps the stored value.
        QCOMPARE(rig.log.size(), 1);
        QCOMPARE(rig.settings->string(KBXSettingsKey::TrustCookie), QStringLiteral("kept"));
    }

    void submittedCodeIsTrustedAndStored_data()
    {
        QTest::addColumn<uint>("authType");
        QTest::addColumn<QJsonValue>("deviceID");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QJsonObject>("body");
        QTest::addColumn<QList<QByteArray>>("trustCookies");
        QTest::addColumn<QString>("stored"); // null: key removed
        // Under type 1 the device id is ignored: the code goes to trusteddevice/securitycode,
        // wrapped as securityCode.code, and both cookies of the trust reply are stored joined by
        // ", ".
        QTest::newRow("two-factor ignores the device")
            << 1u << QJsonValue("d1") << "123456" << "identity POST /appleauth/auth/verify/trusteddevice/securitycode"
            << QJsonObject{{"securityCode", QJsonObject{{"code", "123456"}}}}
            << QList<QByteArray>{"myacinfo=DES; Path=/; Secure", "dslang=US"} << "myacinfo=DES; Path=/; Secure, dslang=US";
        // Type 0 posts a bare {"code"} to the chosen device's path, and a single trust cookie is
        // stored as it came.
        QTest::newRow("two-step posts to the device")
            << 0u << QJsonValue("d2") << "1234" << "identity POST /appleauth/auth/verify/device/d2/securitycode"
            << QJsonObject{{"code", "1234"}} << QList<QByteArray>{"trust=1"} << "trust=1";
        // A trust reply without cookies removes the key, so string() returns a null QString
        // instead of "older".
        QTest::newRow("trust reply without cookie removes the value")
            << 1u << QJsonValue() << "654321" << "identity POST /appleauth/auth/verify/trusteddevice/securitycode"
            << QJsonObject{{"securityCode", QJsonObject{{"code", "654321"}}}} << QList<QByteArray>{} << QString();
    }
    void submittedCodeIsTrustedAndStored()
    {
        QFETCH(uint, authType);
        QFETCH(QJsonValue, deviceID);
        QFETCH(QString, code);
        QFETCH(QString, line);
        QFETCH(QJsonObject, body);
        QFETCH(QList<QByteArray>, trustCookies);
        QFETCH(QString, stored);
        ClientRig rig;
        // A prior value, so each row shows it being replaced or removed.
        rig.settings->setString(KBXSettingsKey::TrustCookie, QStringLiteral("older"));
        // Both submission paths are routed so either row finds its endpoint; the trust GET carries
        // the row's cookies via withCookies.
        rig.on(QStringLiteral("identity"), QStringLiteral("POST /appleauth/auth/verify/trusteddevice/securitycode"),
               KBXLoopbackReply::json("", 204));
        rig.on(QStringLiteral("identity"), QStringLiteral("POST /appleauth/auth/verify/device/d2/securitycode"),
               KBXLoopbackReply::json("{\"ok\":1}"));
        rig.on(QStringLiteral("identity"), QStringLiteral("GET /appleauth/auth/2sv/trust"),
               withCookies(KBXLoopbackReply::json("", 204), trustCookies));
        rig.client->manager()->installEncoder(KBXHTTPSession::Encoder::JSON);

        bool done = false;
        KBXOptError error;
        // handleTwoFactor submits the code and, once accepted, requests the trust step; the
        // completion fires after both.
        rig.client->handleTwoFactor(code, deviceID, authType, [&](const KBXOptError &e) { error = e; done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
        QVERIFY2(!error, error ? qPrintable(error->toString()) : "");
        // Exactly two requests in this order: the submission first, then the trust GET.
        QCOMPARE(rig.lines(), QStringList({line, QStringLiteral("identity GET /appleauth/auth/2sv/trust")}));
        const KBXLoopbackRequest submit = rig.log.first().request;
        QCOMPARE(QJsonDocument::fromJson(submit.body).object(), body);
        QCOMPARE(submit.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(submit.header("Accept"), QByteArray("application/json"));

        QCOMPARE(rig.settings->string(KBXSettingsKey::TrustCookie), stored);
        // Written to disk at once.
        KBXSettings reread(rig.settings->filePath());
        // A fresh KBXSettings on the same file sees the value, so the write reached disk before
        // the completion ran.
        QCOMPARE(reread.string(KBXSettingsKey::TrustCookie), stored);
    }

    void trustFailureKeepsTheStoredValue()
    {
        ClientRig rig;
        rig.settings->setString(KBXSettingsKey::TrustCookie, QStringLiteral("older"));
        rig.on(QStringLiteral("identity"), QStringLiteral("GET /appleauth/auth/2sv/trust"), KBXLoopbackReply::json("{}", 500));
        bool done = false;
        KBXOptError error;
        // storeSessionCompletion performs the trust GET alone; its 500 reply must give -1011 and
        // leave "older" stored.
        rig.client->storeSessionCompletion([&](const KBXOptError &e) { error = e; done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
        QVERIFY(error);
        QCOMPARE(error->code, qint64(-1011));
        QCOMPARE(rig.settings->string(KBXSettingsKey::TrustCookie), QStringLiteral("older"));
    }

    void verificationHeadersStayOnLaterRequests()
    {
        ClientRig rig;
        rig.on(QStringLiteral("identity"), QStringLiteral("GET /appleauth/auth"), KBXLoopbackReply::json(HsaReply));
        rig.on(QStringLiteral("itc"), QStringLiteral("GET /WebObjects/iTunesConnect.woa/ra/apps/manageyourapps/summary/v2"),
               KBXLoopbackReply::json("{\"data\":{}}"));
        auto response = std::make_shared<KBXHTTPResponse>();
        response->statusCode = 200;
        // Lower-case header names in the response are still picked up.
        response->headerLines = {{"x-apple-id-session-id", "SID"}, {"scnt", "SC"}};
        TwoStepOutcome out;
        rig.client->handleTwoStepWithResponse(response, out.callback());
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 10000);

        bool done = false;
        // A later request to a different service, itc, must carry the same scnt and session id, so
        // the client keeps them beyond the one verification request.
        rig.client->refreshAppsSummaryCompletion([&](const KBXOptError &, const KBXJsonViewRef &) { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
        const KBXLoopbackRequest later = rig.log.last().request;
        QCOMPARE(rig.log.last().service, QStringLiteral("itc"));
        QCOMPARE(later.header("scnt"), QByteArray("SC"));
        QCOMPARE(later.header("X-Apple-Id-Session-Id"), QByteArray("SID"));
        QCOMPARE(later.header("Accept"), QByteArray("application/json"));

        // A reply without the two headers removes their entries.
        TwoStepOutcome again;
        // A response with no headers runs the options GET again; that request lacks both headers,
        // so the stored entries were removed rather than left over from the first call.
        rig.client->handleTwoStepWithResponse(std::make_shared<KBXHTTPResponse>(), again.callback());
        QTRY_COMPARE_WITH_TIMEOUT(again.calls, 1, 10000);
        QVERIFY(!rig.log.last().request.hasHeader("scnt"));
        QVERIFY(!rig.log.last().request.hasHeader("X-Apple-Id-Session-Id"));
    }
};

// QTEST_GUILESS_MAIN supplies a QCoreApplication, so the event loop the asynchronous requests need
// runs without a GUI.
QTEST_GUILESS_MAIN(TestItunesClientVerify)
#include "test_itunesclient_verify.moc"
