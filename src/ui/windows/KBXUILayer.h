#pragma once

#include "application/KBXUICoordinator.h"
#include "ui/sales/KBXSalesViewController.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <memory>

class KBXNotifier;
class KBXPreferencesWindowController;
class KBXSettingsActions;
class KBXPopupWindow;
class KBXSignInWindows;
class KBXStandaloneWindow;
class KBXStatusItem;

// The desktop front end's coordinator: the tray icon with the sales popup, the
// new-sales notification and the windows the core asks for. Without a tray area the
// sales view opens in an ordinary window and moves to the tray once one appears.
class KBXUILayer : public QObject, public KBXUICoordinator {
    Q_OBJECT
public:
    struct Options {
        KBXSalesViewSources sources = KBXSalesViewSources::fromApplication();
        KBXIconCache *icons = nullptr; // null: the view makes its own
        KBXNotifier *notifier = nullptr; // null: one on the session bus
        // Decides whether a tray area exists (default: QSystemTrayIcon::isSystemTrayAvailable()).
        std::function<bool()> trayAvailable;
        int trayPollMs = 3000;
    };

    KBXUILayer();
    explicit KBXUILayer(Options options, QObject *parent = nullptr);
    ~KBXUILayer() override;

    // KBXUICoordinator
    void showLoginWindow() override;
    void showTwoStepWindowWithEmail(const QString &email, const QString &password, uint authType,
                                    const std::optional<QJsonArray> &trustedDevices) override;
    void showPopup() override;
    void hidePopup() override;
    void logout() override;
    void togglePopup() override;
    void updateStatusItemPopup() override;
    void showPreference() override;

    // The new-sales event: one desktop notification.
    void handleNewSaleRecordNotification();

    // The sales view, made when first shown (or asked for here).
    KBXSalesViewController *salesVC();
    KBXStatusItem *statusItem() const { return m_statusItem.get(); }
    KBXPopupWindow *popupWindow() const { return m_popup.get(); }
    KBXStandaloneWindow *standaloneWindow() const { return m_standalone.get(); }
    KBXNotifier *notifier() const { return m_notifier; }
    // Created on the first showPreference(), then shown again.
    KBXPreferencesWindowController *preferenceWC() const { return m_preferenceWC.get(); }
    // What the settings menu's entries do.
    KBXSettingsActions *settingsActions() const { return m_settingsActions.get(); }
    // The login and verification windows (made on first use).
    KBXSignInWindows *signInWindows();
    bool isPopupVisible() const;

private:
    void innerInit();
    void initStatusItemPopup();
    KBXSalesViewController *ensureSalesView();
    void moveToTray();
    void checkForTray();

    Options m_options;
    QPointer<KBXSalesViewController> m_salesVC;
    std::unique_ptr<KBXPopupWindow> m_popup;
    std::unique_ptr<KBXStatusItem> m_statusItem;
    std::unique_ptr<KBXStandaloneWindow> m_standalone;
    KBXNotifier *m_notifier = nullptr;
    std::unique_ptr<KBXSettingsActions> m_settingsActions;
    std::unique_ptr<KBXPreferencesWindowController> m_preferenceWC;
    std::unique_ptr<KBXSignInWindows> m_signInWindows;
    QTimer m_trayPoll;
};
