/*
 * Scripted HTTP/1.1 server on QTcpServer for tests. Each accepted socket gets a Connection holding
 * a phase and a request parser, kept in m_connections until the socket disconnects. process()
 * feeds arrived bytes to the parser and, for each complete request, records it, emits
 * requestReceived, takes a reply from the handler, else the queue, else a 404, and passes it to
 * respond(), which hangs, drops or writes it, possibly after delayMs, through writeReply() and
 * streamBody(). The Waiting phase keeps one reply in flight per connection: pipelined requests
 * stay in the parser until the reply is written and the phase is back to Reading.
 */
#include "KBXLoopbackServer.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {
// Case-insensitive, so a header the reply already sets in any case is not added a second time by
// writeReply().
bool headerListHas(const QList<QPair<QByteArray, QByteArray>> &headers, QByteArrayView name)
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}
} // namespace

KBXLoopbackReply KBXLoopbackReply::json(const QByteArray &body, int status)
{
    KBXLoopbackReply r;
    r.status = status;
    r.body = body;
    r.headers.emplaceBack("Content-Type", "application/json");
    return r;
}

KBXLoopbackReply KBXLoopbackReply::text(const QByteArray &body, const QByteArray &contentType, int status)
{
    KBXLoopbackReply r;
    r.status = status;
    r.body = body;
    r.headers.emplaceBack("Content-Type", contentType);
    return r;
}

KBXLoopbackReply KBXLoopbackReply::redirect(const QByteArray &location, int status)
{
    KBXLoopbackReply r;
    r.status = status;
    r.headers.emplaceBack("Location", location);
    return r;
}

// A streamed reply keeps the default status and no body; writeReply() sends streamBytes filler
// bytes after the head and then closes.
KBXLoopbackReply KBXLoopbackReply::stream(qint64 bytes, bool declareLength, const QByteArray &contentType)
{
    KBXLoopbackReply r;
    r.streamBytes = bytes;
    r.declareLength = declareLength;
    r.headers.emplaceBack("Content-Type", contentType);
    return r;
}

// Drop closes the connection without an answer; hang keeps it open and never answers.
KBXLoopbackReply KBXLoopbackReply::drop()
{
    KBXLoopbackReply r;
    r.action = Action::Drop;
    return r;
}

KBXLoopbackReply KBXLoopbackReply::hang()
{
    KBXLoopbackReply r;
    r.action = Action::Hang;
    return r;
}

// Appends even when a header of the same name exists, and returns *this so calls can be chained.
KBXLoopbackReply &KBXLoopbackReply::withHeader(const QByteArray &name, const QByteArray &value)
{
    headers.emplaceBack(name, value);
    return *this;
}

// ---------------------------------------------------------------------------------

struct KBXLoopbackServer::Connection {
    // Reading parses and answers; Waiting leaves new bytes in the parser while a reply is pending;
    // Hung and Closing read and discard.
    enum class Phase { Reading, Waiting, Hung, Closing };
    Phase phase = Phase::Reading;
    KBXLoopbackRequestParser parser;
};

KBXLoopbackServer::KBXLoopbackServer(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &KBXLoopbackServer::onNewConnection);
}

KBXLoopbackServer::~KBXLoopbackServer()
{
    const auto sockets = m_connections.keys();
    for (QTcpSocket *socket : sockets) {
        // Signals are cut before abort() so the disconnected handler does not run for these
        // sockets during teardown.
        socket->disconnect(this);
        socket->abort();
    }
    m_connections.clear();
}

bool KBXLoopbackServer::listen(const QHostAddress &address, quint16 port)
{
    return m_server->listen(address, port);
}

quint16 KBXLoopbackServer::port() const { return m_server->serverPort(); }

QHostAddress KBXLoopbackServer::address() const { return m_server->serverAddress(); }

QString KBXLoopbackServer::baseUrl() const
{
    const QHostAddress a = m_server->serverAddress();
    QString host = a.toString();
    if (a.protocol() == QAbstractSocket::IPv6Protocol)
        host = QLatin1Char('[') + host + QLatin1Char(']');
    return QStringLiteral("http://%1:%2").arg(host).arg(m_server->serverPort());
}

void KBXLoopbackServer::setHandler(Handler handler) { m_handler = std::move(handler); }

void KBXLoopbackServer::enqueue(const KBXLoopbackReply &reply) { m_queue.push_back(reply); }

void KBXLoopbackServer::clearQueue() { m_queue.clear(); }

QList<KBXLoopbackRequest> KBXLoopbackServer::requests() const { return m_requests; }

void KBXLoopbackServer::clearRequests() { m_requests.clear(); }

void KBXLoopbackServer::setRecording(bool on)
{
    m_recording = on;
    // Turning recording off also forgets what was recorded.
    if (!on)
        m_requests.clear();
}

int KBXLoopbackServer::openConnections() const { return int(m_connections.size()); }

QByteArray KBXLoopbackServer::reasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 423: return "Locked";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // Any code not listed still gets a phrase, so the status line keeps its three fields.
    default: return "Status";
    }
}

void KBXLoopbackServer::onNewConnection()
{
    // Drains every pending connection, and parses at once any bytes that arrived before readyRead
    // was connected.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        m_connections.insert(socket, std::make_shared<Connection>());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { process(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_connections.remove(socket);
            // deleteLater() because this runs inside the socket's own signal.
            socket->deleteLater();
        });
        if (socket->bytesAvailable() > 0)
            process(socket);
    }
}

void KBXLoopbackServer::fail(QTcpSocket *socket, int status, const QByteArray &message)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    // Closing makes later bytes be discarded, and keepAlive false makes writeReply() add
    // Connection: close and disconnect.
    it.value()->phase = Connection::Phase::Closing;
    it.value()->parser.discard();
    writeReply(socket, KBXLoopbackReply::text(message + '\n', "text/plain", status), false, false);
}

void KBXLoopbackServer::process(QTcpSocket *socket)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    // This copy keeps the Connection alive if the disconnected handler removes its entry while a
    // slot or handler runs.
    const std::shared_ptr<Connection> conn = it.value();
    using Phase = Connection::Phase;
    using Status = KBXLoopbackRequestParser::Status;

    if (conn->phase == Phase::Hung || conn->phase == Phase::Closing) {
        // Still read so that bytes do not pile up in the socket.
        socket->readAll();
        return;
    }
    conn->parser.feed(socket->readAll());
    // Requests that arrive while a reply is pending are read once it has gone.
    if (conn->phase == Phase::Waiting)
        return;

    for (;;) {
        switch (conn->parser.next()) {
        case Status::NeedMore:
            return;
        case Status::Continue:
            // Looping back makes next() return NeedMore, since the parser reports Continue only
            // once per request.
            socket->write("HTTP/1.1 100 Continue\r\n\r\n");
            continue;
        case Status::Failed:
            fail(socket, conn->parser.errorStatus(), conn->parser.errorMessage());
            return;
        case Status::Ready:
            break;
        }

        KBXLoopbackRequest request = conn->parser.takeRequest();
        request.localAddress = socket->localAddress();
        request.localPort = socket->localPort();
        // Set before any outside code runs, so bytes arriving during the signal or the handler are
        // only buffered.
        conn->phase = Phase::Waiting;
        if (m_recording)
            m_requests.append(request);
        QPointer<QTcpSocket> guard(socket);
        Q_EMIT requestReceived(request);
        // A slot may delete or disconnect the socket; QPointer catches deletion and the map check
        // catches removal.
        if (!guard || !m_connections.contains(socket))
            return;
        KBXLoopbackReply reply;
        if (m_handler) {
            reply = m_handler(request);
        } else if (!m_queue.empty()) {
            reply = m_queue.front();
            m_queue.pop_front();
        } else {
            // The handler takes precedence over the queue, and an empty queue gives 404.
            reply = KBXLoopbackReply::text("Not Found\n", "text/plain", 404);
        }
        if (!guard || !m_connections.contains(socket))
            return;
        respond(socket, request, reply, conn->parser.keepAlive());
        // Only a reply written at once on a connection that stays open lets the loop parse the
        // next pipelined request.
        if (conn->phase != Phase::Reading)
            return;
    }
}

void KBXLoopbackServer::respond(QTcpSocket *socket, const KBXLoopbackRequest &request, const KBXLoopbackReply &reply,
                                bool keepAlive)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    const std::shared_ptr<Connection> conn = it.value();
    using Phase = Connection::Phase;
    // HEAD gets the same head, Content-Length included, without the body.
    const bool headOnly = request.method == "HEAD";

    switch (reply.action) {
    case KBXLoopbackReply::Action::Hang:
        conn->phase = Phase::Hung;
        conn->parser.discard();
        return;
    case KBXLoopbackReply::Action::Drop:
        // A delayed drop stays Waiting, so new bytes only buffer until the timer closes the
        // connection.
        if (reply.delayMs > 0) {
            conn->phase = Phase::Waiting;
            QTimer::singleShot(reply.delayMs, socket, [socket] { socket->disconnectFromHost(); });
            return;
        }
        conn->phase = Phase::Closing;
        conn->parser.discard();
        socket->disconnectFromHost();
        return;
    case KBXLoopbackReply::Action::Respond:
        break;
    }

    const auto finish = [this, socket, conn, reply, keepAlive, headOnly] {
        // The connection closes after the reply if the client did not keep it alive, if the reply
        // is streamed, or if the reply carries the exact pair Connection: close, matched
        // case-sensitively.
        const bool closeAfter = !keepAlive || reply.streamBytes > 0
            || reply.headers.contains({QByteArray("Connection"), QByteArray("close")});
        writeReply(socket, reply, !closeAfter, headOnly);
        if (closeAfter) {
            conn->phase = Phase::Closing;
            conn->parser.discard();
        } else {
            conn->phase = Phase::Reading;
        }
    };
    if (reply.delayMs > 0) {
        conn->phase = Phase::Waiting;
        // The socket is the timer's context, so the timer is cancelled if the socket is deleted;
        // the map check covers a socket that disconnected but still exists.
        QTimer::singleShot(reply.delayMs, socket, [this, socket, conn, finish] {
            if (!m_connections.contains(socket))
                return;
            // If finish() returned to Reading, no readyRead will come for bytes already buffered,
            // so process() is queued to read them.
            finish();
            // Requests that arrived meanwhile are waiting in the buffer.
            if (conn->phase == Phase::Reading && conn->parser.buffered() > 0)
                QTimer::singleShot(0, socket, [this, socket] { process(socket); });
        });
        return;
    }
    finish();
}

void KBXLoopbackServer::writeReply(QTcpSocket *socket, const KBXLoopbackReply &reply, bool keepAlive, bool headOnly)
{
    // 1xx, 204 and 304 replies get no body and no computed Content-Length, and are never streamed.
    const bool noBody = (reply.status >= 100 && reply.status < 200) || reply.status == 204 || reply.status == 304;
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    for (const auto &h : reply.headers)
        out += h.first + ": " + h.second + "\r\n";
    if (reply.streamBytes > 0 && !noBody) {
        // Without Content-Length the client can only find the end of the stream by the close.
        if (reply.declareLength)
            out += "Content-Length: " + QByteArray::number(reply.streamBytes) + "\r\n";
        out += "Connection: close\r\n\r\n";
        socket->write(out);
        // HEAD gets only the head of a streamed reply, and then the connection closes.
        if (headOnly)
            socket->disconnectFromHost();
        else
            streamBody(socket, reply.streamBytes);
        return;
    }
    if (!noBody && !headerListHas(reply.headers, "Content-Length"))
        out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    if (!keepAlive && !headerListHas(reply.headers, "Connection"))
        out += "Connection: close\r\n";
    out += "\r\n";
    if (!noBody && !headOnly)
        out += reply.body;
    socket->write(out);
    // disconnectFromHost() closes only after pending data has been written, so the reply is not
    // cut off.
    if (!keepAlive)
        socket->disconnectFromHost();
}

void KBXLoopbackServer::streamBody(QTcpSocket *socket, qint64 bytes)
{
    // Keeps a few pieces in flight and refills as the client reads; a client that
    // stops reading or closes ends the stream with the connection.
    static const QByteArray piece(64 * 1024, 'x');
    auto left = std::make_shared<qint64>(bytes);
    const auto refill = [socket, left] {
        // At most four pieces, 256 KiB, wait to be written. Example: 150000 bytes go out as 65536,
        // 65536 and 18928, after which left reaches 0 and the socket is closed.
        while (*left > 0 && socket->bytesToWrite() < 4 * piece.size()
               && socket->state() == QAbstractSocket::ConnectedState) {
            const qint64 n = qMin<qint64>(*left, piece.size());
            socket->write(piece.constData(), n);
            *left -= n;
        }
        // With left at -1 both checks on it fail, so later bytesWritten signals neither write nor
        // disconnect again.
        if (*left == 0) {
            *left = -1; // disconnecting still writes what is queued
            socket->disconnectFromHost();
        }
    };
    // The socket is this connection's context, so refill runs on every bytesWritten until the
    // socket is destroyed.
    connect(socket, &QTcpSocket::bytesWritten, socket, refill);
    refill();
}
