#pragma once

#include "store/KBMEntities.h"

#include <QKeyCombination>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

class KBXAuthModule;
class KBXStore;
class QMenu;
class QWidget;

// What the settings menu shows: read from the core each time the menu opens.
struct KBXSettingsMenuState {
    bool signedIn = false;
    QList<KBMAccount> accounts; // every stored account, in the store's order
    QString currentEmail;
    QList<KBMTeam> teams; // the current account's teams
    std::optional<KBMTeam> currentTeam;

    // The state as the account module and the store see it now.
    static KBXSettingsMenuState current(KBXAuthModule *authModule, KBXStore *store);
};

// What the menu's entries do; the sales view controller answers them.
class KBXSettingsMenuActions {
public:
    virtual ~KBXSettingsMenuActions() = default;
    virtual void about() = 0;
    virtual void preference() = 0;
    virtual void feedback() = 0;
    virtual void checkForUpdate() = 0;
    virtual void quit() = 0;
    // The account whose e-mail is the chosen entry's title.
    virtual void switchTo(const QString &email) = 0;
    // The team the chosen entry stands for; none when the entry carries no team.
    virtual void switchTeam(const std::optional<KBMTeam> &team) = 0;
    virtual void signinAnotherAccount() = 0;
    virtual void logout() = 0;
};

// The settings menu of the popup, built afresh on every press of the settings
// button. Every entry's objectName is the name of its action ("about",
// "switchTo", ...; empty for an entry without action), so the structure can be
// read back; team entries carry the team's provider id as their data.
namespace KBXSettingsMenu {

// target may be null: the entries then do nothing.
QMenu *build(const KBXSettingsMenuState &state, KBXSettingsMenuActions *target, QWidget *parent = nullptr);

// Builds the menu and pops it up at the button's bottom-left corner; it deletes
// itself once closed. Returns the menu.
QMenu *popUp(QWidget *button, const KBXSettingsMenuState &state, KBXSettingsMenuActions *target);

// The key combinations the application's menus use, with their entries' titles.
QList<QPair<QString, QKeyCombination>> keyEquivalents();

} // namespace KBXSettingsMenu
