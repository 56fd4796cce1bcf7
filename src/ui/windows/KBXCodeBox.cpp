#include "KBXCodeBox.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QTimer>

KBXCodeBox::KBXCodeBox(QWidget *parent)
    : QLineEdit(parent)
{
    setAlignment(Qt::AlignCenter);
    setFixedSize(40, 48);
    QFont f = font();
    f.setPixelSize(24);
    setFont(f);
    setInputMethodHints(Qt::ImhDigitsOnly);
}

void KBXCodeBox::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Paste)) {
        Q_EMIT pasted(QGuiApplication::clipboard()->text());
        return;
    }
    if (event->key() == Qt::Key_Backspace && text().isEmpty()) {
        Q_EMIT backspaceWhenEmpty();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void KBXCodeBox::focusInEvent(QFocusEvent *event)
{
    QLineEdit::focusInEvent(event);
    // After QLineEdit has placed the cursor for the click or the tab.
    QTimer::singleShot(0, this, [this] {
        if (hasFocus())
            selectAll();
    });
}

void KBXCodeBox::focusOutEvent(QFocusEvent *event)
{
    QLineEdit::focusOutEvent(event);
    deselect(); // only the box with the cursor shows its digit selected
}

void KBXCodeBox::mousePressEvent(QMouseEvent *event)
{
    QLineEdit::mousePressEvent(event);
    selectAll();
}
