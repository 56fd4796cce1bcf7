/*
 * Judges recorded combinations in two steps: first by fixed rules on the key and its modifiers,
 * then against holders that already use them. The shared instance gets the settings menu's key
 * equivalents and a probe that asks the shared binder whether another program holds a combination.
 * The taken-check asks the probe first, then scans the menu items, and fills in the explanation
 * for the first holder it finds. Static helpers build the texts shown in the refusal alert.
 */
#include "ui/windows/KBXShortcutValidator.h"

#include "ui/sales/KBXSettingsMenu.h"
#include "ui/windows/KBXShortcutBinder.h"

KBXShortcutValidator::KBXShortcutValidator() = default;

KBXShortcutValidator &KBXShortcutValidator::shared()
{
    // Built once, on the first call; the menu items are copied at that time.
    static KBXShortcutValidator validator = [] {
        KBXShortcutValidator v;
        QList<KBXMenuKeyEquivalent> items;
        for (const auto &[title, combination] : KBXSettingsMenu::keyEquivalents())
            items.append({title, KBXShortcut(int(combination.key()), combination.keyboardModifiers())});
        v.setMenuItems(items);
        v.setSystemProbe([](const KBXShortcut &shortcut) {
            // The binder is looked up on every probe, so a recreated binder is used.
            return KBXShortcutBinder::shared()->isTakenElsewhere(shortcut);
        });
        return v;
    }();
    return validator;
}

bool KBXShortcutValidator::isShortcutValid(const KBXShortcut &shortcut) const
{
    if (shortcut.isEmpty())
        return false;
    // A function key is valid even without modifiers.
    if (KBXShortcut::isFunctionKey(shortcut.key))
        return true;
    const Qt::KeyboardModifiers mods = shortcut.modifiers;
    if (mods == Qt::NoModifier)
        return false;
    // Ctrl or Super is enough whatever else is held: Ctrl+Shift+K is valid, while Shift+K on its
    // own falls through to false.
    if (mods & (Qt::ControlModifier | Qt::MetaModifier))
        return true;
    // Alt without Ctrl or Super is allowed only with Space or Escape: Alt+Space is valid, Alt+K is
    // not.
    if (mods & Qt::AltModifier)
        return shortcut.key == Qt::Key_Space || shortcut.key == Qt::Key_Escape;
    return false;
}

bool KBXShortcutValidator::isShortcutAlreadyTakenBySystem(const KBXShortcut &shortcut, QString *explanation) const
{
    if (shortcut.isEmpty())
        return false;
    // The desktop check comes first, so a combination held by both another program and a menu item
    // gets the desktop explanation.
    if (m_systemProbe && m_systemProbe(shortcut)) {
        if (explanation)
            *explanation = systemWideExplanation();
        return true;
    }
    for (const KBXMenuKeyEquivalent &item : m_menuItems) {
        if (item.shortcut == shortcut) {
            if (explanation)
                *explanation = menuItemExplanation(item.title);
            return true;
        }
    }
    return false;
}

QString KBXShortcutValidator::systemWideExplanation()
{
    return QStringLiteral("This combination cannot be used because it is already used by a system-wide keyboard "
                          "shortcut.\nIf you really want to use this key combination, most shortcuts can be changed "
                          "in the keyboard shortcuts of your desktop's settings.");
}

QString KBXShortcutValidator::menuItemExplanation(const QString &title)
{
    return QStringLiteral("This shortcut cannot be used because it is already used by the menu item \u2018%1\u2019.")
        .arg(title);
}

QString KBXShortcutValidator::refusalMessage(const KBXShortcut &shortcut)
{
    return QStringLiteral("The key combination %1 cannot be used").arg(shortcut.displayText());
}
