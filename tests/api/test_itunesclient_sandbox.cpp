// The client against korbex-sandbox: each sign-in flow sends exactly the requests
// it should, in order, and a full reporting run returns the current team's series.

#include "api/ItunesClient.h"
#include "api/KBXHTTPSession.h"
#include "platform/KBXSettings.h"
#include "support/KBXSandboxProcess.h"
#include "support/KBXTestEnv.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace kbxtest;

namespace {

// Entries read "service METHOD path", as sent() builds them; the sign-in starts with this logout
// on the reporting service.
const QString Logout = QStringLiteral("reporting GET /api/user/logout");
// The script that ItunesClient::serviceKeyFromScript reads the widget key from, fetched before the
// sign-in page.
const QString Key = QStringLiteral("itc GET /itc/static-resources/controllers/login_cntrl.js");
// The sign-in proper: the proof-of-work page, then the SRP exchange.
const QStringList Signin{QStringLiteral("identity GET /appleauth/auth/signin?widgetKey=*"),
                         QStringLiteral("identity POST /appleauth/auth/signin/init"),
                         QStringLiteral("identity POST /appleauth/auth/signin/complete?isRememberMeEnabled=true")};
// The three requests after the sign-in proper (route, woa, user detail) only appear once the
// identity service has accepted the sign-in.
const QString Route = QStringLiteral("itc GET /WebObjects/iTunesConnect.woa/wa/route?noext");
const QString Woa = QStringLiteral("itc GET /WebObjects/iTunesConnect.woa");
const QString Detail = QStringLiteral("asc GET /WebObjects/iTunesConnect.woa/ra/user/detail");
// Requested after Signin only when the account needs verification, which is how the two-step tests
// tell the paused sign-in apart.
const QString Options = QStringLiteral("identity GET /appleauth/auth");
// Sent after a code is accepted; it is what leaves a trust value in the settings file.
const QString Trust = QStringLiteral("identity GET /appleauth/auth/2sv/trust");
// The complete order for a sign-in that needs no code: logout, key script, the three sign-in
// requests, then route, woa and user detail; a trusted re-sign-in must match it exactly too.
const QStringList DirectSignin = QStringList{Logout, Key} + Signin + QStringList{Route, Woa, Detail};

// Collects what the two sign-in callbacks report; both callbacks write error, so the later one
// wins.
struct Outcome {
    bool completed = false;
    int twoStepCalls = 0;
    QJsonValue detail;
    KBXOptError error;
    // Starts at 99, which matches neither 0 nor 1, the values compared against, so a callback that
    // never ran fails the comparison.
    uint authType = 99;
    std::optional<QJsonArray> devices;
};

} // namespace

// Members are destroyed in reverse order, so m_client goes before m_settings, whose pointer it was
// given, and m_settings before the directory holding its file.
class TestItunesClientSandbox : public QObject {
    Q_OBJECT

    std::unique_ptr<KBXSandboxProcess> m_sandbox;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<KBXSettings> m_settings;
    std::unique_ptr<ItunesClient> m_client;

    // A fresh client (new session, empty cookie jar) sharing the settings file.
    void makeClient()
    {
        // The parse result is a variant whose index 0 holds the endpoints; any other index means
        // the sandbox's endpoints could not be read.
        const auto parsed = KBXEndpoints::parse(m_sandbox->endpoints());
        QVERIFY(parsed.index() == 0);
        KBXHTTPSession::Options options;
        // Matches the 10000 ms waits in the tests, so a stalled request fails within the same
        // window.
        options.timeoutMs = 10000;
        // Replacing m_client destroys the previous client, so nothing from the last session
        // reaches the next sign-in except what is stored in m_settings.
        m_client = std::make_unique<ItunesClient>(std::get<KBXEndpoints>(parsed), new KBXHTTPSession(options),
                                                  m_settings.get());
    }

    // "service METHOD path" of every request since the last clear, the widget key masked.
    QStringList sent() const
    {
        // Matches from widgetKey= to the end of the path, so
        // "/appleauth/auth/signin?widgetKey=abc" becomes "/appleauth/auth/signin?widgetKey=*" and
        // equals the first Signin line whatever key was issued.
        static const QRegularExpression key(QStringLiteral("widgetKey=.+$"));
        QStringList lines;
        // Holds only the requests since the last clearRequestLog, which is why each test clears it
        // before the step it checks.
        for (const QJsonObject &entry : m_sandbox->requestLog()) {
            QString path = entry.value(QLatin1String("path")).toString();
            path.replace(key, QStringLiteral("widgetKey=*"));
            lines << entry.value(QLatin1String("service")).toString() + QLatin1Char(' ')
                         + entry.value(QLatin1String("method")).toString() + QLatin1Char(' ') + path;
        }
        return lines;
    }

    // Starts the sign-in and returns at once; callers poll out with QTRY macros, and out must stay
    // alive until that wait ends because both callbacks write to it by reference.
    void signIn(const QString &email, const QString &password, Outcome &out)
    {
        m_client->signinWithEmail(
            email, password,
            [&out](const QString &, const QString &, uint authType, const std::optional<QJsonArray> &devices,
                   const KBXOptError &error) {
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

    // Unlike signIn this blocks, for up to 10 s; if the callback never runs it returns a "test"
    // error with code -1, so a hang reads as a failure rather than as success.
    KBXOptError submit(const QString &code, const QJsonValue &deviceID, uint authType)
    {
        bool done = false;
        KBXOptError error;
        m_client->handleTwoFactor(code, deviceID, authType, [&](const KBXOptError &e) { error = e; done = true; });
        if (!QTest::qWaitFor([&] { return done; }, 10000))
            return KBXError(QStringLiteral("test"), -1, QStringLiteral("no completion"));
        return error;
    }

private Q_SLOTS:
    void initTestCase()
    {
        isolateXdg();
        m_sandbox = std::make_unique<KBXSandboxProcess>();
        // "--apps 3" is passed to the sandbox; on a failed start its errorString is printed.
        QVERIFY2(m_sandbox->start({QStringLiteral("--apps"), QStringLiteral("3")}), qPrintable(m_sandbox->errorString()));
        m_dir = std::make_unique<QTemporaryDir>();
        m_settings = std::make_unique<KBXSettings>(m_dir->filePath(QStringLiteral("settings.ini")));
    }
    // Each test starts from a reset sandbox, no stored trust value and a new client; the log is
    // cleared last, so it holds only the test's own requests.
    void init()
    {
        QVERIFY(m_sandbox->reset());
        // Without this, a trust value left by an earlier verification test would let the two-step
        // accounts sign in with no code.
        m_settings->remove(KBXSettingsKey::TrustCookie);
        makeClient();
        m_sandbox->clearRequestLog();
    }
    void cleanupTestCase()
    {
        // The client is destroyed while the sandbox is still up; stop() must report exit code 0.
        m_client.reset();
        QCOMPARE(m_sandbox->stop(), 0);
    }

    // The direct account reaches the completion callback without a verification step, and its user
    // detail lists two associated accounts under data.associatedAccounts.
    void directSigninEstablishesTheWebSession()
    {
        Outcome out;
        signIn(QString::fromLatin1(sandbox::kDirect), QString::fromLatin1(sandbox::kPassword), out);
        QTRY_VERIFY_WITH_TIMEOUT(out.completed, 10000);
        QVERIFY2(!out.error, out.error ? qPrintable(out.error->toString()) : "");
        QCOMPARE(out.twoStepCalls, 0);
        const QJsonArray teams = out.detail.toObject().value("data").toObject().value("associatedAccounts").toArray();
        QCOMPARE(teams.size(), 2);
        QCOMPARE(sent(), DirectSignin);
    }

    // A wrong password fails with Korbex code 1002 after the complete request, and none of route,
    // woa or detail follows.
    void wrongPasswordEndsTheSignin()
    {
        Outcome out;
        signIn(QString::fromLatin1(sandbox::kDirect), QStringLiteral("wrong"), out);
        QTRY_VERIFY_WITH_TIMEOUT(out.completed, 10000);
        QVERIFY(out.error);
        QCOMPARE(out.error->domain, QString::fromLatin1(KBXErrorDomain::Korbex));
        QCOMPARE(out.error->code, qint64(1002));
        QCOMPARE(out.twoStepCalls, 0);
        QCOMPARE(sent(), QStringList({Logout, Key}) + Signin);
    }

    // channel is 3 for a code sent to a device, and 1 and 2 for the text and voice rows; sendLine
    // and submitLine take the device id through "%1".
    void verificationThenTrustedSignin_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<uint>("authType");
        QTest::addColumn<uint>("channel");      // where the code is asked for
        QTest::addColumn<QString>("sendLine");  // "%1": the device id
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("submitLine");
        QTest::newRow("two-step, code to a device")
            << QString::fromLatin1(sandbox::kTwoStep) << 0u << 3u
            << "identity PUT /appleauth/auth/verify/device/%1/securitycode" << QString::fromLatin1(sandbox::kTwoStepCode)
            << "identity POST /appleauth/auth/verify/device/%1/securitycode";
        // Text and voice share the phone path and differ only in the channel value passed to
        // sendTwoStepCodeVia.
        QTest::newRow("two-factor, code by text message")
            << QString::fromLatin1(sandbox::kTwoFactor) << 1u << 1u << "identity PUT /appleauth/auth/verify/phone"
            << QString::fromLatin1(sandbox::kTwoFactorCode) << "identity POST /appleauth/auth/verify/trusteddevice/securitycode";
        QTest::newRow("two-factor, code by voice call")
            << QString::fromLatin1(sandbox::kTwoFactor) << 1u << 2u << "identity PUT /appleauth/auth/verify/phone"
            << QString::fromLatin1(sandbox::kTwoFactorCode) << "identity POST /appleauth/auth/verify/trusteddevice/securitycode";
    }
    void verificationThenTrustedSignin()
    {
        QFETCH(QString, email);
        QFETCH(uint, authType);
        QFETCH(uint, channel);
        QFETCH(QString, sendLine);
        QFETCH(QString, code);
        QFETCH(QString, submitLine);

        Outcome out;
        signIn(email, QString::fromLatin1(sandbox::kPassword), out);
        // Exactly one two-step callback and no completion means the sign-in paused at
        // verification, with the Options request as its last step.
        QTRY_COMPARE_WITH_TIMEOUT(out.twoStepCalls, 1, 10000);
        QVERIFY(!out.completed);
        QVERIFY2(!out.error, out.error ? qPrintable(out.error->toString()) : "");
        QCOMPARE(out.authType, authType);
        QVERIFY(out.devices);
        QCOMPARE(out.devices->size(), 2);
        QCOMPARE(sent(), QStringList({Logout, Key}) + Signin + QStringList{Options});

        // The first listed device's id is used both for the request and for the expected paths.
        const QJsonValue deviceID = out.devices->first().toObject().value(QLatin1String("id"));
        // The id can arrive as a JSON string or a number, so a number such as 7 is turned into "7"
        // for the path.
        const QString deviceText = deviceID.isString() ? deviceID.toString() : QString::number(deviceID.toInteger());
        m_sandbox->clearRequestLog();
        bool sentCode = false;
        KBXOptError sendError;
        // Only the error is used here; the auth type and device list handed back are ignored.
        m_client->sendTwoStepCodeVia(channel, deviceID, [&](uint, const std::optional<QJsonArray> &, const KBXOptError &e) {
            sendError = e;
            sentCode = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(sentCode, 10000);
        QVERIFY2(!sendError, sendError ? qPrintable(sendError->toString()) : "");

        const KBXOptError error = submit(code, deviceID, authType);
        QVERIFY2(!error, error ? qPrintable(error->toString()) : "");
        // The send, the submit with the device id in its path, and then the trust request, in that
        // order.
        QCOMPARE(sent(), QStringList({sendLine.arg(deviceText), submitLine.arg(deviceText), Trust}));
        QVERIFY(!m_settings->string(KBXSettingsKey::TrustCookie).isEmpty());

        // The next sign-in, from a fresh session, sends the trust value and needs no code.
        makeClient();
        // The trusted sign-in must send exactly DirectSignin: no Options request and no
        // verification.
        m_sandbox->clearRequestLog();
        Outcome again;
        signIn(email, QString::fromLatin1(sandbox::kPassword), again);
        QTRY_VERIFY_WITH_TIMEOUT(again.completed, 10000);
        QVERIFY2(!again.error, again.error ? qPrintable(again.error->toString()) : "");
        QCOMPARE(again.twoStepCalls, 0);
        QCOMPARE(sent(), DirectSignin);
    }

    // Each of the first four wrong codes fails with 1000, the fifth with 1001, and no trust value
    // is stored.
    void wrongCodesLockTheAccount()
    {
        Outcome out;
        signIn(QString::fromLatin1(sandbox::kTwoFactor), QString::fromLatin1(sandbox::kPassword), out);
        QTRY_COMPARE_WITH_TIMEOUT(out.twoStepCalls, 1, 10000);
        m_sandbox->clearRequestLog();
        for (int attempt = 1; attempt <= 4; ++attempt) {
            // A null device id with auth type 1 goes to the trusteddevice path, which carries no
            // id.
            const KBXOptError error = submit(QStringLiteral("000000"), QJsonValue(), 1);
            QVERIFY(error);
            QCOMPARE(error->domain, QString::fromLatin1(KBXErrorDomain::Korbex));
            QCOMPARE(error->code, qint64(1000));
        }
        const KBXOptError locked = submit(QStringLiteral("000000"), QJsonValue(), 1);
        QVERIFY(locked);
        QCOMPARE(locked->code, qint64(1001));
        // Five submissions and never a trust request.
        QCOMPARE(sent(), QStringList(5, QStringLiteral("identity POST /appleauth/auth/verify/trusteddevice/securitycode")));
        // isNull rather than isEmpty: the key must be absent from the settings, not merely blank.
        QVERIFY(m_settings->string(KBXSettingsKey::TrustCookie).isNull());
    }

    // The client from init has never signed in, and asking for a code then fails with Korbex code
    // 1004.
    void verificationWithoutSessionHeadersIsUnauthorized()
    {
        bool done = false;
        KBXOptError error;
        m_client->sendTwoStepCodeVia(0, QJsonValue(), [&](uint, const std::optional<QJsonArray> &, const KBXOptError &e) {
            error = e;
            done = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
        QVERIFY(error);
        QCOMPARE(error->domain, QString::fromLatin1(KBXErrorDomain::Korbex));
        QCOMPARE(error->code, qint64(1004));
    }

    void reportingReturnsTheCurrentTeamsSeries()
    {
        Outcome out;
        signIn(QString::fromLatin1(sandbox::kDirect), QString::fromLatin1(sandbox::kPassword), out);
        QTRY_VERIFY_WITH_TIMEOUT(out.completed, 10000);
        QVERIFY(!out.error);
        QString otherTeam;
        // otherTeam ends as the last team whose id differs from kSharedTeam;
        // toVariant().toString() turns a numeric id into text too.
        for (const QJsonValue &team : out.detail.toObject().value("data").toObject().value("associatedAccounts").toArray()) {
            const QString id = team.toObject().value("contentProvider").toObject().value("contentProviderId").toVariant().toString();
            if (id != QLatin1String(sandbox::kSharedTeam))
                otherTeam = id;
        }
        QVERIFY(!otherTeam.isEmpty());

        // A failed check inside this lambda returns only from the lambda, which is why the caller
        // checks currentTestFailed afterwards.
        const auto refresh = [this](const QString &providerId) {
            m_sandbox->clearRequestLog();
            bool summaryDone = false;
            KBXOptError summaryError;
            // The apps summary is fetched before the sale data, matching the order the expected
            // request list at the end requires.
            m_client->refreshAppsSummaryCompletion([&](const KBXOptError &e, const KBXJsonViewRef &) {
                summaryError = e;
                summaryDone = true;
            });
            QTRY_VERIFY_WITH_TIMEOUT(summaryDone, 10000);
            QVERIFY2(!summaryError, summaryError ? qPrintable(summaryError->toString()) : "");
            bool done = false;
            KBXOptError error;
            QJsonValue series;
            m_client->refreshSaleDataCompletion([&](const KBXOptError &e, const KBXJsonViewRef &r) {
                error = e;
                series = r.value.toJsonValue();
                done = true;
            });
            QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
            QVERIFY2(!error, error ? qPrintable(error->toString()) : "");

            // Every content item of the team's ranked list, with its figures per day.
            const QJsonObject expected = m_sandbox->expected(providerId);
            // Each series entry is keyed by the key of its first metadata object, and the keys
            // must follow the sandbox's ranked order exactly.
            QStringList keys;
            for (const QJsonValue &entry : series.toArray())
                keys << entry.toObject().value("metadata").toArray().first().toObject().value("key").toString();
            QStringList ranked;
            for (const QJsonValue &id : expected.value("ranked").toArray())
                ranked << id.toString();
            // An empty ranked list would make the comparison pass trivially.
            QVERIFY(!ranked.isEmpty());
            QCOMPARE(keys, ranked);
            for (const QJsonValue &figure : expected.value("figures").toArray()) {
                const QString id = figure.toObject().value("contentId").toString();
                const QJsonArray points = series.toArray().at(keys.indexOf(id)).toObject().value("data").toArray();
                const QJsonArray days = figure.toObject().value("days").toArray();
                QCOMPARE(points.size(), days.size());
                for (int i = 0; i < days.size(); ++i) {
                    const QJsonObject day = days.at(i).toObject();
                    const QJsonObject point = points.at(i).toObject();
                    // The client's units_utc and Royalty_utc must equal the sandbox's units and
                    // proceeds for the same day, point by point.
                    QCOMPARE(point.value("day"), day.value("day"));
                    QCOMPARE(point.value("units_utc").toDouble(), day.value("units").toDouble());
                    QCOMPARE(point.value("Royalty_utc").toDouble(), day.value("proceeds").toDouble());
                }
            }
        };

        // Right after sign-in, the series must match the figures the sandbox expects for
        // kSharedTeam.
        refresh(QString::fromLatin1(sandbox::kSharedTeam));
        if (QTest::currentTestFailed())
            return;
        const QString cube = QStringLiteral("/gsf/salesTrendsApp/businessareas/InternetServices/subjectareas/iTunes/vcubes/")
                             + m_client->cubeIdForSale().value_or(QString());
        // The summary on itc, then profile, csrf-guard, rank and timeseries on the reporting
        // service, in that order.
        QCOMPARE(sent(), QStringList({QStringLiteral("itc GET /WebObjects/iTunesConnect.woa/ra/apps/manageyourapps/summary/v2"),
                                      QStringLiteral("reporting GET /gsf/salesTrendsApp/user/profile"),
                                      QStringLiteral("reporting GET /gsf/owasp/csrf-guard.js"),
                                      QStringLiteral("reporting POST ") + cube + QStringLiteral("/rank"),
                                      QStringLiteral("reporting POST ") + cube + QStringLiteral("/timeseries/")}));

        bool switched = false;
        KBXOptError switchError;
        // After switching to the other team, the same refresh must match that team's figures.
        m_client->refreshTeamWithProviderId(otherTeam, [&](const KBXOptError &e) { switchError = e; switched = true; });
        QTRY_VERIFY_WITH_TIMEOUT(switched, 10000);
        QVERIFY2(!switchError, switchError ? qPrintable(switchError->toString()) : "");
        refresh(otherTeam);
    }
};

QTEST_GUILESS_MAIN(TestItunesClientSandbox)
#include "test_itunesclient_sandbox.moc"
