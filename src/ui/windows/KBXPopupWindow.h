#pragma once

#include "ui/windows/KBXPopupConfiguration.h"
#include "ui/windows/KBXPopupGeometry.h"

#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>

class QPropertyAnimation;
class QParallelAnimationGroup;

// The popup under the tray icon: frameless, above other windows, not in the task
// bar, its background the rounded rectangle with the arrow, its content clipped to
// the rounded corners. It fades in and out; show and dismiss requests during a
// fade are ignored. It closes on a click elsewhere (unless visibleOnResignKey) and
// on Escape.
class KBXPopupWindow : public QWidget {
    Q_OBJECT
public:
    explicit KBXPopupWindow(const KBXPopupConfiguration &configuration = {}, QWidget *parent = nullptr);
    ~KBXPopupWindow() override;

    const KBXPopupConfiguration &configuration() const { return m_configuration; }

    // Installs the content (the window takes its size plus the arrow) and places
    // the window again.
    void setContent(QWidget *content);
    QWidget *content() const { return m_content; }
    // The content changed its size: resize and place again.
    void updateContent();

    // Runs before the window is placed and shown (the content refreshes itself).
    void setAboutToShow(std::function<void()> aboutToShow) { m_aboutToShow = std::move(aboutToShow); }
    // Where the icon is, in global coordinates; asked when the window is placed.
    void setAnchorProvider(std::function<QRect()> anchor) { m_anchor = std::move(anchor); }

    void showPopup();
    void dismissPopup();
    bool isOpen() const { return m_open; }
    bool isAnimating() const { return m_animating; }

    const KBXPopupGeometry::Placement &placement() const { return m_placement; }
    // Places the window under (or above) the anchor without changing its size.
    void updateWindowFrame();

Q_SIGNALS:
    void willShow();
    void didShow();
    void willDismiss();
    void didDismiss();

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool event(QEvent *event) override;

private:
    void animate(bool in);
    void finishAnimation(bool in);
    void layoutContent();
    void applyMasks();

    KBXPopupConfiguration m_configuration;
    QPointer<QWidget> m_content;
    KBXPopupGeometry::Placement m_placement;
    std::function<void()> m_aboutToShow;
    std::function<QRect()> m_anchor;
    QParallelAnimationGroup *m_animation;
    QPropertyAnimation *m_fade;
    QPropertyAnimation *m_slide;
    bool m_open = false;
    bool m_animating = false;
    bool m_hiding = false;
    bool m_dismissWhenShown = false; // a click elsewhere came during the fade in
};
