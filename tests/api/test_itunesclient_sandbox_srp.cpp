// The SRP sign-in against korbex-sandbox: both password derivations, the faults
// the identity service answers with, the plain sign-in only where both sides are
// set up for it, the sandbox's checks of the proof of work, and a request log in
// which no request of a default sign-in carries the password in any form.

#include "api/ItunesClient.h"
#include "api/KBXHTTPSession.h"
#include "api/KBXHashcash.h"
#include "platform/KBXSettings.h"
#include "support/KBXSandboxProcess.h"
#include "support/KBXTestEnv.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <memory>

using namespace kbxtest;

namespace {

// authType starts at 99, which is neither 0 nor 1, the values the tests expect.
struct Outcome {
    bool completed = false;
    int twoStepCalls = 0;
    uint authType = 99;
    KBXOptError error;
};

// The password in every form a log, an eavesdropper or the service could read
// back: as typed, URL-encoded, base64, hexadecimal, and its SHA-256 digest.
QList<QByteArray> passwordForms(const QByteArray &password)
{
    // Eight forms are checked; for "ab" they include "6162" as hex and "YWI=" as base64, plus the
    // upper-case hex and the SHA-256 digest in three encodings.
    const QByteArray digest = QCryptographicHash::hash(password, QCryptographicHash::Sha256);
    return {password, QUrl::toPercentEncoding(QString::fromUtf8(password)), password.toBase64(), password.toHex(),
            password.toHex().toUpper(), digest.toHex(), digest.toHex().toUpper(), digest.toBase64()};
}

// Each logged request becomes one compact JSON line, so a single substring search covers every
// field of every request.
QByteArray logText(const KBXSandboxProcess &sandbox)
{
    QByteArray all;
    for (const QJsonObject &entry : sandbox.requestLog())
        all += QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n';
    return all;
}

// Sets or, for a null value, unsets a variable for the object's lifetime, then restores it; m_had
// separates an unset variable from one set to an empty value, which qgetenv alone cannot.
class EnvironmentValue {
public:
    EnvironmentValue(const char *name, const QByteArray &value) : m_name(name), m_old(qgetenv(name)), m_had(qEnvironmentVariableIsSet(name))
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~EnvironmentValue()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    QByteArray m_old;
    bool m_had;
};

} // namespace

class TestItunesClientSandboxSrp : public QObject {
    Q_OBJECT

    std::unique_ptr<KBXSandboxProcess> m_sandbox;
    // Declared before m_settings, so the directory outlives the settings object that writes into
    // it.
    QTemporaryDir m_dir;
    std::unique_ptr<KBXSettings> m_settings;

    // Takes the sandbox as an argument so protocolSettings can aim a client at its own process; an
    // unreadable endpoint description gives nullptr.
    std::unique_ptr<ItunesClient> client(const KBXSandboxProcess &sandbox)
    {
        const auto parsed = KBXEndpoints::parse(sandbox.endpoints());
        if (parsed.index() != 0)
            return nullptr;
        KBXHTTPSession::Options options;
        options.timeoutMs = 10000;
        return std::make_unique<ItunesClient>(std::get<KBXEndpoints>(parsed), new KBXHTTPSession(options), m_settings.get());
    }

    static Outcome signIn(ItunesClient &client, const QString &email, const QString &password)
    {
        Outcome out;
        client.signinWithEmail(
            email, password,
            [&out](const QString &, const QString &, uint authType, const std::optional<QJsonArray> &,
                   const KBXOptError &error) {
                ++out.twoStepCalls;
                out.authType = authType;
                out.error = error;
            },
            [&out](const QJsonValue &, const KBXOptError &error) {
                out.completed = true;
                out.error = error;
            });
        (void)QTest::qWaitFor([&] { return out.completed || out.twoStepCalls > 0; }, 15000);
        return out;
    }

    // The proof-of-work demand of the sign-in page: (bits, challenge).
    QPair<int, QString> demand()
    {
        const QByteArray script = m_sandbox->request("itc", "GET", "/itc/static-resources/controllers/login_cntrl.js").body;
        const QString key = ItunesClient::serviceKeyFromScript(script).value_or(QString());
        const SandboxReply page = m_sandbox->request("identity", "GET", "/appleauth/auth/signin?widgetKey=" + key.toUtf8());
        return {page.header("X-Apple-HC-Bits").toInt(), QString::fromLatin1(page.header("X-Apple-HC-Challenge"))};
    }

    SandboxReply init(const QByteArray &stamp)
    {
        // The "a" value is a fixed 256-byte value; only the stamp handling is under test, so the
        // init reply's proofs are never used.
        const QByteArray body = QJsonDocument(QJsonObject{{"a", QString::fromLatin1(QByteArray(256, '\x07').toBase64())},
                                                          {"accountName", QString::fromLatin1(sandbox::kDirect)},
                                                          {"protocols", QJsonArray{"s2k", "s2k_fo"}}})
                                    .toJson(QJsonDocument::Compact);
        QList<QPair<QByteArray, QByteArray>> headers{{"Content-Type", "application/json"}};
        // A null stamp leaves the header out entirely, which is the "missing" case below.
        if (!stamp.isNull())
            headers.append({"X-Apple-HC", stamp});
        return m_sandbox->request("identity", "POST", "/appleauth/auth/signin/init", body, headers);
    }

private Q_SLOTS:
    void initTestCase()
    {
        isolateXdg();
        // Unset so that the shared sandbox tests all use the default sign-in, not the legacy one.
        qunsetenv("KORBEX_SIGNIN");
        m_settings = std::make_unique<KBXSettings>(m_dir.filePath(QStringLiteral("settings.ini")));
        m_sandbox = std::make_unique<KBXSandboxProcess>();
        QVERIFY2(m_sandbox->start({QStringLiteral("--apps"), QStringLiteral("2")}), qPrintable(m_sandbox->errorString()));
    }
    void init()
    {
        QVERIFY(m_sandbox->reset());
        m_sandbox->clearRequestLog();
        m_settings->remove(KBXSettingsKey::TrustCookie);
    }
    void cleanupTestCase() { QCOMPARE(m_sandbox->stop(), 0); }

    // The three accounts sign in (or reach their verification) and nothing sent
    // carries the password; neither does a wrong password's attempt.
    void defaultSigninNeverSendsThePassword()
    {
        // Each case gives the expected count of two-step callbacks and the expected error code,
        // where 0 means no error.
        const struct { const char *email; const char *password; int twoStep; qint64 code; } cases[] = {
            {sandbox::kDirect, sandbox::kPassword, 0, 0},
            {sandbox::kTwoStep, sandbox::kPassword, 1, 0},
            {sandbox::kTwoFactor, sandbox::kPassword, 1, 0},
            {sandbox::kDirect, "Wrong-Pass-2", 0, 1002},
        };
        for (const auto &c : cases) {
            // A new client per case; the log is not cleared between cases, so the check after the
            // loop covers all four sign-ins.
            auto api = client(*m_sandbox);
            const Outcome out = signIn(*api, QString::fromLatin1(c.email), QString::fromUtf8(c.password));
            QCOMPARE(out.twoStepCalls, c.twoStep);
            QCOMPARE(out.completed, !c.twoStep);
            if (c.code)
                QVERIFY2(out.error && out.error->code == c.code, out.error ? qPrintable(out.error->toString()) : c.email);
            else
                QVERIFY2(!out.error, out.error ? qPrintable(out.error->toString()) : "");
            if (c.twoStep)
                QCOMPARE(out.authType, QByteArray(c.email) == sandbox::kTwoStep ? 0u : 1u);
        }
        const QByteArray log = logText(*m_sandbox);
        // Proves the SRP exchange reached its last step, so the password check below is not
        // passing on an empty log.
        QVERIFY(log.contains("/appleauth/auth/signin/complete"));
        for (const char *password : {sandbox::kPassword, "Wrong-Pass-2"})
            for (const QByteArray &form : passwordForms(password))
                QVERIFY2(!log.contains(form), form.constData());
    }

    void serviceFaultsEndTheSignin_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("value");
        QTest::addColumn<qint64>("code");
        // "completes" counts the complete requests that arrived, so a faulty init reply must stop
        // the sign-in before any complete is sent.
        QTest::addColumn<int>("completes"); // complete requests that reached the service
        QTest::newRow("412: accept the terms on the web") << "/appleauth/auth/signin/complete" << "status" << 412
                                                          << qint64(1005) << 1;
        QTest::newRow("503: busy") << "/appleauth/auth/signin/complete" << "status" << 503 << qint64(1006) << 1;
        QTest::newRow("malformed init reply") << "/appleauth/auth/signin/init" << "notjson" << 0 << qint64(1007) << 0;
        QTest::newRow("init answered with an HTML page") << "/appleauth/auth/signin/init" << "html" << 0 << qint64(1007)
                                                          << 0;
    }
    void serviceFaultsEndTheSignin()
    {
        QFETCH(QString, path);
        QFETCH(QString, kind);
        QFETCH(int, value);
        QFETCH(qint64, code);
        QFETCH(int, completes);
        // The fault is set before the client exists, so the very first matching request meets it.
        QVERIFY(m_sandbox->setFault("identity", path, kind, value));
        auto api = client(*m_sandbox);
        const Outcome out = signIn(*api, QString::fromLatin1(sandbox::kDirect), QString::fromLatin1(sandbox::kPassword));
        QVERIFY(out.completed);
        QVERIFY(out.error);
        QCOMPARE(out.error->domain, QString::fromLatin1(KBXErrorDomain::Korbex));
        QCOMPARE(out.error->code, code);
        QVERIFY(!out.error->description.isEmpty());
        int sent = 0;
        // Matched by prefix because the logged path carries the isRememberMeEnabled query.
        for (const QJsonObject &entry : m_sandbox->requestLog("identity"))
            sent += entry.value("path").toString().startsWith(QLatin1String("/appleauth/auth/signin/complete"));
        QCOMPARE(sent, completes);
        // The sign-in is over: nothing after the identity service was asked for.
        QVERIFY(m_sandbox->requestLog("asc").isEmpty());
    }

    // Each side speaks only what it is set up for; there is no fallback.
    void protocolSettings_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("legacy");
        QTest::addColumn<bool>("signsIn");
        QTest::addColumn<bool>("passwordSent");
        // Columns: whether KORBEX_SIGNIN asks for the legacy sign-in, whether the sign-in ends
        // without error, and whether the password appears in the log.
        QTest::newRow("s2k_fo service") << QStringList{"--srp-protocol", "s2k_fo"} << false << true << false;
        QTest::newRow("no proof of work asked") << QStringList{"--hashcash-bits", "0"} << false << true << false;
        QTest::newRow("legacy setting, legacy service") << QStringList{"--legacy-signin"} << true << true << true;
        QTest::newRow("SRP client, legacy service") << QStringList{"--legacy-signin"} << false << false << false;
        // A legacy client against an SRP service still sends the password, and the sign-in fails.
        QTest::newRow("legacy client, SRP service") << QStringList{} << true << false << true;
    }
    void protocolSettings()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, legacy);
        QFETCH(bool, signsIn);
        QFETCH(bool, passwordSent);
        // The destructor restores the variable when the function returns, including early returns
        // from failed checks.
        const EnvironmentValue setting("KORBEX_SIGNIN", legacy ? QByteArray("legacy") : QByteArray());
        QCOMPARE(ItunesClient::legacySigninRequested(), legacy);
        // A separate sandbox process with this row's arguments; m_sandbox keeps running untouched.
        KBXSandboxProcess service;
        QVERIFY2(service.start(arguments + QStringList{"--apps", "1"}), qPrintable(service.errorString()));
        for (const char *email : {sandbox::kDirect, sandbox::kTwoFactor}) {
            auto api = client(service);
            const Outcome out = signIn(*api, QString::fromLatin1(email), QString::fromLatin1(sandbox::kPassword));
            // Either completed or paused at verification, for the direct and the two-factor
            // accounts alike.
            QVERIFY(out.completed || out.twoStepCalls == 1);
            QCOMPARE(!out.error, signsIn);
        }
        const QByteArray log = logText(service);
        QCOMPARE(log.contains(sandbox::kPassword), passwordSent);
        int plain = 0;
        for (const QJsonObject &entry : service.requestLog("identity"))
            plain += entry.value("method").toString() == QLatin1String("POST")
                && entry.value("path").toString().startsWith(QLatin1String("/appleauth/auth/signin?"));
        QCOMPARE(plain > 0, legacy);
        QCOMPARE(service.stop(), 0);
    }

    // The sandbox takes a stamp only with enough zero bits, a fresh date, a
    // challenge it issued, and only once.
    void sandboxChecksTheProofOfWork()
    {
        const auto [bits, challenge] = demand();
        // 10 is the sandbox's default proof-of-work demand, since no --hashcash-bits argument was
        // given here.
        QCOMPARE(bits, 10);
        QVERIFY(!challenge.isEmpty());
        const QDateTime now = QDateTime::currentDateTimeUtc();

        // A stamp that claims the bits without having them.
        QByteArray weak;
        // Tries counters until a stamp lacks 10 leading zero bits; about 1023 in 1024 hashes lack
        // them, so the first counter almost always works.
        for (int counter = 0; weak.isEmpty(); ++counter) {
            const QByteArray s = QStringLiteral("1:10:%1:%2::%3").arg(now.toString("yyyyMMddHHmmss"), challenge).arg(counter).toLatin1();
            if (!KBXHashcash::hasLeadingZeroBits(s, 10))
                weak = s;
        }
        // Each entry must be refused with status 400.
        const struct { const char *name; QByteArray stamp; } refused[] = {
            {"missing", QByteArray()},
            {"too few zero bits", weak},
            {"fewer bits than asked", *KBXHashcash::mint(4, challenge, now)},
            {"stale", *KBXHashcash::mint(10, challenge, now.addSecs(-3600))},
            {"unknown challenge", *KBXHashcash::mint(10, QStringLiteral("not-issued"), now)},
            {"malformed", QByteArray("1:10:garbage")},
        };
        for (const auto &r : refused)
            QVERIFY2(init(r.stamp).status == 400, r.name);

        // A correct stamp is accepted once; "AAAA" below stands for wrong proofs, so the complete
        // request fails with 401.
        const QByteArray good = *KBXHashcash::mint(10, challenge, now);
        const SandboxReply first = init(good);
        QCOMPARE(first.status, 200);
        // A complete request uses the stamp up, whatever the proofs.
        const QByteArray complete = QJsonDocument(QJsonObject{{"accountName", QString::fromLatin1(sandbox::kDirect)},
                                                              {"c", first.json().value("c")},
                                                              {"m1", "AAAA"},
                                                              {"m2", "AAAA"},
                                                              {"rememberMe", true},
                                                              {"trustTokens", QJsonArray()}})
                                        .toJson(QJsonDocument::Compact);
        QCOMPARE(m_sandbox->request("identity", "POST", "/appleauth/auth/signin/complete?isRememberMeEnabled=true",
                                    complete, {{"Content-Type", "application/json"}, {"X-Apple-HC", good}})
                     .status,
                 401);
        // The stamp is used up by that complete request even though it failed, so a second init
        // with it is refused.
        QCOMPARE(init(good).status, 400);
    }
};

// Runs the tests with a QCoreApplication event loop and no GUI.
QTEST_GUILESS_MAIN(TestItunesClientSandboxSrp)
#include "test_itunesclient_sandbox_srp.moc"
