/*
 * Writes JSON into the caller's buffer as each call arrives. Every key and value first calls
 * separate(), which reads the stack of flags that beginObject() and beginArray() push and the end
 * calls pop, to put a comma before all but the first member of the open object or array. Calls
 * must nest: each begin needs its matching end, and each key is followed by exactly one value.
 * Strings go through appendEscaped(), which grows the buffer for the worst case, writes through a
 * raw pointer, then trims.
 */
#include "util/KBXJsonWriter.h"

#include <charconv>
#include <cmath>

void KBXJsonWriter::separate()
{
    // A key has already written its colon, so the value after it takes no comma; the flag is
    // cleared so the next member is separated again.
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    if (!m_hasMember.empty()) {
        if (m_hasMember.back())
            m_out->append(',');
        // Marks the open container as having a member. In [1,2] the first value sees false and
        // writes no comma; the second sees true and writes ','.
        m_hasMember.back() = true;
    }
}

void KBXJsonWriter::beginObject()
{
    separate();
    m_out->append('{');
    m_hasMember.push_back(false);
}

void KBXJsonWriter::endObject()
{
    // Must follow a matching beginObject(); the stack is popped without checking.
    m_hasMember.pop_back();
    m_out->append('}');
}

void KBXJsonWriter::beginArray()
{
    separate();
    m_out->append('[');
    m_hasMember.push_back(false);
}

void KBXJsonWriter::endArray()
{
    m_hasMember.pop_back();
    m_out->append(']');
}

void KBXJsonWriter::key(const char *name)
{
    separate();
    m_out->append('"');
    m_out->append(name);
    // The name is copied unescaped; the closing quote and the colon are one two-byte append.
    m_out->append("\":", 2);
    m_afterKey = true;
}

void KBXJsonWriter::key(QStringView name)
{
    separate();
    appendEscaped(*m_out, name);
    m_out->append(':');
    m_afterKey = true;
}

void KBXJsonWriter::value(QStringView text)
{
    separate();
    appendEscaped(*m_out, text);
}

void KBXJsonWriter::rawString(const char *utf8, qsizetype size)
{
    separate();
    m_out->append('"');
    m_out->append(utf8, size);
    m_out->append('"');
}

// An empty but non-null QString writes "", not null.
void KBXJsonWriter::textOrNull(const QString &text)
{
    if (text.isNull())
        null();
    else
        value(QStringView(text));
}

void KBXJsonWriter::value(qint64 number)
{
    separate();
    // 24 bytes hold any qint64, whose longest form, the minimum, is 20 characters.
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
    m_out->append(buffer, end - buffer);
}

void KBXJsonWriter::value(double number)
{
    separate();
    if (!std::isfinite(number)) {
        m_out->append("null", 4);
        return;
    }
    // An integral value that fits 64 bits unsigned is written as an integer.
    const double magnitude = std::abs(number);
    // The bound keeps the quint64 conversion defined. -3.0 gives magnitude 3 and writes "-3"; -0.0
    // fails number < 0 and writes "0"; 1e20 is out of range and falls through to "1e+20".
    if (magnitude < 18446744073709551616.0 && std::trunc(magnitude) == magnitude) {
        char buffer[24];
        char *begin = buffer;
        if (number < 0)
            *begin++ = '-';
        const auto end = std::to_chars(begin, buffer + sizeof buffer, quint64(magnitude)).ptr;
        m_out->append(buffer, end - buffer);
        return;
    }
    m_out->append(QByteArray::number(number, 'g', QLocale::FloatingPointShortest));
}

void KBXJsonWriter::value(bool flag)
{
    separate();
    if (flag)
        m_out->append("true", 4);
    else
        m_out->append("false", 5);
}

void KBXJsonWriter::null()
{
    separate();
    m_out->append("null", 4);
}

void KBXJsonWriter::appendEscaped(QByteArray &out, QStringView text)
{
    static const char hex[] = "0123456789abcdef";
    const qsizetype start = out.size();
    // At most 6 bytes (\uXXXX) per UTF-16 unit, plus the quotes.
    out.resize(start + text.size() * 6 + 2);
    // The pointer is taken after the resize, which may move the data.
    char *cursor = out.data() + start;
    *cursor++ = '"';
    const char16_t *src = text.utf16();
    const char16_t *const end = src + text.size();
    while (src != end) {
        const char16_t u = *src++;
        if (u < 0x80) {
            if (u >= 0x20 && u != '"' && u != '\\') {
                *cursor++ = char(u);
                continue;
            }
            *cursor++ = '\\';
            switch (u) {
            case '"': *cursor++ = '"'; break;
            case '\\': *cursor++ = '\\'; break;
            case '\b': *cursor++ = 'b'; break;
            case '\f': *cursor++ = 'f'; break;
            case '\n': *cursor++ = 'n'; break;
            case '\r': *cursor++ = 'r'; break;
            case '\t': *cursor++ = 't'; break;
            default:
                *cursor++ = 'u';
                *cursor++ = '0';
                *cursor++ = '0';
                *cursor++ = hex[u >> 4];
                *cursor++ = hex[u & 0xf];
            }
        } else if (u < 0x800) {
            *cursor++ = char(0xc0 | (u >> 6));
            *cursor++ = char(0x80 | (u & 0x3f));
        } else if (!QChar::isSurrogate(u)) {
            *cursor++ = char(0xe0 | (u >> 12));
            *cursor++ = char(0x80 | ((u >> 6) & 0x3f));
            *cursor++ = char(0x80 | (u & 0x3f));
        } else if (QChar::isHighSurrogate(u) && src != end && QChar::isLowSurrogate(*src)) {
            // The low unit is consumed here, so the loop continues after the pair.
            const char32_t c = QChar::surrogateToUcs4(u, *src++);
            *cursor++ = char(0xf0 | (c >> 18));
            *cursor++ = char(0x80 | ((c >> 12) & 0x3f));
            *cursor++ = char(0x80 | ((c >> 6) & 0x3f));
            *cursor++ = char(0x80 | (c & 0x3f));
        } else {
            // A lone surrogate has no UTF-8 form.
            *cursor++ = '\\';
            *cursor++ = 'u';
            *cursor++ = hex[(u >> 12) & 0xf];
            *cursor++ = hex[(u >> 8) & 0xf];
            *cursor++ = hex[(u >> 4) & 0xf];
            *cursor++ = hex[u & 0xf];
        }
    }
    *cursor++ = '"';
    // Trims the buffer to the bytes actually written.
    out.resize(cursor - out.constData());
}
