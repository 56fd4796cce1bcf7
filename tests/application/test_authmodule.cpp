// The account module against korbex-sandbox: what a sign-in and a verification
// store, the getters, and switching account and team, signing in again.

#include "test_itcmodule_rig.h"

#include "api/KBXCookieJar.h"
#include "application/AESCrypt.h"
#include "application/KBXVerification.h"

#include <QRegularExpression>
#include <QSignalSpy>

using namespace kbxaccounts;
using kbxtest::sandbox::kSharedTeam;

namespace {
const QString OtherTeam = QStringLiteral("118000002");
const QString TwoStep = QString::fromLatin1(kbxtest::sandbox::kTwoStep);
const QString TwoFactor = QString::fromLatin1(kbxtest::sandbox::kTwoFactor);
const QString WebSessionPath = QStringLiteral("/WebObjects/iTunesConnect.woa/ra/v1/session/webSession");

QString cipher(const QString &password) { return AESCrypt::encrypt(password, KBXAuthModule::PassPhrase); }

// The teams each sandbox account lists; the first is shared by all of them.
QStringList listedTeams(const QString &email)
{
    if (email == TwoStep)
        return {QStringLiteral("118000001"), QStringLiteral("118000003")};
    if (email == TwoFactor)
        return {QStringLiteral("118000001"), QStringLiteral("118000004")};
    return {QStringLiteral("118000001"), QStringLiteral("118000002")};
}

// Signs in, answering a request for a code as the verification windows would;
// returns the error that ended it.
KBXOptError signInVerifying(Rig &rig, const QString &email)
{
    bool done = false;
    KBXOptError result;
    std::unique_ptr<KBXVerification> verification;
    auto finish = [&](const KBXOptError &e) {
        result = e;
        done = true;
    };
    rig.auth()->loginWithUsername(
        email, sandboxPassword(),
        [&](const QString &, const QString &, uint type, const std::optional<QJsonArray> &devices, const KBXOptError &e) {
            if (e) {
                finish(e);
                return;
            }
            verification = std::make_unique<KBXVerification>(rig.auth(), email, sandboxPassword(), type, devices, false);
            QObject::connect(verification.get(), &KBXVerification::verified, [&] { finish(std::nullopt); });
            QObject::connect(verification.get(), &KBXVerification::submitFailed,
                             [&](const KBXError &e, const QString &) { finish(e); });
            QObject::connect(verification.get(), &KBXVerification::codeRequestFailed,
                             [&](const KBXError &e, const QString &) { finish(e); });
            const QString code = QString::fromLatin1(type == 0 ? kbxtest::sandbox::kTwoStepCode : kbxtest::sandbox::kTwoFactorCode);
            if (type == 0) {
                QObject::connect(verification.get(), &KBXVerification::codeSent,
                                 [&verification, code] { verification->submitCode(code); });
                verification->requestCode(KBXVerification::TrustedDevice, verification->devices().first());
            } else {
                verification->submitCode(code);
            }
        },
        finish);
    if (!QTest::qWaitFor([&] { return done; }, 20000))
        return KBXError(QStringLiteral("test"), -1, QStringLiteral("the sign-in did not complete"));
    return result;
}

// Waits until the refresh engine has nothing in flight.
bool waitForIdleEngine(Rig &rig, QSignalSpy &finished)
{
    return QTest::qWaitFor([&] {
        return finished.size() > 0 && rig.biz->status() == KBXAppStatus::Idle
            && rig.itc()->waitForRefreshIAPAdamIDs().isEmpty();
    }, 30000);
}

QStringList teamsOf(KBXStoreContext *db, const QString &email)
{
    QStringList out;
    if (const auto account = db->findAccountByEmail(email))
        for (const KBMTeam &team : db->teamsOfAccount(account->id))
            out << team.providerId + QLatin1Char(' ') + team.name;
    return out;
}
} // namespace

class TestAuthModule : public QObject {
    Q_OBJECT

    std::unique_ptr<kbxtest::KBXSandboxProcess> m_sandbox;

private Q_SLOTS:
    void initTestCase()
    {
        kbxtest::isolateXdg();
        m_sandbox = std::make_unique<kbxtest::KBXSandboxProcess>();
        QVERIFY2(m_sandbox->start({QStringLiteral("--apps"), QStringLiteral("3")}), qPrintable(m_sandbox->errorString()));
    }
    void init() { QVERIFY(m_sandbox->fresh()); }
    void cleanupTestCase() { QCOMPARE(m_sandbox->stop(), 0); }

    // A sign-in stores the e-mail, the cipher text, the account, its teams and the
    // current provider; a failed one changes none of it.
    void signInStoresCredentialsAccountAndTeams()
    {
        Rig rig(m_sandbox.get());
        QVERIFY(!rig.auth()->isLogin());
        QVERIFY(!rig.auth()->currentAccount());
        QVERIFY(!rig.signIn());

        QCOMPARE(rig.settings->string(KBXSettingsKey::LoginEmail), directAccount());
        QCOMPARE(rig.secrets->items(), (QHash<QString, QString>{{directAccount(), cipher(sandboxPassword())}}));
        QCOMPARE(rig.settings->string(KBXSettingsKey::CurrentProviderId), QLatin1String(kSharedTeam));
        QCOMPARE(rig.db()->allAccounts().size(), 1);
        QCOMPARE(teamsOf(rig.db(), directAccount()),
                 (QStringList{QStringLiteral("118000001 Sandbox Studio"), QStringLiteral("118000002 Direct Apps Ltd")}));
        QVERIFY(rig.auth()->isLogin());
        QCOMPARE(rig.auth()->username(), directAccount());
        QCOMPARE(rig.auth()->password(), std::optional<QString>(sandboxPassword()));
        QCOMPARE(rig.auth()->currentAccount()->email, directAccount());
        QCOMPARE(rig.auth()->currentTeam()->providerId, QLatin1String(kSharedTeam));
        QVERIFY(rig.events->statuses.isEmpty()); // the caller decides the status

        // Again: the same account and teams, no copies.
        QVERIFY(!rig.signIn());
        QCOMPARE(rig.db()->count(KBMEntity::Account), qint64(1));
        QCOMPARE(rig.db()->count(KBMEntity::Team), qint64(2));

        // A wrong password, for this or another Apple ID, stores nothing.
        const auto before = rig.secrets->items();
        for (const QString &email : {directAccount(), QStringLiteral("nobody@sandbox.test")}) {
            const KBXOptError error = rig.signIn(email, QStringLiteral("wrong"));
            QVERIFY(error);
            QCOMPARE(rig.settings->string(KBXSettingsKey::LoginEmail), directAccount());
            QCOMPARE(rig.secrets->items(), before);
            QCOMPARE(rig.db()->count(KBMEntity::Account), qint64(1));
        }
    }

    // Every getter reads its source afresh.
    void gettersReadTheirSourcesAfresh()
    {
        Rig rig(m_sandbox.get());
        QVERIFY(!rig.signIn());
        rig.settings->setString(KBXSettingsKey::CurrentProviderId, OtherTeam);
        QCOMPARE(rig.auth()->currentTeam()->name, QStringLiteral("Direct Apps Ltd"));
        rig.settings->setString(KBXSettingsKey::CurrentProviderId, QStringLiteral("404"));
        QVERIFY(!rig.auth()->currentTeam());

        // A corrupt cipher text still counts as signed in, but gives no password.
        rig.secrets->setPassword(directAccount(), QStringLiteral("not a cipher text"));
        QVERIFY(rig.auth()->isLogin());
        KBXOptError error;
        QVERIFY(!rig.auth()->password(&error));
        QVERIFY(error && error->code == KBXSecretStoreError::Failed);
        // So does an item that a locked keyring does not give; the error says so.
        rig.secrets->setPassword(directAccount(), cipher(QStringLiteral("pw")));
        rig.secrets->setLocked(true);
        QVERIFY(rig.auth()->isLogin());
        QVERIFY(!rig.auth()->password(&error));
        QVERIFY(error && error->code == KBXSecretStoreError::Failed);
        QVERIFY2(error->description.contains(QStringLiteral("locked")), qPrintable(error->description));
        rig.secrets->setLocked(false);
        QCOMPARE(rig.auth()->password(&error), std::optional<QString>(QStringLiteral("pw")));
        QCOMPARE(error, std::nullopt);

        rig.secrets->deletePassword(directAccount());
        QVERIFY(!rig.auth()->isLogin());
        QVERIFY(!rig.auth()->password(&error));
        QVERIFY(error && error->code == KBXSecretStoreError::NoItem);
        QVERIFY(rig.auth()->currentAccount()); // the account stays in the store

        rig.settings->setString(KBXSettingsKey::LoginEmail, QStringLiteral("else@sandbox.test"));
        rig.secrets->setPassword(QStringLiteral("else@sandbox.test"), cipher(QStringLiteral("pw")));
        QCOMPARE(rig.auth()->username(), QStringLiteral("else@sandbox.test"));
        QCOMPARE(rig.auth()->password(), std::optional<QString>(QStringLiteral("pw")));
        QVERIFY(!rig.auth()->currentAccount());
        rig.secrets->setUnavailable(true);
        QVERIFY(!rig.auth()->isLogin());
        QVERIFY(!rig.auth()->password());
    }

    // A sign-in that needs a code stores nothing; a wrong code stores nothing; the
    // right one stores what a direct sign-in stores: the e-mail, the cipher text,
    // the account, its teams and one of them as the current team.
    void verificationStoresWhatASignInStores()
    {
        Rig rig(m_sandbox.get());
        rig.settings->setString(KBXSettingsKey::CurrentProviderId, QStringLiteral("777"));
        int handled = 0;
        bool completed = false;
        uint authType = 99;
        QJsonValue phone;
        rig.auth()->loginWithUsername(TwoFactor, sandboxPassword(),
                                      [&](const QString &email, const QString &, uint type,
                                          const std::optional<QJsonArray> &devices, const KBXOptError &error) {
                                          QCOMPARE(email, TwoFactor);
                                          QVERIFY(!error);
                                          QVERIFY(devices && !devices->isEmpty());
                                          phone = devices->first().toObject().value(QLatin1String("id"));
                                          authType = type;
                                          ++handled;
                                      },
                                      [&](const KBXOptError &) { completed = true; });
        QTRY_COMPARE_WITH_TIMEOUT(handled, 1, 10000);
        QCOMPARE(authType, 1u);
        QVERIFY(!completed);
        QVERIFY(rig.settings->string(KBXSettingsKey::LoginEmail).isNull());
        QVERIFY(rig.secrets->items().isEmpty());

        bool sent = false;
        rig.auth()->sendTwoStepCodeVia(1, phone, [&](uint, const std::optional<QJsonArray> &, const KBXOptError &e) {
            QVERIFY(!e);
            sent = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(sent, 10000);

        auto submit = [&](const QString &code) {
            bool done = false;
            KBXOptError error;
            rig.auth()->handleTwoFactor(code, TwoFactor, sandboxPassword(), QJsonValue(), 1, [&](const KBXOptError &e) {
                error = e;
                done = true;
            });
            [&] { QTRY_VERIFY_WITH_TIMEOUT(done, 10000); }();
            return error;
        };
        const KBXOptError wrong = submit(QStringLiteral("000000"));
        QVERIFY(wrong);
        QCOMPARE(wrong->code, qint64(1000));
        QVERIFY(rig.secrets->items().isEmpty());
        QCOMPARE(rig.db()->count(KBMEntity::Account), qint64(0));

        QVERIFY(!submit(QString::fromLatin1(kbxtest::sandbox::kTwoFactorCode)));
        QCOMPARE(rig.settings->string(KBXSettingsKey::LoginEmail), TwoFactor);
        QCOMPARE(rig.secrets->items().value(TwoFactor), cipher(sandboxPassword()));
        QCOMPARE(rig.auth()->currentAccount()->email, TwoFactor);
        QCOMPARE(teamsOf(rig.db(), TwoFactor),
                 (QStringList{QStringLiteral("118000001 Sandbox Studio"), QStringLiteral("118000004 Factor Two Labs")}));
        QCOMPARE(rig.auth()->providerId(), QLatin1String(kSharedTeam));
    }

    // Switching team moves the web session and refreshes that team; a refused
    // switch ends at 1.
    void switchTeamRefreshesThatTeam()
    {
        Rig rig(m_sandbox.get());
        QVERIFY(!rig.signIn());
        const KBMTeam other = *rig.db()->findTeamByProviderId(OtherTeam);
        rig.events->clear();
        m_sandbox->clearRequestLog();

        QVERIFY(m_sandbox->setFault(QStringLiteral("asc"), WebSessionPath, QStringLiteral("status"), 500));
        rig.auth()->switchTeam(other);
        QTRY_COMPARE_WITH_TIMEOUT(rig.events->statuses, (QList<qint64>{3, 1}), 10000);
        QCOMPARE(rig.auth()->providerId(), OtherTeam); // written before the request
        QCOMPARE(rig.count(SummaryPath), 0);

        rig.events->clear();
        rig.auth()->switchTeam(other);
        const int apps = [&] {
            int n = 0;
            for (const QJsonValue &app : rig.expected(OtherTeam).value(QLatin1String("apps")).toArray())
                n += app.toObject().value(QLatin1String("onSale")).toBool();
            return n;
        }();
        const QList<qint64> statuses = QList<qint64>{3} + fullCycleStatuses(apps);
        QTRY_COMPARE_WITH_TIMEOUT(rig.events->statuses.size(), statuses.size(), 20000);
        QCOMPARE(rig.events->statuses, statuses);
        QCOMPARE(rig.db()->appsOfTeam(other.id).size(), apps);
        QVERIFY(!rig.itc()->isRefreshTimerActive()); // a switch does not start the timer
    }

    // Switching account and signing in again, with their outcomes.
    void accountSignInsEndAsTheyShould_data()
    {
        QTest::addColumn<QString>("action");   // "switch" or "relogin"
        QTest::addColumn<QString>("email");
        // Stored in the secret store; empty: no item, "!garbled": an item that does not
        // decrypt, "!locked": the right one in a keyring that does not answer.
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("withUI");
        QTest::addColumn<QString>("outcome");  // "refresh", "idle" or "window"

        const QString good = sandboxPassword();
        QTest::newRow("switch") << "switch" << directAccount() << good << true << "refresh";
        QTest::newRow("switch, no password item") << "switch" << directAccount() << QString() << true << "idle";
        QTest::newRow("switch, rejected password") << "switch" << directAccount() << "old" << true << "idle";
        QTest::newRow("switch, two-step") << "switch" << TwoStep << good << true << "window";
        QTest::newRow("switch, two-step without a window") << "switch" << TwoStep << good << false << "idle";
        QTest::newRow("relogin") << "relogin" << directAccount() << good << false << "refresh";
        QTest::newRow("relogin, rejected password") << "relogin" << directAccount() << "old" << true << "idle";
        QTest::newRow("relogin, two-factor") << "relogin" << TwoFactor << good << true << "window";
        // Without the stored password nothing is sent: an empty one would only be refused.
        QTest::newRow("switch, password does not decrypt") << "switch" << directAccount() << "!garbled" << true << "idle";
        QTest::newRow("relogin, no password item") << "relogin" << directAccount() << QString() << true << "idle";
        QTest::newRow("relogin, password does not decrypt") << "relogin" << directAccount() << "!garbled" << true << "idle";
        QTest::newRow("relogin, keyring does not answer") << "relogin" << directAccount() << "!locked" << true << "idle";
    }
    void accountSignInsEndAsTheyShould()
    {
        QFETCH(QString, action);
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(bool, withUI);
        QFETCH(QString, outcome);

        Rig rig(m_sandbox.get(), withUI);
        // The account of an earlier sign-in, and the current team of another one.
        rig.store->performWrite([&](KBXStoreContext &c) { c.findOrCreateAccount(email); });
        rig.store->waitForWrites();
        // The current team belongs to an account that is none of the signed-in one's.
        const QString foreignTeam = QStringLiteral("118000004");
        rig.settings->setString(KBXSettingsKey::CurrentProviderId, foreignTeam);
        rig.settings->setString(KBXSettingsKey::LoginEmail, action == QLatin1String("switch") ? QStringLiteral("x@y.z") : email);
        if (password == QLatin1String("!garbled"))
            rig.secrets->setPassword(email, QStringLiteral("not a cipher text"));
        else if (!password.isEmpty())
            rig.secrets->setPassword(email, cipher(password == QLatin1String("!locked") ? sandboxPassword() : password));
        rig.secrets->setUnavailable(password == QLatin1String("!locked"));
        const bool unreadable = password.isEmpty() || password.startsWith(QLatin1Char('!'));

        if (action == QLatin1String("switch"))
            rig.auth()->switchToAccount(*rig.db()->findAccountByEmail(email));
        else
            rig.auth()->relogin();
        QCOMPARE(rig.events->statuses, QList<qint64>{3});
        QCOMPARE(rig.auth()->username(), email);

        if (outcome == QLatin1String("window")) {
            QTRY_COMPARE_WITH_TIMEOUT(rig.ui.calls.size(), 1, 10000);
            QVERIFY2(rig.ui.calls.first().startsWith(QStringLiteral("showTwoStepWindow %1 %2 %3 2").arg(email, sandboxPassword())
                                                         .arg(email == TwoStep ? 0 : 1)), qPrintable(rig.ui.calls.first()));
            QCOMPARE(rig.events->statuses, QList<qint64>{3}); // the window takes over
        } else if (outcome == QLatin1String("idle")) {
            QTRY_COMPARE_WITH_TIMEOUT(rig.events->statuses, (QList<qint64>{3, 1}), 10000);
            QVERIFY(rig.ui.calls.isEmpty());
            QCOMPARE(rig.secrets->items().size(), password.isEmpty() ? 0 : 1); // nothing removed
            if (unreadable)
                QCOMPARE(rig.count(QStringLiteral("/appleauth/auth/signin")), 0);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(rig.count(SummaryPath) == 1 && rig.events->statuses.last() == 1, 20000);
            QCOMPARE(rig.events->statuses.mid(0, 2), (QList<qint64>{3, 3}));
            // Only signing in again restarts the timer.
            QCOMPARE(rig.itc()->isRefreshTimerActive(), action == QLatin1String("relogin"));
        }
        // A sign-in that went through records the account's teams and makes the
        // session's team current, so the refresh files the catalogue under it; any
        // other outcome leaves the teams and the current team alone.
        const bool signedIn = outcome == QLatin1String("refresh");
        QCOMPARE(rig.db()->count(KBMEntity::Team), qint64(signedIn ? 2 : 0));
        QCOMPARE(rig.auth()->providerId(), signedIn ? QLatin1String(kSharedTeam) : foreignTeam);
        if (signedIn) {
            const std::optional<KBMTeam> team = rig.db()->findTeamByProviderId(QLatin1String(kSharedTeam));
            QVERIFY(team);
            QCOMPARE(team->belongTo, rig.db()->findAccountByEmail(email)->id);
            QVERIFY(!rig.db()->appsOfTeam(team->id).isEmpty());
        }
    }

    // After every kind of sign-in the current team is one of the signed-in
    // account's own teams, and that account's teams are recorded; A is signed in
    // first and switched to its team that B does not list.
    void currentTeamBelongsToTheSignedInAccount_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("first"); // A
        QTest::addColumn<QString>("then");  // B
        QTest::newRow("direct sign-in") << "login" << TwoFactor << directAccount();
        QTest::newRow("two-factor sign-in") << "verify" << directAccount() << TwoFactor;
        QTest::newRow("two-step sign-in") << "verify" << directAccount() << TwoStep;
        QTest::newRow("trusted sign-in after a code") << "login" << directAccount() << TwoStep;
        QTest::newRow("signing in again at start") << "start" << directAccount() << TwoFactor;
        QTest::newRow("switching account") << "switch" << directAccount() << TwoStep;
        QTest::newRow("switching back") << "switch" << TwoFactor << directAccount();
        QTest::newRow("after a 401") << "401" << directAccount() << TwoFactor;
    }
    void currentTeamBelongsToTheSignedInAccount()
    {
        QFETCH(QString, path);
        QFETCH(QString, first);
        QFETCH(QString, then);
        Rig rig(m_sandbox.get(), false);
        QSignalSpy finished(rig.itc(), &KBXITCModule::refreshFinished);
        QVERIFY(!signInVerifying(rig, then));
        QVERIFY(!signInVerifying(rig, first));
        const QString firstsOwn = listedTeams(first).last();
        rig.auth()->switchTeam(*rig.db()->findTeamByProviderId(firstsOwn));
        QVERIFY(waitForIdleEngine(rig, finished));
        QCOMPARE(rig.auth()->providerId(), firstsOwn);

        finished.clear();
        if (path == QLatin1String("login")) {
            QVERIFY(!signInVerifying(rig, then));
        } else if (path == QLatin1String("verify")) {
            QVERIFY(m_sandbox->reset()); // the machine is no longer trusted
            QVERIFY(!signInVerifying(rig, then));
        } else if (path == QLatin1String("start")) {
            rig.settings->setString(KBXSettingsKey::LoginEmail, then);
            rig.biz->innerInit();
            QVERIFY(waitForIdleEngine(rig, finished));
        } else if (path == QLatin1String("switch")) {
            rig.auth()->switchToAccount(*rig.db()->findAccountByEmail(then));
            QVERIFY(waitForIdleEngine(rig, finished));
        } else {
            rig.settings->setString(KBXSettingsKey::LoginEmail, then);
            QVERIFY(m_sandbox->setFault(QStringLiteral("itc"), SummaryPath, QStringLiteral("status"), 401));
            rig.itc()->refreshData();
            QTRY_VERIFY_WITH_TIMEOUT(rig.count(QStringLiteral("/appleauth/auth/signin")) >= 1, 20000);
            QVERIFY(waitForIdleEngine(rig, finished));
        }

        QCOMPARE(rig.auth()->username(), then);
        const std::optional<KBMAccount> account = rig.auth()->currentAccount();
        const std::optional<KBMTeam> team = rig.auth()->currentTeam();
        QVERIFY(account && team);
        QVERIFY2(listedTeams(then).contains(team->providerId), qPrintable(team->providerId));
        QCOMPARE(team->belongTo, account->id);
        QCOMPARE(rig.db()->teamsOfAccount(account->id).size(), 2);
        // The refresh filed the catalogue under that team, and nothing under A's own team came from B.
        if (path != QLatin1String("login") && path != QLatin1String("verify"))
            QVERIFY(!rig.db()->appsOfTeam(team->id).isEmpty());
    }

    // A catalogue that refuses every session: starting up or switching account signs
    // in, the refused session signs in once more, and then the engine waits.
    void refusedSessionSignsInOnceMore_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("start") << "start";
        QTest::newRow("switch") << "switch";
    }
    void refusedSessionSignsInOnceMore()
    {
        QFETCH(QString, path);
        Rig rig(m_sandbox.get(), false);
        QVERIFY(!rig.signIn());
        QSignalSpy finished(rig.itc(), &KBXITCModule::refreshFinished);
        QVERIFY(m_sandbox->setFault(QStringLiteral("itc"), SummaryPath, QStringLiteral("status"), 401, -1));
        m_sandbox->clearRequestLog();
        if (path == QLatin1String("start"))
            rig.biz->innerInit();
        else
            rig.auth()->switchToAccount(*rig.auth()->currentAccount());
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
        QTest::qWait(200);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().first().value<KBXOptError>()->httpStatus(), 401);
        // One sign-in request each: the SRP exchange's complete, or the plain request.
        QCOMPARE(rig.sent().filter(QRegularExpression(QStringLiteral("^identity POST /appleauth/auth/signin(/complete|\\?)"))).size(), 2);
        QCOMPARE(rig.count(SummaryPath), 2);
        QCOMPARE(rig.biz->status(), KBXAppStatus::Idle);
        QCOMPARE(rig.itc()->refreshTimerInterval(), std::chrono::milliseconds(60000));
    }

    // Signing out: the account's password, keys, data and every cookie go; the
    // next stored account signs in, or with none left the login window shows.
    void logoutCleansUpAndMovesOn()
    {
        Rig rig(m_sandbox.get());
        QVERIFY(!signInVerifying(rig, TwoFactor));
        QVERIFY(!rig.signIn());
        rig.settings->setDate(KBXSettingsKey::LastRefreshTime, QDateTime::currentDateTimeUtc());
        QVERIFY(!rig.client->manager()->cookieJar()->cookies().isEmpty());
        QSignalSpy finished(rig.itc(), &KBXITCModule::refreshFinished);
        rig.events->clear();

        int calls = 0;
        bool switched = false;
        KBXOptError error;
        rig.auth()->logout([&](bool another, const KBXOptError &e) {
            ++calls;
            switched = another;
            error = e;
        });
        QCOMPARE(rig.secrets->items().keys(), QStringList{TwoFactor});
        QVERIFY(!rig.db()->findAccountByEmail(directAccount()));
        QVERIFY(rig.settings->string(KBXSettingsKey::LastRefreshTime).isNull());
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 20000);
        QVERIFY(switched);
        QVERIFY(!error);
        QCOMPARE(rig.auth()->username(), TwoFactor);
        QVERIFY(waitForIdleEngine(rig, finished));
        QCOMPARE(rig.auth()->currentTeam()->belongTo, rig.auth()->currentAccount()->id);
        QVERIFY(rig.ui.calls.isEmpty());

        calls = 0;
        rig.itc()->startRefreshTimer();
        rig.events->clear();
        rig.auth()->logout([&](bool another, const KBXOptError &e) {
            ++calls;
            switched = another;
            error = e;
        });
        QCOMPARE(calls, 1);
        QVERIFY(!switched);
        QVERIFY(rig.secrets->items().isEmpty());
        QVERIFY(rig.settings->string(KBXSettingsKey::LoginEmail).isNull());
        QCOMPARE(rig.db()->count(KBMEntity::Account), qint64(0));
        QVERIFY(rig.settings->string(KBXSettingsKey::LastRefreshTime).isNull());
        QVERIFY(rig.client->manager()->cookieJar()->cookies().isEmpty());
        QVERIFY(!rig.itc()->isRefreshTimerActive());
        // Nothing of the last account's figures stays current.
        QVERIFY(!rig.auth()->currentTeam());
        QCOMPARE(rig.events->statuses, QList<qint64>{KBXAppStatus::NotLoggedIn});
        QCOMPARE(rig.ui.calls, (QStringList{QStringLiteral("hidePopup"), QStringLiteral("showLoginWindow")}));
    }

    // A keyring that refuses the password: the sign-in fails and leaves nothing of
    // the account behind; the accounts stored before stay as they were.
    void refusedPasswordLeavesNothingBehind()
    {
        Rig rig(m_sandbox.get());
        QVERIFY(!rig.signIn());
        const QString provider = rig.auth()->providerId();
        rig.secrets->setUnavailable(true);
        const KBXOptError error = signInVerifying(rig, TwoFactor);
        QVERIFY(error);
        QCOMPARE(error->domain, QString::fromLatin1(KBXErrorDomain::Keychain));
        rig.secrets->setUnavailable(false);
        QCOMPARE(rig.auth()->username(), directAccount());
        QCOMPARE(rig.auth()->providerId(), provider);
        QCOMPARE(rig.secrets->items().keys(), QStringList{directAccount()});
        QVERIFY(!rig.db()->findAccountByEmail(TwoFactor));
        QCOMPARE(rig.db()->count(KBMEntity::Account), qint64(1));
    }

    // The same sign-in with the Secret Service (only where scripts/test runs one).
    void signInWithTheSecretService()
    {
        if (qEnvironmentVariable("KORBEX_TEST_SECRET_SERVICE") != QLatin1String("1"))
            QSKIP("needs the private Secret Service that scripts/test starts");
        auto keyring = std::make_shared<KBXLibSecretStore>();
        Rig rig(m_sandbox.get(), true, {}, keyring);
        QVERIFY(!keyring->deletePassword(directAccount()));
        QVERIFY(!rig.auth()->isLogin());
        QVERIFY(!rig.signIn());
        KBXOptError error;
        QCOMPARE(keyring->password(directAccount(), &error), std::optional<QString>(cipher(sandboxPassword())));
        QVERIFY(!error);
        QVERIFY(rig.auth()->isLogin());
        QCOMPARE(rig.auth()->password(), std::optional<QString>(sandboxPassword()));
        QVERIFY(!keyring->deletePassword(directAccount()));
    }
};

QTEST_GUILESS_MAIN(TestAuthModule)
#include "test_authmodule.moc"
