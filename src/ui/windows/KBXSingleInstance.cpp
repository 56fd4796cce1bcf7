#include "ui/windows/KBXSingleInstance.h"

#include "util/KBXLog.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <unistd.h>

KBXSingleInstance::KBXSingleInstance(const QString &socketPath, QObject *parent) : QObject(parent), m_path(socketPath)
{
}

KBXSingleInstance::~KBXSingleInstance()
{
    if (m_server)
        m_server->close();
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
    QLocalSocket socket;
    socket.connectToServer(m_path);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(request.toUtf8() + '\n');
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    // The running instance answers once it took the request.
    socket.waitForReadyRead(timeoutMs);
    socket.disconnectFromServer();
    return true;
}

bool KBXSingleInstance::listen()
{
    if (m_server)
        return true;
    // Someone answers: another instance runs (listening would take its socket over).
    {
        QLocalSocket probe;
        probe.connectToServer(m_path);
        if (probe.waitForConnected(500))
            return false;
    }
    // A socket file left by a process that is gone.
    QLocalServer::removeServer(m_path);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_path)) {
        KBXLogWarning(QStringLiteral("Cannot listen on %1: %2").arg(m_path, m_server->errorString()));
        return true; // run on without the hand-over
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                while (socket->canReadLine()) {
                    const QString request = QString::fromUtf8(socket->readLine()).trimmed();
                    socket->write("ok\n");
                    Q_EMIT requested(request);
                }
            });
        }
    });
    return true;
}
