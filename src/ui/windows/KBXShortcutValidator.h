#pragma once

#include "ui/windows/KBXShortcut.h"

#include <QList>
#include <QString>

#include <functional>

// A menu item's title and key combination, for the "already used by" check.
struct KBXMenuKeyEquivalent {
    QString title;
    KBXShortcut shortcut;
};

// Decides whether a recorded combination may become the global shortcut.
//
// Valid: F1 to F20 alone or with modifiers; any other key needs a modifier, and
// is valid with Ctrl or Super, or with Alt when the key is Space or Escape.
// Taken: another program holds the combination on the whole desktop (asked of
// the system probe), or one of the application's menu items uses it.
class KBXShortcutValidator {
public:
    // true when another program has grabbed the combination desktop-wide.
    using SystemProbe = std::function<bool(const KBXShortcut &)>;

    KBXShortcutValidator();
    // The validator the recorders use: the application's menu items, and the
    // shared binder's probe of the desktop.
    static KBXShortcutValidator &shared();

    bool isShortcutValid(const KBXShortcut &shortcut) const;
    // On true, explanation (when given) receives the text for the refusal alert.
    bool isShortcutAlreadyTakenBySystem(const KBXShortcut &shortcut, QString *explanation = nullptr) const;

    void setMenuItems(QList<KBXMenuKeyEquivalent> items) { m_menuItems = std::move(items); }
    QList<KBXMenuKeyEquivalent> menuItems() const { return m_menuItems; }
    void setSystemProbe(SystemProbe probe) { m_systemProbe = std::move(probe); }

    static QString systemWideExplanation();
    static QString menuItemExplanation(const QString &title);
    // The refusal alert's message for a combination.
    static QString refusalMessage(const KBXShortcut &shortcut);

private:
    QList<KBXMenuKeyEquivalent> m_menuItems;
    SystemProbe m_systemProbe;
};
