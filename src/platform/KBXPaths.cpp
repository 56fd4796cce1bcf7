/*
 * Resolves Korbex's folders under the writable generic config, data and cache locations and keeps
 * them private to the user. All three folder getters pass through ensure(). Under a process-wide
 * mutex, ensure() records in a static set which folders have been walked, so the recursive
 * tightenTree() runs once per folder per process. Later calls only recreate a folder that has
 * vanished. tighten() is the primitive the others share: it never follows a link and calls chmod
 * only when the mode bits differ. makePrivateFile() creates the file with O_NOFOLLOW and fixes the
 * mode on the open descriptor.
 */
#include "platform/KBXPaths.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QMutex>
#include <QSet>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t PrivateDirMode = 0700;
constexpr mode_t PrivateFileMode = 0600;

// Narrows the mode of one path without following a link; leaves it alone when it
// already gives nothing to group and others.
void tighten(const QString &path, mode_t wanted)
{
    struct stat st;
    const QByteArray native = QFile::encodeName(path);
    // lstat rather than stat, so a link is recognised and never followed to its target; a path
    // that cannot be examined is skipped silently.
    if (::lstat(native.constData(), &st) != 0 || S_ISLNK(st.st_mode))
        return;
    // The mask includes the setuid, setgid and sticky bits, so they are cleared too: 0755 becomes
    // 0700, and 0700 causes no call.
    if ((st.st_mode & 07777) != wanted)
        ::chmod(native.constData(), wanted);
}

QString korbexDir(QStandardPaths::StandardLocation base)
{
    return QStandardPaths::writableLocation(base) + QStringLiteral("/Korbex");
}

QString ensure(QStandardPaths::StandardLocation base)
{
    const QString dir = korbexDir(base);
    static QMutex mutex;
    static QSet<QString> tightened;
    QMutexLocker lock(&mutex);
    // The set is empty only on the very first call, because the branch below always inserts dir,
    // even when none of the three folders existed yet.
    if (tightened.isEmpty()) {
        // The first use in a process narrows all three folders that exist, whichever
        // is asked for first: the cache may not be asked for until much later.
        for (const auto location : {QStandardPaths::GenericConfigLocation, QStandardPaths::GenericDataLocation,
                                    QStandardPaths::GenericCacheLocation}) {
            const QString existing = korbexDir(location);
            if (QFileInfo(existing).isDir()) {
                KBXPaths::tightenTree(existing);
                tightened.insert(existing);
            }
        }
    }
    // A folder not seen before in this process is created if needed, then walked once so that
    // files left from before are narrowed.
    if (!tightened.contains(dir)) {
        KBXPaths::makePrivateDir(dir);
        KBXPaths::tightenTree(dir);
        tightened.insert(dir);
    } else if (!QFileInfo::exists(dir)) {
        // A folder already walked but removed since is recreated private without another walk; dir
        // is returned even if creation fails.
        KBXPaths::makePrivateDir(dir);
    }
    return dir;
}

} // namespace

QString KBXPaths::configDir() { return ensure(QStandardPaths::GenericConfigLocation); }
QString KBXPaths::dataDir() { return ensure(QStandardPaths::GenericDataLocation); }
QString KBXPaths::cacheDir() { return ensure(QStandardPaths::GenericCacheLocation); }
QString KBXPaths::settingsFile() { return configDir() + QStringLiteral("/Korbex.conf"); }
QString KBXPaths::storeFile(const QString &fileName) { return dataDir() + QLatin1Char('/') + fileName; }
QString KBXPaths::cookieFile() { return dataDir() + QStringLiteral("/cookies.txt"); }

bool KBXPaths::makePrivateDir(const QString &dir)
{
    // An existing folder is not recreated but is still narrowed; parents that mkpath creates keep
    // their default mode.
    if (!QFileInfo(dir).isDir() && !QDir().mkpath(dir))
        return false;
    tighten(dir, PrivateDirMode);
    return true;
}

void KBXPaths::tightenTree(const QString &dir)
{
    if (!QFileInfo(dir).isDir())
        return;
    tighten(dir, PrivateDirMode);
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        // Links are neither narrowed nor descended into.
        if (info.isSymLink())
            continue;
        tighten(info.filePath(), info.isDir() ? PrivateDirMode : PrivateFileMode);
    }
}

void KBXPaths::tightenFile(const QString &file)
{
    tighten(file, PrivateFileMode);
}

bool KBXPaths::makePrivateFile(const QString &file)
{
    const QByteArray native = QFile::encodeName(file);
    // O_NOFOLLOW makes a link at the final path fail instead of being opened; without O_TRUNC an
    // existing file keeps its content, and the creation mode is reduced by the umask, so the mode
    // is checked again below.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, PrivateFileMode);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && (st.st_mode & 07777) != PrivateFileMode)
        ok = ::fchmod(fd, PrivateFileMode) == 0;
    ::close(fd);
    return ok;
}
