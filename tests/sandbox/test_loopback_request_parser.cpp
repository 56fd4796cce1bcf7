// The loopback server's request parser on its own: what it reads out of a byte
// stream, whether the bytes come all at once or one at a time, and the status and
// message it gives malformed or oversized input.

#include "KBXLoopbackRequestParser.h"

#include <QtTest>

namespace {
using Status = KBXLoopbackRequestParser::Status;

// Feeds `raw` in pieces of `step` bytes and lists what the parser yields:
// "continue", "METHOD target [body] keep|close", or "error STATUS message" (last).
QStringList transcript(const QByteArray &raw, qsizetype step)
{
    KBXLoopbackRequestParser parser;
    QStringList out;
    // Each slice is the next step bytes, shorter only at the end; 10 bytes at step 4 are fed as 4,
    // 4 and 2. After every slice next() is drained until NeedMore, so one slice that completes
    // several pipelined requests yields all of them before the next feed.
    for (qsizetype pos = 0; pos < raw.size(); pos += step) {
        parser.feed(QByteArrayView(raw).sliced(pos, qMin(step, raw.size() - pos)));
        for (;;) {
            const Status status = parser.next();
            if (status == Status::NeedMore)
                break;
            // A failure ends the transcript at once, so the error is always its last entry and
            // later bytes are never fed.
            if (status == Status::Failed)
                return out << QStringLiteral("error %1 %2").arg(parser.errorStatus()).arg(QString::fromLatin1(parser.errorMessage()));
            // Continue is reported while a head that asked for 100-continue still waits for its
            // body; no request is taken for it.
            if (status == Status::Continue) {
                out << QStringLiteral("continue");
                continue;
            }
            // Each entry records keepAlive() as reported right after the request is taken, for
            // example "GET / [] close" for HTTP/1.0 without a Connection header.
            const KBXLoopbackRequest r = parser.takeRequest();
            out << QString::fromLatin1(r.method + ' ' + r.target + " [" + r.body + "] ")
                    + QLatin1String(parser.keepAlive() ? "keep" : "close");
        }
    }
    return out;
}
} // namespace

class TestLoopbackRequestParser : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void requests_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QStringList>("bytewise"); // the transcript when fed one byte at a time
        QTest::newRow("plain get") << QByteArray("GET /a?x=1 HTTP/1.1\r\nHost: x\r\n\r\n")
                                   << QStringList{"GET /a?x=1 [] keep"};
        // Empty lines before the request line are skipped, a bare LF ends a line as well as CRLF
        // does, and the target keeps its doubled slash.
        QTest::newRow("blank lines before, bare LF")
            << QByteArray("\r\n\nGET //b HTTP/1.1\nA: 1\n\n") << QStringList{"GET //b [] keep"};
        QTest::newRow("1.1 close") << QByteArray("GET / HTTP/1.1\r\nConnection: close\r\n\r\n")
                                   << QStringList{"GET / [] close"};
        QTest::newRow("1.0 closes by default") << QByteArray("GET / HTTP/1.0\r\n\r\n") << QStringList{"GET / [] close"};
        // The Connection value is matched regardless of case, as "Keep-Alive" shows.
        QTest::newRow("1.0 keep-alive") << QByteArray("GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n")
                                        << QStringList{"GET / [] keep"};
        QTest::newRow("length with expect")
            << QByteArray("POST /j HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 7\r\n\r\n{\"a\":1}")
            << QStringList{"continue", "POST /j [{\"a\":1}] keep"};
        // Repeated or comma-joined Content-Length values are accepted when every value is the
        // same, here 2, in either header-name case.
        QTest::newRow("equal lengths") << QByteArray("POST /j HTTP/1.1\r\nContent-Length: 2, 2\r\ncontent-length: 2\r\n\r\nok")
                                       << QStringList{"POST /j [ok] keep"};
        // A chunk-size line may carry an extension after ";" and end in a bare LF. The trailer
        // after the zero chunk is skipped, and the body is the chunks joined: "abc" + "de".
        QTest::newRow("chunked with expect, extension and trailer")
            << QByteArray("PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
                          "3\r\nabc\r\n2;ext=1\nde\n0\r\nX-T: 1\r\n\r\n")
            << QStringList{"continue", "PUT /c [abcde] keep"};
        // The POST body is exactly its 2 declared bytes, so "GET /3" is parsed from the byte right
        // after "ok".
        QTest::newRow("pipelined")
            << QByteArray("GET /1 HTTP/1.1\r\n\r\nPOST /2 HTTP/1.1\r\nContent-Length: 2\r\n\r\nokGET /3 HTTP/1.1\r\n\r\n")
            << QStringList{"GET /1 [] keep", "POST /2 [ok] keep", "GET /3 [] keep"};
    }
    void requests()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QStringList, bytewise);
        QCOMPARE(transcript(raw, 1), bytewise);
        // All at once, a body never waits, so nobody is asked to continue.
        QStringList whole = bytewise;
        whole.removeAll(QStringLiteral("continue"));
        QCOMPARE(transcript(raw, raw.size()), whole);
    }

    void errors_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QString>("error");
        // Each expected string is the one transcript line for a failing input: "error", the HTTP
        // status the parser chose, then its message.
        QTest::newRow("garbage line") << QByteArray("GARBAGE\r\n\r\n") << "error 400 Malformed request line";
        QTest::newRow("no version") << QByteArray("GET /a\r\n\r\n") << "error 400 Malformed request line";
        QTest::newRow("binary") << QByteArray("\x00\x01\x02\xff\xfe\r\n\r\n", 9) << "error 400 Malformed request line";
        QTest::newRow("control in target") << QByteArray("GET /a\x01 HTTP/1.1\r\n\r\n") << "error 400 Malformed request target";
        // A protocol name other than HTTP gives 400, while HTTP with an unsupported version number
        // gives 505.
        QTest::newRow("not http") << QByteArray("GET / FTP/1.1\r\n\r\n") << "error 400 Unsupported protocol version";
        QTest::newRow("http/2") << QByteArray("GET / HTTP/2.0\r\n\r\n") << "error 505 Unsupported protocol version";
        QTest::newRow("header without colon") << QByteArray("GET / HTTP/1.1\r\nBad Header\r\n\r\n")
                                              << "error 400 Malformed header line";
        QTest::newRow("empty header name") << QByteArray("GET / HTTP/1.1\r\n: v\r\n\r\n") << "error 400 Malformed header line";
        QTest::newRow("length not a number") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n")
                                             << "error 400 Malformed Content-Length";
        QTest::newRow("negative length") << QByteArray("POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n")
                                         << "error 400 Malformed Content-Length";
        QTest::newRow("lengths disagree") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab")
                                          << "error 400 Malformed Content-Length";
        // The declared length alone exceeds the limit, so the 413 comes without any body byte
        // being sent.
        QTest::newRow("body over the limit")
            << QByteArray("POST / HTTP/1.1\r\nContent-Length: " + QByteArray::number(KBXLoopbackRequestParser::MaxBodySize + 1)
                          + "\r\n\r\n")
            << "error 413 Request body too large";
        QTest::newRow("other encoding") << QByteArray("POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n")
                                        << "error 501 Unsupported transfer encoding";
        QTest::newRow("chunk size not hex") << QByteArray("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")
                                            << "error 400 Malformed chunked body";
        QTest::newRow("chunk longer than its size")
            << QByteArray("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n")
            << "error 400 Malformed chunked body";
        // A chunk size over the limit, written in hex, is reported as a malformed chunked body
        // with 400, not as 413.
        QTest::newRow("chunk over the limit")
            << QByteArray("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                          + QByteArray::number(KBXLoopbackRequestParser::MaxBodySize + 1, 16) + "\r\n")
            << "error 400 Malformed chunked body";
        // A head that never ends fails once it passes MaxHeadSize. The next row fails too, because
        // its single header value alone is MaxHeadSize bytes, even though the head's end follows.
        QTest::newRow("endless head") << QByteArray(KBXLoopbackRequestParser::MaxHeadSize + 10, 'A')
                                      << "error 431 Request head too large";
        QTest::newRow("head too long before its end")
            << QByteArray("GET / HTTP/1.1\r\nX: " + QByteArray(KBXLoopbackRequestParser::MaxHeadSize, 'a') + "\r\n\r\n")
            << "error 431 Request head too large";
        // The newline splits this expectation into two transcript lines: the good request first,
        // then the error.
        QTest::newRow("good request, then garbage")
            << QByteArray("GET /ok HTTP/1.1\r\n\r\nGARBAGE\r\n\r\n") << "GET /ok [] keep\nerror 400 Malformed request line";
    }
    void errors()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QString, error);
        const QStringList expected = error.split(QLatin1Char('\n'));
        // Fed whole, every byte arrives in one feed. The second pass feeds inputs over 1000 bytes
        // in 4096-byte pieces and all others byte by byte.
        QCOMPARE(transcript(raw, raw.size()), expected);
        // In small pieces (a byte at a time where the input is short) the error is the same.
        QCOMPARE(transcript(raw, raw.size() > 1000 ? 4096 : 1), expected);
    }

    // After an error the parser reads nothing more: the connection is done.
    void failedStaysFailed()
    {
        KBXLoopbackRequestParser parser;
        // The parser is driven directly here, without transcript, so its state can be checked
        // after Failed.
        parser.feed("BROKEN\r\n\r\n");
        QCOMPARE(parser.next(), Status::Failed);
        parser.feed("GET / HTTP/1.1\r\n\r\n");
        QCOMPARE(parser.next(), Status::Failed);
        // Nothing stays buffered after the failure: the valid request fed later is dropped, and
        // the first error's status, 400, is kept.
        QCOMPARE(parser.buffered(), qsizetype(0));
        QCOMPARE(parser.errorStatus(), 400);
    }
};

QTEST_GUILESS_MAIN(TestLoopbackRequestParser)
#include "test_loopback_request_parser.moc"
