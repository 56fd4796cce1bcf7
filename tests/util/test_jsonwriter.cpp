/*
 * Compares KBXJsonWriter's output byte for byte with QJsonDocument::toJson(Compact) for the same
 * values. Each test writes into a QByteArray through balanced begin/end calls, with key() before
 * each object member, and builds the matching QJsonArray or QJsonObject to get the expected bytes.
 * Text rows cover escaping, multi-byte UTF-8 and unpaired surrogates, number rows cover both the
 * double and the qint64 overload, and one nested document covers separators, null, booleans,
 * textOrNull() and rawString().
 */
#include "util/KBXJsonWriter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <limits>

// The writer stands in for QJsonDocument's compact form: for the same values it
// must give the same bytes.
class TestJsonWriter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Rows carry no expected output: whatever QJsonDocument produces for each string is the
    // reference, so a row only has to pick characters worth checking.
    void textIsEscapedLikeQJsonDocument_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("plain") << QStringLiteral("Fruit Ninja 2");
        QTest::newRow("empty") << QStringLiteral("");
        QTest::newRow("quotes and backslashes") << QStringLiteral("a \"b\" \\c\\ /d/");
        QTest::newRow("named controls") << QStringLiteral("\b\f\n\r\t");
        // Built from single QChar values so that each code unit, the NUL included, is placed
        // explicitly.
        QTest::newRow("other controls") << QString(QChar(0x01)) + QChar(0x1f) + QChar(0x7f) + QChar(0x00) + QChar(0x0b);
        QTest::newRow("two-byte UTF-8") << QStringLiteral("Caf\u00e9 \u00fcber \u00df");
        QTest::newRow("three-byte UTF-8") << QStringLiteral("\u65e5\u672c\u8a9e \u20ac \u2028\ufeff\uffff");
        QTest::newRow("four-byte UTF-8") << QStringLiteral("\U0001F600 \U00010000 \U0010FFFF");
        // Unpaired UTF-16 surrogates at the end, at the start, and ahead of a valid pair; the
        // writer must treat each exactly as QJsonDocument does.
        QTest::newRow("lone high surrogate at the end") << QStringLiteral("a") + QChar(0xd83d);
        QTest::newRow("lone high surrogate in the middle") << QString(QChar(0xd83d)) + QStringLiteral("b");
        QTest::newRow("lone low surrogate") << QString(QChar(0xde00)) + QStringLiteral("c");
        QTest::newRow("two high surrogates") << QString(QChar(0xd83d)) + QChar(0xd83d) + QChar(0xde00);
    }

    void textIsEscapedLikeQJsonDocument()
    {
        QFETCH(QString, text);
        QByteArray out;
        KBXJsonWriter writer(&out);
        writer.beginArray();
        writer.value(text);
        writer.endArray();
        QCOMPARE(out, QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact));
    }

    void numbersAreWrittenLikeQJsonDocument_data()
    {
        QTest::addColumn<double>("number");
        QTest::newRow("zero") << 0.0;
        QTest::newRow("negative zero") << -0.0;
        QTest::newRow("integral") << 1709596800.0;
        QTest::newRow("negative integral") << -42.0;
        QTest::newRow("cents") << 12.34;
        QTest::newRow("float widened") << double(2.1f);
        QTest::newRow("tiny") << 1e-7;
        QTest::newRow("large, not integral") << 123456789012.5;
        // Above 2^53 a double holds only even integers, so this checks digits beyond the range
        // where every integer is exact.
        QTest::newRow("2^53 + 2") << 9007199254740994.0;
        QTest::newRow("1e20") << 1e20;
        QTest::newRow("2^64") << 18446744073709551616.0;
        QTest::newRow("1e300") << 1e300;
        // Non-finite values have no JSON number form; the writer must produce whatever
        // QJsonDocument writes for them.
        QTest::newRow("infinity") << std::numeric_limits<double>::infinity();
        QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN();
    }

    void numbersAreWrittenLikeQJsonDocument()
    {
        QFETCH(double, number);
        QByteArray out;
        KBXJsonWriter writer(&out);
        writer.beginArray();
        writer.value(number);
        // Also checks value(qint64) with the number truncated toward zero; anything outside ±1e18,
        // and NaN (whose comparisons are all false), becomes 0 so the cast stays inside qint64.
        // Examples: 12.34 gives 12, -42.0 gives -42, 1e20 and infinity give 0.
        writer.value(qint64(number > -1e18 && number < 1e18 ? qint64(number) : 0));
        writer.endArray();
        const QJsonArray expected{number, QJsonValue(qint64(number > -1e18 && number < 1e18 ? qint64(number) : 0))};
        QCOMPARE(out, QJsonDocument(expected).toJson(QJsonDocument::Compact));
    }

    // Nesting, separators, null and booleans, keys in QJsonObject's order.
    void nestedDocument()
    {
        QByteArray out;
        KBXJsonWriter writer(&out);
        writer.beginObject();
        writer.key("a");
        writer.beginArray();
        writer.beginObject();
        writer.endObject();
        writer.beginArray();
        writer.endArray();
        writer.null();
        writer.value(true);
        writer.value(false);
        writer.endArray();
        writer.key("b");
        // A null QString must come out as JSON null, while the empty but non-null string below
        // must come out as "".
        writer.textOrNull(QString());
        writer.key("c");
        writer.textOrNull(QStringLiteral(""));
        writer.key("d");
        writer.beginObject();
        writer.key("e");
        // The most negative qint64, which has no positive counterpart in qint64.
        writer.value(qint64(std::numeric_limits<qint64>::min()));
        writer.key("f");
        // The length 5 covers all of "$1.00", and the expected value shows it must appear as a
        // JSON string.
        writer.rawString("$1.00", 5);
        writer.endObject();
        writer.endObject();
        // Keys a to f were written in ascending order, the order QJsonObject serializes in, so
        // both sides give the same bytes.
        const QJsonObject expected{
            {QStringLiteral("a"), QJsonArray{QJsonObject(), QJsonArray(), QJsonValue(), true, false}},
            {QStringLiteral("b"), QJsonValue()},
            {QStringLiteral("c"), QStringLiteral("")},
            {QStringLiteral("d"), QJsonObject{{QStringLiteral("e"), std::numeric_limits<qint64>::min()},
                                              {QStringLiteral("f"), QStringLiteral("$1.00")}}},
        };
        QCOMPARE(out, QJsonDocument(expected).toJson(QJsonDocument::Compact));
    }
};

QTEST_GUILESS_MAIN(TestJsonWriter)
#include "test_jsonwriter.moc"
