#pragma once

#include <QWidget>

class QLabel;
class QVBoxLayout;

// Where the sales view lives when the desktop has no tray area: an ordinary small
// window titled "Korbex" with a one-line hint saying why.
class KBXStandaloneWindow : public QWidget {
    Q_OBJECT
public:
    inline static const QString HintText =
        QStringLiteral("No tray area found: Korbex shows its sales in this window.");

    explicit KBXStandaloneWindow(QWidget *parent = nullptr);

    void setContent(QWidget *content);
    // The content changed its size.
    void updateContent();
    // Hands the content back (it moves to the tray's popup).
    QWidget *takeContent();
    QLabel *hintLabel() const { return m_hint; }

private:
    QVBoxLayout *m_layout;
    QLabel *m_hint;
    QWidget *m_content = nullptr;
};
