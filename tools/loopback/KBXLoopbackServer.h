#pragma once

#include "KBXLoopbackRequestParser.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <deque>
#include <functional>
#include <memory>

class QTcpServer;
class QTcpSocket;

// What the server answers to one request.
struct KBXLoopbackReply {
    enum class Action { Respond, Drop, Hang }; // Drop: close the connection without a reply; Hang: accept and never answer
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers; // sent as given (several "Set-Cookie" lines allowed); Content-Length is added
    QByteArray body;
    int delayMs = 0;
    Action action = Action::Respond;
    // When positive, the body is this many filler bytes instead of `body`, written in
    // pieces as the client reads them (never held in memory whole), and the
    // connection closes after it. The head declares the length only with
    // `declareLength`; otherwise the body ends with the connection.
    qint64 streamBytes = 0;
    bool declareLength = false;
    static KBXLoopbackReply stream(qint64 bytes, bool declareLength, const QByteArray &contentType = "application/json");
    static KBXLoopbackReply json(const QByteArray &body, int status = 200);   // Content-Type application/json
    static KBXLoopbackReply text(const QByteArray &body, const QByteArray &contentType = "text/html", int status = 200);
    static KBXLoopbackReply redirect(const QByteArray &location, int status = 302);
    static KBXLoopbackReply drop();
    static KBXLoopbackReply hang();
    KBXLoopbackReply &withHeader(const QByteArray &name, const QByteArray &value);
};

// A small HTTP/1.1 server on a loopback address. It lives on the thread that creates
// it, keeps connections alive between requests, reads requests with
// KBXLoopbackRequestParser, answers "Expect: 100-continue", and answers malformed
// input with the parser's error status (400 and the like) before closing.
class KBXLoopbackServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<KBXLoopbackReply(const KBXLoopbackRequest &)>;
    explicit KBXLoopbackServer(QObject *parent = nullptr);
    ~KBXLoopbackServer() override;
    bool listen(const QHostAddress &address = QHostAddress(QStringLiteral("127.0.0.1")), quint16 port = 0);
    quint16 port() const;
    QHostAddress address() const;
    QString baseUrl() const;                 // "http://127.0.0.1:PORT" (the listening address)
    void setHandler(Handler handler);        // used for every request when set
    void enqueue(const KBXLoopbackReply &reply); // without a handler: replies used in order; empty queue -> 404
    void clearQueue();
    QList<KBXLoopbackRequest> requests() const;  // every request received, in order
    void clearRequests();
    void setRecording(bool on);              // off: requests() stays empty (long-running servers)
    int openConnections() const;

    static QByteArray reasonPhrase(int status);

Q_SIGNALS:
    void requestReceived(const KBXLoopbackRequest &request);

private:
    struct Connection;
    void onNewConnection();
    void process(QTcpSocket *socket);
    void respond(QTcpSocket *socket, const KBXLoopbackRequest &request, const KBXLoopbackReply &reply, bool keepAlive);
    void writeReply(QTcpSocket *socket, const KBXLoopbackReply &reply, bool keepAlive, bool headOnly);
    void streamBody(QTcpSocket *socket, qint64 bytes);
    void fail(QTcpSocket *socket, int status, const QByteArray &message);

    QTcpServer *m_server = nullptr;
    Handler m_handler;
    std::deque<KBXLoopbackReply> m_queue;
    QList<KBXLoopbackRequest> m_requests;
    bool m_recording = true;
    QHash<QTcpSocket *, std::shared_ptr<Connection>> m_connections;
};

Q_DECLARE_METATYPE(KBXLoopbackRequest)
