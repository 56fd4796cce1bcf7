/*
 * Checks the settings menu that KBXSettingsMenu::build makes from a KBXSettingsMenuState. Each
 * structure row flattens the built menu into text lines with describe and compares them with the
 * expected layout. entriesCallTheirActions triggers every enabled leaf entry and checks the calls
 * a RecordingTarget records. popUpAtTheButton shows the menu at a visible button and waits for it
 * to be destroyed once closed. Head and Quit hold the lines shared by every layout, so each row
 * lists only its account and team part between them.
 */
#include "support/KBXTestEnv.h"
#include "ui/sales/KBXSettingsMenu.h"

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QtTest>

#include <memory>

namespace {
// Records what the menu asked for.
class RecordingTarget : public KBXSettingsMenuActions {
public:
    // Each override appends one line, so the list keeps the order in which entries fired; switchTo
    // and switchTeam add their argument so the test can see which account or team an entry stands
    // for.
    QStringList calls;
    void about() override { calls << QStringLiteral("about"); }
    void preference() override { calls << QStringLiteral("preference"); }
    void feedback() override { calls << QStringLiteral("feedback"); }
    void checkForUpdate() override { calls << QStringLiteral("checkForUpdate"); }
    void quit() override { calls << QStringLiteral("quit"); }
    void switchTo(const QString &email) override { calls << QStringLiteral("switchTo ") + email; }
    void switchTeam(const std::optional<KBMTeam> &team) override
    {
        // An empty optional records just "switchTeam " with a trailing space; a team adds its
        // providerId and name, e.g. "switchTeam 118000002 Direct Apps Ltd".
        calls << QStringLiteral("switchTeam ") + (team ? team->providerId + QLatin1Char(' ') + team->name : QString());
    }
    void signinAnotherAccount() override { calls << QStringLiteral("signinAnotherAccount"); }
    void logout() override { calls << QStringLiteral("logout"); }
};

// One line per entry: "title | enabled | action [| key]", submenus indented, "-" for a separator.
QStringList describe(const QMenu *menu, const QString &indent = {})
{
    QStringList lines;
    // Walks entries in menu order and recurses into submenus, so the result is a depth-first
    // listing of the whole tree.
    for (const QAction *action : menu->actions()) {
        if (action->isSeparator()) {
            lines << indent + QStringLiteral("-");
            continue;
        }
        // Disabled entries such as the "Signed in as:" headers end in "| off"; the objectName is
        // what ties a plain entry to its action, while a submenu entry shows the submenu's
        // objectName after ">" instead.
        QString line = indent + action->text() + (action->isEnabled() ? QStringLiteral(" | on") : QStringLiteral(" | off"));
        if (action->menu())
            line += QStringLiteral(" | >") + action->menu()->objectName();
        else if (!action->objectName().isEmpty())
            line += QStringLiteral(" | ") + action->objectName();
        // PortableText gives the same shortcut text on every platform, e.g. "Ctrl+Q", so the
        // expected lines don't depend on the desktop.
        if (!action->shortcut().isEmpty())
            line += QStringLiteral(" | ") + action->shortcut().toString(QKeySequence::PortableText);
        lines << line;
        // Child lines follow their parent line, two spaces deeper per level.
        if (action->menu())
            lines << describe(action->menu(), indent + QStringLiteral("  "));
    }
    return lines;
}

KBMAccount account(KBMObjectId id, const char *email) { return KBMAccount{id, QString::fromLatin1(email)}; }
KBMTeam team(KBMObjectId id, const char *providerId, const char *name)
{
    // The last two fields are fixed to an empty string and 1; only providerId and name reach the
    // expected strings.
    return KBMTeam{id, QString::fromLatin1(providerId), QString::fromLatin1(name), QString(), 1};
}

// The fixed top of every layout, ending in a separator; account, team and logout entries, when
// present, go between it and Quit.
const QStringList Head = {
    QStringLiteral("About Korbex | on | about"),
    QStringLiteral("-"),
    QStringLiteral("Preferences... | on | preference"),
    QStringLiteral("-"),
    QStringLiteral("Feedback | on | feedback"),
    QStringLiteral("Check For Update | on | checkForUpdate"),
    QStringLiteral("-"),
};
const QString Quit = QStringLiteral("Quit | on | quit | Ctrl+Q");
} // namespace

class TestSettingsMenu : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { kbxtest::isolateXdg(); }

    void structure_data()
    {
        QTest::addColumn<KBXSettingsMenuState>("state");
        QTest::addColumn<QStringList>("expected");

        // The expected menu is only Head and Quit: no Switch Account, Switch Team or Logout
        // entries.
        KBXSettingsMenuState signedOut;
        // Accounts stored but none signed in: still no account entries.
        signedOut.accounts = {account(1, "a@example.com")};
        QTest::newRow("signed out") << signedOut << (Head + QStringList{Quit});

        KBXSettingsMenuState one;
        one.signedIn = true;
        one.accounts = {account(1, "a@example.com")};
        one.currentEmail = QStringLiteral("a@example.com");
        one.teams = {team(1, "118000001", "Sandbox Studio")};
        one.currentTeam = one.teams.first();
        // With one account and one team, each submenu holds only its disabled current entry and
        // two adjacent separators, since there is nothing else to switch to.
        QTest::newRow("one account, one team")
            << one
            << (Head + QStringList{
                           QStringLiteral("Switch Account | on | >Account"),
                           QStringLiteral("  Signed in as: a@example.com | off"),
                           QStringLiteral("  -"),
                           QStringLiteral("  -"),
                           QStringLiteral("  Sign in another account | on | signinAnotherAccount"),
                           QStringLiteral("Switch Team | on | >Team"),
                           QStringLiteral("  Signed in as: Sandbox Studio | off"),
                           QStringLiteral("  -"),
                           QStringLiteral("  -"),
                           QStringLiteral("Logout | on | logout"),
                           Quit,
                       });

        KBXSettingsMenuState two = one;
        two.accounts = {account(1, "a@example.com"), account(2, "b@example.com"), account(3, "c@example.com")};
        two.currentEmail = QStringLiteral("b@example.com");
        // The current account appears only in the header; the others keep their list order and all
        // map to switchTo.
        QTest::newRow("three accounts, the second current")
            << two
            << (Head + QStringList{
                           QStringLiteral("Switch Account | on | >Account"),
                           QStringLiteral("  Signed in as: b@example.com | off"),
                           QStringLiteral("  -"),
                           QStringLiteral("  a@example.com | on | switchTo"),
                           QStringLiteral("  c@example.com | on | switchTo"),
                           QStringLiteral("  -"),
                           QStringLiteral("  Sign in another account | on | signinAnotherAccount"),
                           QStringLiteral("Switch Team | on | >Team"),
                           QStringLiteral("  Signed in as: Sandbox Studio | off"),
                           QStringLiteral("  -"),
                           QStringLiteral("  -"),
                           QStringLiteral("Logout | on | logout"),
                           Quit,
                       });

        KBXSettingsMenuState teams = one;
        teams.teams = {team(1, "118000001", "Sandbox Studio"), team(2, "118000002", "Direct Apps Ltd"),
                       team(3, "118000003", "Two Step Games")};
        // teams[1] is current, so the header names it and the other two teams are listed in their
        // original order.
        teams.currentTeam = teams.teams[1];
        QTest::newRow("several teams")
            << teams
            << (Head + QStringList{
                           QStringLiteral("Switch Account | on | >Account"),
                           QStringLiteral("  Signed in as: a@example.com | off"),
                           QStringLiteral("  -"),
                           QStringLiteral("  -"),
                           QStringLiteral("  Sign in another account | on | signinAnotherAccount"),
                           QStringLiteral("Switch Team | on | >Team"),
                           QStringLiteral("  Signed in as: Direct Apps Ltd | off"),
                           QStringLiteral("  -"),
                           QStringLiteral("  Sandbox Studio | on | switchTeam"),
                           QStringLiteral("  Two Step Games | on | switchTeam"),
                           QStringLiteral("  -"),
                           QStringLiteral("Logout | on | logout"),
                           Quit,
                       });
    }

    void structure()
    {
        QFETCH(KBXSettingsMenuState, state);
        QFETCH(QStringList, expected);
        RecordingTarget target;
        // The unique_ptr deletes the returned menu at the end of the test.
        std::unique_ptr<QMenu> menu(KBXSettingsMenu::build(state, &target));
        // The expected title is "Setting", without a final "s".
        QCOMPARE(menu->title(), QStringLiteral("Setting"));
        QCOMPARE(describe(menu.get()), expected);
    }

    // Each entry reaches its action; account and team entries name what they stand for.
    void entriesCallTheirActions()
    {
        KBXSettingsMenuState state;
        state.signedIn = true;
        state.accounts = {account(1, "a@example.com"), account(2, "b@example.com")};
        state.currentEmail = QStringLiteral("a@example.com");
        state.teams = {team(1, "118000001", "Sandbox Studio"), team(2, "118000002", "Direct Apps Ltd")};
        state.currentTeam = state.teams.first();
        RecordingTarget target;
        std::unique_ptr<QMenu> menu(KBXSettingsMenu::build(state, &target));

        QList<QAction *> entries;
        // The std::function lets the lambda call itself for submenus; disabled headers and
        // separators are skipped, so only entries that lead to an action are collected, in menu
        // order.
        const std::function<void(QMenu *)> collect = [&](QMenu *m) {
            for (QAction *a : m->actions()) {
                if (a->menu())
                    collect(a->menu());
                else if (a->isEnabled() && !a->isSeparator())
                    entries << a;
            }
        };
        collect(menu.get());
        for (QAction *entry : entries)
            entry->trigger();
        // With the first account and first team current, the only switch targets are the second
        // account and the second team; quit comes last because Quit is the last entry.
        QCOMPARE(target.calls, (QStringList{
                                   QStringLiteral("about"),
                                   QStringLiteral("preference"),
                                   QStringLiteral("feedback"),
                                   QStringLiteral("checkForUpdate"),
                                   QStringLiteral("switchTo b@example.com"),
                                   QStringLiteral("signinAnotherAccount"),
                                   QStringLiteral("switchTeam 118000002 Direct Apps Ltd"),
                                   QStringLiteral("logout"),
                                   QStringLiteral("quit"),
                               }));
        // Quit is the only entry with a key equivalent, matching the Ctrl+Q in its described line.
        QCOMPARE(KBXSettingsMenu::keyEquivalents().size(), 1);
        QCOMPARE(KBXSettingsMenu::keyEquivalents().first().first, QStringLiteral("Quit"));
    }

    // Popped up at the button, and gone once closed: nothing of it is kept.
    void popUpAtTheButton()
    {
        QPushButton button(QStringLiteral("Settings"));
        button.resize(30, 30);
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button));
        RecordingTarget target;
        // A default state is used, which gives the signed-out layout; the QPointer turns null once
        // the menu object is deleted.
        QPointer<QMenu> menu = KBXSettingsMenu::popUp(&button, KBXSettingsMenuState(), &target);
        QVERIFY(menu);
        QTRY_VERIFY(menu->isVisible());
        menu->close();
        // QTRY waits for the deletion after close, which shows popUp does not keep the menu alive.
        QTRY_VERIFY(!menu);
    }
};


QTEST_MAIN(TestSettingsMenu)
#include "test_settingsmenu.moc"
