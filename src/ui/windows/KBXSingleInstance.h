#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

class QSocketNotifier;

// One korbex per user session. The first process listens on a local (Unix domain)
// socket in the runtime folder, readable by the user alone; a later one hands its
// request ("show" or "toggle") to it and exits. Plain sockets, so that the start
// does not load a network library for this.
class KBXSingleInstance : public QObject {
    Q_OBJECT
public:
    explicit KBXSingleInstance(const QString &socketPath = defaultSocketPath(), QObject *parent = nullptr);
    ~KBXSingleInstance() override;

    static QString defaultSocketPath();

    // Sends request to a running instance; true when one took it.
    bool sendToRunning(const QString &request, int timeoutMs = 2000);
    // Starts listening; false when another instance already does.
    bool listen();

Q_SIGNALS:
    void requested(const QString &request);

private:
    void acceptConnections();
    void readFrom(int fd);
    void closeConnection(int fd);

    struct Connection {
        QSocketNotifier *notifier = nullptr;
        QByteArray pending;
    };
    QString m_path;
    int m_listenFd = -1;
    QSocketNotifier *m_listenNotifier = nullptr;
    QHash<int, Connection> m_connections;
};
