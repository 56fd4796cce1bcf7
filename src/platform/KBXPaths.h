#pragma once

#include <QString>

// Korbex's folders under the XDG base directories. Each is created on first use.
namespace KBXPaths {
QString configDir(); // $XDG_CONFIG_HOME/Korbex: the settings file
QString dataDir();   // $XDG_DATA_HOME/Korbex: the store and the cookie jar
QString cacheDir();  // $XDG_CACHE_HOME/Korbex: icon thumbnails
QString settingsFile();
QString storeFile(const QString &fileName); // inside dataDir()
QString cookieFile();
} // namespace KBXPaths
