/*
 * Supplies app icons with rounded corners at a requested size and pixel ratio. A pixmap cache
 * keyed by size sits over an in-memory image cache, and that sits over PNG files named after the
 * URL. A miss at every level starts one download for the URL, and the default artwork shows
 * meanwhile. A finished download writes the file, fills the image cache and emits iconReady so the
 * view can ask again. A failed one marks the URL so this object never fetches it again.
 */
#include "ui/sales/KBXIconCache.h"

#include "api/KBXDownloader.h"
#include "platform/KBXPaths.h"
#include "ui/sales/KBXArtwork.h"
#include "util/KBXEncodeUtil.h"
#include "util/KBXLog.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>

// When no downloader is passed, startDownload takes the shared one on the first download.
KBXIconCache::KBXIconCache(const QString &folder, KBXDownloader *downloader, QObject *parent)
    : QObject(parent), m_folder(folder), m_downloader(downloader), m_downloaderGiven(downloader != nullptr)
{
}

KBXIconCache::~KBXIconCache()
{
    // Cancels the downloads still running so that none reports to a destroyed object. The
    // callbacks also check a QPointer.
    if (m_downloader)
        for (quint64 id : std::as_const(m_running))
            m_downloader->cancel(id);
}

QString KBXIconCache::defaultFolder() { return KBXPaths::cacheDir() + QStringLiteral("/thumbnail"); }

QString KBXIconCache::filePath(const QString &url) const
{
    return m_folder + QStringLiteral("/V2") + KBXEncodeUtil::md5(url);
}

QImage KBXIconCache::cachedImage(const QString &url)
{
    if (url.isEmpty())
        return {};
    const auto found = m_images.constFind(url);
    if (found != m_images.constEnd())
        return *found;
    QImage image;
    const QString path = filePath(url);
    // A file that exists but fails to decode leaves the image null, so icon() starts a download
    // whose result replaces the file. A missing file is not logged.
    if (QFile::exists(path) && !image.load(path))
        KBXLogWarning(QStringLiteral("Cached icon %1 does not decode; it is downloaded again").arg(path));
    // Only decoded images are kept, so a miss is looked for on disk again on the next call.
    if (!image.isNull())
        m_images.insert(url, image);
    return image;
}

QPixmap KBXIconCache::defaultIcon(const QSize &size, qreal devicePixelRatio)
{
    const QString key = QStringLiteral("default:%1x%2@%3").arg(size.width()).arg(size.height()).arg(devicePixelRatio);
    auto found = m_scaled.constFind(key);
    if (found != m_scaled.constEnd())
        return *found;
    const QImage image = KBXArtwork::pixmap(QStringLiteral("default_img"), size, devicePixelRatio).toImage();
    QPixmap pixmap = rounded(image, size, devicePixelRatio);
    m_scaled.insert(key, pixmap);
    return pixmap;
}

QPixmap KBXIconCache::icon(const QString &url, const QSize &size, qreal devicePixelRatio)
{
    if (url.isEmpty())
        return defaultIcon(size, devicePixelRatio);
    const QString key = QStringLiteral("%1x%2@%3:").arg(size.width()).arg(size.height()).arg(devicePixelRatio) + url;
    auto found = m_scaled.constFind(key);
    if (found != m_scaled.constEnd())
        return *found;
    const QImage image = cachedImage(url);
    if (image.isNull()) {
        // A URL that is already downloading or has failed is not fetched again. The default
        // returned here is not stored under the URL's key, so a call after iconReady finds the
        // real image.
        if (!m_running.contains(url) && !m_failed.contains(url))
            startDownload(url);
        return defaultIcon(size, devicePixelRatio);
    }
    QPixmap pixmap = rounded(image, size, devicePixelRatio);
    m_scaled.insert(key, pixmap);
    return pixmap;
}

void KBXIconCache::startDownload(const QString &url)
{
    if (!m_downloader && !m_downloaderGiven)
        m_downloader = KBXDownloader::shared();
    if (!m_downloader)
        return;
    ++m_downloadsStarted;
    QPointer<KBXIconCache> self(this);
    const quint64 id = m_downloader->get(
        url,
        [self, url](const KBXHTTPResponsePtr &, const QByteArray &body) {
            if (!self)
                return;
            self->m_running.remove(url);
            const QImage image = QImage::fromData(body);
            if (image.isNull()) {
                // Not an image: the default stays, and this URL is not asked again.
                self->m_failed.insert(url);
                KBXLogWarning(QStringLiteral("The icon at %1 is not an image").arg(url));
                return;
            }
            QDir().mkpath(self->m_folder);
            QFile::setPermissions(self->m_folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            // QSaveFile writes to a temporary file and replaces the target only on commit, so a
            // failed write leaves no half-written icon.
            QSaveFile file(self->filePath(url));
            if (file.open(QIODevice::WriteOnly)) {
                file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
                if (!image.save(&file, "PNG") || !file.commit())
                    KBXLogWarning(QStringLiteral("Cannot write the icon cache file %1").arg(file.fileName()));
            }
            // The image is kept in memory even when the file could not be written, so it still
            // shows while this object lives.
            self->m_images.insert(url, image);
            Q_EMIT self->iconReady(url);
        },
        [self, url](const KBXHTTPResponsePtr &, const KBXError &error) {
            if (!self)
                return;
            self->m_running.remove(url);
            // A network failure marks the URL as failed, like an undecodable body, so only a new
            // cache object tries it again.
            self->m_failed.insert(url);
            KBXLogWarning(QStringLiteral("Icon download of %1 failed: %2").arg(url, error.toString()));
        });
    m_running.insert(url, id);
}

QPixmap KBXIconCache::rounded(const QImage &image, const QSize &size, qreal devicePixelRatio) const
{
    // The buffer has size × ratio device pixels, but painting uses points, so the CornerRadius
    // clip looks the same at any ratio. drawImage stretches the image to fill the rectangle.
    QPixmap pixmap(size * devicePixelRatio);
    pixmap.fill(Qt::transparent);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    QPainter painter(&pixmap);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    const QRectF rect(QPointF(0, 0), QSizeF(size));
    clip.addRoundedRect(rect, CornerRadius, CornerRadius);
    painter.setClipPath(clip);
    painter.drawImage(rect, image);
    return pixmap;
}
