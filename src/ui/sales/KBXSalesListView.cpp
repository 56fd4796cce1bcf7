/*
 * Shows a hover label with the value of the bar under the pointer in a row's charts. Viewport
 * mouse moves go to trackPointer. It finds the row, then the figure block whose chart holds the
 * pointer, asks KBXBarChart for the bar index and label position, and places the label there.
 * Leaving the viewport, scrolling and model resets all hide the label through pointerLeft. Two
 * property animations move and fade the label unless animations are off. m_labelShown holds the
 * wanted state while a fade may still be running.
 */
#include "ui/sales/KBXSalesListView.h"

#include "ui/sales/KBXBarChart.h"
#include "ui/sales/KBXSalesListModel.h"
#include "ui/sales/KBXSalesRowDelegate.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QScrollBar>

namespace {
constexpr int kAnimationMs = 150;
}

// The label is a child of the viewport, so its geometry is in viewport coordinates, the same ones
// visualRect and the chart rectangles use.
KBXSalesListView::KBXSalesListView(QWidget *parent)
    : QListView(parent), m_label(new QLabel(viewport())), m_opacity(new QGraphicsOpacityEffect(m_label)),
      m_move(new QPropertyAnimation(m_label, "geometry", this)),
      m_fade(new QPropertyAnimation(m_opacity, "opacity", this))
{
    // Tracking on both the view and its viewport, so moves arrive without a button held.
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    // Row heights differ with the number of purchases, so sizes must be asked per row.
    setUniformItemSizes(false);
    verticalScrollBar()->setSingleStep(20);
    // A slim scroll bar that leaves the rows' charts their room.
    verticalScrollBar()->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical { width: 6px; background: transparent; margin: 0; border: none; }"
        "QScrollBar::handle:vertical { background: rgba(0, 0, 0, 70); border-radius: 3px; min-height: 24px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));

    QFont font;
    font.setPixelSize(KBXBarChart::LabelFontPixels);
    m_label->setFont(font);
    m_label->setAlignment(Qt::AlignCenter);
    m_label->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_label->setStyleSheet(QStringLiteral("QLabel { background-color: rgba(0, 0, 0, 204); color: white; "
                                          "border: none; border-radius: 5px; }"));
    // This size is only a start; trackPointer sets the width from each value's text.
    m_label->resize(34, int(KBXBarChart::LabelHeight));
    m_label->setGraphicsEffect(m_opacity);
    m_opacity->setOpacity(0.0);
    m_label->hide();
    m_move->setDuration(kAnimationMs);
    m_move->setEasingCurve(QEasingCurve::InOutQuad);
    m_fade->setDuration(kAnimationMs);
    m_fade->setEasingCurve(QEasingCurve::InOutQuad);
    // A fade-out keeps the label visible at zero opacity until it ends. It is hidden only if no
    // show was asked for meanwhile.
    connect(m_fade, &QPropertyAnimation::finished, this, [this] {
        if (!m_labelShown)
            m_label->hide();
    });
    // Rows move under a still pointer when the list scrolls: the label goes.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { pointerLeft(); });
}

void KBXSalesListView::setSalesModel(KBXSalesListModel *model)
{
    m_model = model;
    setModel(model);
    // A reset replaces the rows under the pointer, so the label goes until the next move.
    connect(model, &QAbstractItemModel::modelReset, this, [this] { pointerLeft(); });
}

bool KBXSalesListView::viewportEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseMove:
        // The base class still handles every event below, including these two.
        trackPointer(static_cast<QMouseEvent *>(event)->position().toPoint());
        break;
    case QEvent::Leave:
        pointerLeft();
        break;
    default:
        break;
    }
    return QListView::viewportEvent(event);
}

void KBXSalesListView::trackPointer(const QPoint &pos)
{
    const QModelIndex index = indexAt(pos);
    const KBXSalesSummaryRow *row = m_model && index.isValid() ? m_model->rowAt(index.row()) : nullptr;
    if (!row) {
        pointerLeft();
        return;
    }
    const QRect rowRect = visualRect(index);
    // Block 0 is the app's own chart and blocks 1..n are the purchases, hence <=. With two
    // purchases, blocks 0, 1 and 2 are tried.
    for (int block = 0; block <= row->iaps.size(); ++block) {
        const QRect chart = KBXSalesRowDelegate::chartRect(rowRect, block);
        if (!chart.contains(pos))
            continue;
        const QList<qint64> &values = block == 0 ? row->figures.chart : row->iaps[block - 1].figures.chart;
        const double x = pos.x() - chart.left();
        // The bar index comes from the x offset inside the chart and the value count.
        const int bar = KBXBarChart::indexAt(x, values.size());
        if (bar < 0)
            break; // a chart without values shows no label
        const QString text = QString::number(values[bar]);
        const double width = KBXBarChart::labelWidth(text);
        const double labelX = KBXBarChart::labelX(x, width, chart.width());
        m_label->setText(text);
        const QRect target(chart.left() + qRound(labelX), chart.top(), qRound(width), int(KBXBarChart::LabelHeight));
        const bool wasShown = m_labelShown;
        // Only a new target or a hidden label repositions it. Further moves over the same bar
        // leave a running slide alone.
        if (target != m_target || !wasShown) {
            m_target = target;
            m_move->stop();
            // A label that is just appearing jumps to its place; only one already shown slides to
            // the new bar.
            if (m_animated && wasShown) {
                m_move->setStartValue(m_label->geometry());
                m_move->setEndValue(target);
                m_move->start();
            } else {
                m_label->setGeometry(target);
            }
        }
        showLabel(true);
        return;
    }
    // The pointer is inside a row but over none of its charts.
    pointerLeft();
}

void KBXSalesListView::pointerLeft() { showLabel(false); }

void KBXSalesListView::showLabel(bool show)
{
    // Repeated calls with the same state do nothing, so every move over a chart does not restart
    // the fade.
    if (m_labelShown == show)
        return;
    m_labelShown = show;
    m_fade->stop();
    if (show) {
        m_label->show();
        m_label->raise();
    }
    if (!m_animated) {
        m_opacity->setOpacity(show ? 1.0 : 0.0);
        m_label->setVisible(show);
        return;
    }
    // Starting from the current opacity lets a reversed fade continue from where the stopped one
    // was.
    m_fade->setStartValue(m_opacity->opacity());
    m_fade->setEndValue(show ? 1.0 : 0.0);
    m_fade->start();
}
