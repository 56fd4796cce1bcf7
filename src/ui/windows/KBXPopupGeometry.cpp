#include "ui/windows/KBXPopupGeometry.h"

#include <algorithm>
#include <cmath>

KBXPopupGeometry::Placement KBXPopupGeometry::place(const QSize &windowSize, const QRect &anchor, const QRect &screen,
                                                    double margin)
{
    Placement placement;
    const int w = windowSize.width();
    const int h = windowSize.height();
    const double centre = anchor.left() + anchor.width() / 2.0;
    const int gap = int(std::lround(margin));

    int x = int(std::lround(centre - w / 2.0));
    int y = anchor.top() + anchor.height() + gap;
    if (y + h > screen.top() + screen.height() && anchor.top() - gap - h >= screen.top()) {
        // No room below: the panel is at the bottom, open above it.
        y = anchor.top() - gap - h;
        placement.arrow = ArrowEdge::Bottom;
    }
    x = std::clamp(x, screen.left(), std::max(screen.left(), screen.left() + screen.width() - w));
    y = std::clamp(y, screen.top(), std::max(screen.top(), screen.top() + screen.height() - h));
    placement.frame = QRect(x, y, w, h);
    // The tip points at the icon; it stays on the straight part of the edge.
    const double inset = ArrowHalfWidth + 5.0;
    placement.arrowX = w >= 2 * inset ? std::clamp(centre - x, inset, w - inset) : w / 2.0;
    return placement;
}

QRect KBXPopupGeometry::contentRect(const QSize &windowSize, ArrowEdge arrow)
{
    const int arrowHeight = int(ArrowHeight);
    return QRect(0, arrow == ArrowEdge::Top ? arrowHeight : 0, windowSize.width(),
                 std::max(0, windowSize.height() - arrowHeight));
}

QPainterPath KBXPopupGeometry::shape(const QSizeF &size, double cornerRadius, ArrowEdge arrow, double arrowX)
{
    const double w = size.width();
    const double h = size.height();
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    const bool top = arrow == ArrowEdge::Top;
    path.addRoundedRect(QRectF(0, top ? ArrowHeight : 0, w, h - ArrowHeight), cornerRadius, cornerRadius);

    // The arrow: two cubic curves from its base on the rectangle's edge to the tip
    // and back; pointing down it is the same shape mirrored.
    const double base = top ? ArrowHeight : h - ArrowHeight;
    const double tip = top ? 0.0 : h;
    const double c = arrowX;
    QPainterPath arrowPath;
    arrowPath.moveTo(c - 21.0, base);
    arrowPath.cubicTo(c - 10.5, base, c - 6.0, tip, c, tip);
    arrowPath.cubicTo(c + 6.0, tip, c + 10.5, base, c + 21.0, base);
    arrowPath.closeSubpath();
    path.addPath(arrowPath);
    return path;
}
