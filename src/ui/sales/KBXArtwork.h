#pragma once

#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QString>

// The program's named images ("Status-Item", "List-unit-icon", "List-proceeds-icon",
// "default_img", ...), drawn from the SVG artwork compiled into the program.
namespace KBXArtwork {
// Makes the artwork resource available (it lives in a static library).
void ensureLoaded();
// The resource path of a named image.
QString path(const QString &name);
QIcon icon(const QString &name);
// A scalable icon as a window's icon: drawn once, at a size window managers scale
// down well. Given as it is, the platform would draw it again at each of several
// sizes for every window that shows it.
QIcon windowIcon(const QIcon &scalable);
// The image drawn at size points for the given device pixel ratio.
QPixmap pixmap(const QString &name, const QSize &size, qreal devicePixelRatio = 1.0);
} // namespace KBXArtwork
