/*
 * Builds the settings popup from a snapshot of account state and connects each entry to one method
 * of the actions target. build() adds the fixed entries first. Only when the state says signed in
 * does it add the account and team submenus and Logout, and it ends with Quit. popUp() wraps
 * build() with placement and self-deletion. keyEquivalents() and build() both read the same Quit
 * constant, so the reported combination and the menu's actual shortcut always agree.
 */
#include "ui/sales/KBXSettingsMenu.h"


#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QWidget>

namespace {
const QKeyCombination QuitKey(Qt::ControlModifier, Qt::Key_Q);

// The handler is connected with the menu as its context object, so the connection is dropped when
// the menu is destroyed.
template <typename Fn>
QAction *addEntry(QMenu *menu, const QString &title, const char *name, Fn &&fn)
{
    QAction *action = menu->addAction(title);
    action->setObjectName(QString::fromLatin1(name));
    QObject::connect(action, &QAction::triggered, menu, std::forward<Fn>(fn));
    return action;
}

// Header-style lines get no handler and no objectName, so they read back as entries without an
// action.
QAction *addDisabled(QMenu *menu, const QString &title)
{
    QAction *action = menu->addAction(title);
    action->setEnabled(false);
    return action;
}
} // namespace

QMenu *KBXSettingsMenu::build(const KBXSettingsMenuState &state, KBXSettingsMenuActions *target, QWidget *parent)
{
    auto *menu = new QMenu(QStringLiteral("Setting"), parent);
    // Each lambda tests target when the entry is triggered, not when it is built, so a null target
    // gives entries that do nothing.
    addEntry(menu, QStringLiteral("About Korbex"), "about", [target] { if (target) target->about(); });
    menu->addSeparator();
    addEntry(menu, QStringLiteral("Preferences..."), "preference", [target] { if (target) target->preference(); });
    menu->addSeparator();
    addEntry(menu, QStringLiteral("Feedback"), "feedback", [target] { if (target) target->feedback(); });
    addEntry(menu, QStringLiteral("Check For Update"), "checkForUpdate", [target] { if (target) target->checkForUpdate(); });
    menu->addSeparator();

    if (state.signedIn) {
        QMenu *accounts = menu->addMenu(QStringLiteral("Switch Account"));
        accounts->setObjectName(QStringLiteral("Account"));
        addDisabled(accounts, QStringLiteral("Signed in as: %1").arg(state.currentEmail));
        accounts->addSeparator();
        for (const KBMAccount &account : state.accounts) {
            // The current account appears only in the disabled header. With a single stored
            // account, the submenu holds just the header and "Sign in another account".
            if (account.email == state.currentEmail)
                continue;
            const QString email = account.email;
            // The e-mail is captured by value, so each lambda keeps its own copy after the loop
            // variable is gone.
            QAction *entry = addEntry(accounts, email, "switchTo", [target, email] { if (target) target->switchTo(email); });
            entry->setData(email);
        }
        accounts->addSeparator();
        addEntry(accounts, QStringLiteral("Sign in another account"), "signinAnotherAccount",
                 [target] { if (target) target->signinAnotherAccount(); });

        QMenu *teams = menu->addMenu(QStringLiteral("Switch Team"));
        teams->setObjectName(QStringLiteral("Team"));
        // With no current team, the header reads "Signed in as: " with nothing after it, and the
        // loop below skips no team.
        addDisabled(teams, QStringLiteral("Signed in as: %1").arg(state.currentTeam ? state.currentTeam->name : QString()));
        teams->addSeparator();
        for (const KBMTeam &team : state.teams) {
            // Teams are matched by providerId, so a team with the same name as the current one is
            // still listed.
            if (state.currentTeam && team.providerId == state.currentTeam->providerId)
                continue;
            // The team is captured by copy and converts to the engaged optional that switchTeam
            // takes.
            QAction *entry = addEntry(teams, team.name, "switchTeam", [target, team] { if (target) target->switchTeam(team); });
            entry->setData(team.providerId);
        }
        teams->addSeparator();

        addEntry(menu, QStringLiteral("Logout"), "logout", [target] { if (target) target->logout(); });
    }

    QAction *quit = addEntry(menu, QStringLiteral("Quit"), "quit", [target] { if (target) target->quit(); });
    quit->setShortcut(QKeySequence(QuitKey));
    // Separators stay visible even next to each other, as the menu's layout asks.
    menu->setSeparatorsCollapsible(false);
    // This walks only one level down, which covers the account and team submenus.
    for (QAction *action : menu->actions())
        if (QMenu *sub = action->menu())
            sub->setSeparatorsCollapsible(false);
    return menu;
}

QMenu *KBXSettingsMenu::popUp(QWidget *button, const KBXSettingsMenuState &state, KBXSettingsMenuActions *target)
{
    QMenu *menu = build(state, target, button);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The point (0, height) is the button's bottom-left corner. For example, a button at global
    // (100, 50) that is 24 pixels high opens the menu at (100, 74).
    menu->popup(button->mapToGlobal(QPoint(0, button->height())));
    return menu;
}

QList<QPair<QString, QKeyCombination>> KBXSettingsMenu::keyEquivalents()
{
    return {{QStringLiteral("Quit"), QuitKey}};
}
