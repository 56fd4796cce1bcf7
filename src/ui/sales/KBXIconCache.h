#pragma once

#include <QHash>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QSet>
#include <QString>

class KBXDownloader;

// App icons on disk and in memory. One file per icon URL in the thumbnail folder
// ("V2" + the URL's MD5 digest, PNG). An icon not on disk is downloaded once through
// the plain downloader (no service cookies), however many rows ask for it; rows
// show the default image meanwhile, after a failure, for a body that is not an
// image and for an app without an icon URL. A cached file that no longer decodes
// counts as missing and is downloaded again.
class KBXIconCache : public QObject {
    Q_OBJECT
public:
    static constexpr double CornerRadius = 10.0;

    // folder: the thumbnail folder (created when needed); downloader: null means
    // KBXDownloader::shared(), looked up when the first download starts.
    explicit KBXIconCache(const QString &folder, KBXDownloader *downloader = nullptr, QObject *parent = nullptr);
    ~KBXIconCache() override;

    // $XDG_CACHE_HOME/Korbex/thumbnail
    static QString defaultFolder();
    QString folder() const { return m_folder; }
    // The file of a URL: "<folder>/V2<MD5>".
    QString filePath(const QString &url) const;

    // The icon of url drawn at size points with rounded corners, or the default
    // image while it loads or when there is none. Starts the download if needed.
    QPixmap icon(const QString &url, const QSize &size, qreal devicePixelRatio = 1.0);
    // The decoded icon, if it is in memory or on disk (no download).
    QImage cachedImage(const QString &url);
    QPixmap defaultIcon(const QSize &size, qreal devicePixelRatio = 1.0);

    bool isDownloading(const QString &url) const { return m_running.contains(url); }
    int downloadsStarted() const { return m_downloadsStarted; }

Q_SIGNALS:
    // The icon of url is now available.
    void iconReady(const QString &url);

private:
    void startDownload(const QString &url);
    QPixmap rounded(const QImage &image, const QSize &size, qreal devicePixelRatio) const;

    QString m_folder;
    QPointer<KBXDownloader> m_downloader;
    bool m_downloaderGiven;
    QHash<QString, QImage> m_images;   // decoded icons by URL
    QHash<QString, quint64> m_running; // URL -> download id
    QSet<QString> m_failed;            // not tried again in this session
    QHash<QString, QPixmap> m_scaled;  // drawn icons, by URL + size key
    int m_downloadsStarted = 0;
};
