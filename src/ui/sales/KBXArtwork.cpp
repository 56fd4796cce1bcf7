/*
 * Turns image names into paths of SVG files in the artwork resource compiled into the program, and
 * draws them as icons or pixmaps. Every path lookup first registers the resource, so callers need
 * no setup call.
 */
#include "ui/sales/KBXArtwork.h"

#include <QPainter>
#include <QSvgRenderer>

static void initArtworkResource() { Q_INIT_RESOURCE(KBXArtwork); }

void KBXArtwork::ensureLoaded()
{
    // A function-local static runs the registration only on the first call, and C++ makes that
    // first initialization thread-safe.
    static const bool loaded = (initArtworkResource(), true);
    Q_UNUSED(loaded);
}

QString KBXArtwork::path(const QString &name)
{
    ensureLoaded();
    return QStringLiteral(":/artwork/%1.svg").arg(name);
}

QIcon KBXArtwork::icon(const QString &name) { return QIcon(path(name)); }

QIcon KBXArtwork::windowIcon(const QIcon &scalable)
{
    return QIcon(scalable.pixmap(QSize(64, 64)));
}

QPixmap KBXArtwork::pixmap(const QString &name, const QSize &size, qreal devicePixelRatio)
{
    QSvgRenderer renderer(path(name));
    QPixmap pixmap(size * devicePixelRatio);
    pixmap.fill(Qt::transparent);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    return pixmap;
}
