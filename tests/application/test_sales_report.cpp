/*
 * Tests the sales-report reader. classifyProductType sorts product type codes into kinds.
 * parseSalesReport turns tab-separated report text into rows, skip messages or an error, and
 * reduceSalesReport sums rows into per-owner, per-day figures. Each test builds text with the
 * helpers, parses it and, where needed, reduces it, then compares with values worked out by hand.
 * line() takes as parameters only the fields the parser reads, and app() and iap() build the
 * expected figures, dated 2026-03-01 unless told otherwise.
 */
#include "application/KBXSalesReport.h"
#include "support/KBXTestEnv.h"

#include <QTest>

namespace {

// The report's columns in Apple's order.
const QByteArray Header =
    "Provider\tProvider Country\tSKU\tDeveloper\tTitle\tVersion\tProduct Type Identifier\tUnits\t"
    "Developer Proceeds\tBegin Date\tEnd Date\tCustomer Currency\tCountry Code\tCurrency of Proceeds\t"
    "Apple Identifier\tCustomer Price\tPromo Code\tParent Identifier\tSubscription\tPeriod\tCategory\tCMB\t"
    "Device\tSupported Platforms\tProceeds Reason\tPreserved Pricing\tClient\tOrder Type";

// One report line: the fields the program reads, the others plausible.
QByteArray line(const char *type, const char *appleID, const char *sku, const char *units, const char *proceeds,
                const char *currency, const char *parent = "", const char *date = "03/01/2026")
{
    // The parts join into exactly 28 tab-separated fields, one per Header column, the last four
    // empty. The date fills both Begin Date and End Date, and Customer Currency is always USD, so
    // only the currency argument, placed under Currency of Proceeds, reaches the row. The Apple
    // identifier also ends the Title, which gives the "Title 3001" expected below.
    return QByteArray("APPLE\tUS\t") + sku + "\tDev Ltd\tTitle " + appleID + "\t1.0\t" + type + '\t' + units + '\t'
        + proceeds + '\t' + date + '\t' + date + "\tUSD\tUS\t" + currency + '\t' + appleID + "\t0.99\t\t" + parent
        + "\t\t\tGames\t\tiPhone\tiOS\t\t\t\t";
}

QByteArray report(const QList<QByteArray> &lines)
{
    return Header + '\n' + lines.join('\n') + '\n';
}

using Figure = KBXSalesFigure;
using Amounts = QMap<QString, double>;

Figure app(const char *id, qint64 units, const Amounts &amounts, const QDate &day = QDate(2026, 3, 1))
{
    // Field order is owner kind, id, parent, day, units, amounts per currency; an app has no
    // parent, hence the empty braces.
    return Figure{Figure::Owner::App, id, {}, day, units, amounts};
}
Figure iap(const char *id, const char *parent, qint64 units, const Amounts &amounts)
{
    return Figure{Figure::Owner::InAppPurchase, id, parent, QDate(2026, 3, 1), units, amounts};
}

} // namespace

// Registers the enum so it can be a QTest column and be read back with QFETCH.
Q_DECLARE_METATYPE(KBXSalesKind)

class TestSalesReport : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { kbxtest::isolateXdg(); }

    void productTypes_data()
    {
        QTest::addColumn<QStringList>("types");
        QTest::addColumn<KBXSalesKind>("kind");
        QTest::newRow("first-time app units") << QStringList{"1", "1F", "1T", "1E", "1EP", "1EU", "F1"}
                                              << KBXSalesKind::AppUnits;
        QTest::newRow("updates, re-downloads, restores, bundles")
            << QStringList{"7", "7F", "7T", "F7", "3", "3F", "3T", "F3", "IA3", "1-B", "F1-B"} << KBXSalesKind::NotCounted;
        QTest::newRow("purchases and subscriptions")
            << QStringList{"IA1", "IA9", "IAY", "IAC", "FI1", "IA1-M", "IA9-M", "IAY-M"} << KBXSalesKind::InAppPurchase;
        // Lowercase "1f" and unlisted codes such as "IAZ" and "2" fall to Unknown, so a code
        // matches only exactly and case-sensitively.
        QTest::newRow("unknown") << QStringList{"", "1f", "IAZ", "2"} << KBXSalesKind::Unknown;
    }
    void productTypes()
    {
        QFETCH(QStringList, types);
        QFETCH(KBXSalesKind, kind);
        // QVERIFY2 prints the failing code, since one data row checks several codes.
        for (const QString &type : types)
            QVERIFY2(classifyProductType(type) == kind, qPrintable(type));
    }

    void rowIsReadByHeaderName()
    {
        const KBXSalesReportParse parsed =
            parseSalesReport(report({line("IAY", "3001", "a.month", "-2", "6.99", "EUR", "WEATHER", "12/31/2025")}));
        QVERIFY(parsed.ok());
        QVERIFY(parsed.skipped.isEmpty());
        QCOMPARE(parsed.rows.size(), 1);
        // Field order: type, Apple identifier, parent, SKU, title, units, proceeds per unit,
        // currency, begin date.
        const KBXSalesReportRow expected{"IAY", "3001", "WEATHER", "a.month", "Title 3001", -2, 6.99, "EUR",
                                         QDate(2025, 12, 31)};
        QCOMPARE(parsed.rows.first(), expected);

        // The same row with the columns in another order, CRLF line ends, a byte
        // order mark and the trailing empty columns cut.
        const QByteArray shuffled = "\xEF\xBB\xBF"
                                    "Currency of Proceeds\tBegin Date\tApple Identifier\tParent Identifier\tSKU\t"
                                    "Title\tUnits\tDeveloper Proceeds\tProduct Type Identifier\tCMB\tDevice\r\n"
                                    "EUR\t12/31/2025\t3001\tWEATHER\ta.month\tTitle 3001\t-2\t6.99\tIAY\r\n";
        // Passing means columns are found by header name, the byte order mark and carriage returns
        // are dropped, and a line shorter than its header is still read when only its last columns
        // (CMB, Device), which the row does not hold, are missing.
        const KBXSalesReportParse again = parseSalesReport(shuffled);
        QVERIFY(again.skipped.isEmpty());
        QCOMPARE(again.rows, QList<KBXSalesReportRow>{expected});
    }

    // Each malformed line is skipped and named; the good lines around it stay.
    void malformedLinesAreSkipped_data()
    {
        QTest::addColumn<QByteArray>("bad");
        QTest::addColumn<QString>("reason");
        // Unlike the shortened line above, this one stops before the needed fields, and the
        // message gives the header's column count.
        QTest::newRow("cut short") << QByteArray("APPLE\tUS\tWEATHER\tDev") << "fields where the header has 28";
        QTest::newRow("units not a number") << line("1F", "1001", "WEATHER", "two", "0.7", "USD") << "units \"two\"";
        // The largest qint64 value is rejected as out of range.
        QTest::newRow("units out of range") << line("1F", "1001", "WEATHER", "9223372036854775807", "0.7", "USD")
                                            << "out of range";
        // Units must be whole: good2 below gives "1.00", which is read as 1, while "1.5" is
        // refused.
        QTest::newRow("fractional units") << line("1F", "1001", "WEATHER", "1.5", "0.7", "USD") << "units \"1.5\"";
        // Only a dot decimal is accepted; a comma is refused, not read as 0.70 or 0.
        QTest::newRow("proceeds not a number") << line("1F", "1001", "WEATHER", "1", "0,70", "USD")
                                               << "developer proceeds \"0,70\"";
        QTest::newRow("proceeds not finite") << line("1F", "1001", "WEATHER", "1", "inf", "USD")
                                             << "developer proceeds \"inf\"";
        // The currency must be present and written in capitals.
        QTest::newRow("no currency") << line("1F", "1001", "WEATHER", "1", "0.7", "") << "currency \"\"";
        QTest::newRow("currency not a code") << line("1F", "1001", "WEATHER", "1", "0.7", "usd") << "currency \"usd\"";
        // Dates must be MM/DD/YYYY and a real calendar day; for the impossible date only the
        // "begin date" part of the message is matched.
        QTest::newRow("ISO date") << line("1F", "1001", "WEATHER", "1", "0.7", "USD", "", "2026-03-01")
                                  << "begin date \"2026-03-01\"";
        QTest::newRow("impossible date") << line("1F", "1001", "WEATHER", "1", "0.7", "USD", "", "02/30/2026")
                                         << "begin date";
        QTest::newRow("no Apple identifier") << line("1F", "", "WEATHER", "1", "0.7", "USD") << "no Apple identifier";
        QTest::newRow("no product type") << line("", "1001", "WEATHER", "1", "0.7", "USD") << "no product type";
    }
    void malformedLinesAreSkipped()
    {
        QFETCH(QByteArray, bad);
        QFETCH(QString, reason);
        const QByteArray good1 = line("1F", "1001", "WEATHER", "3", "0.70", "USD");
        const QByteArray good2 = line("IA1", "2001", "a.coins", "1.00", "", "JPY", "WEATHER");
        const KBXSalesReportParse parsed = parseSalesReport(report({good1, bad, good2}));
        QVERIFY(parsed.ok());
        QCOMPARE(parsed.rows.size(), 2);
        QCOMPARE(parsed.rows[0].units, 3);
        QCOMPARE(parsed.rows[1].units, 1);
        QCOMPARE(parsed.rows[1].proceedsPerUnit, 0.0); // an empty proceeds field is nothing earned
        QCOMPARE(parsed.skipped.size(), 1);
        // The message must carry both the line number and the row's own reason.
        QVERIFY2(parsed.skipped.first().startsWith("Sales report line 3 skipped: ") && parsed.skipped.first().contains(reason),
                 qPrintable(parsed.skipped.first()));
    }

    void textThatIsNoReport_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error");
        QTest::newRow("empty") << QByteArray() << "The sales report is empty.";
        QTest::newRow("blank lines") << QByteArray("\n\r\n\n") << "The sales report is empty.";
        // The HTML page holds none of the required columns, so the error names all six in this
        // order.
        QTest::newRow("an error page") << QByteArray("<html><body>Error</body></html>\n")
                                       << "The sales report has no column Product Type Identifier, Apple Identifier, "
                                          "Units, Developer Proceeds, Currency of Proceeds, Begin Date.";
        // A copy of Header with one required name changed; the error then names only that column.
        QTest::newRow("one column missing") << QByteArray(Header).replace("\tUnits\t", "\tQuantity\t") + "\n"
                                            << "The sales report has no column Units.";
    }
    void textThatIsNoReport()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, error);
        const KBXSalesReportParse parsed = parseSalesReport(text);
        QCOMPARE(parsed.error, error);
        // On error no rows come back.
        QVERIFY(parsed.rows.isEmpty());
    }

    // A day's report summed per app or purchase: first-time units count, updates
    // and re-downloads do not, refunds subtract, amounts stay per currency.
    void reductionPerOwnerAndDay()
    {
        // Worked sums for 1001 on 03/01: units 3 + 2 - 1 + 1 + 1 = 6, USD 3 × 0.70 - 0.70 + 0.10 +
        // 0.20 = 1.70, EUR 2 × 0.60 = 1.20. Proceeds are per unit, so each counted line adds units
        // × proceeds. Updates, re-downloads, restores and ZZ9 add nothing.
        const QList<QByteArray> lines{
            line("1F", "1001", "WEATHER", "3", "0.70", "USD"),
            line("1T", "1001", "WEATHER", "2", "0.60", "EUR"),
            line("1", "1001", "WEATHER", "-1", "0.70", "USD"), // a refund
            line("7", "1001", "WEATHER", "40", "0", "USD"),     // updates
            line("3F", "1001", "WEATHER", "9", "0", "USD"),     // re-downloads
            line("F1", "1001", "WEATHER", "1", "0.70", "USD", "", "02/28/2026"), // another day
            line("1E", "1002", "NOTES", "5", "0", "USD"),       // free: units, no amount
            line("1EP", "1002", "NOTES", "1", "0.10", "XYZ"),   // a currency no rate knows is kept
            line("IA1", "2001", "a.coins", "4", "120", "JPY", "WEATHER"),
            line("IAY", "3001", "a.month", "2", "3.49", "GBP", "WEATHER"),
            line("IAY", "3001", "a.month", "-1", "3.49", "GBP", "WEATHER"),
            line("IA9", "3002", "a.pass", "1", "1.40", "USD", "WEATHER"),
            line("IA1", "2002", "a.gems", "1", "0.70", "USD", "OLDAPP"), // unknown parent SKU
            line("IA3", "2001", "a.coins", "2", "0", "USD", "WEATHER"),  // restores
            line("ZZ9", "1001", "WEATHER", "1", "0.70", "USD"),          // an unknown type
            line("1F", "1001", "WEATHER", "1", "0.10", "USD"),
            line("1F", "1001", "WEATHER", "1", "0.20", "USD"),
        };
        const KBXSalesReportParse parsed = parseSalesReport(report(lines));
        // Every line parses whether or not it counts; which ones count is decided only by the
        // reduction.
        QCOMPARE(parsed.rows.size(), lines.size());
        // The second argument lists the app SKUs that a purchase's parent must match.
        const KBXSalesReduction reduced = reduceSalesReport(parsed.rows, {"WEATHER", "NOTES"});
        // Compared by position, so order matters: apps before purchases, and 1001's February day
        // before its March day. 1002's free units add to its count but give no USD amount, and
        // 3001 nets 2 - 1 = 1 unit and 2 × 3.49 - 3.49 = 3.49 GBP.
        const QList<Figure> expected{
            app("1001", 1, {{"USD", 0.70}}, QDate(2026, 2, 28)),
            app("1001", 6, {{"USD", 1.70}, {"EUR", 1.20}}),
            app("1002", 6, {{"XYZ", 0.10}}),
            iap("2001", "WEATHER", 4, {{"JPY", 480}}),
            iap("3001", "WEATHER", 1, {{"GBP", 3.49}}),
            iap("3002", "WEATHER", 1, {{"USD", 1.40}}),
        };
        QCOMPARE(reduced.figures.size(), expected.size());
        for (qsizetype i = 0; i < expected.size(); ++i)
            QCOMPARE(reduced.figures[i], expected[i]);
        // The purchase's own identifier is reported, not its parent SKU OLDAPP.
        QCOMPARE(reduced.unknownParents, QStringList{"2002"});
        QCOMPARE(reduced.unknownTypes, QStringList{"ZZ9"});

        // Without the catalogue's SKUs every parent is taken.
        const KBXSalesReduction open = reduceSalesReport(parsed.rows, {});
        QVERIFY(open.unknownParents.isEmpty());
        // With no SKU list, 2002 is kept and gives one figure more.
        QCOMPARE(open.figures.size(), expected.size() + 1);
    }

    // A refund that cancels the day's sale leaves units 0 and no amount.
    void refundThatCancelsASale()
    {
        const KBXSalesReportParse parsed = parseSalesReport(
            report({line("1F", "1001", "WEATHER", "1", "0.70", "USD"), line("1F", "1001", "WEATHER", "-1", "0.70", "USD")}));
        const KBXSalesReduction reduced = reduceSalesReport(parsed.rows, {"WEATHER"});
        // The figure stays with units 0, and an amount that sums to zero leaves no currency entry.
        QCOMPARE(reduced.figures, QList<Figure>{app("1001", 0, {})});
    }
};

QTEST_GUILESS_MAIN(TestSalesReport)
#include "test_sales_report.moc"
