/*
 * Shows content in a frameless window whose background is the rounded-rectangle-and-arrow shape
 * from KBXPopupGeometry. The window is placed against the rectangle that the m_anchor callback
 * returns. showPopup and dismissPopup both run animate, and finishAnimation records the result in
 * m_open. While m_animating is set, further show and dismiss requests are ignored. Close events
 * and Escape turn into an animated dismissal, and m_dismissWhenShown and m_hiding carry requests
 * across an animation.
 */
#include "ui/windows/KBXPopupWindow.h"

#include "ui/windows/KBXDesktop.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QScreen>

KBXPopupWindow::KBXPopupWindow(const KBXPopupConfiguration &configuration, QWidget *parent)
    : QWidget(parent,
              (configuration.visibleOnResignKey ? Qt::Tool | Qt::WindowStaysOnTopHint : Qt::Popup) |
                  Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint),
      m_configuration(configuration), m_animation(new QParallelAnimationGroup(this)),
      m_fade(new QPropertyAnimation(this, "windowOpacity", this)), m_slide(new QPropertyAnimation(this, "pos", this))
{
    // A translucent background lets the corners and the sides of the arrow stay see-through.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating, false);
    setWindowTitle(QStringLiteral("Korbex"));
    if (!configuration.toolTip.isEmpty())
        setToolTip(configuration.toolTip);
    m_fade->setEasingCurve(QEasingCurve::InOutQuad);
    m_slide->setEasingCurve(QEasingCurve::InOutQuad);
    // The fade is always in the group; the slide is added per animation in animate.
    m_animation->addAnimation(m_fade);
    // The content is 337 pixels high, and the 11-pixel arrow makes the window 348 high.
    resize(320, 337 + int(KBXPopupGeometry::ArrowHeight));
}

KBXPopupWindow::~KBXPopupWindow() = default;

void KBXPopupWindow::setContent(QWidget *content)
{
    // The previous content is detached, not deleted; ownership goes back to the caller.
    if (m_content && m_content != content)
        m_content->setParent(nullptr);
    m_content = content;
    if (content) {
        content->setParent(this);
        content->show();
    }
    updateContent();
}

void KBXPopupWindow::updateContent()
{
    if (m_content) {
        const QSize size = m_content->size();
        // The window is the content plus the arrow's height, for example 320 x 337 content giving
        // 320 x 348.
        resize(size.width(), size.height() + int(KBXPopupGeometry::ArrowHeight));
    }
    updateWindowFrame();
}

void KBXPopupWindow::updateWindowFrame()
{
    const QRect anchor = m_anchor ? m_anchor() : QRect();
    // A 1 x 1 rectangle at the pointer counts as an anchor. Only an empty QRect keeps the current
    // position, with the arrow centred on top.
    if (anchor.isValid() || !anchor.isNull()) {
        QScreen *screen = QGuiApplication::screenAt(anchor.center());
        if (!screen)
            screen = QGuiApplication::primaryScreen();
        const QRect screenRect = screen ? screen->geometry() : QRect(0, 0, 1920, 1080);
        m_placement = KBXPopupGeometry::place(size(), anchor, screenRect, m_configuration.windowToStatusItemMargin);
    } else {
        m_placement.frame = QRect(pos(), size());
        m_placement.arrow = KBXPopupGeometry::ArrowEdge::Top;
        m_placement.arrowX = width() / 2.0;
    }
    // During an animation the slide drives the position, so moving here would fight it.
    if (m_animation->state() != QAbstractAnimation::Running)
        move(m_placement.frame.topLeft());
    layoutContent();
    update();
}

void KBXPopupWindow::layoutContent()
{
    if (m_content)
        m_content->setGeometry(KBXPopupGeometry::contentRect(size(), m_placement.arrow));
    applyMasks();
}

void KBXPopupWindow::applyMasks()
{
    const QPainterPath path =
        KBXPopupGeometry::shape(QSizeF(size()), m_configuration.cornerRadius, m_placement.arrow, m_placement.arrowX);
    // Without a compositor the window's transparent parts would show; the window
    // shape cuts them away.
    if (!KBXDesktop::hasCompositor())
        setMask(QRegion(path.toFillPolygon().toPolygon()));
    else
        clearMask();
    if (m_content) {
        QPainterPath rounded;
        // The content gets its own rounded mask, so its square corners do not stick out past the
        // background's.
        rounded.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(m_content->size())), m_configuration.cornerRadius,
                               m_configuration.cornerRadius);
        m_content->setMask(QRegion(rounded.toFillPolygon().toPolygon()));
    }
}

void KBXPopupWindow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Source mode first clears the backing store to transparent; the shape is then drawn over it
    // with antialiasing.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.fillPath(
        KBXPopupGeometry::shape(QSizeF(size()), m_configuration.cornerRadius, m_placement.arrow, m_placement.arrowX),
        m_configuration.backgroundColor);
}

void KBXPopupWindow::showPopup()
{
    if (m_animating)
        return;
    if (m_aboutToShow)
        m_aboutToShow();
    updateContent();
    // Already open: the window is only brought forward, with no second fade.
    if (m_open) {
        raise();
        activateWindow();
        return;
    }
    m_hiding = false;
    m_dismissWhenShown = false;
    show();
    raise();
    activateWindow();
    animate(true);
}

void KBXPopupWindow::dismissPopup()
{
    if (m_animating || !m_open)
        return;
    animate(false);
}

void KBXPopupWindow::animate(bool in)
{
    m_animating = true;
    Q_EMIT in ? willShow() : willDismiss();
    // For example, 0.21 s gives 210 ms; with a zero duration (transition None), the end state is
    // set at once.
    const int ms = int(m_configuration.animationDuration() * 1000.0);
    if (ms <= 0) {
        setWindowOpacity(in ? 1.0 : 0.0);
        finishAnimation(in);
        return;
    }
    m_animation->stop();
    // Drops the finished handler of the previous run, which would otherwise call finishAnimation
    // with the old direction.
    m_animation->disconnect(this);
    if (m_animation->indexOfAnimation(m_slide) >= 0)
        m_animation->removeAnimation(m_slide);
    m_fade->setDuration(ms);
    m_fade->setStartValue(in ? 0.0 : windowOpacity());
    m_fade->setEndValue(in ? 1.0 : 0.0);
    if (m_configuration.presentationTransition() == KBXPopupConfiguration::SlideAndFade) {
        const QPoint place = m_placement.frame.topLeft();
        // Coming in, the window slides down 8 pixels to its place; going out, it slides up 8
        // pixels from where it is.
        const QPoint up = place - QPoint(0, 8);
        m_slide->setDuration(ms);
        m_slide->setStartValue(in ? up : pos());
        m_slide->setEndValue(in ? place : up);
        m_animation->addAnimation(m_slide);
    }
    // Opacity is set to 0 before the start, so the freshly shown window does not flash fully
    // opaque.
    if (in)
        setWindowOpacity(0.0);
    connect(m_animation, &QAbstractAnimation::finished, this, [this, in] { finishAnimation(in); });
    m_animation->start();
}

void KBXPopupWindow::finishAnimation(bool in)
{
    m_animating = false;
    m_open = in;
    if (in) {
        raise();
        activateWindow();
        Q_EMIT didShow();
        // A close requested during the fade-in is carried out now that the window is in.
        if (m_dismissWhenShown) {
            m_dismissWhenShown = false;
            dismissPopup();
        }
        return;
    }
    // m_hiding makes closeEvent accept closes from here on instead of starting another fade;
    // opacity goes back to 1 for the next show.
    m_hiding = true;
    hide();
    setWindowOpacity(1.0);
    Q_EMIT didDismiss();
}

void KBXPopupWindow::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        dismissPopup();
        return;
    }
    QWidget::keyPressEvent(event);
}

void KBXPopupWindow::closeEvent(QCloseEvent *event)
{
    // A click elsewhere closes a popup window; it fades out instead.
    if (m_hiding || !isVisible()) {
        event->accept();
        return;
    }
    event->ignore();
    // A window that stays visible on losing focus ignores the close and stays open.
    if (m_configuration.visibleOnResignKey)
        return;
    // The popup holds the pointer while it is open: a click elsewhere during the
    // fade in is not lost, the popup closes once it is in.
    if (m_animating && !m_open)
        m_dismissWhenShown = true;
    else
        dismissPopup();
}

bool KBXPopupWindow::event(QEvent *event)
{
    if (event->type() == QEvent::WindowDeactivate && m_configuration.visibleOnResignKey == false &&
        !windowFlags().testFlag(Qt::Popup))
        dismissPopup();
    return QWidget::event(event);
}
