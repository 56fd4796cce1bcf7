/*
 * Manages the autostart desktop entry that starts the program at login. entryPath() places it
 * under the writable generic config folder, desktopEntry() renders its text around
 * executablePath(), and setLaunchAtStartup() either writes that text atomically or removes the
 * file. isLaunchAtStartup() reads the file back and parses only the [Desktop Entry] group through
 * entryValue(), so an existing file counts as on unless it says Hidden=true or
 * X-GNOME-Autostart-enabled=false. Each failure is logged as a warning and returned as a
 * Korbex-domain error with code 2001. toggleLaunchAtStartup() reads the current state first, then
 * writes its opposite.
 */
#include "platform/KBXLaunchUtil.h"

#include "KBXBuildInfo.h"
#include "util/KBXLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>

namespace {
// Set by setExecutablePath(); while it is empty, executablePath() looks for the program itself.
QString g_executableOverride;

KBXError launchError(const QString &description)
{
    return KBXError(QString::fromLatin1(KBXErrorDomain::Korbex), 2001, description);
}

// One argument of an Exec line: quoted, with the characters that must be escaped
// inside quotes escaped, then the backslashes doubled as every string value's
// escaping requires; "%" becomes "%%" (field codes).
QString quotedExecArgument(const QString &arg)
{
    QString quoted;
    for (const QChar c : arg) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    // The doubling runs after the loop, so it also doubles the backslashes the loop added: a"b
    // becomes a\"b in the loop, then a\\"b here.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    // Done last so that no backslash lands before a percent sign: 50% becomes 50%%.
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// The value of `key` in the [Desktop Entry] group, or a null text.
QString entryValue(const QString &text, const QString &key)
{
    bool inMainGroup = false;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (QString line : lines) {
        line = line.trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // Every group header switches the state, so only the lines between [Desktop Entry] and
            // the next header are searched.
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup || line.startsWith(QLatin1Char('#')))
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // eq > 0 skips lines that begin with "="; keys are compared after trimming, so "Hidden =
        // true" matches, and the first matching line wins.
        if (eq > 0 && line.left(eq).trimmed() == key)
            return line.mid(eq + 1).trimmed();
    }
    return QString();
}
} // namespace

QString KBXLaunchUtil::autostartDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
}

QString KBXLaunchUtil::entryPath()
{
    return autostartDir() + QLatin1Char('/') + QString::fromLatin1(KBXBuildInfo::AppId) + QStringLiteral(".desktop");
}

QString KBXLaunchUtil::executablePath()
{
    if (!g_executableOverride.isEmpty())
        return g_executableOverride;
    const QString running = QCoreApplication::applicationFilePath();
    // A program named korbex in the running executable's folder is preferred over the running
    // executable itself.
    const QString beside = QFileInfo(running).absolutePath() + QStringLiteral("/korbex");
    if (QFileInfo(beside).isExecutable())
        return beside;
    return running;
}

void KBXLaunchUtil::setExecutablePath(const QString &path) { g_executableOverride = path; }

QString KBXLaunchUtil::desktopEntry(const QString &program)
{
    QString text;
    QTextStream out(&text);
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << KBXBuildInfo::ApplicationName << "\n"
        << "Comment=App Store sales in the system tray\n"
        << "Exec=" << quotedExecArgument(program) << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
    return text;
}

bool KBXLaunchUtil::isLaunchAtStartup()
{
    QFile file(entryPath());
    // A missing or unreadable entry reads as off.
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QString text = QString::fromUtf8(file.readAll());
    if (entryValue(text, QStringLiteral("Hidden")) == QLatin1String("true"))
        return false;
    if (entryValue(text, QStringLiteral("X-GNOME-Autostart-enabled")) == QLatin1String("false"))
        return false;
    return true;
}

KBXOptError KBXLaunchUtil::setLaunchAtStartup(bool on)
{
    const QString path = entryPath();
    if (!on) {
        // Removing an entry that does not exist is success.
        if (QFile::exists(path) && !QFile::remove(path)) {
            const KBXError error = launchError(
                QStringLiteral("The autostart entry %1 could not be removed.").arg(QDir::toNativeSeparators(path)));
            KBXLogWarning(error.description);
            return error;
        }
        return std::nullopt;
    }

    const QString dir = autostartDir();
    if (!QFileInfo(dir).isDir()) {
        // A new folder is the user's alone; an existing one keeps its permissions.
        if (!QDir().mkpath(dir)) {
            const KBXError error = launchError(
                QStringLiteral("The autostart folder %1 could not be created.").arg(QDir::toNativeSeparators(dir)));
            KBXLogWarning(error.description);
            return error;
        }
        // Only a folder created here is narrowed, and only the last folder; any parents that
        // mkpath created keep their default mode.
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    QSaveFile file(path);
    const QByteArray bytes = desktopEntry(executablePath()).toUtf8();
    // QSaveFile replaces the entry only on commit, so a failed open, a short write or a failed
    // commit leaves any earlier entry as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        const KBXError error = launchError(
            QStringLiteral("The autostart folder %1 cannot be written.").arg(QDir::toNativeSeparators(dir)));
        KBXLogWarning(error.description);
        return error;
    }
    // The new entry is narrowed to owner read and write after it is committed; the result of
    // setPermissions is not checked.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return std::nullopt;
}

KBXOptError KBXLaunchUtil::toggleLaunchAtStartup() { return setLaunchAtStartup(!isLaunchAtStartup()); }
