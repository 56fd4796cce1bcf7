#include "KBXLoopbackServer.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {
constexpr qsizetype kMaxHeadSize = 64 * 1024;
constexpr qint64 kMaxBodySize = 64ll * 1024 * 1024;

bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(QByteArrayView s)
{
    if (s.isEmpty())
        return false;
    for (char c : s)
        if (!isTokenChar(c))
            return false;
    return true;
}

bool isDigits(QByteArrayView s)
{
    if (s.isEmpty() || s.size() > 18)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Splits the request head into lines, accepting both CRLF and bare LF endings.
QList<QByteArray> headLines(const QByteArray &head)
{
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray &line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    return lines;
}

// Finds the blank line that ends the head. Returns the head length and the size of
// the separator, or -1 while the head is incomplete.
qsizetype headEnd(const QByteArray &buf, qsizetype *separator)
{
    const qsizetype crlf = buf.indexOf("\r\n\r\n");
    const qsizetype lf = buf.indexOf("\n\n");
    if (crlf >= 0 && (lf < 0 || crlf < lf)) {
        *separator = 4;
        return crlf;
    }
    if (lf >= 0) {
        *separator = 2;
        return lf;
    }
    return -1;
}

enum class ChunkState { Incomplete, Done, Bad };

// Decodes a complete chunked body from the front of buf; `consumed` is the number of
// bytes it took, trailers included.
ChunkState decodeChunked(const QByteArray &buf, QByteArray *body, qsizetype *consumed)
{
    body->clear();
    qsizetype pos = 0;
    for (;;) {
        const qsizetype eol = buf.indexOf('\n', pos);
        if (eol < 0)
            return buf.size() - pos > 1024 ? ChunkState::Bad : ChunkState::Incomplete;
        QByteArray sizeLine = buf.mid(pos, eol - pos).trimmed();
        const qsizetype semi = sizeLine.indexOf(';');
        if (semi >= 0)
            sizeLine.truncate(semi);
        sizeLine = sizeLine.trimmed();
        if (sizeLine.isEmpty() || sizeLine.size() > 15)
            return ChunkState::Bad;
        bool ok = false;
        const qint64 size = sizeLine.toLongLong(&ok, 16);
        if (!ok || size < 0)
            return ChunkState::Bad;
        pos = eol + 1;
        if (size == 0) {
            // Trailer lines up to an empty line.
            for (;;) {
                const qsizetype end = buf.indexOf('\n', pos);
                if (end < 0)
                    return ChunkState::Incomplete;
                const QByteArray line = buf.mid(pos, end - pos);
                pos = end + 1;
                if (line.isEmpty() || line == "\r") {
                    *consumed = pos;
                    return ChunkState::Done;
                }
            }
        }
        if (body->size() + size > kMaxBodySize)
            return ChunkState::Bad;
        if (buf.size() < pos + size + 1)
            return ChunkState::Incomplete;
        body->append(buf.constData() + pos, size);
        pos += size;
        if (buf.at(pos) == '\r') {
            if (buf.size() < pos + 2)
                return ChunkState::Incomplete;
            if (buf.at(pos + 1) != '\n')
                return ChunkState::Bad;
            pos += 2;
        } else if (buf.at(pos) == '\n') {
            pos += 1;
        } else {
            return ChunkState::Bad;
        }
    }
}

bool headerListHas(const QList<QPair<QByteArray, QByteArray>> &headers, QByteArrayView name)
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}
} // namespace

// ---------------------------------------------------------------------------------

QByteArray KBXLoopbackRequest::header(const QByteArray &name) const
{
    QByteArray joined;
    bool found = false;
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) != 0)
            continue;
        if (found)
            joined += ", ";
        joined += h.second;
        found = true;
    }
    return joined;
}

bool KBXLoopbackRequest::hasHeader(const QByteArray &name) const
{
    return headerListHas(headers, name);
}

QByteArray KBXLoopbackRequest::path() const
{
    const qsizetype q = target.indexOf('?');
    return q < 0 ? target : target.left(q);
}

QByteArray KBXLoopbackRequest::query() const
{
    const qsizetype q = target.indexOf('?');
    return q < 0 ? QByteArray() : target.mid(q + 1);
}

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

KBXLoopbackReply KBXLoopbackReply::stream(qint64 bytes, bool declareLength, const QByteArray &contentType)
{
    KBXLoopbackReply r;
    r.streamBytes = bytes;
    r.declareLength = declareLength;
    r.headers.emplaceBack("Content-Type", contentType);
    return r;
}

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

KBXLoopbackReply &KBXLoopbackReply::withHeader(const QByteArray &name, const QByteArray &value)
{
    headers.emplaceBack(name, value);
    return *this;
}

// ---------------------------------------------------------------------------------

struct KBXLoopbackServer::Connection {
    enum class Phase { Head, Body, Waiting, Hung, Closing };
    Phase phase = Phase::Head;
    QByteArray buffer;
    KBXLoopbackRequest request;
    bool keepAlive = true;
    bool chunked = false;
    qint64 contentLength = 0;
    bool expectContinue = false;
    bool continueSent = false;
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

QList<KBXLoopbackRequest> KBXLoopbackServer::requests() const { return m_requests; }

void KBXLoopbackServer::clearRequests() { m_requests.clear(); }

void KBXLoopbackServer::setRecording(bool on)
{
    m_recording = on;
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
    default: return "Status";
    }
}

void KBXLoopbackServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        m_connections.insert(socket, std::make_shared<Connection>());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { process(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_connections.remove(socket);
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
    it.value()->phase = Connection::Phase::Closing;
    it.value()->buffer.clear();
    writeReply(socket, KBXLoopbackReply::text(message + '\n', "text/plain", status), false, false);
}

void KBXLoopbackServer::process(QTcpSocket *socket)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    const std::shared_ptr<Connection> conn = it.value();
    using Phase = Connection::Phase;

    if (conn->phase == Phase::Hung || conn->phase == Phase::Closing) {
        socket->readAll();
        return;
    }
    conn->buffer += socket->readAll();

    for (;;) {
        if (conn->phase == Phase::Head) {
            // Empty lines before a request line are ignored.
            while (conn->buffer.startsWith("\r\n") || conn->buffer.startsWith('\n'))
                conn->buffer.remove(0, conn->buffer.startsWith('\n') ? 1 : 2);
            if (conn->buffer.isEmpty())
                return;
            qsizetype separator = 0;
            const qsizetype end = headEnd(conn->buffer, &separator);
            if (end < 0) {
                if (conn->buffer.size() > kMaxHeadSize)
                    fail(socket, 431, "Request head too large");
                return;
            }
            if (end > kMaxHeadSize) {
                fail(socket, 431, "Request head too large");
                return;
            }
            const QList<QByteArray> lines = headLines(conn->buffer.left(end));
            conn->buffer.remove(0, end + separator);

            const QList<QByteArray> parts = lines.first().split(' ');
            if (parts.size() != 3 || !isToken(parts[0]) || parts[1].isEmpty()) {
                fail(socket, 400, "Malformed request line");
                return;
            }
            for (char c : parts[1]) {
                if (uchar(c) <= 0x20 || uchar(c) == 0x7f) {
                    fail(socket, 400, "Malformed request target");
                    return;
                }
            }
            const QByteArray &version = parts[2];
            if (version != "HTTP/1.1" && version != "HTTP/1.0") {
                fail(socket, version.startsWith("HTTP/") ? 505 : 400, "Unsupported protocol version");
                return;
            }

            KBXLoopbackRequest request;
            request.method = parts[0];
            request.target = parts[1];
            request.localAddress = socket->localAddress();
            request.localPort = socket->localPort();
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray &line = lines[i];
                const qsizetype colon = line.indexOf(':');
                if (colon <= 0 || !isToken(QByteArrayView(line).first(colon))) {
                    fail(socket, 400, "Malformed header line");
                    return;
                }
                request.headers.emplaceBack(line.left(colon), line.mid(colon + 1).trimmed());
            }

            const QByteArray connection = request.header("Connection").toLower();
            conn->keepAlive = version == "HTTP/1.1" ? !connection.contains("close") : connection.contains("keep-alive");
            conn->chunked = false;
            conn->contentLength = 0;
            const QByteArray transfer = request.header("Transfer-Encoding").toLower();
            if (!transfer.isEmpty()) {
                if (transfer.trimmed() != "chunked") {
                    fail(socket, 501, "Unsupported transfer encoding");
                    return;
                }
                conn->chunked = true;
            } else if (request.hasHeader("Content-Length")) {
                // Several lines must agree; each must be a plain number.
                qint64 length = -1;
                for (const auto &h : request.headers) {
                    if (h.first.compare("Content-Length", Qt::CaseInsensitive) != 0)
                        continue;
                    for (const QByteArray &v : h.second.split(',')) {
                        const QByteArray t = v.trimmed();
                        if (!isDigits(t) || (length >= 0 && t.toLongLong() != length)) {
                            fail(socket, 400, "Malformed Content-Length");
                            return;
                        }
                        length = t.toLongLong();
                    }
                }
                if (length > kMaxBodySize) {
                    fail(socket, 413, "Request body too large");
                    return;
                }
                conn->contentLength = length;
            }
            conn->expectContinue = request.header("Expect").toLower() == "100-continue";
            conn->continueSent = false;
            conn->request = request;
            conn->phase = Phase::Body;
        }

        if (conn->phase == Phase::Body) {
            if (conn->chunked) {
                QByteArray body;
                qsizetype consumed = 0;
                const ChunkState state = decodeChunked(conn->buffer, &body, &consumed);
                if (state == ChunkState::Bad) {
                    fail(socket, 400, "Malformed chunked body");
                    return;
                }
                if (state == ChunkState::Incomplete) {
                    if (conn->expectContinue && !conn->continueSent) {
                        socket->write("HTTP/1.1 100 Continue\r\n\r\n");
                        conn->continueSent = true;
                    }
                    return;
                }
                conn->request.body = body;
                conn->buffer.remove(0, consumed);
            } else {
                if (conn->buffer.size() < conn->contentLength) {
                    if (conn->expectContinue && !conn->continueSent) {
                        socket->write("HTTP/1.1 100 Continue\r\n\r\n");
                        conn->continueSent = true;
                    }
                    return;
                }
                conn->request.body = conn->buffer.left(conn->contentLength);
                conn->buffer.remove(0, conn->contentLength);
            }

            const KBXLoopbackRequest request = std::move(conn->request);
            conn->request = KBXLoopbackRequest();
            conn->phase = Phase::Waiting;
            if (m_recording)
                m_requests.append(request);
            QPointer<QTcpSocket> guard(socket);
            Q_EMIT requestReceived(request);
            if (!guard || !m_connections.contains(socket))
                return;
            KBXLoopbackReply reply;
            if (m_handler) {
                reply = m_handler(request);
            } else if (!m_queue.empty()) {
                reply = m_queue.front();
                m_queue.pop_front();
            } else {
                reply = KBXLoopbackReply::text("Not Found\n", "text/plain", 404);
            }
            if (!guard || !m_connections.contains(socket))
                return;
            respond(socket, request, reply, conn->keepAlive);
            if (conn->phase != Phase::Head)
                return;
        }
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
    const bool headOnly = request.method == "HEAD";

    switch (reply.action) {
    case KBXLoopbackReply::Action::Hang:
        conn->phase = Phase::Hung;
        conn->buffer.clear();
        return;
    case KBXLoopbackReply::Action::Drop:
        if (reply.delayMs > 0) {
            conn->phase = Phase::Waiting;
            QTimer::singleShot(reply.delayMs, socket, [socket] { socket->disconnectFromHost(); });
            return;
        }
        conn->phase = Phase::Closing;
        conn->buffer.clear();
        socket->disconnectFromHost();
        return;
    case KBXLoopbackReply::Action::Respond:
        break;
    }

    const auto finish = [this, socket, conn, reply, keepAlive, headOnly] {
        const bool closeAfter = !keepAlive || reply.streamBytes > 0
            || reply.headers.contains({QByteArray("Connection"), QByteArray("close")});
        writeReply(socket, reply, !closeAfter, headOnly);
        if (closeAfter) {
            conn->phase = Phase::Closing;
            conn->buffer.clear();
        } else {
            conn->phase = Phase::Head;
        }
    };
    if (reply.delayMs > 0) {
        conn->phase = Phase::Waiting;
        QTimer::singleShot(reply.delayMs, socket, [this, socket, conn, finish] {
            if (!m_connections.contains(socket))
                return;
            finish();
            // Requests that arrived meanwhile are waiting in the buffer.
            if (conn->phase == Phase::Head && !conn->buffer.isEmpty())
                QTimer::singleShot(0, socket, [this, socket] { process(socket); });
        });
        return;
    }
    finish();
}

void KBXLoopbackServer::writeReply(QTcpSocket *socket, const KBXLoopbackReply &reply, bool keepAlive, bool headOnly)
{
    const bool noBody = (reply.status >= 100 && reply.status < 200) || reply.status == 204 || reply.status == 304;
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    for (const auto &h : reply.headers)
        out += h.first + ": " + h.second + "\r\n";
    if (reply.streamBytes > 0 && !noBody) {
        if (reply.declareLength)
            out += "Content-Length: " + QByteArray::number(reply.streamBytes) + "\r\n";
        out += "Connection: close\r\n\r\n";
        socket->write(out);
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
        while (*left > 0 && socket->bytesToWrite() < 4 * piece.size()
               && socket->state() == QAbstractSocket::ConnectedState) {
            const qint64 n = qMin<qint64>(*left, piece.size());
            socket->write(piece.constData(), n);
            *left -= n;
        }
        if (*left == 0) {
            *left = -1; // disconnecting still writes what is queued
            socket->disconnectFromHost();
        }
    };
    connect(socket, &QTcpSocket::bytesWritten, socket, refill);
    refill();
}
