/*
 * Draws twelve spokes around the widget's centre and advances a step counter on a timer so the
 * darkest spoke travels round. Starting and stopping switch visibility and the timer together.
 */
#include "ui/sales/KBXSpinner.h"

#include <QPainter>

namespace {
constexpr int Spokes = 12;
}

KBXSpinner::KBXSpinner(QWidget *parent)
    : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(tr("Working"));
    // Each step lasts 80 ms, so a full turn of 12 steps takes 960 ms.
    m_timer.setInterval(80);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_step = (m_step + 1) % Spokes;
        update();
    });
    // The base-class call keeps the spinner hidden until startAnimation() shows it.
    QWidget::setVisible(false);
}

void KBXSpinner::startAnimation()
{
    show();
    m_timer.start();
}

void KBXSpinner::stopAnimation()
{
    m_timer.stop();
    hide();
}

void KBXSpinner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal side = qMin(width(), height());
    p.translate(width() / 2.0, height() / 2.0);
    QPen pen(palette().color(QPalette::WindowText));
    pen.setWidthF(qMax<qreal>(1.5, side / 10.0));
    pen.setCapStyle(Qt::RoundCap);
    for (int i = 0; i < Spokes; ++i) {
        // The spoke at the current step is darkest; the others fade behind it.
        const int age = (m_step - i + Spokes) % Spokes;
        QColor c = pen.color();
        // A spoke of age 0 gets alpha 1.0, and age 11 gets 1 - 0.75 * 11 / 12 = 0.3125, so no
        // spoke ever fades out entirely.
        c.setAlphaF(1.0 - 0.75 * age / Spokes);
        pen.setColor(c);
        p.setPen(pen);
        p.save();
        p.rotate(360.0 * i / Spokes);
        p.drawLine(QPointF(0, -side * 0.25), QPointF(0, -side * 0.45));
        p.restore();
    }
}
