#include "platform/KBXPaths.h"

#include <QDir>
#include <QStandardPaths>

namespace {
QString ensure(QStandardPaths::StandardLocation base)
{
    const QString dir = QStandardPaths::writableLocation(base) + QStringLiteral("/Korbex");
    QDir().mkpath(dir);
    return dir;
}
} // namespace

QString KBXPaths::configDir() { return ensure(QStandardPaths::GenericConfigLocation); }
QString KBXPaths::dataDir() { return ensure(QStandardPaths::GenericDataLocation); }
QString KBXPaths::cacheDir() { return ensure(QStandardPaths::GenericCacheLocation); }
QString KBXPaths::settingsFile() { return configDir() + QStringLiteral("/Korbex.conf"); }
QString KBXPaths::storeFile(const QString &fileName) { return dataDir() + QLatin1Char('/') + fileName; }
QString KBXPaths::cookieFile() { return dataDir() + QStringLiteral("/cookies.txt"); }
