#include "KBXLoopbackServer.h"
#include "support/KBXTestEnv.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

namespace {
// A raw client: what it sends goes out byte for byte; everything received collects
// in `received`.
struct RawClient {
    // The lambdas below capture this, so a RawClient must stay where it was built. The socket is
    // their context object, so they are disconnected when it is destroyed.
    std::unique_ptr<QTcpSocket> socket = std::make_unique<QTcpSocket>();
    QByteArray received;
    bool closed = false;

    explicit RawClient(quint16 port)
    {
        QObject::connect(socket.get(), &QTcpSocket::readyRead, socket.get(), [this] { received += socket->readAll(); });
        QObject::connect(socket.get(), &QTcpSocket::disconnected, socket.get(), [this] { closed = true; });
        // connectToHost returns before the connection exists. The socket holds bytes written
        // before then and sends them once connected, which lets tests call send straight away.
        socket->connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), port);
    }
    void send(const QByteArray &bytes) { socket->write(bytes); }
};

// status stays 0 when nothing was parsed, which is also what value(0) on an empty reply list
// returns.
struct Parsed {
    int status = 0;
    QList<QByteArray> headerLines;
    QByteArray body;
};

// Splits the complete replies at the front of `data`.
QList<Parsed> parseReplies(QByteArray data)
{
    QList<Parsed> out;
    for (;;) {
        // Worked example: for "HTTP/1.1 201 Created\r\nContent-Length: 6\r\n\r\nsecond", end is
        // the blank line and status is 201, the second space-separated word. length is 6, read
        // after the 15 characters of "content-length:". Then end + 4 + 6 bytes are removed before
        // the next reply is sought.
        const qsizetype end = data.indexOf("\r\n\r\n");
        if (end < 0)
            return out;
        // Splitting on LF leaves a CR at the end of each line. Header lines are trimmed, and the
        // status word sits before it.
        const QList<QByteArray> lines = data.left(end).split('\n');
        Parsed p;
        p.status = lines.first().split(' ').value(1).toInt();
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            p.headerLines.append(line);
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        // A reply whose body has not fully arrived stops parsing, so only complete replies are
        // counted. A reply without Content-Length counts as having an empty body.
        if (data.size() < end + 4 + length)
            return out;
        p.body = data.mid(end + 4, length);
        // data is a copy taken by value, so consuming it leaves the caller's received buffer
        // intact.
        data.remove(0, end + 4 + length);
        out.append(p);
    }
}
} // namespace

class TestLoopbackServer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { kbxtest::isolateXdg(); }

    // The rows check that a doubled slash and percent escapes stay verbatim in the target. They
    // also check that a Content-Length body and a chunked body sent with 100-continue are both
    // recorded as the bare body bytes.
    void recordsRequestExactly_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("doubled slash") << QByteArray("GET //a/b HTTP/1.1\r\nHost: x\r\n\r\n") << QByteArray("GET")
                                       << QByteArray("//a/b") << QByteArray();
        QTest::newRow("query kept") << QByteArray("GET /p?x=1&y=%20 HTTP/1.1\r\nHost: x\r\n\r\n") << QByteArray("GET")
                                    << QByteArray("/p?x=1&y=%20") << QByteArray();
        QTest::newRow("content-length body")
            << QByteArray("POST /j HTTP/1.1\r\nContent-Length: 7\r\n\r\n{\"a\":1}") << QByteArray("POST")
            << QByteArray("/j") << QByteArray("{\"a\":1}");
        QTest::newRow("chunked body with expect")
            << QByteArray("PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
                          "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n")
            << QByteArray("PUT") << QByteArray("/c") << QByteArray("abcde");
    }
    void recordsRequestExactly()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, body);
        KBXLoopbackServer server;
        QVERIFY(server.listen());
        QSignalSpy spy(&server, &KBXLoopbackServer::requestReceived);
        // One queued reply answers the single request; the 200 below shows it was the one used.
        server.enqueue(KBXLoopbackReply::json("{}"));
        RawClient client(server.port());
        client.send(raw);
        // parseReplies runs again on each QTRY retry, so the wait ends only once a complete reply
        // is in.
        QTRY_COMPARE(parseReplies(client.received).size(), 1);
        QCOMPARE(parseReplies(client.received).first().status, 200);
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(spy.size(), 1);
        const KBXLoopbackRequest r = server.requests().first();
        QCOMPARE(r.method, method);
        QCOMPARE(r.target, target);
        QCOMPARE(r.body, body);
        // localAddress and localPort record the server side of the connection, which must equal
        // the listening address and port.
        QCOMPARE(r.localAddress, QHostAddress(QStringLiteral("127.0.0.1")));
        QCOMPARE(r.localPort, server.port());
        QCOMPARE(server.baseUrl(), QStringLiteral("http://127.0.0.1:%1").arg(server.port()));
    }

    void headersKeptInOrderAndJoined()
    {
        KBXLoopbackServer server;
        QVERIFY(server.listen());
        RawClient client(server.port());
        // The third header repeats the first in another case and with spaces around its value.
        client.send("GET / HTTP/1.1\r\nX-A: 1\r\nCookie: a=1\r\nx-a:  2 \r\n\r\n");
        QTRY_COMPARE(server.requests().size(), 1);
        const KBXLoopbackRequest r = server.requests().first();
        QCOMPARE(r.headers.size(), 3);
        QCOMPARE(r.headers[2].first, QByteArray("x-a"));
        // Lookup ignores case and joins repeated headers with ", " in arrival order after
        // trimming, so "  2 " becomes "2". The stored list keeps each name as sent, "x-a".
        QCOMPARE(r.header("X-A"), QByteArray("1, 2"));
        QVERIFY(r.hasHeader("cookie"));
        QVERIFY(!r.hasHeader("Missing"));
        QVERIFY(r.header("Missing").isEmpty());
        // Without a handler or queued replies the answer is 404.
        QTRY_COMPARE(parseReplies(client.received).size(), 1);
        QCOMPARE(parseReplies(client.received).first().status, 404);
    }

    void keepAliveAndPipelining()
    {
        KBXLoopbackServer server;
        QVERIFY(server.listen());
        // Queued replies answer requests in order, each reply once.
        server.enqueue(KBXLoopbackReply::text("first", "text/plain", 200));
        KBXLoopbackReply slow = KBXLoopbackReply::text("second", "text/plain", 201);
        slow.delayMs = 20;
        server.enqueue(slow);
        server.enqueue(KBXLoopbackReply::text("third", "text/plain", 202));
        RawClient client(server.port());
        // Two pipelined requests, the first answered later than the second arrives.
        client.send("GET /1 HTTP/1.1\r\n\r\n");
        // Waiting for the first reply before sending puts /2 and /3 in one write, so they arrive
        // pipelined.
        QTRY_COMPARE(parseReplies(client.received).size(), 1);
        client.send("GET /2 HTTP/1.1\r\n\r\nGET /3 HTTP/1.1\r\n\r\n");
        QTRY_COMPARE(parseReplies(client.received).size(), 3);
        const QList<Parsed> replies = parseReplies(client.received);
        QCOMPARE(replies[0].body, QByteArray("first"));
        // The 20 ms delay on the second reply does not let the third overtake it: replies leave in
        // request order.
        QCOMPARE(replies[1].status, 201);
        QCOMPARE(replies[1].body, QByteArray("second"));
        QCOMPARE(replies[2].body, QByteArray("third"));
        QVERIFY(!client.closed);
        // All three requests so far came over one connection.
        QCOMPARE(server.openConnections(), 1);

        // "Connection: close" ends the connection after the reply.
        client.send("GET /4 HTTP/1.1\r\nConnection: close\r\n\r\n");
        // Only three replies were queued, yet the fourth request still gets an answer before the
        // close, as the count of four shows.
        QTRY_VERIFY(client.closed);
        QCOMPARE(parseReplies(client.received).size(), 4);
        QCOMPARE(server.requests().size(), 4);
    }

    // A request that arrives on its own while a delayed reply is pending is answered after it.
    void requestDuringDelayedReply()
    {
        KBXLoopbackServer server;
        QVERIFY(server.listen());
        KBXLoopbackReply slow = KBXLoopbackReply::text("slow", "text/plain");
        // 300 ms keeps the slow reply pending while /next, sent once /slow is recorded, arrives.
        slow.delayMs = 300;
        server.enqueue(slow);
        server.enqueue(KBXLoopbackReply::text("next", "text/plain"));
        RawClient client(server.port());
        client.send("GET /slow HTTP/1.1\r\n\r\n");
        // Waiting until /slow is recorded makes /next a separate write that reaches the server
        // during the delay.
        QTRY_COMPARE(server.requests().size(), 1);
        client.send("GET /next HTTP/1.1\r\n\r\n");
        QTRY_COMPARE(parseReplies(client.received).size(), 2);
        QCOMPARE(parseReplies(client.received)[0].body, QByteArray("slow"));
        QCOMPARE(parseReplies(client.received)[1].body, QByteArray("next"));
        QCOMPARE(server.requests().size(), 2);
    }

    void replyHeadersSentAsGiven()
    {
        KBXLoopbackServer server;
        QVERIFY(server.listen());
        // The handler builds every reply from the request: here a redirect given status 409, with
        // the target echoed as the body.
        server.setHandler([](const KBXLoopbackRequest &r) {
            KBXLoopbackReply reply = KBXLoopbackReply::redirect("/auth", 409);
            reply.headers.emplaceBack("Set-Cookie", "a=1; Path=/");
            reply.headers.emplaceBack("Set-Cookie", "b=2; Max-Age=60");
            reply.body = r.target;
            return reply;
        });
        RawClient client(server.port());
        client.send("GET /x HTTP/1.1\r\n\r\n");
        QTRY_COMPARE(parseReplies(client.received).size(), 1);
        const Parsed p = parseReplies(client.received).first();
        QCOMPARE(p.status, 409);
        QCOMPARE(p.body, QByteArray("/x"));
        // This is the header order on the wire: Location from redirect(), then the Set-Cookie
        // lines in the order added, kept apart rather than joined, then Content-Length computed
        // from the two-byte body.
        QCOMPARE(p.headerLines, (QList<QByteArray>{"Location: /auth", "Set-Cookie: a=1; Path=/",
                                                   "Set-Cookie: b=2; Max-Age=60", "Content-Length: 2"}));
    }

    void dropClosesWithoutReply()
    {
        KBXLoopbackServer server;
        QVERIFY(server.listen());
        // A drop reply closes the connection without sending a byte, yet the request is still
        // recorded.
        server.enqueue(KBXLoopbackReply::drop());
        RawClient client(server.port());
        client.send("GET /d HTTP/1.1\r\n\r\n");
        QTRY_VERIFY(client.closed);
        QVERIFY(client.received.isEmpty());
        QCOMPARE(server.requests().size(), 1);
    }

    void hangNeverAnswers()
    {
        KBXLoopbackServer server;
        QVERIFY(server.listen());
        server.setHandler([](const KBXLoopbackRequest &r) {
            // Only /hang gets hang(); every other target gets an empty JSON object.
            return r.target == "/hang" ? KBXLoopbackReply::hang() : KBXLoopbackReply::json("{}");
        });
        RawClient hung(server.port());
        hung.send("GET /hang HTTP/1.1\r\n\r\n");
        QTRY_COMPARE(server.requests().size(), 1);
        // A later request on the same connection is ignored too; other connections are served.
        hung.send("GET /next HTTP/1.1\r\n\r\n");
        RawClient other(server.port());
        other.send("GET /ok HTTP/1.1\r\n\r\n");
        QTRY_COMPARE(parseReplies(other.received).size(), 1);
        // The hung connection gets neither bytes nor a close. The count of 2 is /hang and /ok,
        // because the /next queued behind the hang is never recorded.
        QVERIFY(hung.received.isEmpty());
        QVERIFY(!hung.closed);
        QCOMPARE(server.requests().size(), 2);
    }

    void malformedInputGets400_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<int>("status");
        // Each row pairs an input with the status sent before the close. Malformed lines, headers,
        // lengths, chunks and binary input get 400; 70000 bytes without a line end get 431;
        // HTTP/2.0 gets 505.
        QTest::newRow("garbage line") << QByteArray("GARBAGE\r\n\r\n") << 400;
        QTest::newRow("no version") << QByteArray("GET /a\r\n\r\n") << 400;
        QTest::newRow("header without colon") << QByteArray("GET /a HTTP/1.1\r\nBad Header\r\n\r\n") << 400;
        QTest::newRow("bad length") << QByteArray("POST /a HTTP/1.1\r\nContent-Length: 1x\r\n\r\n") << 400;
        QTest::newRow("negative length") << QByteArray("POST /a HTTP/1.1\r\nContent-Length: -5\r\n\r\n") << 400;
        QTest::newRow("conflicting lengths")
            << QByteArray("POST /a HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab") << 400;
        QTest::newRow("bad chunk") << QByteArray("POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n") << 400;
        QTest::newRow("binary") << QByteArray("\x00\x01\x02\xff\xfe\r\n\r\n", 9) << 400;
        QTest::newRow("endless head") << QByteArray(70000, 'A') << 431;
        QTest::newRow("wrong version") << QByteArray("GET / HTTP/2.0\r\n\r\n") << 505;
    }
    void malformedInputGets400()
    {
        QFETCH(QByteArray, raw);
        QFETCH(int, status);
        KBXLoopbackServer server;
        QVERIFY(server.listen());
        RawClient bad(server.port());
        bad.send(raw);
        QTRY_VERIFY(bad.closed);
        // value(0) gives a default Parsed with status 0 if no complete reply came, so a missing
        // reply fails the compare instead of indexing an empty list.
        QCOMPARE(parseReplies(bad.received).value(0).status, status);
        // Rejected input is never recorded as a request.
        QVERIFY(server.requests().isEmpty());
        // The server keeps serving.
        RawClient good(server.port());
        good.send("GET /fine HTTP/1.1\r\n\r\n");
        QTRY_COMPARE(parseReplies(good.received).size(), 1);
        QCOMPARE(server.requests().size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestLoopbackServer)
#include "test_loopback_server.moc"
