#pragma once

#include "util/KBXError.h"

#include <QString>

// Launch at login through an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/<application id>.desktop, a desktop entry that starts
// the installed korbex. The session starts every entry there that is not hidden.
namespace KBXLaunchUtil {

// The folder and the entry's path.
QString autostartDir();
QString entryPath();

// The program the entry starts: korbex beside the running executable when it is
// there, otherwise the running executable itself.
QString executablePath();
// Replaces executablePath() (tests; an empty text restores the default).
void setExecutablePath(const QString &path);

// Whether the entry exists and is not switched off ("Hidden=true", or
// "X-GNOME-Autostart-enabled=false").
bool isLaunchAtStartup();

// Creates the entry, or removes it, so that isLaunchAtStartup() answers `on`.
// On an error (a folder or file that cannot be written or removed) nothing
// changes and the error says what failed.
KBXOptError setLaunchAtStartup(bool on);
// setLaunchAtStartup(!isLaunchAtStartup()).
KBXOptError toggleLaunchAtStartup();

// The entry's text for a program path (Exec quoted and escaped as desktop
// entries require).
QString desktopEntry(const QString &program);

} // namespace KBXLaunchUtil
