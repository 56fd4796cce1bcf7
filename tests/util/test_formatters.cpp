/*
 * Pins down two text helpers. KBXDataFormatter::formatUnitsForTotal leaves totals below 100000 as
 * plain integers and writes larger ones as thousands with one decimal followed by K.
 * KBXEncodeUtil::md5 returns the digest as upper-case hexadecimal. The unit rows fix the
 * threshold, how exact halves round and the largest qint64, and one separate test repeats a case
 * under a decimal-comma C numeric locale.
 */
#include "support/KBXTestEnv.h"
#include "util/KBXDataFormatter.h"
#include "util/KBXEncodeUtil.h"

#include <QtTest>

#include <clocale>

class TestFormatters : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { kbxtest::isolateXdg(); }
    void unitsForTotal_data();
    void unitsForTotal();
    void unitsIgnoreNumericLocale();
    void md5_data();
    void md5();
};

void TestFormatters::unitsForTotal_data()
{
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << QStringLiteral("0");
    QTest::newRow("negative") << qint64(-250000) << QStringLiteral("-250000");
    QTest::newRow("just below") << qint64(99999) << QStringLiteral("99999");
    // 100000 is the first total shown in K; 99999 still prints as it is.
    QTest::newRow("threshold") << qint64(100000) << QStringLiteral("100.0K");
    QTest::newRow("rounds up") << qint64(123456) << QStringLiteral("123.5K");
    // 100.25 and 100.75 are exactly representable halves and round to the even digit: 100.2 and
    // 100.8.
    QTest::newRow("exact half to even, down") << qint64(100250) << QStringLiteral("100.2K");
    QTest::newRow("exact half to even, up") << qint64(100750) << QStringLiteral("100.8K");
    // 100.05 has no exact binary form and is stored just below the half, so it rounds down to
    // 100.0.
    QTest::newRow("binary just below half") << qint64(100050) << QStringLiteral("100.0K");
    QTest::newRow("millions") << qint64(12345678) << QStringLiteral("12345.7K");
    QTest::newRow("max") << std::numeric_limits<qint64>::max() << QStringLiteral("9223372036854776.0K");
}

void TestFormatters::unitsForTotal()
{
    QFETCH(qint64, total);
    QFETCH(QString, text);
    QCOMPARE(KBXDataFormatter::formatUnitsForTotal(total), text);
}

void TestFormatters::unitsIgnoreNumericLocale()
{
    // A decimal comma locale must not leak into the popup's numbers.
    const char *comma = nullptr;
    for (const char *name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE.utf8"}) {
        // setlocale returns null for a locale that is not installed, so the first name that
        // succeeds is used.
        if (std::setlocale(LC_NUMERIC, name)) {
            comma = name;
            break;
        }
    }
    if (!comma)
        QSKIP("no decimal-comma locale installed");
    const QString text = KBXDataFormatter::formatUnitsForTotal(123456);
    // The C locale is restored before the comparison, because a failing QCOMPARE returns from the
    // test and would leave the comma locale active.
    std::setlocale(LC_NUMERIC, "C");
    QCOMPARE(text, QStringLiteral("123.5K"));
}

void TestFormatters::md5_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("digest");
    // RFC 1321 test suite, upper case.
    QTest::newRow("empty") << QString() << QStringLiteral("D41D8CD98F00B204E9800998ECF8427E");
    QTest::newRow("a") << QStringLiteral("a") << QStringLiteral("0CC175B9C0F1B6A831C399E269772661");
    QTest::newRow("abc") << QStringLiteral("abc") << QStringLiteral("900150983CD24FB0D6963F7D28E17F72");
    QTest::newRow("message digest") << QStringLiteral("message digest") << QStringLiteral("F96B697D7CB7938D525A2F31AAF161D0");
    QTest::newRow("UTF-8") << QStringLiteral("\u00e9") << QStringLiteral("66DDCD97CFDEABB2F6FB8A999B4BC76F");
    // Hashing stops at the embedded zero character, so this input must give the same digest as
    // "abc".
    QTest::newRow("stops at zero") << QStringLiteral("abc") + QChar(0) + QStringLiteral("def")
                                   << QStringLiteral("900150983CD24FB0D6963F7D28E17F72");
}

void TestFormatters::md5()
{
    QFETCH(QString, text);
    QFETCH(QString, digest);
    QCOMPARE(KBXEncodeUtil::md5(text), digest);
}

QTEST_GUILESS_MAIN(TestFormatters)
#include "test_formatters.moc"
