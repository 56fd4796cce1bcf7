/*
 * Builds and runs the desktop front end. The constructor makes the settings actions, the popup
 * window and the status item, then does one of two things. If a tray exists, it presents the
 * status item there. Otherwise it shows the sales view in a standalone window and polls until a
 * tray appears. The sales view is made lazily by ensureSalesView and attached to whichever
 * container is current. showPopup, hidePopup, togglePopup and updateStatusItemPopup choose their
 * target by whether m_standalone exists. The global shortcut, notifier clicks and new-sale events
 * all reach this object, and the sign-in and preferences windows are made on first request and
 * reused.
 */
#include "ui/windows/KBXUILayer.h"

#include "application/AppDelegate.h"
#include "application/KBXAuthModule.h"
#include "application/KBXITCModule.h"
#include "store/KBXEventBus.h"
#include "application/KBXBizLayer.h"
#include "ui/sales/KBXArtwork.h"
#include "platform/KBXSettings.h"
#include "ui/windows/KBXGeneralSettingViewController.h"
#include "ui/windows/KBXNotifier.h"
#include "ui/windows/KBXPopupWindow.h"
#include "ui/windows/KBXPreferencesWindowController.h"
#include "ui/windows/KBXSettingsActions.h"
#include "ui/windows/KBXShortcutBinder.h"
#include "ui/windows/KBXSignInWindows.h"
#include "ui/windows/KBXStandaloneWindow.h"
#include "ui/windows/KBXStatusItem.h"
#include "util/KBXLog.h"

#include <QApplication>
#include <QSystemTrayIcon>

namespace {
const QColor kPopupColour(92, 158, 237);
}

// Delegates with a default Options, so the sales sources come from the application and the
// notifier and tray check take their defaults.
KBXUILayer::KBXUILayer() : KBXUILayer(Options{}) {}

KBXUILayer::KBXUILayer(Options options, QObject *parent) : QObject(parent), m_options(std::move(options))
{
    // An empty trayAvailable is replaced with the Qt check. It must be set before innerInit, which
    // calls it at once through initStatusItemPopup.
    if (!m_options.trayAvailable)
        m_options.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    innerInit();
}

KBXUILayer::~KBXUILayer()
{
    // Undoes the kbxSubscribe made in innerInit before any member is released.
    kbxUnsubscribeAll(this);
    // Members are released in an explicit order here. After this body, m_standalone, m_statusItem
    // and m_popup follow in reverse declaration order; m_salesVC is already null by then because
    // the QPointer tracks the deletion.
    m_signInWindows.reset();
    // The view goes before the windows that hold it.
    delete m_salesVC.data();
    // The preferences window and the settings actions go only after the view, which was given a
    // raw pointer to the settings actions in ensureSalesView.
    m_preferenceWC.reset();
    m_settingsActions.reset();
}

// The order matters. The popup and status item must exist before the shortcut can call
// togglePopup, and m_notifier must be set before the new-sale subscription that posts through it.
void KBXUILayer::innerInit()
{
    initStatusItemPopup();
    // The shortcut stored in the settings toggles the popup from any application;
    // the binder follows every change of it.
    QPointer<KBXUILayer> self(this);
    // The callback is held by the shared binder, so it captures a QPointer rather than this: once
    // the layer is destroyed, the shortcut does nothing.
    KBXShortcutBinder::shared()->bindShortcutWithSettingsKey(KBXSettingsKey::GlobalShortcut, [self] {
        if (self)
            self->togglePopup();
    });
    // An injected notifier is used as it is and not parented here. Otherwise one is made on the
    // session bus with this layer as parent, so Qt deletes it with the layer.
    m_notifier = m_options.notifier ? m_options.notifier : new KBXNotifier(QDBusConnection::sessionBus(), this);
    connect(m_notifier, &KBXNotifier::activated, this, [this] {
        // When the application delegate owns this layer, the delegate handles the click. A layer
        // built without a delegate, or not the delegate's own, just shows its popup.
        if (AppDelegate *app = AppDelegate::instance(); app && app->uiLayer() == this)
            app->didActivateNotification();
        else
            showPopup();
    });
    kbxSubscribe(this, KBXNewSaleRecordNotification, &KBXUILayer::handleNewSaleRecordNotification);
}

void KBXUILayer::initStatusItemPopup()
{
    // Artwork is loaded here, before moveToTray looks up the status item icon.
    KBXArtwork::ensureLoaded();
    // This layer is the coordinator its view asks (also while the application
    // delegate is still making it).
    m_options.sources.coordinator = [this]() -> KBXUICoordinator * { return this; };
    // The settings actions reach the view only through these callbacks. Each one checks the
    // QPointer, so the callbacks are harmless before the view exists or after it is gone.
    KBXSettingsActions::Services services;
    services.ui = this;
    services.clearView = [this] {
        if (m_salesVC)
            m_salesVC->clearForLogout();
    };
    services.updateData = [this] {
        if (m_salesVC)
            m_salesVC->updateData();
    };
    m_settingsActions = std::make_unique<KBXSettingsActions>(services);

    KBXPopupConfiguration configuration = KBXPopupConfiguration::defaultConfiguration();
    configuration.setPresentationTransition(KBXPopupConfiguration::Fade);
    configuration.backgroundColor = kPopupColour;
    m_popup = std::make_unique<KBXPopupWindow>(configuration);
    // The view is made when the popup first opens: a start with the icon alone
    // does not pay for it.
    m_popup->setAboutToShow([this] { ensureSalesView()->viewWillAppear(); });
    m_statusItem = std::make_unique<KBXStatusItem>();

    // The tray is checked once here. On success the status item is presented and no poll is
    // started.
    if (m_options.trayAvailable()) {
        moveToTray();
        return;
    }
    KBXLogWarning(QStringLiteral("No system tray is available: the sales open in a window"));
    // Without a tray there is no icon to open a popup from, so the view is made at once and placed
    // in the standalone window.
    m_standalone = std::make_unique<KBXStandaloneWindow>();
    ensureSalesView()->viewWillAppear();
    m_standalone->setContent(m_salesVC);
    m_standalone->show();
    // Polls every trayPollMs (3000 by default) until checkForTray finds a tray; moveToTray then
    // stops the timer.
    m_trayPoll.setInterval(m_options.trayPollMs);
    connect(&m_trayPoll, &QTimer::timeout, this, &KBXUILayer::checkForTray);
    m_trayPoll.start();
}

KBXSalesViewController *KBXUILayer::ensureSalesView()
{
    // Makes the view only when none exists. The QPointer also goes null if the view is deleted,
    // and the next call then makes a new one. The view is put into the popup only in tray mode; in
    // standalone mode initStatusItemPopup places it in the window, and moveToTray moves it later.
    if (!m_salesVC) {
        m_salesVC = new KBXSalesViewController(m_options.sources, m_options.icons);
        m_salesVC->setSettingsActions(m_settingsActions.get());
        if (!m_standalone && m_popup)
            m_popup->setContent(m_salesVC);
    }
    return m_salesVC;
}

// Asking for the view through this accessor creates it, even if the popup has never opened.
KBXSalesViewController *KBXUILayer::salesVC()
{
    return ensureSalesView();
}

void KBXUILayer::checkForTray()
{
    if (m_options.trayAvailable())
        moveToTray();
}

void KBXUILayer::moveToTray()
{
    // The poll is stopped first, so a later timeout cannot call this again. takeContent detaches
    // the view before the window is destroyed, so the view survives and can be handed to the
    // popup. If the view was never made, the popup receives it through aboutToShow when it first
    // opens.
    m_trayPoll.stop();
    if (m_standalone) {
        m_standalone->takeContent();
        m_standalone->hide();
        m_standalone.reset();
    }
    if (m_salesVC)
        m_popup->setContent(m_salesVC);
    m_statusItem->presentStatusItem(KBXArtwork::icon(QStringLiteral("Status-Item")), m_popup.get());
}

// Visibility follows the current container: the standalone window when it exists, otherwise the
// status item's popup. togglePopup depends on this.
bool KBXUILayer::isPopupVisible() const
{
    if (m_standalone)
        return m_standalone->isVisible();
    return m_statusItem->isStatusItemWindowVisible();
}

KBXSignInWindows *KBXUILayer::signInWindows()
{
    // Made on first use and kept until the destructor.
    if (!m_signInWindows)
        m_signInWindows = std::make_unique<KBXSignInWindows>();
    return m_signInWindows.get();
}

void KBXUILayer::showLoginWindow() { signInWindows()->showLoginWindow(); }

void KBXUILayer::showTwoStepWindowWithEmail(const QString &email, const QString &password, uint authType,
                                            const std::optional<QJsonArray> &trustedDevices)
{
    signInWindows()->showTwoStepWindowWithEmail(email, password, authType, trustedDevices);
}

void KBXUILayer::showPopup()
{
    // The popup's aboutToShow hook belongs to the popup and not to this window, so the view is
    // refreshed here before the window is shown, raised and focused. In tray mode the status item
    // opens the popup, and its hook makes and prepares the view.
    if (m_standalone) {
        if (m_salesVC)
            m_salesVC->viewWillAppear();
        m_standalone->show();
        m_standalone->raise();
        m_standalone->activateWindow();
        return;
    }
    m_statusItem->showStatusItemWindow();
}

void KBXUILayer::hidePopup()
{
    if (m_standalone) {
        m_standalone->hide();
        return;
    }
    m_statusItem->dismissStatusItemWindow();
}

void KBXUILayer::togglePopup()
{
    if (isPopupVisible())
        hidePopup();
    else
        showPopup();
}

void KBXUILayer::updateStatusItemPopup()
{
    if (m_standalone)
        m_standalone->updateContent();
    else
        m_statusItem->updateContent();
}

void KBXUILayer::showPreference()
{
    // The first call builds the window with one general pane. It reads settings from the
    // application delegate when there is one and from the shared settings otherwise. Later calls
    // only bring the same window forward.
    if (!m_preferenceWC) {
        AppDelegate *app = AppDelegate::instance();
        KBXSettings *settings = app ? app->settings() : KBXSettings::shared();
        auto *pane = new KBXGeneralSettingViewController(settings, KBXShortcutBinder::shared());
        m_preferenceWC = std::make_unique<KBXPreferencesWindowController>(QList<KBXPreferencesPane *>{pane},
                                                                          QStringLiteral("Preference"), settings);
        // Kept above other windows.
        m_preferenceWC->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    }
    m_preferenceWC->show();
    m_preferenceWC->raise();
    m_preferenceWC->activateWindow();
}

void KBXUILayer::logout()
{
    // There is nothing to clear when the view was never made.
    if (m_salesVC)
        m_salesVC->logout();
}

void KBXUILayer::handleNewSaleRecordNotification() { m_notifier->postNewSalesNotification(); }
