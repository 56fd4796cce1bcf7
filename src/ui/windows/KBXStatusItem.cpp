/*
 * Wraps a system tray icon that toggles a popup window on primary clicks and tells that popup
 * where to appear. presentStatusItem creates the icon once and installs anchor() as the popup's
 * anchor provider. The activation handler records the pointer, then toggles through
 * handleStatusItemButtonAction. The popup is held by a guarded pointer, so each window call is
 * skipped once it is gone or was never given.
 */
#include "ui/windows/KBXStatusItem.h"

#include "ui/windows/KBXPopupWindow.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>

KBXStatusItem::KBXStatusItem(QObject *parent) : QObject(parent) {}

KBXStatusItem::~KBXStatusItem() = default;

void KBXStatusItem::presentStatusItem(const QIcon &image, KBXPopupWindow *window)
{
    // Repeated calls keep the first icon and window.
    if (m_tray)
        return;
    m_window = window;
    m_tray = new QSystemTrayIcon(image, this);
    m_tray->setToolTip(QStringLiteral("Korbex"));
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only the primary button opens and closes the popup.
        if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick)
            return;
        // Recorded before toggling so anchor() can fall back to the click point when the tray host
        // reports no icon geometry.
        m_clickPosition = QCursor::pos();
        m_hasClickPosition = true;
        handleStatusItemButtonAction();
    });
    if (window)
        window->setAnchorProvider([this] { return anchor(); });
    m_tray->show();
}

void KBXStatusItem::setToolTip(const QString &toolTip)
{
    if (m_tray)
        m_tray->setToolTip(toolTip);
}

QRect KBXStatusItem::anchor() const
{
    if (m_tray) {
        const QRect geometry = m_tray->geometry();
        // A host that does not report the icon's place gives an invalid or empty rectangle, which
        // is skipped.
        if (geometry.isValid() && !geometry.isEmpty())
            return geometry;
    }
    if (m_hasClickPosition)
        return QRect(m_clickPosition, QSize(1, 1));
    // Never clicked and no geometry (a shortcut or a second start): the pointer.
    return QRect(QCursor::pos(), QSize(1, 1));
}

void KBXStatusItem::updateContent()
{
    if (m_window)
        m_window->updateContent();
}

bool KBXStatusItem::isStatusItemWindowVisible() const { return m_window && m_window->isOpen(); }

void KBXStatusItem::showStatusItemWindow()
{
    if (m_window)
        m_window->showPopup();
}

void KBXStatusItem::dismissStatusItemWindow()
{
    if (m_window)
        m_window->dismissPopup();
}

void KBXStatusItem::handleStatusItemButtonAction()
{
    if (isStatusItemWindowVisible())
        dismissStatusItemWindow();
    else
        showStatusItemWindow();
}
