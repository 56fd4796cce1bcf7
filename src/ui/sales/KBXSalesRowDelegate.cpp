/*
 * Paints each sales row from the model's row data: a white background, a hairline separator on the
 * top edge, the app icon from the icon cache, then one figure block for the app and one per
 * purchase. The blocks are stacked by blockRect. The static blockRect and chartRect give this same
 * geometry to the list view, which uses them to find the chart under the pointer.
 */
#include "ui/sales/KBXSalesRowDelegate.h"

#include "ui/sales/KBXArtwork.h"
#include "ui/sales/KBXBarChart.h"
#include "ui/sales/KBXIconCache.h"
#include "ui/sales/KBXSalesListModel.h"

#include <QFontMetrics>
#include <QPainter>

namespace {
const QColor kTitleColour(102, 102, 102);
const QColor kFigureColour(74, 144, 226);
const QColor kSeparatorColour(234, 234, 234);

QFont fontOfSize(int pixels)
{
    QFont font;
    font.setPixelSize(pixels);
    return font;
}
} // namespace

KBXSalesRowDelegate::KBXSalesRowDelegate(const KBXSalesListModel *model, KBXIconCache *icons, QObject *parent)
    : QStyledItemDelegate(parent), m_model(model), m_icons(icons)
{
}

QRect KBXSalesRowDelegate::blockRect(const QRect &rowRect, int block)
{
    // Blocks start 12 below the row top and step 76 apart. For example, block 2 of a row at y =
    // 100 starts at 100 + 12 + 152 = 264.
    return QRect(rowRect.left() + BlocksX, rowRect.top() + BlocksY + BlockStep * block, BlockWidth, BlockHeight);
}

QRect KBXSalesRowDelegate::chartRect(const QRect &rowRect, int block)
{
    // ChartRect is relative to its block. For block 0 of a row at (0, 0), the chart sits at (66 +
    // 178, 12 + 6) = (244, 18), 60 x 50.
    return ChartRect.translated(blockRect(rowRect, block).topLeft());
}

QSize KBXSalesRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // The height comes from the model's size hint. The width is at least the blocks' right edge,
    // 66 + 240 = 306.
    const QSize hint = index.data(Qt::SizeHintRole).toSize();
    return QSize(std::max(option.rect.width(), BlocksX + BlockWidth), hint.height());
}

void KBXSalesRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const KBXSalesSummaryRow *row = m_model->rowAt(index.row());
    if (!row)
        return;
    const QRect rect = option.rect;
    painter->save();
    painter->fillRect(rect, Qt::white);
    // The separator: half a point on the row's top edge.
    painter->setRenderHint(QPainter::Antialiasing);
    painter->fillRect(QRectF(rect.left(), rect.top(), rect.width(), 0.5), kSeparatorColour);

    // The painted device's pixel ratio lets icons be drawn sharp on dense screens; it is 1 when
    // there is no device.
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QSize iconSize(IconSize, IconSize);
    // This may start a download. Meanwhile the cache returns the default image, and the icon shows
    // once the view repaints after iconReady.
    const QPixmap icon = m_icons ? m_icons->icon(row->app.iconUrl, iconSize, dpr) : QPixmap();
    if (!icon.isNull())
        painter->drawPixmap(QRect(rect.topLeft() + QPoint(IconX, IconY), iconSize), icon);

    // Antialiasing was wanted only for the half-point separator and the icon.
    painter->setRenderHint(QPainter::Antialiasing, false);
    paintBlock(*painter, blockRect(rect, 0), row->app.name, row->figures);
    for (int i = 0; i < row->iaps.size(); ++i)
        paintBlock(*painter, blockRect(rect, i + 1), row->iaps[i].iap.name, row->iaps[i].figures);
    painter->restore();
}

void KBXSalesRowDelegate::paintBlock(QPainter &painter, const QRect &rect, const QString &title,
                                     const KBXSalesFigures &figures) const
{
    static const QFont font = fontOfSize(14);
    const QPoint at = rect.topLeft();
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // These are shared by all calls and delegates and rebuilt only when the pixel ratio differs
    // from the one they were made for, e.g. on moving from a 1.0 to a 2.0 screen.
    static QPixmap unitIcon, proceedsIcon;
    static qreal iconDpr = 0;
    if (iconDpr != dpr) {
        unitIcon = KBXArtwork::pixmap(QStringLiteral("List-unit-icon"), UnitIconRect.size(), dpr);
        proceedsIcon = KBXArtwork::pixmap(QStringLiteral("List-proceeds-icon"), ProceedsIconRect.size(), dpr);
        iconDpr = dpr;
    }

    painter.setFont(font);
    const QFontMetrics metrics(font);
    painter.setPen(kTitleColour);
    const QRect titleRect = TitleRect.translated(at);
    // Titles longer than the 161-point title box end in an ellipsis; units and proceeds are cut
    // the same way.
    painter.drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter,
                     metrics.elidedText(title, Qt::ElideRight, titleRect.width()));
    painter.drawPixmap(UnitIconRect.translated(at), unitIcon);
    painter.drawPixmap(ProceedsIconRect.translated(at), proceedsIcon);
    painter.setPen(kFigureColour);
    const QRect unitRect = UnitRect.translated(at);
    painter.drawText(unitRect, Qt::AlignLeft | Qt::AlignVCenter,
                     metrics.elidedText(figures.units, Qt::ElideRight, unitRect.width()));
    const QRect proceedsRect = ProceedsRect.translated(at);
    painter.drawText(proceedsRect, Qt::AlignLeft | Qt::AlignVCenter,
                     metrics.elidedText(figures.proceeds, Qt::ElideRight, proceedsRect.width()));
    // The chart fills its 60 x 50 box inside the block.
    KBXBarChart::paint(painter, QRectF(ChartRect.translated(at)), figures.chart);
}
