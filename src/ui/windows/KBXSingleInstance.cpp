#include "ui/windows/KBXSingleInstance.h"

#include "util/KBXLog.h"

#include <QDir>
#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// A socket address for path; false when the path is too long for one.
bool addressOf(const QString &path, sockaddr_un *address)
{
    const QByteArray bytes = QFile::encodeName(path);
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (bytes.isEmpty() || size_t(bytes.size()) >= sizeof address->sun_path)
        return false;
    std::memcpy(address->sun_path, bytes.constData(), size_t(bytes.size()));
    return true;
}

// A connected socket to a listener at path, or -1 when none listens there.
int connectTo(const QString &path)
{
    sockaddr_un address;
    if (!addressOf(path, &address))
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Connecting to a local socket does not wait: it is taken, or refused at once.
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits up to timeoutMs for fd to become ready for events.
bool waitFor(int fd, short events, int timeoutMs)
{
    pollfd entry{fd, events, 0};
    int rc;
    do
        rc = ::poll(&entry, 1, timeoutMs);
    while (rc < 0 && errno == EINTR);
    return rc > 0;
}

bool writeAll(int fd, const QByteArray &bytes, int timeoutMs)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n > 0) {
            done += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLOUT, timeoutMs))
                return false;
        } else {
            return false;
        }
    }
    return true;
}
} // namespace

KBXSingleInstance::KBXSingleInstance(const QString &socketPath, QObject *parent) : QObject(parent), m_path(socketPath)
{
}

KBXSingleInstance::~KBXSingleInstance()
{
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        delete it->notifier;
        ::close(it.key());
    }
    if (m_listenFd >= 0) {
        delete m_listenNotifier;
        ::close(m_listenFd);
        ::unlink(QFile::encodeName(m_path).constData());
    }
}

QString KBXSingleInstance::defaultSocketPath()
{
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty() || !QDir(dir).exists())
        dir = QDir::tempPath();
    return dir + QStringLiteral("/korbex-%1.socket").arg(getuid());
}

bool KBXSingleInstance::sendToRunning(const QString &request, int timeoutMs)
{
    const int fd = connectTo(m_path);
    if (fd < 0)
        return false;
    const bool sent = writeAll(fd, request.toUtf8() + '\n', timeoutMs);
    // The running instance answers once it took the request.
    if (sent)
        waitFor(fd, POLLIN, timeoutMs);
    ::close(fd);
    return sent;
}

bool KBXSingleInstance::listen()
{
    if (m_listenFd >= 0)
        return true;
    // Someone answers: another instance runs (listening would take its socket over).
    if (const int probe = connectTo(m_path); probe >= 0) {
        ::close(probe);
        return false;
    }
    auto giveUp = [this](const char *what) {
        KBXLogWarning(QStringLiteral("Cannot listen on %1: %2 failed (%3)")
                          .arg(m_path, QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno))));
        if (m_listenFd >= 0)
            ::close(m_listenFd);
        m_listenFd = -1;
        return true; // run on without the hand-over
    };
    sockaddr_un address;
    if (!addressOf(m_path, &address)) {
        errno = ENAMETOOLONG;
        return giveUp("bind");
    }
    // A socket file left by a process that is gone.
    ::unlink(address.sun_path);
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listenFd < 0)
        return giveUp("socket");
    // The socket file is the user's alone from the start.
    const mode_t previous = ::umask(0077);
    const int bound = ::bind(m_listenFd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    ::umask(previous);
    if (bound != 0)
        return giveUp("bind");
    if (::listen(m_listenFd, 8) != 0) {
        ::unlink(address.sun_path);
        return giveUp("listen");
    }
    m_listenNotifier = new QSocketNotifier(m_listenFd, QSocketNotifier::Read, this);
    connect(m_listenNotifier, &QSocketNotifier::activated, this, &KBXSingleInstance::acceptConnections);
    return true;
}

void KBXSingleInstance::acceptConnections()
{
    for (;;) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return; // EAGAIN: no more waiting; anything else: try at the next one
        Connection &connection = m_connections[fd];
        connection.notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(connection.notifier, &QSocketNotifier::activated, this, [this, fd] { readFrom(fd); });
    }
}

void KBXSingleInstance::readFrom(int fd)
{
    char buffer[512];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            QByteArray &pending = m_connections[fd].pending;
            pending.append(buffer, n);
            if (pending.size() > 4096) { // not a request of ours
                closeConnection(fd);
                return;
            }
            qsizetype end;
            while ((end = pending.indexOf('\n')) >= 0) {
                const QString request = QString::fromUtf8(pending.left(end)).trimmed();
                pending.remove(0, end + 1);
                writeAll(fd, QByteArrayLiteral("ok\n"), 100);
                Q_EMIT requested(request);
                if (!m_connections.contains(fd))
                    return; // the receiver ended this object's connections
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            closeConnection(fd); // the other side is done, or failed
            return;
        }
    }
}

void KBXSingleInstance::closeConnection(int fd)
{
    const auto it = m_connections.find(fd);
    if (it == m_connections.end())
        return;
    it->notifier->setEnabled(false);
    it->notifier->deleteLater();
    m_connections.erase(it);
    ::close(fd);
}
