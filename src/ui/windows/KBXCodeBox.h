#pragma once

#include <QLineEdit>

// One box of a verification code: one digit, centred. Its whole content is
// selected when it gets the focus, so typing or pasting replaces it.
class KBXCodeBox : public QLineEdit {
    Q_OBJECT
public:
    explicit KBXCodeBox(QWidget *parent = nullptr);

Q_SIGNALS:
    // Backspace was pressed while the box was empty.
    void backspaceWhenEmpty();
    // The clipboard's text was pasted with the keyboard, in place of the box's content.
    void pasted(const QString &text);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
};
