#pragma once

#include <QColor>
#include <QList>
#include <QRectF>

class QPainter;

// The seven-day bar chart of a figure block: bars 6 points wide, 9 apart, standing
// on the chart's bottom edge, the latest day (the last value) in orange. The hover
// label over it shows the value of the bar under the pointer.
namespace KBXBarChart {
inline constexpr int Bars = 7;
inline constexpr double BarWidth = 6.0;
inline constexpr double BarStep = 9.0;
inline constexpr double LabelHeight = 15.0;
inline constexpr double LabelPadding = 12.0; // added to the text width
inline constexpr int LabelFontPixels = 10;

QColor barColor(int index); // grey 233, the last bar orange 250/177/84

// Heights of the seven bars for a chart of the given height: each value's share of
// the greatest one times (height - 20), rounded up; all 2 when no value is above 0.
QList<double> barHeights(const QList<qint64> &values, double chartHeight);

// The bar under x (chart coordinates): x / 9, at most the last value's index;
// -1 without values.
int indexAt(double x, qsizetype valueCount);

// The hover label's x for the pointer at mouseX: centred on the pointer, kept
// inside the chart.
double labelX(double mouseX, double labelWidth, double chartWidth);

// The label's width for a text: its width in the label font plus 12.
double labelWidth(const QString &text);

// Draws the bars into rect (the chart's frame).
void paint(QPainter &painter, const QRectF &rect, const QList<qint64> &values);
} // namespace KBXBarChart
