/*
 * Parses a UTF-8 JSON document into a flat vector of nodes over text kept in the view, so values
 * are read lazily without building a QJsonDocument. Each node records its type, its byte offset
 * and length in the text, and end, the index one past its last descendant; a leaf's end is its own
 * index plus one. Object members are stored as a name node followed by a value node. A walk
 * therefore steps from a name to nodes[name].end for the value, and on to that value's end for the
 * next name. Strings are unescaped and numbers converted only when read.
 */
#include "util/KBXJsonView.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace {

// Nesting deeper than this is refused, which bounds the mutual recursion of value() and
// container().
constexpr int MaxDepth = 1024;

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The number of a JSON number's text (already checked by the parser), or none
// when it is out of a double's range (as QJsonDocument refuses it: too large, or
// so small that it would read as zero; subnormal numbers are kept).
std::optional<double> numberOfText(const char *begin, const char *end)
{
    double value = 0;
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    // For example, 1e400 rounds to infinity and 1e-400 to zero; the checks below refuse both
    // instead of storing a wrong value.
    if (ec == std::errc::result_out_of_range) {
        // Subnormal numbers land here too; a wider type tells them apart.
        long double wide = 0;
        const auto [widePtr, wideEc] = std::from_chars(begin, end, wide);
        if (wideEc != std::errc() || widePtr != end)
            return std::nullopt;
        const double narrow = double(wide);
        if (!std::isfinite(narrow) || (narrow == 0 && wide != 0))
            return std::nullopt;
        return narrow;
    }
    // The whole text must be consumed and the result finite.
    if (ec != std::errc() || ptr != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// The text of a string's content (between its quotes), escapes resolved.
QString unescaped(const char *p, const char *end)
{
    // Each plain run is copied with one fromUtf8 call. The reserve uses the byte count, which is
    // an upper bound on the UTF-16 units produced.
    QString out;
    out.reserve(end - p);
    const char *run = p;
    auto flush = [&](const char *upTo) {
        if (upTo > run)
            out += QString::fromUtf8(run, upTo - run);
    };
    while (p < end) {
        if (*p != '\\') {
            ++p;
            continue;
        }
        flush(p);
        // p[1] exists because the parser refused any backslash at the end of a string.
        const char c = p[1];
        p += 2;
        switch (c) {
        case '"': out += QLatin1Char('"'); break;
        case '\\': out += QLatin1Char('\\'); break;
        case '/': out += QLatin1Char('/'); break;
        case 'b': out += QLatin1Char('\b'); break;
        case 'f': out += QLatin1Char('\f'); break;
        case 'n': out += QLatin1Char('\n'); break;
        case 'r': out += QLatin1Char('\r'); break;
        case 't': out += QLatin1Char('\t'); break;
        case 'u': {
            char16_t unit = 0;
            for (int i = 0; i < 4; ++i)
                unit = char16_t(unit * 16 + hexValue(p[i]));
            out += QChar(unit);
            p += 4;
            break;
        }
        default: break; // refused by the parser
        }
        // run restarts after the escape, so the next flush copies only the plain text that follows
        // it.
        run = p;
    }
    flush(p);
    return out;
}

} // namespace

// The parser: one pass over the text, one node per value (and per member name),
// each container's node written before its contents and told where they end.
struct KBXJsonViewParser {
    using Node = KBXJsonView::Node;
    using Type = KBXJsonView::Type;

    const char *begin;
    const char *p;
    const char *end;
    // The output vector, owned by the view. Indices into it are the handles that Value uses.
    std::vector<Node> &nodes;
    int depth = 0;
    // Where the first error occurred; parse turns it into a byte offset for the Error.
    const char *failedAt = nullptr;
    QString failure;

    bool fail(const char *at, const char *message)
    {
        failedAt = at;
        failure = QString::fromLatin1(message);
        return false;
    }
    void skipSpace()
    {
        while (p < end && isSpace(*p))
            ++p;
    }
    // Appends a node whose end is its own index plus one, the value a leaf keeps. container()
    // overwrites end and length once its contents are known. Offsets fit in 32 bits because parse
    // refuses larger documents.
    quint32 add(Type type, const char *start, qsizetype length)
    {
        Node node;
        node.type = type;
        node.start = quint32(start - begin);
        node.length = quint32(length);
        node.end = quint32(nodes.size() + 1);
        nodes.push_back(node);
        return quint32(nodes.size() - 1);
    }

    bool string()
    {
        // The node covers only the content between the quotes, which text() adds back. escaped
        // records whether toString must resolve escapes, so strings without any convert directly.
        const char *start = ++p; // after the quote
        bool escaped = false;
        for (;;) {
            // Plain characters first, in one sweep.
            while (p < end && *p != '"' && *p != '\\')
                ++p;
            if (p >= end)
                return fail(start - 1, "unterminated string");
            if (*p == '"')
                break;
            escaped = true;
            if (p + 1 >= end)
                return fail(p, "unterminated string");
            switch (p[1]) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                p += 2;
                break;
            case 'u':
                if (end - p < 6 || hexValue(p[2]) < 0 || hexValue(p[3]) < 0 || hexValue(p[4]) < 0
                    || hexValue(p[5]) < 0)
                    return fail(p, "invalid escape sequence");
                p += 6;
                break;
            default:
                return fail(p, "invalid escape sequence");
            }
        }
        const quint32 index = add(Type::String, start, p - start);
        nodes[index].escaped = escaped;
        ++p; // the closing quote
        return true;
    }

    bool number()
    {
        const char *start = p;
        if (p < end && *p == '-')
            ++p;
        // Follows the JSON number grammar: an optional minus, either a single 0 or digits without
        // a leading zero, then an optional fraction and an optional exponent, each needing at
        // least one digit. For example, "01", "1.", "+1" and "-" fail.
        if (p >= end || !isDigit(*p))
            return fail(start, "illegal number");
        if (*p == '0') {
            ++p;
            if (p < end && isDigit(*p))
                return fail(start, "illegal number");
        } else {
            while (p < end && isDigit(*p))
                ++p;
        }
        if (p < end && *p == '.') {
            ++p;
            if (p >= end || !isDigit(*p))
                return fail(start, "illegal number");
            while (p < end && isDigit(*p))
                ++p;
        }
        if (p < end && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p < end && (*p == '+' || *p == '-'))
                ++p;
            if (p >= end || !isDigit(*p))
                return fail(start, "illegal number");
            while (p < end && isDigit(*p))
                ++p;
        }
        if (!numberOfText(start, p))
            return fail(start, "illegal number");
        add(Type::Double, start, p - start);
        return true;
    }

    bool literal(const char *word, Type type)
    {
        const size_t length = std::strlen(word);
        // Only the word's bytes are matched. A following letter, as in "[trueX]", is left to the
        // caller, which then fails on it as an unterminated array or object.
        if (size_t(end - p) < length || std::memcmp(p, word, length) != 0)
            return fail(p, "illegal value");
        add(type, p, qsizetype(length));
        p += length;
        return true;
    }

    bool container(bool isObject)
    {
        if (++depth > MaxDepth)
            return fail(p, "too deeply nested document");
        const char *open = p;
        // The container's node is added before its members so that it precedes them in the vector.
        // Its length and end are filled in after the closing bracket is read.
        const quint32 index = add(isObject ? Type::Object : Type::Array, open, 0);
        ++p;
        skipSpace();
        const char close = isObject ? '}' : ']';
        // An empty container closes at once. Otherwise a trailing comma fails: in [1,], value()
        // meets the ] and number() refuses it, and in an object a missing name is reported.
        if (p < end && *p == close) {
            ++p;
        } else {
            for (;;) {
                if (isObject) {
                    skipSpace();
                    if (p >= end || *p != '"')
                        return fail(p, "object is missing a name");
                    if (!string())
                        return false;
                    skipSpace();
                    if (p >= end || *p != ':')
                        return fail(p, "missing name separator");
                    ++p;
                }
                if (!value())
                    return false;
                skipSpace();
                if (p < end && *p == ',') {
                    ++p;
                    continue;
                }
                if (p < end && *p == close) {
                    ++p;
                    break;
                }
                return fail(p, isObject ? "unterminated object" : "unterminated array");
            }
        }
        nodes[index].length = quint32(p - open);
        // end becomes the index after the last descendant, so a walker skips the whole subtree in
        // one step.
        nodes[index].end = quint32(nodes.size());
        --depth;
        return true;
    }

    bool value()
    {
        skipSpace();
        if (p >= end)
            return fail(p, "unexpected end of text");
        // Dispatches on the first byte. Anything unmatched, including a stray bracket, goes to
        // number() and fails there.
        switch (*p) {
        case '{': return container(true);
        case '[': return container(false);
        case '"': return string();
        case 't': return literal("true", Type::Bool);
        case 'f': return literal("false", Type::Bool);
        case 'n': return literal("null", Type::Null);
        default: return number();
        }
    }
};

std::shared_ptr<const KBXJsonView> KBXJsonView::parse(const QByteArray &utf8, Error *error)
{
    // Fills the optional error with a message and byte offset, and returns an empty pointer.
    auto refuse = [error](const QString &message, qsizetype offset) {
        if (error)
            *error = Error{message, offset};
        return nullptr;
    };
    // Offsets are kept in 32 bits.
    if (utf8.size() >= qsizetype(std::numeric_limits<quint32>::max()))
        return refuse(QStringLiteral("document too large"), 0);
    // UTF-8 is validated once here, so the later fromUtf8 calls on slices see only valid text.
    if (!QByteArrayView(utf8).isValidUtf8())
        return refuse(QStringLiteral("illegal UTF-8 sequence"), 0);

    auto view = std::make_shared<KBXJsonView>();
    view->m_text = utf8;
    // Node offsets point into m_text, so the parser reads from the view's member rather than from
    // utf8.
    const char *data = view->m_text.constData();
    // A reply of n bytes holds at most about n / 2 values; replies are mostly text,
    // so an eighth is a reserve that rarely grows.
    view->m_nodes.reserve(size_t(utf8.size() / 8 + 4));
    KBXJsonViewParser parser{data, data, data + view->m_text.size(), view->m_nodes, 0, nullptr, QString()};
    parser.skipSpace();
    // The top level must be an object or an array. A bare 42 is refused with the offset of its
    // first byte.
    if (parser.p >= parser.end || (*parser.p != '{' && *parser.p != '['))
        return refuse(QStringLiteral("JSON text did not start with array or object"), parser.p - data);
    if (!parser.value())
        return refuse(parser.failure, parser.failedAt - data);
    parser.skipSpace();
    // Only whitespace may follow the root value.
    if (parser.p != parser.end)
        return refuse(QStringLiteral("garbage at the end of the document"), parser.p - data);
    return view;
}

bool KBXJsonView::Value::keyEquals(QLatin1StringView key) const
{
    const Node &n = node();
    // A name without escapes is compared byte for byte against the key, with no allocation; an
    // escaped name is decoded first.
    if (!n.escaped)
        return qsizetype(n.length) == key.size()
            && std::memcmp(m_view->m_text.constData() + n.start, key.data(), n.length) == 0;
    return toString() == key;
}

KBXJsonView::Value KBXJsonView::Value::value(QLatin1StringView key) const
{
    if (!isObject())
        return Value();
    const std::vector<Node> &nodes = m_view->m_nodes;
    const quint32 last = node().end;
    Value found;
    // Scans every member rather than stopping at the first match. In {"a":1,"b":[2,3]} the nodes
    // are 0 object, 1 "a", 2 the 1, 3 "b", 4 array, 5 the 2, 6 the 3. From name 3, the value is at
    // nodes[3].end = 4 and the next name at nodes[4].end = 7, which is the object's end. A missing
    // key or a non-object gives a default Value.
    for (quint32 i = m_index + 1; i < last;) {
        const Value name(m_view, i);
        const quint32 valueIndex = nodes[i].end;
        if (name.keyEquals(key))
            found = Value(m_view, valueIndex); // a repeated name reads as its last value
        i = nodes[valueIndex].end;
    }
    return found;
}

KBXJsonView::Array KBXJsonView::Value::toArray() const
{
    if (!isArray())
        return Array();
    // The Array receives the range of the array's descendants, from its first element up to the
    // array's end index.
    return Array(m_view, m_index + 1, node().end);
}

QString KBXJsonView::Value::toString() const
{
    if (!isString())
        return QString();
    const Node &n = node();
    const char *p = m_view->m_text.constData() + n.start;
    return n.escaped ? unescaped(p, p + n.length) : QString::fromUtf8(p, n.length);
}

double KBXJsonView::Value::toDouble(double defaultValue) const
{
    if (!isDouble())
        return defaultValue;
    const Node &n = node();
    const char *p = m_view->m_text.constData() + n.start;
    // The text passed numberOfText at parse time, so the default applies only to non-numbers.
    return numberOfText(p, p + n.length).value_or(defaultValue);
}

bool KBXJsonView::Value::toBool(bool defaultValue) const
{
    if (!isBool())
        return defaultValue;
    // The literal's first byte decides: 't' for true and 'f' for false.
    return m_view->m_text.at(node().start) == 't';
}

QByteArrayView KBXJsonView::Value::text() const
{
    if (!m_view)
        return QByteArrayView();
    const Node &n = node();
    // A string node excludes its quotes, so the view is widened by one byte on each side to return
    // them with the content.
    if (n.type == Type::String)
        return QByteArrayView(m_view->m_text.constData() + n.start - 1, n.length + 2);
    return QByteArrayView(m_view->m_text.constData() + n.start, n.length);
}

QJsonValue KBXJsonView::Value::toJsonValue() const
{
    switch (type()) {
    case Type::Undefined: return QJsonValue(QJsonValue::Undefined);
    case Type::Null: return QJsonValue(QJsonValue::Null);
    case Type::Bool: return QJsonValue(toBool());
    case Type::String: return QJsonValue(toString());
    case Type::Double: {
        // As QJsonDocument keeps numbers: whole ones that fit 64 bits as integers
        // (exact when written without point or exponent), the others as doubles.
        const QByteArrayView digits = text();
        // For example, "42" parses as a whole number. "1e3" stops at 'e', takes the double path
        // and becomes the integer 1000. "1.5" stays a double, and "9223372036854775808" overflows
        // qint64 and ends as a double.
        qint64 whole = 0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), whole);
        if (ec == std::errc() && ptr == digits.data() + digits.size())
            return QJsonValue(whole);
        const double d = toDouble();
        constexpr double twoTo63 = 9223372036854775808.0;
        if (std::trunc(d) == d && d >= -twoTo63 && d < twoTo63)
            return QJsonValue(qint64(d));
        return QJsonValue(d);
    }
    case Type::Array: {
        QJsonArray array;
        for (const Value element : toArray())
            array.append(element.toJsonValue());
        return array;
    }
    case Type::Object: {
        QJsonObject object;
        const quint32 last = node().end;
        // QJsonObject::insert replaces an existing key, so a repeated name keeps its last value,
        // as value() does.
        for (quint32 i = m_index + 1; i < last;) {
            const Value name(m_view, i);
            const Value member(m_view, m_view->m_nodes[i].end);
            object.insert(name.toString(), member.toJsonValue());
            i = m_view->m_nodes[member.m_index].end;
        }
        return object;
    }
    }
    return QJsonValue(QJsonValue::Undefined);
}

KBXJsonViewRef KBXJsonViewRef::of(const QJsonValue &value)
{
    // Converts through compact JSON text so the value gets the same node layout as a parsed reply.
    // A value that is neither object nor array leaves the text empty, which parse refuses, so
    // rootOf receives a null pointer.
    QByteArray text;
    if (value.isObject())
        text = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    else if (value.isArray())
        text = QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    return rootOf(KBXJsonView::parse(text));
}
