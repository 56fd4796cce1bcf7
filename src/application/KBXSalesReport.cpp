/*
 * Reads the tab-separated daily sales report into typed rows, then sums those rows into one figure
 * per app or purchase per day. parseSalesReport finds the columns by their header names and checks
 * each data line. It keeps a passing line as a KBXSalesReportRow and records why it skipped any
 * other. A missing header or required column ends the parse with an error and no rows.
 * reduceSalesReport uses classifyProductType to decide whether a kept row counts as app units, as
 * a purchase or not at all, and adds its units and per-currency proceeds under one key per owner
 * kind, id and day.
 */
#include "application/KBXSalesReport.h"

#include "util/KBXLog.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <tuple>

// The table is built once, by the initializer of a function-local static on the first call; later
// calls only look up. The lookup trims the text but is case-sensitive, so "ia1", or any code in
// none of the three lists, gives Unknown.
KBXSalesKind classifyProductType(const QString &productType)
{
    static const QHash<QString, KBXSalesKind> kinds = [] {
        QHash<QString, KBXSalesKind> table;
        // First-time downloads and purchases of an app: iOS, universal, iPad, the
        // three custom-app types, Mac.
        for (const char *type : {"1", "1F", "1T", "1E", "1EP", "1EU", "F1"})
            table.insert(QLatin1String(type), KBXSalesKind::AppUnits);
        // Updates, re-downloads and restored purchases count nothing; app bundles
        // belong to no single app.
        for (const char *type : {"7", "7F", "7T", "F7", "3", "3F", "3T", "F3", "IA3", "1-B", "F1-B"})
            table.insert(QLatin1String(type), KBXSalesKind::NotCounted);
        // In-app purchases, non-renewing, auto-renewable and free subscriptions, on
        // iOS and on the Mac.
        for (const char *type : {"IA1", "IA1-M", "IA9", "IA9-M", "IAY", "IAY-M", "IAC", "FI1"})
            table.insert(QLatin1String(type), KBXSalesKind::InAppPurchase);
        return table;
    }();
    return kinds.value(productType.trimmed(), KBXSalesKind::Unknown);
}

namespace {

// The header names of the columns the program reads.
constexpr const char *ProductTypeColumn = "Product Type Identifier";
constexpr const char *AppleIdentifierColumn = "Apple Identifier";
constexpr const char *ParentIdentifierColumn = "Parent Identifier";
constexpr const char *SKUColumn = "SKU";
constexpr const char *TitleColumn = "Title";
constexpr const char *UnitsColumn = "Units";
constexpr const char *ProceedsColumn = "Developer Proceeds";
constexpr const char *CurrencyColumn = "Currency of Proceeds";
constexpr const char *BeginDateColumn = "Begin Date";

// More units than any product sells in a day on one line; beyond it a line is damage.
constexpr qint64 MaxUnits = 1'000'000'000'000;

// Drops the carriage return that a CRLF line keeps after the split on newline, so the last field
// parses like the others. Fields are cut at every tab with no quoting, and an empty line gives one
// empty field.
QList<QByteArray> splitLine(QByteArray line)
{
    if (line.endsWith('\r'))
        line.chop(1);
    return line.split('\t');
}

} // namespace

KBXSalesReportParse parseSalesReport(const QByteArray &text)
{
    KBXSalesReportParse result;
    QByteArray body = text;
    // A leading UTF-8 byte order mark would otherwise become part of the first header name, and
    // that column would not be found by name.
    if (body.startsWith("\xEF\xBB\xBF"))
        body.remove(0, 3);
    const QList<QByteArray> lines = body.split('\n');

    // The header: the first line that is not empty.
    qsizetype headerIndex = 0;
    while (headerIndex < lines.size() && lines[headerIndex].trimmed().isEmpty())
        ++headerIndex;
    if (headerIndex == lines.size()) {
        result.error = QStringLiteral("The sales report is empty.");
        return result;
    }
    // If a header name appears twice, the later position wins.
    QHash<QString, qsizetype> columns;
    const QList<QByteArray> header = splitLine(lines[headerIndex]);
    for (qsizetype i = 0; i < header.size(); ++i)
        columns.insert(QString::fromUtf8(header[i]).trimmed(), i);
    QStringList missing;
    for (const char *name : {ProductTypeColumn, AppleIdentifierColumn, UnitsColumn, ProceedsColumn, CurrencyColumn,
                             BeginDateColumn})
        if (!columns.contains(QLatin1String(name)))
            missing << QLatin1String(name);
    if (!missing.isEmpty()) {
        result.error = QStringLiteral("The sales report has no column %1.").arg(missing.join(QStringLiteral(", ")));
        KBXLogWarning(result.error);
        return result;
    }
    // The optional columns (Parent Identifier, SKU, Title) get -1 when absent, and field() then
    // reads them as empty text on every line.
    const auto column = [&columns](const char *name) { return columns.value(QLatin1String(name), -1); };
    const qsizetype productType = column(ProductTypeColumn), appleID = column(AppleIdentifierColumn),
                    parentID = column(ParentIdentifierColumn), sku = column(SKUColumn), title = column(TitleColumn),
                    units = column(UnitsColumn), proceeds = column(ProceedsColumn),
                    currency = column(CurrencyColumn), beginDate = column(BeginDateColumn);
    // Only required columns count here, so a line may lack optional trailing columns. For example,
    // if the highest required position is 8, a line of 8 fields is skipped and a line of 9 is
    // read.
    const qsizetype lastRequired = std::max({productType, appleID, units, proceeds, currency, beginDate});
    static const QRegularExpression currencyCode(QStringLiteral("^[A-Z]{3}$"));

    for (qsizetype index = headerIndex + 1; index < lines.size(); ++index) {
        if (lines[index].trimmed().isEmpty())
            continue;
        const QList<QByteArray> fields = splitLine(lines[index]);
        const auto field = [&fields](qsizetype i) {
            return i >= 0 && i < fields.size() ? QString::fromUtf8(fields[i]).trimmed() : QString();
        };
        const auto skip = [&](const QString &why) {
            // The number is 1-based and counts blank lines, starting after the byte order mark, so
            // it matches the line in the file.
            const QString line = QStringLiteral("Sales report line %1 skipped: %2").arg(index + 1).arg(why);
            KBXLogWarning(line);
            result.skipped << line;
        };
        // Trailing empty columns may be cut; the columns read must be there.
        if (fields.size() <= lastRequired) {
            skip(QStringLiteral("%1 fields where the header has %2").arg(fields.size()).arg(header.size()));
            continue;
        }
        KBXSalesReportRow row;
        row.productType = field(productType);
        row.appleIdentifier = field(appleID);
        row.parentIdentifier = field(parentID);
        row.sku = field(sku);
        row.title = field(title);
        row.currency = field(currency);
        if (row.productType.isEmpty()) {
            skip(QStringLiteral("no product type"));
            continue;
        }
        if (row.appleIdentifier.isEmpty()) {
            skip(QStringLiteral("no Apple identifier"));
            continue;
        }
        bool ok = false;
        const QString unitsText = field(units);
        row.units = unitsText.toLongLong(&ok);
        if (!ok) {
            // Some reports write whole numbers with decimals ("1.00").
            const double value = unitsText.toDouble(&ok);
            // A decimal form passes only if it is finite, has no fraction and stays below 1e15, so
            // the cast to qint64 cannot overflow: "3.00" gives 3, while "2.5" and "inf" skip the
            // line.
            ok = ok && std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15;
            row.units = ok ? qint64(value) : 0;
        }
        if (!ok) {
            skip(QStringLiteral("units \"%1\" is not a whole number").arg(unitsText));
            continue;
        }
        if (std::llabs(row.units) > MaxUnits) {
            skip(QStringLiteral("units \"%1\" is out of range").arg(unitsText));
            continue;
        }
        const QString proceedsText = field(proceeds);
        // An empty field counts as 0. A value that does not parse, or is NaN (the negated
        // comparison catches it), or reaches 1e9 in size skips the line.
        row.proceedsPerUnit = proceedsText.isEmpty() ? 0 : proceedsText.toDouble(&ok);
        if (!proceedsText.isEmpty() && (!ok || !(std::fabs(row.proceedsPerUnit) < 1e9))) {
            skip(QStringLiteral("developer proceeds \"%1\" is not a number").arg(proceedsText));
            continue;
        }
        // Lower-case or empty currency text fails the three-capital-letter pattern.
        if (!currencyCode.match(row.currency).hasMatch()) {
            skip(QStringLiteral("currency \"%1\" is not a currency code").arg(row.currency));
            continue;
        }
        row.beginDate = QDate::fromString(field(beginDate), QStringLiteral("MM/dd/yyyy"));
        if (!row.beginDate.isValid()) {
            skip(QStringLiteral("begin date \"%1\" is not MM/DD/YYYY").arg(field(beginDate)));
            continue;
        }
        result.rows << row;
    }
    return result;
}

// A std::map keyed by (0 for an app or 1 for a purchase, Apple identifier, begin date) yields the
// figures with all apps first, then by id as text and by day. Because ids compare as strings, "10"
// sorts before "9".
KBXSalesReduction reduceSalesReport(const QList<KBXSalesReportRow> &rows, const QSet<QString> &appSKUs)
{
    KBXSalesReduction result;
    using Key = std::tuple<int, QString, QDate>;
    std::map<Key, KBXSalesFigure> figures;
    for (const KBXSalesReportRow &row : rows) {
        const KBXSalesKind kind = classifyProductType(row.productType);
        if (kind == KBXSalesKind::NotCounted)
            continue;
        if (kind == KBXSalesKind::Unknown) {
            // Each unknown type is logged and listed once, however many rows carry it.
            if (!result.unknownTypes.contains(row.productType)) {
                result.unknownTypes << row.productType;
                KBXLogWarning(QStringLiteral("Sales report rows of the unknown product type \"%1\" were not counted")
                                  .arg(row.productType));
            }
            continue;
        }
        const bool purchase = kind == KBXSalesKind::InAppPurchase;
        // Only purchase rows are checked against appSKUs; app rows count whatever their SKU. An
        // unmatched purchase is logged once per purchase id.
        if (purchase && !appSKUs.isEmpty() && !appSKUs.contains(row.parentIdentifier)) {
            if (!result.unknownParents.contains(row.appleIdentifier)) {
                result.unknownParents << row.appleIdentifier;
                KBXLogWarning(QStringLiteral("In-app purchase %1 belongs to the app SKU \"%2\", which is none of the "
                                             "team's apps; its sales were kept out")
                                  .arg(row.appleIdentifier, row.parentIdentifier));
            }
            continue;
        }
        const Key key{purchase ? 1 : 0, row.appleIdentifier, row.beginDate};
        auto it = figures.find(key);
        if (it == figures.end()) {
            KBXSalesFigure figure;
            figure.owner = purchase ? KBXSalesFigure::Owner::InAppPurchase : KBXSalesFigure::Owner::App;
            figure.appleID = row.appleIdentifier;
            figure.parentSKU = purchase ? row.parentIdentifier : QString();
            figure.day = row.beginDate;
            it = figures.emplace(key, figure).first;
        }
        // Rows of one key from several storefronts or prices add up, and refunds lower both units
        // and amounts. For example, 3 units at 0.5 USD and -1 unit at 0.5 USD give units 2 and
        // amounts["USD"] 1.0.
        it->second.units += row.units;
        it->second.amounts[row.currency] += double(row.units) * row.proceedsPerUnit;
    }
    for (auto &[key, figure] : figures) {
        // Sums of cents drift by tiny fractions; a sum that comes to nothing is left out.
        for (auto amount = figure.amounts.begin(); amount != figure.amounts.end();) {
            // Rounding to six decimals clears floating-point residue. For example, rows of 0.1,
            // 0.2 and -0.3 in one currency sum to about 5.55e-17, which rounds to 0 and removes
            // that currency. A figure whose amounts are all removed is still listed, with its
            // units.
            const double rounded = std::round(amount.value() * 1e6) / 1e6;
            if (rounded == 0) {
                amount = figure.amounts.erase(amount);
            } else {
                amount.value() = rounded;
                ++amount;
            }
        }
        result.figures << figure;
    }
    return result;
}
