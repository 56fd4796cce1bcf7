#pragma once

#include <QByteArray>
#include <QLocale>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <vector>

// Writes compact JSON straight into a byte buffer, with no document tree: text goes
// from UTF-16 to escaped UTF-8 in one pass. The output is the one QJsonDocument's
// compact form gives for the same values, so the two can be swapped:
// - strings: '"' and '\' escaped, \b \f \n \r \t, other control characters as
//   \u00XX, everything else as UTF-8; a lone surrogate as \uXXXX;
// - numbers: integers as integers, a double with an integral value below 2^64 as
//   an integer, any other finite double in the shortest form that reads back
//   the same, infinities and NaN as null.
// Keys are written as given and must need no escaping (the program's own ASCII
// names). QJsonDocument orders an object's keys alphabetically; a writer that
// stands in for it writes them in that order.
class KBXJsonWriter {
public:
    explicit KBXJsonWriter(QByteArray *out) : m_out(out) {}

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    // The key of the next member of the current object.
    void key(const char *name);
    // The same for a key that may need escaping.
    void key(QStringView name);

    void value(QStringView text);
    void value(const QString &text) { value(QStringView(text)); }
    void value(const char *latin1Text) = delete; // pass a QString or QStringView
    void value(qint64 number);
    void value(int number) { value(qint64(number)); }
    void value(double number);
    void value(bool flag);
    void null();
    // A null QString as JSON null, any other text as a string.
    void textOrNull(const QString &text);
    // A text the caller has made valid JSON string content (no quote, backslash or
    // control character; UTF-8), written between quotes as it is.
    void rawString(const char *utf8, qsizetype size);

    static void appendEscaped(QByteArray &out, QStringView text);

private:
    void separate();

    QByteArray *m_out;
    // Per open object or array: whether a member was written yet.
    std::vector<bool> m_hasMember;
    bool m_afterKey = false;
};
