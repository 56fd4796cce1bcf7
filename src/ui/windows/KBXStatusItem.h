#pragma once

#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>

class QSystemTrayIcon;
class KBXPopupWindow;

// The tray icon. A left click (activation) toggles the popup; the right button
// does nothing. Tray hosts that embed the icon (XEmbed) say where it is; hosts that
// draw it themselves (StatusNotifierItem over D-Bus) do not, and the popup is then
// placed at the pointer's position at the click.
class KBXStatusItem : public QObject {
    Q_OBJECT
public:
    explicit KBXStatusItem(QObject *parent = nullptr);
    ~KBXStatusItem() override;

    // Shows the icon with the popup as its window. Only the first call acts.
    void presentStatusItem(const QIcon &image, KBXPopupWindow *window);
    bool isPresented() const { return m_tray != nullptr; }
    void setToolTip(const QString &toolTip);

    // The popup's window changed its content size.
    void updateContent();
    bool isStatusItemWindowVisible() const;
    void showStatusItemWindow();
    void dismissStatusItemWindow();
    void handleStatusItemButtonAction();

    // Where the popup points: the icon's frame, or the pointer at the last click.
    QRect anchor() const;
    QSystemTrayIcon *trayIcon() const { return m_tray; }
    KBXPopupWindow *window() const { return m_window; }

private:
    QSystemTrayIcon *m_tray = nullptr;
    QPointer<KBXPopupWindow> m_window;
    QPoint m_clickPosition;
    bool m_hasClickPosition = false;
};
