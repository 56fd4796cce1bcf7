#pragma once

#include <QUrl>

// Addresses of the project's pages that the windows open.
namespace KBXProjectLinks {
// The project's home page (the login window's help button). The build may give
// it as KORBEX_HOMEPAGE_URL.
inline QUrl homePage()
{
#ifdef KORBEX_HOMEPAGE_URL
    return QUrl(QStringLiteral(KORBEX_HOMEPAGE_URL));
#else
    return QUrl(QStringLiteral("https://korbex.example/"));
#endif
}
} // namespace KBXProjectLinks
