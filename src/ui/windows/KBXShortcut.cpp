/*
 * Converts a shortcut between three forms: a key plus modifiers, Qt's portable text stored in the
 * settings, and the symbol text shown to the user. Every construction passes through the
 * constructor's mask, so only Shift, Ctrl, Alt and Meta are kept and the defaulted == ignores any
 * other modifier bit. Parsing rejects empty, multi-key and modifier-only text.
 */
#include "ui/windows/KBXShortcut.h"

#include <QKeySequence>

KBXShortcut::KBXShortcut(int key, Qt::KeyboardModifiers modifiers)
    : key(key), modifiers(modifiers & RelevantModifiers)
{
}

QString KBXShortcut::toPortableText() const
{
    if (isEmpty())
        return QString();
    // The K key with Ctrl and Alt gives "Ctrl+Alt+K".
    return QKeySequence(QKeyCombination(modifiers, Qt::Key(key))).toString(QKeySequence::PortableText);
}

std::optional<KBXShortcut> KBXShortcut::fromPortableText(const QString &text)
{
    // Whitespace-only text counts as empty.
    if (text.trimmed().isEmpty())
        return std::nullopt;
    const QKeySequence sequence = QKeySequence::fromString(text, QKeySequence::PortableText);
    // "Ctrl+K, Ctrl+L" holds two key combinations and gives none.
    if (sequence.count() != 1)
        return std::nullopt;
    const QKeyCombination combination = sequence[0];
    const int key = int(combination.key());
    // Rejects a sequence whose key is only a modifier or lock key, so the result always names a
    // real key.
    if (key == 0 || key == Qt::Key_unknown || isModifierKey(key))
        return std::nullopt;
    return KBXShortcut(key, combination.keyboardModifiers());
}

QString KBXShortcut::modifierSymbols(Qt::KeyboardModifiers modifiers)
{
    QString text;
    // The order is fixed: Ctrl, Alt, Shift, then Meta, however the modifiers were pressed.
    if (modifiers & Qt::ControlModifier)
        text += QChar(0x2303);
    if (modifiers & Qt::AltModifier)
        text += QChar(0x2325);
    if (modifiers & Qt::ShiftModifier)
        text += QChar(0x21E7);
    if (modifiers & Qt::MetaModifier)
        text += QChar(0x2318);
    return text;
}

QString KBXShortcut::keyName(int key)
{
    switch (key) {
    // Space is written out as a word; the keys below get single symbols.
    case Qt::Key_Space: return QStringLiteral("Space");
    case Qt::Key_Escape: return QString(QChar(0x238B));
    case Qt::Key_Return: return QString(QChar(0x21A9));
    case Qt::Key_Enter: return QString(QChar(0x2324));
    case Qt::Key_Tab: return QString(QChar(0x21E5));
    case Qt::Key_Backspace: return QString(QChar(0x232B));
    case Qt::Key_Delete: return QString(QChar(0x2326));
    case Qt::Key_Left: return QString(QChar(0x2190));
    case Qt::Key_Up: return QString(QChar(0x2191));
    case Qt::Key_Right: return QString(QChar(0x2192));
    case Qt::Key_Down: return QString(QChar(0x2193));
    case Qt::Key_PageUp: return QString(QChar(0x21DE));
    case Qt::Key_PageDown: return QString(QChar(0x21DF));
    case Qt::Key_Home: return QString(QChar(0x2196));
    case Qt::Key_End: return QString(QChar(0x2198));
    default: break;
    }
    // Any other key uses Qt's native name for the key alone: Key_F5 gives "F5".
    return QKeySequence(key).toString(QKeySequence::NativeText);
}

QString KBXShortcut::displayText() const
{
    if (isEmpty())
        return QString();
    // The modifier symbols and the key name are joined with no separator.
    return modifierSymbols(modifiers) + keyName(key);
}

bool KBXShortcut::isModifierKey(int key)
{
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    // Lock keys count as modifiers here, so none of them can be a shortcut's key.
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_ScrollLock:
        return true;
    default:
        return false;
    }
}

// Qt numbers F1 to F20 consecutively, so one range check covers them.
bool KBXShortcut::isFunctionKey(int key) { return key >= Qt::Key_F1 && key <= Qt::Key_F20; }
