/*
 * Compares KBXJsonView with QJsonDocument. Every input both accept must give, through toJsonValue,
 * the same value that QJsonDocument builds. Every input that QJsonDocument refuses, or that reads
 * to something other than an object or array, must be refused with a message and an offset inside
 * the text. A few looser forms that QJsonDocument accepts are refused separately. The last two
 * tests cover member and element reads, which fall back the way QJsonValue does, and
 * KBXJsonViewRef, which pairs a Value with the shared_ptr that owns its view so a sub-value
 * outlives the other owners.
 */
#include "util/KBXJsonView.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

// The view stands in for QJsonDocument on the large replies: what it accepts must
// read as the same values, and what QJsonDocument refuses it must refuse too.
class TestJsonView : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readsWhatQJsonDocumentReads_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("empty containers") << QByteArray("{\"a\":{},\"b\":[],\"c\":[{}]}");
        QTest::newRow("white space everywhere") << QByteArray(" \n\t{ \"a\" : [ 1 , 2 ] , \"b\" :\r\nnull } \n");
        QTest::newRow("literals") << QByteArray("[true,false,null,true]");
        QTest::newRow("numbers") << QByteArray("[0,-0,7,-12,3.25,-0.5,1e3,1E+2,2.5e-3,6100000000,1410000000]");
        // Whole numbers written with a point or an exponent, and -0.0, must come out as the same
        // value that QJsonDocument makes of them.
        QTest::newRow("whole numbers written as doubles") << QByteArray("[1.0,1e3,1.5e1,-0.0,9.2e18,9.3e18,900719925474047409.93]");
        // Integers beyond 2^53 and beyond the qint64 range must round exactly as QJsonDocument
        // rounds them.
        QTest::newRow("whole numbers past 2^53") << QByteArray("[9007199254740993,-9223372036854775808,123456789012345678901234567890]");
        QTest::newRow("largest and subnormal") << QByteArray("[1.7976931348623157e308,-1e-320,4.9e-324,0e-999]");
        QTest::newRow("escapes") << QByteArray("[\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\",\"\\u00e9\\u65e5\",\"\\ud83d\\ude00\",\"\\ud800x\",\"\\u0000\"]");
        QTest::newRow("raw UTF-8 and controls") << QByteArray("[\"Caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\",\"a\x01\x1f\x7f\"]");
        // When a name repeats, the last member wins, as it does in QJsonObject.
        QTest::newRow("repeated name reads as the last") << QByteArray("{\"a\":1,\"b\":2,\"a\":3}");
        QTest::newRow("escaped names") << QByteArray("{\"\\u0061\":1,\"b\\\"c\":2}");
        // Nesting 1024 deep is accepted; one more level, in the row at 771, must be refused.
        QTest::newRow("deep") << QByteArray(1024, '[') + QByteArray(1024, ']');
        QTest::newRow("reply shape")
            << QByteArray("{\"data\":{\"summaries\":[{\"adamId\":1410000000,\"name\":\"Lunar Atlas\",\"versionSets\":"
                          "[{\"deliverableVersion\":{\"stateKey\":\"readyForSale\",\"version\":\"2.1\"}}],\"iconUrl\":null}]},"
                          "\"messages\":{\"error\":null},\"statusCode\":\"SUCCESS\"}");
    }

    void readsWhatQJsonDocumentReads()
    {
        QFETCH(QByteArray, text);
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(text, &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        KBXJsonView::Error viewError;
        const std::shared_ptr<const KBXJsonView> view = KBXJsonView::parse(text, &viewError);
        QVERIFY2(view, qPrintable(viewError.message));
        // A document that parses holds either an object or an array, and it is wrapped accordingly
        // for a comparison of the whole tree.
        const QJsonValue expected = document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
        QCOMPARE(view->root().toJsonValue(), expected);
    }

    void refusesWhatQJsonDocumentRefuses_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("empty") << QByteArray("");
        QTest::newRow("only space") << QByteArray(" \n");
        QTest::newRow("scalar at the top") << QByteArray("1");
        QTest::newRow("string at the top") << QByteArray("\"s\"");
        QTest::newRow("garbage after") << QByteArray("[1] x");
        QTest::newRow("two values") << QByteArray("{}{}");
        QTest::newRow("unterminated array") << QByteArray("[1,2");
        QTest::newRow("unterminated object") << QByteArray("{\"a\":1");
        QTest::newRow("unterminated string") << QByteArray("[\"abc");
        QTest::newRow("string ends in a backslash") << QByteArray("[\"abc\\");
        QTest::newRow("trailing comma in array") << QByteArray("[1,]");
        QTest::newRow("trailing comma in object") << QByteArray("{\"a\":1,}");
        QTest::newRow("missing colon") << QByteArray("{\"a\" 1}");
        QTest::newRow("name not a string") << QByteArray("{1:2}");
        QTest::newRow("missing value") << QByteArray("{\"a\":}");
        QTest::newRow("leading zero") << QByteArray("[01]");
        QTest::newRow("lone minus") << QByteArray("[-]");
        QTest::newRow("exponent without digits") << QByteArray("[1e]");
        QTest::newRow("number too large") << QByteArray("[1e999]");
        QTest::newRow("negative number too large") << QByteArray("[-1e999]");
        QTest::newRow("number too small") << QByteArray("[1e-400]");
        QTest::newRow("number below the smallest") << QByteArray("[2e-324]");
        QTest::newRow("broken literal") << QByteArray("[tru]");
        QTest::newRow("short escape") << QByteArray("[\"\\u12\"]");
        QTest::newRow("bad hex escape") << QByteArray("[\"\\u12G4\"]");
        QTest::newRow("too deep") << QByteArray(1025, '[') + QByteArray(1025, ']');
        QTest::newRow("invalid UTF-8") << QByteArray("[\"\xff\xfe\"]");
        QTest::newRow("truncated UTF-8") << QByteArray("[\"\xe6\x97\"]");
    }

    void refusesWhatQJsonDocumentRefuses()
    {
        QFETCH(QByteArray, text);
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(text, &error);
        // A row counts as refused by QJsonDocument when it fails to parse or when the top level is
        // neither an object nor an array.
        QVERIFY(error.error != QJsonParseError::NoError || (!document.isObject() && !document.isArray()));
        KBXJsonView::Error viewError;
        QVERIFY(!KBXJsonView::parse(text, &viewError));
        QVERIFY(!viewError.message.isEmpty());
        // The offset may equal the text size, which is where the truncated inputs run out.
        QVERIFY(viewError.offset >= 0 && viewError.offset <= text.size());
    }

    // Forms QJsonDocument tolerates and the services never send.
    void refusesLooseForms_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("point without digits after") << QByteArray("[1.]");
        QTest::newRow("point without digits before") << QByteArray("[.5]");
        QTest::newRow("unknown escape") << QByteArray("[\"\\x\"]");
    }

    void refusesLooseForms()
    {
        QFETCH(QByteArray, text);
        // Called without an Error, so only the null result is checked.
        QVERIFY(!KBXJsonView::parse(text));
    }

    // Reading mirrors QJsonValue: a wrong type or a missing member reads as nothing.
    void readingOfValues()
    {
        const auto view = KBXJsonView::parse(
            "{\"s\":\"t\\u00e9xt\",\"n\":-2.5,\"i\":6100000000,\"b\":true,\"z\":null,\"a\":[1,\"two\",[3]],\"o\":{\"k\":\"v\"}}");
        QVERIFY(view);
        const KBXJsonView::Value root = view->root();
        QVERIFY(root.isObject());
        QCOMPARE(root.value(QLatin1String("s")).toString(), QStringLiteral("t\u00e9xt"));
        QCOMPARE(root.value(QLatin1String("n")).toDouble(), -2.5);
        QCOMPARE(root.value(QLatin1String("i")).toDouble(), 6100000000.0);
        QCOMPARE(root[QLatin1String("b")].toBool(), true);
        QVERIFY(root.value(QLatin1String("z")).isNull());
        QCOMPARE(root.value(QLatin1String("o")).value(QLatin1String("k")).toString(), QStringLiteral("v"));

        // Missing members, members of non-objects and conversions of other types.
        QVERIFY(root.value(QLatin1String("missing")).isUndefined());
        QVERIFY(root.value(QLatin1String("s")).value(QLatin1String("x")).isUndefined());
        QVERIFY(root.value(QLatin1String("missing")).value(QLatin1String("x")).isUndefined());
        QCOMPARE(root.value(QLatin1String("s")).toDouble(7), 7.0);
        QCOMPARE(root.value(QLatin1String("n")).toString(), QString());
        QCOMPARE(root.value(QLatin1String("z")).toBool(true), true);
        QVERIFY(root.value(QLatin1String("o")).toArray().isEmpty());
        // A default-constructed Value behaves as undefined, with an empty array and empty text.
        QVERIFY(KBXJsonView::Value().toArray().isEmpty());
        QVERIFY(KBXJsonView::Value().text().isEmpty());

        // Elements in order, a nested array skipped whole, first().
        QStringList texts;
        // Iteration yields the elements in order, and text() gives each element's source text, so
        // the nested array comes back whole as "[3]".
        for (const KBXJsonView::Value element : root.value(QLatin1String("a")).toArray())
            texts << QString::fromUtf8(element.text());
        QCOMPARE(texts, (QStringList{"1", "\"two\"", "[3]"}));
        QCOMPARE(root.value(QLatin1String("a")).toArray().first().toDouble(), 1.0);
        // An object read as an array is empty, and first() of an empty array is undefined.
        QVERIFY(root.value(QLatin1String("o")).toArray().first().isUndefined());
        QCOMPARE(QString::fromUtf8(root.value(QLatin1String("o")).text()), QStringLiteral("{\"k\":\"v\"}"));
    }

    // A ref keeps its view alive after the last other owner lets go, and a tree
    // read again gives the same values.
    void refsKeepTheirView()
    {
        // Declared outside the block so that it outlives whole and the view's only other owner.
        KBXJsonViewRef ref;
        {
            const KBXJsonViewRef whole = KBXJsonViewRef::rootOf(KBXJsonView::parse("{\"result\":[{\"k\":1}]}"));
            // with() keeps whole's owning pointer and swaps in the sub-value, so after the block
            // ref alone keeps the parsed text alive.
            ref = whole.with(whole.value.value(QLatin1String("result")));
        }
        QCOMPARE(ref.value.toArray().first().value(QLatin1String("k")).toDouble(), 1.0);

        const QJsonObject tree{{"a", QJsonArray{1, "b", QJsonValue::Null}}, {"c", true}};
        // A QJsonObject is turned into a view whose value converts back to the same tree.
        QCOMPARE(KBXJsonViewRef::of(tree).value.toJsonValue(), QJsonValue(tree));
        // A scalar QJsonValue gives an undefined value, just as parse refuses a scalar at the top;
        // a null view gives undefined too.
        QVERIFY(KBXJsonViewRef::of(QJsonValue(3)).value.isUndefined());
        QVERIFY(KBXJsonViewRef::rootOf(nullptr).value.isUndefined());
    }
};

QTEST_GUILESS_MAIN(TestJsonView)
#include "test_jsonview.moc"
