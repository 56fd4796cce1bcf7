// The settings menu's account entries against korbex-sandbox, with the Secret
// Service where scripts/test runs one: signing out of the last account and of
// one of two, switching team, and the window entries.

#include "application/test_itcmodule_rig.h"

#include "api/KBXCookieJar.h"
#include "application/AESCrypt.h"
#include "platform/KBXSecretStore.h"
#include "ui/sales/KBXProjectLinks.h"
#include "ui/windows/AboutWindowController.h"
#include "ui/windows/KBXSettingsActions.h"

#include <QAction>
#include <QMenu>

using namespace kbxaccounts;

namespace {
const QString TwoFactor = QString::fromLatin1(kbxtest::sandbox::kTwoFactor);

// Triggers the entry whose action name is `name` (in the menu or a submenu),
// optionally the one whose title is `title`.
bool trigger(QMenu *menu, const QString &name, const QString &title = {})
{
    for (QAction *action : menu->actions()) {
        if (QMenu *sub = action->menu()) {
            if (trigger(sub, name, title))
                return true;
            continue;
        }
        if (action->objectName() == name && (title.isEmpty() || action->text() == title)) {
            action->trigger();
            return true;
        }
    }
    return false;
}

std::shared_ptr<KBXSecretStore> keyringOrMemory()
{
    if (qEnvironmentVariable("KORBEX_TEST_SECRET_SERVICE") == QLatin1String("1"))
        return std::make_shared<KBXLibSecretStore>();
    return {};
}
} // namespace

class TestSettingsActions : public QObject {
    Q_OBJECT

    std::unique_ptr<kbxtest::KBXSandboxProcess> m_sandbox;
    QList<QUrl> m_opened;

    // The actions of a rig's view; the view's clearing is recorded with the UI calls.
    static std::unique_ptr<KBXSettingsActions> actionsFor(Rig &rig, int *updates = nullptr)
    {
        KBXSettingsActions::Services services;
        services.authModule = rig.auth();
        services.store = rig.store.get();
        services.ui = &rig.ui;
        services.clearView = [&rig] { rig.ui.calls << QStringLiteral("clearView"); };
        services.updateData = [updates] {
            if (updates)
                ++*updates;
        };
        return std::make_unique<KBXSettingsActions>(services);
    }

    static std::unique_ptr<QMenu> menuFor(Rig &rig, KBXSettingsActions *actions)
    {
        return std::unique_ptr<QMenu>(
            KBXSettingsMenu::build(KBXSettingsMenuState::current(rig.auth(), rig.store.get()), actions));
    }

private Q_SLOTS:
    void initTestCase()
    {
        kbxtest::isolateXdg();
        m_sandbox = std::make_unique<kbxtest::KBXSandboxProcess>();
        QVERIFY2(m_sandbox->start({QStringLiteral("--apps"), QStringLiteral("2")}), qPrintable(m_sandbox->errorString()));
        KBXProjectLinks::setOpener([this](const QUrl &url) {
            m_opened << url;
            return true;
        });
    }
    void init()
    {
        QVERIFY(m_sandbox->reset());
        m_sandbox->clearRequestLog();
    }
    void cleanupTestCase() { QCOMPARE(m_sandbox->stop(), 0); }

    // The only account: the view empties first, then its password, both settings
    // keys, its stored rows and every cookie go, refreshing stops, the popup closes
    // and the login window opens.
    void logoutOfTheLastAccount()
    {
        auto keyring = keyringOrMemory();
        Rig rig(m_sandbox.get(), true, {}, keyring);
        KBXSecretStore *secrets = keyring ? keyring.get() : rig.secrets.get();
        QVERIFY(!rig.signIn());
        rig.itc()->startRefresh();
        QTRY_COMPARE_WITH_TIMEOUT(rig.biz->status(), qint64(KBXAppStatus::Idle), 20000);
        rig.settings->setDate(KBXSettingsKey::LastRefreshTime, QDateTime::currentDateTime());
        QVERIFY(rig.itc()->isRefreshTimerActive());
        QVERIFY(secrets->password(directAccount()));
        QVERIFY(!rig.client->manager()->cookieJar()->cookies().isEmpty());
        QVERIFY(rig.db()->count(KBMEntity::App) > 0);

        auto actions = actionsFor(rig);
        auto menu = menuFor(rig, actions.get());
        rig.ui.calls.clear();
        QVERIFY(trigger(menu.get(), QStringLiteral("logout")));
        QTRY_VERIFY_WITH_TIMEOUT(rig.ui.calls.contains(QStringLiteral("showLoginWindow")), 10000);
        QCOMPARE(rig.ui.calls.first(), QStringLiteral("clearView"));
        QVERIFY(rig.ui.calls.indexOf(QStringLiteral("hidePopup")) < rig.ui.calls.indexOf(QStringLiteral("showLoginWindow")));

        KBXOptError error;
        QVERIFY(!secrets->password(directAccount(), &error));
        QVERIFY(!rig.settings->contains(KBXSettingsKey::LoginEmail));
        QVERIFY(!rig.settings->contains(KBXSettingsKey::LastRefreshTime));
        QTRY_COMPARE_WITH_TIMEOUT(rig.db()->count(KBMEntity::Account), qint64(0), 10000);
        QVERIFY(rig.client->manager()->cookieJar()->cookies().isEmpty());
        QVERIFY(!rig.itc()->isRefreshTimerActive());
        QVERIFY(!rig.auth()->isLogin());
        // Signed out, the menu has no account entries left.
        auto after = menuFor(rig, actions.get());
        QVERIFY(!trigger(after.get(), QStringLiteral("logout")));
    }

    // One of two: the other becomes current and signs in; no login window.
    void logoutOfOneOfTwo()
    {
        auto keyring = keyringOrMemory();
        Rig rig(m_sandbox.get(), true, {}, keyring);
        KBXSecretStore *secrets = keyring ? keyring.get() : rig.secrets.get();
        // The second account was stored earlier (its sign-in asks for a code).
        QVERIFY(rig.db()->findOrCreateAccount(TwoFactor));
        QVERIFY(!secrets->setPassword(TwoFactor, AESCrypt::encrypt(sandboxPassword(), KBXAuthModule::PassPhrase)));
        QVERIFY(!rig.signIn());

        auto actions = actionsFor(rig);
        auto menu = menuFor(rig, actions.get());
        rig.ui.calls.clear();
        QVERIFY(trigger(menu.get(), QStringLiteral("logout")));
        QTRY_COMPARE_WITH_TIMEOUT(rig.settings->string(KBXSettingsKey::LoginEmail), TwoFactor, 10000);
        // Its sign-in asks the coordinator for the verification window.
        QTRY_VERIFY_WITH_TIMEOUT(!rig.ui.calls.filter(QStringLiteral("showTwoStepWindow")).isEmpty(), 10000);
        QCOMPARE(rig.ui.calls.first(), QStringLiteral("clearView"));
        QVERIFY(!rig.ui.calls.contains(QStringLiteral("showLoginWindow")));
        QVERIFY(!secrets->password(directAccount()));
        QVERIFY(!rig.db()->findAccountByEmail(directAccount()));
        QVERIFY(rig.db()->findAccountByEmail(TwoFactor));
        QVERIFY(!secrets->deletePassword(TwoFactor));
    }

    // Switching team goes through the account module, then the view recomputes; an
    // account that is no longer stored is ignored.
    void switchTeamAndAccount()
    {
        Rig rig(m_sandbox.get());
        QVERIFY(!rig.signIn());
        int updates = 0;
        auto actions = actionsFor(rig, &updates);
        auto menu = menuFor(rig, actions.get());
        const QString current = rig.auth()->providerId();
        QVERIFY(trigger(menu.get(), QStringLiteral("switchTeam")));
        QCOMPARE(updates, 1);
        QTRY_VERIFY_WITH_TIMEOUT(rig.auth()->providerId() != current, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(rig.biz->status(), qint64(KBXAppStatus::Idle), 20000);

        actions->switchTo(QStringLiteral("nobody@example.com"));
        actions->switchTeam(std::nullopt);
        QCOMPARE(updates, 1);
    }

    // The window entries: About created once and shown again, Feedback and Check
    // For Update open the project's pages, Preferences and sign-in go to the coordinator.
    void windowEntries()
    {
        Rig rig(m_sandbox.get());
        auto actions = actionsFor(rig);
        auto menu = menuFor(rig, actions.get());
        m_opened.clear();
        rig.ui.calls.clear();
        QVERIFY(trigger(menu.get(), QStringLiteral("about")));
        AboutWindowController *about = actions->aboutWC();
        QVERIFY(about && about->isVisible());
        about->close();
        actions->about();
        QCOMPARE(actions->aboutWC(), about);
        QVERIFY(about->isVisible());

        QVERIFY(trigger(menu.get(), QStringLiteral("feedback")));
        QVERIFY(trigger(menu.get(), QStringLiteral("checkForUpdate")));
        QCOMPARE(m_opened, (QList<QUrl>{KBXProjectLinks::issues(), KBXProjectLinks::releases()}));
        QVERIFY(m_opened.last().toString().endsWith(QStringLiteral("/releases")));
        actions->signinAnotherAccount();
        QCOMPARE(rig.ui.calls, (QStringList{QStringLiteral("hidePopup"), QStringLiteral("hidePopup"),
                                            QStringLiteral("hidePopup"), QStringLiteral("hidePopup"),
                                            QStringLiteral("hidePopup"), QStringLiteral("showLoginWindow")}));
    }
};

QTEST_MAIN(TestSettingsActions)
#include "test_settingsactions.moc"
