#pragma once

#include "ui/sales/KBXSettingsMenu.h"
#include "ui/windows/AboutWindowController.h"

#include <QObject>
#include <QPointer>

#include <functional>

class KBXAuthModule;
class KBXStore;
class KBXUICoordinator;

// What the settings actions work on; null: the application's own.
struct KBXSettingsActionServices {
    KBXAuthModule *authModule = nullptr; // null: the application's
    KBXStore *store = nullptr;           // null: the application's
    KBXUICoordinator *ui = nullptr;      // null: the application's
    // The sales view: empty itself ("0", "$0.00", "Sales for today") and
    // recompute after a switch.
    std::function<void()> clearView;
    std::function<void()> updateData;
};

// What the settings menu's entries do, on the core's operations: the sales view
// controller hands its menu this target. Account changes go through the account
// module; signing out is the module's one sign-out, after the view has emptied
// itself.
class KBXSettingsActions : public QObject, public KBXSettingsMenuActions {
public:
    using Services = KBXSettingsActionServices;

    explicit KBXSettingsActions(Services services = Services(), QObject *parent = nullptr);
    ~KBXSettingsActions() override;

    void about() override;
    void preference() override;
    void feedback() override;
    void checkForUpdate() override;
    void quit() override;
    void switchTo(const QString &email) override;
    void switchTeam(const std::optional<KBMTeam> &team) override;
    void signinAnotherAccount() override;
    void logout() override;

    // The menu's state as the core sees it now.
    KBXSettingsMenuState menuState() const;

    // Created on the first about(), then shown again.
    AboutWindowController *aboutWC() const { return m_aboutWC; }

private:
    KBXAuthModule *authModule() const;
    KBXStore *store() const;
    KBXUICoordinator *ui() const;
    void hidePopup();

    Services m_services;
    QPointer<AboutWindowController> m_aboutWC;
};
