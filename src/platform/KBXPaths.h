#pragma once

#include <QString>

// Korbex's folders under the XDG base directories. Each is created on first use,
// private to the user (0700); the first use in a process also tightens what an
// earlier version left wider: the folder to 0700 and every file in it to 0600.
namespace KBXPaths {
QString configDir(); // $XDG_CONFIG_HOME/Korbex: the settings file
QString dataDir();   // $XDG_DATA_HOME/Korbex: the store and the cookie jar
QString cacheDir();  // $XDG_CACHE_HOME/Korbex: icon thumbnails
QString settingsFile();
QString storeFile(const QString &fileName); // inside dataDir()
QString cookieFile();

// Creates `dir` (and missing parents) and makes it 0700. False when it cannot be created.
bool makePrivateDir(const QString &dir);
// Makes `dir` 0700, each folder below it 0700 and each file in them 0600 (links are
// left alone).
void tightenTree(const QString &dir);
// Makes an existing file 0600, or creates it empty with that mode. False on failure.
bool makePrivateFile(const QString &file);
// Narrows an existing file to 0600; never creates one (a journal file that another
// process is removing must not come back empty).
void tightenFile(const QString &file);
} // namespace KBXPaths
