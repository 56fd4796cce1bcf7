#pragma once

#include <QKeyCombination>
#include <QString>

#include <optional>

// A keyboard shortcut: one key and the modifiers held with it. Only Shift, Ctrl,
// Alt and Super (Qt's Meta) count. Stored in the settings as Qt's portable text
// ("Ctrl+Alt+K", "Meta+F5"); shown with the symbols ⌃ ⌥ ⇧ ⌘ (Super) in that order.
struct KBXShortcut {
    int key = 0; // a Qt::Key; 0 for none
    Qt::KeyboardModifiers modifiers;

    KBXShortcut() = default;
    KBXShortcut(int key, Qt::KeyboardModifiers modifiers);

    static constexpr Qt::KeyboardModifiers RelevantModifiers =
        Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

    bool isEmpty() const { return key == 0; }
    bool operator==(const KBXShortcut &other) const = default;

    // The settings form; empty for an empty shortcut.
    QString toPortableText() const;
    // None for an empty, unreadable or multi-key text, or a text without a key.
    static std::optional<KBXShortcut> fromPortableText(const QString &text);

    // What the recorder and the alerts show: "⌃⌥K", "⌘F5".
    QString displayText() const;
    static QString modifierSymbols(Qt::KeyboardModifiers modifiers);
    static QString keyName(int key);

    // A modifier key pressed on its own (Qt::Key_Control, Key_Alt, Key_Super_L, ...).
    static bool isModifierKey(int key);
    static bool isFunctionKey(int key); // F1 to F20
};
