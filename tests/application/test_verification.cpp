// One verification against korbex-sandbox: the texts of every failure, the typed
// device list, codes by each channel, submission, the lock, and what a verified
// account leaves behind.

#include "test_itcmodule_rig.h"

#include "application/KBXVerification.h"

#include <QSignalSpy>

using namespace kbxaccounts;

namespace {
// Sandbox account names as strings; the tests below expect the two-step one to report auth type 0
// with four-character codes, and the two-factor one six-character codes.
const QString TwoStep = QString::fromLatin1(kbxtest::sandbox::kTwoStep);
const QString TwoFactor = QString::fromLatin1(kbxtest::sandbox::kTwoFactor);
// Domain of the client's own error codes, the one whose codes messageFor maps to specific
// sentences in the message table.
const QString ClientDomain = QString::fromLatin1(KBXErrorDomain::Korbex);

// Signs in until the service asks for a code; returns the handler's arguments
// (`asked` false when no code was asked for in time).
struct Request {
    // Stays 99 when the handler never ran, so it differs from the 0 that the two-step account
    // reports.
    uint authType = 99;
    std::optional<QJsonArray> devices;
    bool asked = false;
};

Request signInUntilVerification(Rig &rig, const QString &email)
{
    // Shared with the handler, which may still be called after a timeout.
    const auto request = std::make_shared<Request>();
    // Only the verification handler records anything; the failure handler ignores its error, so a
    // refused sign-in shows up only as `asked` still being false once the wait below ends.
    rig.auth()->loginWithUsername(
        email, sandboxPassword(),
        [request](const QString &, const QString &, uint type, const std::optional<QJsonArray> &devices,
                  const KBXOptError &) {
            request->authType = type;
            request->devices = devices;
            request->asked = true;
        },
        [](const KBXOptError &) {});
    // qWaitFor keeps the event loop running so that network replies and the handler can arrive; a
    // timeout only warns, which is why every caller checks request.asked itself.
    if (!QTest::qWaitFor([&] { return request->asked; }, 10000))
        qWarning("%s was not asked for a code within 10 s", qPrintable(email));
    // Returns a copy, so a handler call that arrives later changes the shared object but not what
    // the test holds.
    return *request;
}
} // namespace

// Every test uses one sandbox process started once for the class; init resets it and empties its
// request log before each test function, so request counts and stored state cover only the current
// test.
class TestVerification : public QObject {
    Q_OBJECT

    std::unique_ptr<kbxtest::KBXSandboxProcess> m_sandbox;

private Q_SLOTS:
    void initTestCase()
    {
        kbxtest::isolateXdg();
        m_sandbox = std::make_unique<kbxtest::KBXSandboxProcess>();
        // A failure here fails initTestCase, which makes QtTest skip every test function; the
        // sandbox's error text is printed with it.
        QVERIFY2(m_sandbox->start({QStringLiteral("--apps"), QStringLiteral("2")}), qPrintable(m_sandbox->errorString()));
    }
    void init()
    {
        // Both steps run before every test function and every data row, so each Rig starts from
        // the sandbox's reset state with no logged requests.
        QVERIFY(m_sandbox->reset());
        m_sandbox->clearRequestLog();
    }
    void cleanupTestCase() { QCOMPARE(m_sandbox->stop(), 0); }

    void messages_data()
    {
        QTest::addColumn<QString>("domain");
        QTest::addColumn<qint64>("code");
        QTest::addColumn<QString>("message"); // "<null>": the window keeps its text
        // Each row pairs an error's domain and code with the sentence messageFor must return; code
        // 1000 gets its client sentence only in the client domain and the generic text elsewhere,
        // while -1001 gives the network text in two different domains.
        QTest::newRow("wrong code") << ClientDomain << qint64(1000) << "Incorrect verification code.";
        QTest::newRow("unauthorized") << ClientDomain << qint64(1004) << "Request failed: unauthorized.";
        QTest::newRow("locked") << ClientDomain << qint64(1001)
                                << "You have entered an incorrect verification code too many times. Try again later.";
        QTest::newRow("other client code") << ClientDomain << qint64(1002) << "<null>";
        QTest::newRow("time-out") << QStringLiteral("NSURLErrorDomain") << qint64(-1001) << "Network Error";
        QTest::newRow("time-out of another domain") << QStringLiteral("in.korbex.store") << qint64(-1001)
                                                    << "Network Error";
        // The error below is built with the description "x", and only this row expects it,
        // appended after the keyring sentence.
        QTest::newRow("keyring refused the password") << QStringLiteral("in.korbex.keychain") << qint64(1)
                                                      << "The password could not be stored in the keyring. x";
        QTest::newRow("other transport error") << QStringLiteral("NSURLErrorDomain") << qint64(-1004) << "Unknow Error";
        QTest::newRow("client-domain code in another domain")
            << QStringLiteral("NSCocoaErrorDomain") << qint64(1000) << "Unknow Error";
    }
    void messages()
    {
        QFETCH(QString, domain);
        QFETCH(qint64, code);
        QFETCH(QString, message);
        // messageFor is static, so the mapping is tested without any sign-in or sandbox request.
        const QString text = KBXVerification::messageFor(KBXError(domain, code, QStringLiteral("x")));
        // isNull rather than isEmpty: an empty but non-null text would fail the "<null>" rows.
        if (message == QLatin1String("<null>"))
            QVERIFY(text.isNull());
        else
            QCOMPARE(text, message);
        // This check does not use the row's data, so it repeats in every row; the hint puts the
        // given destination unchanged into its sentence.
        QCOMPARE(KBXVerification::codeSentHint(QStringLiteral("+44 ••34")),
                 QStringLiteral("A message with a verification code has been sent to +44 ••34. Enter the code to "
                                "continue."));
    }

    void devicesAreTypedRecords()
    {
        // The array mixes an object with a name, one with only a dial-code number, a bare number,
        // and an object with only an id.
        const QJsonArray raw{QJsonObject{{"id", 7}, {"name", "Phone"}},
                             QJsonObject{{"id", "b2"}, {"numberWithDialCode", "+1 ••21"}},
                             QJsonValue(3),
                             QJsonObject{{"id", 9}}};
        const QList<KBXTrustedDevice> list = KBXTrustedDevice::listFrom(raw);
        // The bare number is dropped and the three objects are kept in order, including the one
        // with only an id.
        QCOMPARE(list.size(), 3);
        QCOMPARE(list[0].id, QJsonValue(7));
        // label() gives the name when there is one, otherwise numberWithDialCode, and an empty
        // string when neither is present; ids keep their JSON type, number or string.
        QCOMPARE(list[0].label(), QStringLiteral("Phone"));
        QCOMPARE(list[1].id, QJsonValue(QStringLiteral("b2")));
        QCOMPARE(list[1].label(), QStringLiteral("+1 ••21"));
        QCOMPARE(list[2].label(), QString());
        // Absent devices give an empty list rather than an error.
        QVERIFY(KBXTrustedDevice::listFrom(std::nullopt).isEmpty());
    }

    // Two-factor: a code by text message, a wrong code, a code of the wrong length
    // (refused without a request), then the right one: the account is recorded with
    // its own teams and, asked for, the refresh engine runs.
    void twoFactorVerifies()
    {
        // Each test builds its own Rig on the shared sandbox, so signed-in state and stored
        // records do not carry over between tests.
        Rig rig(m_sandbox.get());
        // The current team of an account signed in before.
        rig.settings->setString(KBXSettingsKey::CurrentProviderId, QStringLiteral("118000002"));
        const Request request = signInUntilVerification(rig, TwoFactor);
        QVERIFY(request.asked);
        // The last argument asks for the refresh engine to run after success;
        // twoStepUsesTheChosenDevice passes false and checks that nothing starts.
        KBXVerification verification(rig.auth(), TwoFactor, sandboxPassword(), request.authType, request.devices, true);
        QCOMPARE(verification.codeLength(), 6);
        QCOMPARE(verification.devices().size(), 2);
        QSignalSpy sent(&verification, &KBXVerification::codeSent);
        QSignalSpy failed(&verification, &KBXVerification::submitFailed);
        QSignalSpy verified(&verification, &KBXVerification::verified);
        QSignalSpy busy(&verification, &KBXVerification::busyChanged);

        // Asking for a code by text message to the second device makes the verification busy at
        // once, before the reply arrives.
        verification.requestCode(KBXVerification::TextMessage, verification.devices().at(1));
        QVERIFY(verification.isBusy());
        verification.submitCode(QStringLiteral("123456")); // ignored while busy
        QTRY_COMPARE_WITH_TIMEOUT(sent.size(), 1, 10000);
        QCOMPARE(sent.first().at(0).value<KBXVerification::Channel>(), KBXVerification::TextMessage);
        QCOMPARE(sent.first().at(1).toString(), verification.devices().at(1).numberWithDialCode);
        // No request reached the code-submission path, which shows that the submission made while
        // busy was dropped rather than queued.
        QCOMPARE(rig.count(QStringLiteral("/securitycode")), 0);

        // Five characters against a six-character code: refused locally with the wrong-code
        // sentence and, as the count below shows, without a request.
        verification.submitCode(QStringLiteral("12345"));
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 10000);
        QCOMPARE(failed.last().at(1).toString(), QStringLiteral("Incorrect verification code."));
        QCOMPARE(rig.count(QStringLiteral("/securitycode")), 0);

        // Right length but wrong value: this code reaches the service, fails with the WrongCode
        // client error, and stores neither a secret nor an account.
        verification.submitCode(QStringLiteral("000000"));
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 2, 10000);
        QCOMPARE(failed.last().at(0).value<KBXError>().code, qint64(KBXClientError::WrongCode));
        QVERIFY(rig.secrets->items().isEmpty());
        QCOMPARE(rig.db()->count(KBMEntity::Account), qint64(0));

        // Written with a space, the right code still verifies, so the space does not count against
        // the six-character length.
        verification.submitCode(QStringLiteral("123 456"));
        QTRY_COMPARE_WITH_TIMEOUT(verified.size(), 1, 20000);
        QVERIFY(!verification.isBusy());
        // The first busy signal is true and the last is false, so busyChanged brackets the whole
        // exchange.
        QCOMPARE(busy.first().first().toBool(), true);
        QCOMPARE(busy.last().first().toBool(), false);
        QCOMPARE(rig.auth()->username(), TwoFactor);
        QVERIFY(rig.auth()->isLogin());
        const auto account = rig.auth()->currentAccount();
        QVERIFY(account);
        const auto team = rig.auth()->currentTeam();
        QVERIFY(team);
        // Whatever current team was set before sign-in, the current team afterwards must belong to
        // the new account, and both of that account's teams must be stored.
        QCOMPARE(team->belongTo, account->id);
        QCOMPARE(rig.db()->teamsOfAccount(account->id).size(), 2);
        // With refresh asked for, the timer is active and the status is Refreshing as soon as
        // verified is emitted; the wait then needs one summary request, an idle status and no
        // in-app purchase ids left waiting.
        QVERIFY(rig.itc()->isRefreshTimerActive());
        QCOMPARE(rig.biz->status(), KBXAppStatus::Refreshing);
        QTRY_VERIFY_WITH_TIMEOUT(rig.count(SummaryPath) == 1 && rig.biz->status() == KBXAppStatus::Idle
                                     && rig.itc()->waitForRefreshIAPAdamIDs().isEmpty(), 20000);
    }

    // Two-step: the chosen device receives the code, "resend" goes to it again,
    // and the submission names it. Without startRefreshOnSuccess nothing starts.
    void twoStepUsesTheChosenDevice()
    {
        Rig rig(m_sandbox.get());
        const Request request = signInUntilVerification(rig, TwoStep);
        QVERIFY(request.asked);
        // The two-step account reports auth type 0, and the verification gives four-character
        // codes for it.
        QCOMPARE(request.authType, 0u);
        KBXVerification verification(rig.auth(), TwoStep, sandboxPassword(), request.authType, request.devices, false);
        QCOMPARE(verification.codeLength(), 4);
        // No device is selected until a code is requested for one.
        QVERIFY(!verification.selectedDevice());
        QSignalSpy sent(&verification, &KBXVerification::codeSent);
        QSignalSpy verified(&verification, &KBXVerification::verified);

        const KBXTrustedDevice ipad = verification.devices().at(1);
        // For a trusted device, codeSent carries the device's name, where a text message carries
        // its dial-code number.
        verification.requestCode(KBXVerification::TrustedDevice, ipad);
        QTRY_COMPARE_WITH_TIMEOUT(sent.size(), 1, 10000);
        QCOMPARE(sent.last().at(1).toString(), ipad.name);
        QCOMPARE(verification.selectedDevice()->id, ipad.id);
        // Options with no device resends to the device already selected: codeSent names no
        // destination, and that device's code path is requested twice in all.
        verification.requestCode(KBXVerification::Options);
        QTRY_COMPARE_WITH_TIMEOUT(sent.size(), 2, 10000);
        QCOMPARE(sent.last().at(1).toString(), QString());
        QCOMPARE(rig.count(QStringLiteral("/verify/device/%1/securitycode").arg(ipad.id.toString())), 2);

        verification.submitCode(QString::fromLatin1(kbxtest::sandbox::kTwoStepCode));
        QTRY_COMPARE_WITH_TIMEOUT(verified.size(), 1, 20000);
        QCOMPARE(rig.auth()->currentTeam()->belongTo, rig.auth()->currentAccount()->id);
        // With false passed at construction, verification starts no refresh timer and makes no
        // summary request.
        QVERIFY(!rig.itc()->isRefreshTimerActive());
        QCOMPARE(rig.count(SummaryPath), 0);
    }

    // The fifth wrong code locks: the lock's text, locked() once, and nothing more is sent.
    void lockStopsEverything()
    {
        Rig rig(m_sandbox.get());
        const Request request = signInUntilVerification(rig, TwoFactor);
        QVERIFY(request.asked);
        KBXVerification verification(rig.auth(), TwoFactor, sandboxPassword(), request.authType, request.devices, true);
        QSignalSpy failed(&verification, &KBXVerification::submitFailed);
        QSignalSpy locked(&verification, &KBXVerification::locked);
        // Each submission waits for its failure before the next one, since a submission made while
        // busy is dropped.
        for (int i = 1; i <= 5; ++i) {
            verification.submitCode(QStringLiteral("000000"));
            QTRY_COMPARE_WITH_TIMEOUT(failed.size(), i, 10000);
        }
        // The fifth failure carries the lock sentence instead of the wrong-code one.
        QCOMPARE(failed.last().at(1).toString(),
                 QStringLiteral("You have entered an incorrect verification code too many times. Try again later."));
        QCOMPARE(locked.size(), 1);
        QVERIFY(verification.isLocked());

        // Emptying the log lets rig.sent() count only what happens after the lock.
        m_sandbox->clearRequestLog();
        // Once locked, both the right code and a resend are dropped: no busy state, no request,
        // and no second locked signal.
        verification.submitCode(QString::fromLatin1(kbxtest::sandbox::kTwoFactorCode));
        verification.requestCode(KBXVerification::Options);
        QVERIFY(!verification.isBusy());
        // Fifty milliseconds of event loop give any request that would have gone out time to be
        // logged.
        QTest::qWait(50);
        QCOMPARE(rig.sent().size(), 0);
        QCOMPARE(locked.size(), 1);
        // No stored secret shows that the right code did not complete a verification.
        QVERIFY(rig.secrets->items().isEmpty());
    }

    // A keyring that refuses the password after the code was accepted: a failure,
    // and no account, e-mail or current team is recorded.
    void refusedPasswordRecordsNothing()
    {
        Rig rig(m_sandbox.get());
        const Request request = signInUntilVerification(rig, TwoFactor);
        QVERIFY(request.asked);
        // The keyring is made to refuse before the verification exists, so the service accepts the
        // code and only storing the password fails.
        rig.secrets->setUnavailable(true);
        KBXVerification verification(rig.auth(), TwoFactor, sandboxPassword(), request.authType, request.devices, true);
        QSignalSpy failed(&verification, &KBXVerification::submitFailed);
        QSignalSpy verified(&verification, &KBXVerification::verified);
        verification.submitCode(QString::fromLatin1(kbxtest::sandbox::kTwoFactorCode));
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 20000);
        QCOMPARE(verified.size(), 0);
        // The failure comes from the keychain domain rather than a client code, and verified is
        // never emitted.
        QCOMPARE(failed.first().at(0).value<KBXError>().domain, QString::fromLatin1(KBXErrorDomain::Keychain));
        // Neither the login e-mail nor a current team is written, no account row exists and no
        // refresh timer starts.
        QVERIFY(rig.settings->string(KBXSettingsKey::LoginEmail).isNull());
        QVERIFY(rig.settings->string(KBXSettingsKey::CurrentProviderId).isNull());
        QCOMPARE(rig.db()->count(KBMEntity::Account), qint64(0));
        QVERIFY(!rig.itc()->isRefreshTimerActive());
    }
};

// Gives a QCoreApplication main without a GUI; the .moc include is needed because a Q_OBJECT class
// is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestVerification)
#include "test_verification.moc"
