#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

// One korbex per user session. The first process listens on a local socket in the
// runtime folder; a later one hands its request ("show" or "toggle") to it and
// exits.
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
    QString m_path;
    QLocalServer *m_server = nullptr;
};
