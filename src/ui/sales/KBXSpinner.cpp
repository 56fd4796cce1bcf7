#include "ui/sales/KBXSpinner.h"

#include <QPainter>

KBXSpinner::KBXSpinner(QWidget *parent) : QWidget(parent)
{
    m_timer.setInterval(80);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_step = (m_step + 1) % 12;
        update();
    });
}

void KBXSpinner::startAnimation() { m_timer.start(); }

void KBXSpinner::stopAnimation() { m_timer.stop(); }

void KBXSpinner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(width(), height());
    painter.translate(width() / 2.0, height() / 2.0);
    for (int i = 0; i < 12; ++i) {
        QColor colour(120, 120, 120);
        colour.setAlphaF(0.15 + 0.85 * double((i - m_step + 12) % 12) / 11.0);
        painter.setPen(QPen(colour, side / 10.0, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(0, side * 0.22), QPointF(0, side * 0.44));
        painter.rotate(30.0);
    }
}
