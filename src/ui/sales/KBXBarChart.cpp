/*
 * Computes the geometry of the seven-bar chart and draws it. barHeights scales the values to the
 * frame and paint fills one rectangle per bar from the bottom edge. indexAt, labelX and labelWidth
 * place the hover label over the bar under the pointer.
 */
#include "ui/sales/KBXBarChart.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

QColor KBXBarChart::barColor(int index)
{
    return index == Bars - 1 ? QColor(250, 177, 84) : QColor(233, 233, 233);
}

QList<double> KBXBarChart::barHeights(const QList<qint64> &values, double chartHeight)
{
    qint64 maximum = 0;
    for (qint64 value : values)
        maximum = std::max(maximum, value);
    QList<double> heights;
    heights.reserve(Bars);
    for (int i = 0; i < Bars; ++i) {
        // With no positive value, every bar is a 2-point stub, so an empty or all-zero week still
        // shows seven bars.
        if (maximum <= 0) {
            heights.append(2.0);
            continue;
        }
        // A value past the list's end gets ratio 0. For values {5, 10} and chart height 60, the
        // heights are ceil(0.5 × 40) = 20 and 40, and the other five are 0, which paint skips.
        const double ratio = i < values.size() ? double(values[i]) / double(maximum) : 0.0;
        heights.append(double(std::ceil(float(ratio * (chartHeight - 20.0)))));
    }
    return heights;
}

int KBXBarChart::indexAt(double x, qsizetype valueCount)
{
    if (valueCount <= 0)
        return -1;
    // Each bar owns the gap after it: x = 20 gives int(2.22) = 2. An x of -10 gives -1, which is
    // raised to 0.
    const int index = std::max(0, int(x / BarStep));
    return std::min(index, int(valueCount - 1));
}

double KBXBarChart::labelX(double mouseX, double labelWidth, double chartWidth)
{
    double x = mouseX - labelWidth / 2.0;
    if (x < 0)
        x = 0;
    if (x > chartWidth - labelWidth)
        x = chartWidth - labelWidth;
    return x;
}

double KBXBarChart::labelWidth(const QString &text)
{
    QFont font;
    font.setPixelSize(LabelFontPixels);
    return QFontMetricsF(font).horizontalAdvance(text) + LabelPadding;
}

void KBXBarChart::paint(QPainter &painter, const QRectF &rect, const QList<qint64> &values)
{
    const QList<double> heights = barHeights(values, rect.height());
    painter.save();
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < Bars; ++i) {
        const double h = heights[i];
        if (h <= 0)
            continue;
        painter.fillRect(QRectF(rect.left() + BarStep * i, rect.bottom() - h, BarWidth, h), barColor(i));
    }
    painter.restore();
}
