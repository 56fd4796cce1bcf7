/*
 * Turns the build-time address strings into URLs and opens a URL through the opener given to
 * setOpener or, when none is set, through the desktop's default handler. It logs a warning
 * whenever the open call returns false.
 */
#include "ui/sales/KBXProjectLinks.h"

#include "KBXBuildInfo.h"
#include "util/KBXLog.h"

#include <QDesktopServices>

namespace {
// Empty until setOpener stores a function. An empty std::function tests false, so open() falls
// back to QDesktopServices.
std::function<bool(const QUrl &)> g_opener;
} // namespace

QUrl KBXProjectLinks::homepage() { return QUrl(QString::fromUtf8(KBXBuildInfo::HomepageUrl)); }
QUrl KBXProjectLinks::sourceCode() { return QUrl(QString::fromUtf8(KBXBuildInfo::SourceUrl)); }
QUrl KBXProjectLinks::issues() { return QUrl(QString::fromUtf8(KBXBuildInfo::IssuesUrl)); }
QUrl KBXProjectLinks::releases() { return QUrl(QString::fromUtf8(KBXBuildInfo::ReleasesUrl)); }

bool KBXProjectLinks::open(const QUrl &url)
{
    const bool opened = g_opener ? g_opener(url) : QDesktopServices::openUrl(url);
    if (!opened)
        KBXLogWarning(QStringLiteral("No browser could open %1").arg(url.toString()));
    return opened;
}

void KBXProjectLinks::setOpener(std::function<bool(const QUrl &)> opener) { g_opener = std::move(opener); }
