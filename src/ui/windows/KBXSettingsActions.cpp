/*
 * Carries out the settings menu's entries. Each call looks up the account module, the store and
 * the UI coordinator, taking the ones given in m_services and otherwise the application's own, so
 * nothing is cached. Entries that open a window or a page hide the popup first. Account and team
 * switches call updateData afterwards, and logout empties the view before signing out.
 */
#include "ui/windows/KBXSettingsActions.h"

#include "application/AppDelegate.h"
#include "application/KBXAuthModule.h"
#include "application/KBXUICoordinator.h"
#include "store/KBXStore.h"
#include "ui/sales/KBXProjectLinks.h"
#include "ui/windows/AboutWindowController.h"

#include <QCoreApplication>
#include <QMetaObject>

KBXSettingsActions::KBXSettingsActions(Services services, QObject *parent)
    : QObject(parent), m_services(std::move(services))
{
}

// QPointer reads null once the about window is gone, and deleting null does nothing.
KBXSettingsActions::~KBXSettingsActions() { delete m_aboutWC; }

KBXAuthModule *KBXSettingsActions::authModule() const
{
    // Looked up on every call, so an unset service follows whatever module the application holds
    // at that moment.
    if (m_services.authModule)
        return m_services.authModule;
    AppDelegate *app = AppDelegate::instance();
    return app ? app->authModule() : nullptr;
}

KBXStore *KBXSettingsActions::store() const
{
    if (m_services.store)
        return m_services.store;
    AppDelegate *app = AppDelegate::instance();
    return app ? app->store() : nullptr;
}

KBXUICoordinator *KBXSettingsActions::ui() const
{
    if (m_services.ui)
        return m_services.ui;
    AppDelegate *app = AppDelegate::instance();
    return app ? app->uiLayer() : nullptr;
}

void KBXSettingsActions::hidePopup()
{
    if (KBXUICoordinator *coordinator = ui())
        coordinator->hidePopup();
}

KBXSettingsMenuState KBXSettingsActions::menuState() const
{
    return KBXSettingsMenuState::current(authModule(), store());
}

void KBXSettingsActions::about()
{
    // Created on the first call; later calls show the same window again.
    if (!m_aboutWC)
        m_aboutWC = new AboutWindowController();
    hidePopup();
    // raise and activateWindow bring the reused window to the front even when it is already open.
    m_aboutWC->show();
    m_aboutWC->raise();
    m_aboutWC->activateWindow();
}

void KBXSettingsActions::preference()
{
    hidePopup();
    if (KBXUICoordinator *coordinator = ui())
        coordinator->showPreference();
}

void KBXSettingsActions::feedback()
{
    hidePopup();
    KBXProjectLinks::open(KBXProjectLinks::issues());
}

void KBXSettingsActions::checkForUpdate()
{
    // Distribution packages update through the package manager; the releases
    // page tells what is new.
    hidePopup();
    KBXProjectLinks::open(KBXProjectLinks::releases());
}

void KBXSettingsActions::quit()
{
    // Queued, so quitting happens after the current menu action returns. Without an application
    // instance nothing happens.
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
}

void KBXSettingsActions::switchTo(const QString &email)
{
    KBXStore *s = store();
    KBXAuthModule *auth = authModule();
    // With no store or module, or no account for the email, nothing changes and updateData is not
    // called.
    if (!s || !auth)
        return;
    const std::optional<KBMAccount> account = s->mainContext()->findAccountByEmail(email);
    if (!account)
        return;
    auth->switchToAccount(*account);
    // The view is recomputed only after a switch has actually been requested.
    if (m_services.updateData)
        m_services.updateData();
}

void KBXSettingsActions::switchTeam(const std::optional<KBMTeam> &team)
{
    KBXAuthModule *auth = authModule();
    // A team of none is ignored.
    if (!team || !auth)
        return;
    auth->switchTeam(*team);
    if (m_services.updateData)
        m_services.updateData();
}

void KBXSettingsActions::signinAnotherAccount()
{
    hidePopup();
    if (KBXUICoordinator *coordinator = ui())
        coordinator->showLoginWindow();
}

void KBXSettingsActions::logout()
{
    // The view empties itself before the module signs out.
    if (m_services.clearView)
        m_services.clearView();
    if (KBXAuthModule *auth = authModule())
        auth->logout();
}
