#pragma once

#include <QList>
#include <QRect>
#include <QStyledItemDelegate>

class KBXIconCache;
class KBXSalesListModel;
struct KBXSalesFigures;

// Paints the rows of the sales list: the app icon, one 240 x 56 figure block for the
// app and one per ready-for-sale purchase below it (20 apart), each with its title,
// units, proceeds and seven-day chart, and the separator line on top of the row.
class KBXSalesRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    // Row geometry, in points from the row's top-left corner.
    static constexpr int IconSize = 48;
    static constexpr int IconX = 10;
    static constexpr int IconY = 12;
    static constexpr int BlocksX = 66; // the figure blocks' container
    static constexpr int BlocksY = 12;
    static constexpr int BlockWidth = 240;
    static constexpr int BlockHeight = 56;
    static constexpr int BlockStep = 76; // 56 high, 20 apart
    // Inside a block.
    static constexpr QRect TitleRect{0, 20, 161, 19};
    static constexpr QRect UnitIconRect{0, 44, 10, 11};
    static constexpr QRect UnitRect{20, 39, 50, 17};
    static constexpr QRect ProceedsIconRect{75, 43, 10, 11};
    static constexpr QRect ProceedsRect{93, 39, 80, 17};
    static constexpr QRect ChartRect{178, 6, 60, 50};

    KBXSalesRowDelegate(const KBXSalesListModel *model, KBXIconCache *icons, QObject *parent = nullptr);

    // The frame of the i-th figure block (0: the app's) of a row.
    static QRect blockRect(const QRect &rowRect, int block);
    static QRect chartRect(const QRect &rowRect, int block);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
    void paintBlock(QPainter &painter, const QRect &rect, const QString &title, const KBXSalesFigures &figures) const;

    const KBXSalesListModel *m_model;
    KBXIconCache *m_icons;
};
