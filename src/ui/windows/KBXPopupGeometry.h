#pragma once

#include <QPainterPath>
#include <QRect>
#include <QSize>

// Where the popup goes and what shape it has: a rounded rectangle joined with an
// 11-point arrow whose tip points at the tray icon, 2 points away from it. Under the
// icon when there is room on the screen, above it (arrow pointing down) when the
// panel is at the bottom; always fully on the screen that holds the icon.
namespace KBXPopupGeometry {
inline constexpr double ArrowHeight = 11.0;
inline constexpr double ArrowHalfWidth = 21.0;

enum class ArrowEdge { Top, Bottom };

struct Placement {
    QRect frame;                     // the window, arrow included
    ArrowEdge arrow = ArrowEdge::Top;
    double arrowX = 0;               // the tip's x in window coordinates
};

// anchor: the icon's frame, or a 1 x 1 rectangle at the pointer when the tray does
// not say where the icon is; screen: the frame of the screen that holds the anchor.
Placement place(const QSize &windowSize, const QRect &anchor, const QRect &screen, double margin);

// The background of a window of that size.
QPainterPath shape(const QSizeF &size, double cornerRadius, ArrowEdge arrow, double arrowX);
// The content's rectangle inside the window (the window minus the arrow).
QRect contentRect(const QSize &windowSize, ArrowEdge arrow);
} // namespace KBXPopupGeometry
