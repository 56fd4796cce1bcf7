#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>

// One request as the server received it.
struct KBXLoopbackRequest {
    QByteArray method;          // "GET"
    QByteArray target;          // the request target exactly as on the request line, e.g. "//WebObjects/a?x=1"
    QList<QPair<QByteArray, QByteArray>> headers; // in order, as received
    QByteArray body;
    QHostAddress localAddress;  // the address the client connected to
    quint16 localPort = 0;
    QByteArray header(const QByteArray &name) const; // case-insensitive; several lines joined with ", "; empty when absent
    bool hasHeader(const QByteArray &name) const;
    QByteArray path() const;    // the target up to "?" (or the whole target)
    QByteArray query() const;   // the part after "?", empty when there is none
};

// Reads HTTP/1.1 requests out of the bytes of one connection, without any socket:
// feed() appends what arrived, next() takes one complete request at a time. It reads
// Content-Length and chunked bodies, notes "Expect: 100-continue", and turns malformed
// or oversized input into an error status and message. After an error it reads nothing
// more; the connection is to be answered with that status and closed.
class KBXLoopbackRequestParser {
public:
    static constexpr qsizetype MaxHeadSize = 64 * 1024;
    static constexpr qint64 MaxBodySize = 64ll * 1024 * 1024;

    enum class Status {
        NeedMore, // no complete request yet
        Continue, // the head asks for "100 Continue" and the body is still to come (once per request)
        Ready,    // takeRequest() holds the next request
        Failed,   // errorStatus() and errorMessage() say why
    };

    void feed(QByteArrayView bytes);
    Status next();
    KBXLoopbackRequest takeRequest();
    bool keepAlive() const { return m_keepAlive; }         // whether the connection stays open after the request read last
    int errorStatus() const { return m_errorStatus; }       // 400, 413, 431, 501 or 505
    QByteArray errorMessage() const { return m_errorMessage; }
    void discard();                                          // forgets what is buffered
    qsizetype buffered() const { return m_buffer.size(); }

private:
    Status readHead();
    Status readBody();
    Status failWith(int status, const char *message);

    enum class Phase { Head, Body, Ready, Failed };
    Phase m_phase = Phase::Head;
    QByteArray m_buffer;
    KBXLoopbackRequest m_request;
    bool m_keepAlive = true;
    bool m_chunked = false;
    qint64 m_contentLength = 0;
    bool m_expectContinue = false; // until "100 Continue" has been asked for once
    int m_errorStatus = 0;
    QByteArray m_errorMessage;
};
