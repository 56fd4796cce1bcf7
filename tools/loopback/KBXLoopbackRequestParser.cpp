/*
 * Incremental HTTP/1.x request parser working on bytes alone. feed() appends to m_buffer; next()
 * runs readHead() in the Head phase and readBody() in the Body phase, each removing what it used
 * from the front of the buffer so that pipelined requests stay queued behind it. A complete
 * request moves the phase to Ready and must be collected with takeRequest() before next() parses
 * the following one. Every error goes through failWith(), which sets Failed, records status and
 * message and drops buffered input, after which feed() ignores new bytes. KBXLoopbackRequest's
 * helpers match header names case-insensitively and split the target at the first '?'.
 */
#include "KBXLoopbackRequestParser.h"

namespace {
// Accepts letters, digits and the listed punctuation; isToken() applies it to method names and
// header names.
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
    // At most 18 digits keeps toLongLong() from overflowing: eighteen nines is under 10^18, while
    // qint64 reaches about 9.22 × 10^18.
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
    // Whichever separator appears first ends the head: for "A\n\nB\r\n\r\n" the LF pair at index 1
    // wins, with separator 2.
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
    // The body is rebuilt from the start of buf on every call, so readBody() can simply call this
    // again each time more bytes arrive.
    body->clear();
    qsizetype pos = 0;
    for (;;) {
        const qsizetype eol = buf.indexOf('\n', pos);
        // With no newline yet, more than 1024 pending bytes of size line count as malformed rather
        // than being buffered further.
        if (eol < 0)
            return buf.size() - pos > 1024 ? ChunkState::Bad : ChunkState::Incomplete;
        QByteArray sizeLine = buf.mid(pos, eol - pos).trimmed();
        const qsizetype semi = sizeLine.indexOf(';');
        // Chunk extensions after ';' are ignored.
        if (semi >= 0)
            sizeLine.truncate(semi);
        sizeLine = sizeLine.trimmed();
        // At most 15 hex digits, i.e. 60 bits, so the size always fits a qint64.
        if (sizeLine.isEmpty() || sizeLine.size() > 15)
            return ChunkState::Bad;
        bool ok = false;
        const qint64 size = sizeLine.toLongLong(&ok, 16);
        if (!ok || size < 0)
            return ChunkState::Bad;
        pos = eol + 1;
        // A zero size is the last chunk; trailer lines are skipped, not stored, until an empty
        // line, which may be a bare CR.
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
        // Checked before waiting for the data, so an oversized chunk fails as soon as its size
        // line is read.
        if (body->size() + size > KBXLoopbackRequestParser::MaxBodySize)
            return ChunkState::Bad;
        // The +1 requires at least one byte after the data, so buf.at(pos) below is in range.
        if (buf.size() < pos + size + 1)
            return ChunkState::Incomplete;
        body->append(buf.constData() + pos, size);
        pos += size;
        // Chunk data must end in CRLF or a bare LF; anything else is malformed.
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
} // namespace

// Every line with the name is joined: "Accept: a" and "accept: b" give "a, b". An absent header
// and an empty one both give an empty result; hasHeader() tells them apart.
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
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QByteArray KBXLoopbackRequest::path() const
{
    // Splits at the first '?': "/a?x=1?y" gives path "/a" and query "x=1?y".
    const qsizetype q = target.indexOf('?');
    return q < 0 ? target : target.left(q);
}

QByteArray KBXLoopbackRequest::query() const
{
    const qsizetype q = target.indexOf('?');
    return q < 0 ? QByteArray() : target.mid(q + 1);
}

// ---------------------------------------------------------------------------------

void KBXLoopbackRequestParser::feed(QByteArrayView bytes)
{
    // Once failed, input is dropped.
    if (m_phase != Phase::Failed)
        m_buffer.append(bytes);
}

KBXLoopbackRequestParser::Status KBXLoopbackRequestParser::next()
{
    // Head and body can both complete in one call when the buffer already holds them.
    if (m_phase == Phase::Head) {
        const Status head = readHead();
        if (head != Status::Ready)
            return head;
        m_phase = Phase::Body;
    }
    if (m_phase == Phase::Body)
        return readBody();
    return m_phase == Phase::Ready ? Status::Ready : Status::Failed;
}

KBXLoopbackRequest KBXLoopbackRequestParser::takeRequest()
{
    Q_ASSERT(m_phase == Phase::Ready);
    // Back to Head, so the next call to next() parses whatever follows this request in the buffer.
    m_phase = Phase::Head;
    return std::exchange(m_request, KBXLoopbackRequest());
}

void KBXLoopbackRequestParser::discard()
{
    // Only the buffer is cleared; the phase and any parsed request stay as they are.
    m_buffer.clear();
}

KBXLoopbackRequestParser::Status KBXLoopbackRequestParser::failWith(int status, const char *message)
{
    m_phase = Phase::Failed;
    m_errorStatus = status;
    m_errorMessage = message;
    m_buffer.clear();
    m_request = KBXLoopbackRequest();
    return Status::Failed;
}

// Reads the request line and the headers; Ready here means the head is complete.
KBXLoopbackRequestParser::Status KBXLoopbackRequestParser::readHead()
{
    // Empty lines before a request line are ignored.
    qsizetype skip = 0;
    // A lone CR at the buffer's end is kept until its LF arrives.
    while (skip < m_buffer.size() && (m_buffer.at(skip) == '\n'
                                      || (m_buffer.at(skip) == '\r' && skip + 1 < m_buffer.size()
                                          && m_buffer.at(skip + 1) == '\n')))
        skip += m_buffer.at(skip) == '\n' ? 1 : 2;
    m_buffer.remove(0, skip);
    if (m_buffer.isEmpty())
        return Status::NeedMore;

    qsizetype separator = 0;
    const qsizetype end = headEnd(m_buffer, &separator);
    // A head with no end yet that already exceeds MaxHeadSize fails with 431 instead of buffering
    // without bound.
    if (end < 0)
        return m_buffer.size() > MaxHeadSize ? failWith(431, "Request head too large") : Status::NeedMore;
    if (end > MaxHeadSize)
        return failWith(431, "Request head too large");
    const QList<QByteArray> lines = headLines(m_buffer.left(end));
    // Removing the separator too leaves the first body byte at the front of the buffer.
    m_buffer.remove(0, end + separator);

    const QList<QByteArray> parts = lines.first().split(' ');
    // Exactly three parts split on single spaces: "GET  / HTTP/1.1" with two spaces splits into
    // four and fails.
    if (parts.size() != 3 || !isToken(parts[0]) || parts[1].isEmpty())
        return failWith(400, "Malformed request line");
    for (char c : parts[1])
        if (uchar(c) <= 0x20 || uchar(c) == 0x7f)
            return failWith(400, "Malformed request target");
    const QByteArray &version = parts[2];
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return failWith(version.startsWith("HTTP/") ? 505 : 400, "Unsupported protocol version");

    KBXLoopbackRequest request;
    request.method = parts[0];
    request.target = parts[1];
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        const qsizetype colon = line.indexOf(':');
        // A line with no colon, a leading colon, or a name that is not a token (spaces before the
        // colon included) is rejected.
        if (colon <= 0 || !isToken(QByteArrayView(line).first(colon)))
            return failWith(400, "Malformed header line");
        request.headers.emplaceBack(line.left(colon), line.mid(colon + 1).trimmed());
    }

    const QByteArray connection = request.header("Connection").toLower();
    // HTTP/1.1 stays open unless Connection mentions close; HTTP/1.0 closes unless it mentions
    // keep-alive. Both are substring checks on the lowercased, joined value.
    m_keepAlive = version == "HTTP/1.1" ? !connection.contains("close") : connection.contains("keep-alive");
    m_chunked = false;
    m_contentLength = 0;
    const QByteArray transfer = request.header("Transfer-Encoding").toLower();
    if (!transfer.isEmpty()) {
        // Transfer-Encoding wins over Content-Length, and only the single coding chunked is
        // accepted; "gzip, chunked" gets 501.
        if (transfer.trimmed() != "chunked")
            return failWith(501, "Unsupported transfer encoding");
        m_chunked = true;
    } else if (request.hasHeader("Content-Length")) {
        // Several lines must agree; each must be a plain number.
        qint64 length = -1;
        for (const auto &h : std::as_const(request.headers)) {
            if (h.first.compare("Content-Length", Qt::CaseInsensitive) != 0)
                continue;
            for (const QByteArray &v : h.second.split(',')) {
                const QByteArray t = v.trimmed();
                // Comma lists and repeated lines must all agree: "5, 5" gives 5, while "5, 6"
                // fails.
                if (!isDigits(t) || (length >= 0 && t.toLongLong() != length))
                    return failWith(400, "Malformed Content-Length");
                length = t.toLongLong();
            }
        }
        if (length > MaxBodySize)
            return failWith(413, "Request body too large");
        m_contentLength = length;
    }
    m_expectContinue = request.header("Expect").toLower() == "100-continue";
    m_request = std::move(request);
    return Status::Ready;
}

KBXLoopbackRequestParser::Status KBXLoopbackRequestParser::readBody()
{
    if (m_chunked) {
        qsizetype consumed = 0;
        const ChunkState state = decodeChunked(m_buffer, &m_request.body, &consumed);
        if (state == ChunkState::Bad)
            return failWith(400, "Malformed chunked body");
        // An incomplete chunked body is thrown away here and decoded again from scratch on the
        // next call.
        if (state == ChunkState::Done)
            m_buffer.remove(0, consumed);
        else
            m_request.body.clear();
        // Continue is returned only the first time the body is short; if the whole body came with
        // the head it is never returned.
        if (state == ChunkState::Incomplete)
            return std::exchange(m_expectContinue, false) ? Status::Continue : Status::NeedMore;
    } else {
        if (m_buffer.size() < m_contentLength)
            return std::exchange(m_expectContinue, false) ? Status::Continue : Status::NeedMore;
        m_request.body = m_buffer.left(m_contentLength);
        m_buffer.remove(0, m_contentLength);
    }
    m_phase = Phase::Ready;
    return Status::Ready;
}
