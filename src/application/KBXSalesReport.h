#pragma once

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

// The daily sales summary report of the App Store Connect API: tab-separated text,
// a header line naming the columns, then one row per product, storefront and price.
// Columns are found by their header names, so their order does not matter.

// One row as the program uses it.
struct KBXSalesReportRow {
    QString productType;      // "Product Type Identifier", e.g. "1F", "IA1"
    QString appleIdentifier;  // "Apple Identifier": the app's or the purchase's id
    QString parentIdentifier; // "Parent Identifier": for a purchase, its app's SKU
    QString sku;              // "SKU"
    QString title;            // "Title"
    qint64 units = 0;         // "Units"; negative for refunds
    double proceedsPerUnit = 0; // "Developer Proceeds", per unit
    QString currency;         // "Currency of Proceeds"
    QDate beginDate;          // "Begin Date" (MM/DD/YYYY)
    bool operator==(const KBXSalesReportRow &) const = default;
};

// What a product type's rows count as.
enum class KBXSalesKind {
    AppUnits,      // first-time downloads and purchases of an app
    NotCounted,    // updates and re-downloads
    InAppPurchase, // in-app purchases and subscriptions
    Unknown,       // a type this program does not know (logged, not counted)
};
KBXSalesKind classifyProductType(const QString &productType);

struct KBXSalesReportParse {
    QList<KBXSalesReportRow> rows;
    // One sentence per line that was skipped (malformed), each naming its line number.
    QStringList skipped;
    // Set when the text is not a report at all (no header line, a required column
    // missing); then `rows` is empty.
    QString error;
    bool ok() const { return error.isEmpty(); }
};

// Parses a report's text (already gunzipped). A malformed line is skipped and
// logged; every other line is kept.
KBXSalesReportParse parseSalesReport(const QByteArray &text);

// The figures of one app or purchase on one day.
struct KBXSalesFigure {
    enum class Owner { App, InAppPurchase };
    Owner owner = Owner::App;
    QString appleID;   // the app's or the purchase's id
    QString parentSKU; // a purchase's app SKU; empty for an app
    QDate day;
    qint64 units = 0;  // net of refunds
    // Proceeds per currency: units times the proceeds per unit, summed; currencies
    // whose sum is zero are left out.
    QMap<QString, double> amounts;
    bool operator==(const KBXSalesFigure &) const = default;
};

struct KBXSalesReduction {
    QList<KBXSalesFigure> figures; // ordered by owner kind, id and day
    // Purchase ids kept out because their parent SKU is none of the known apps'.
    QStringList unknownParents;
    // Product types met that this program does not know.
    QStringList unknownTypes;
};

// Sums the rows per owner and day. Rows of updates and re-downloads are dropped;
// a purchase row whose parent SKU is not in `appSKUs` is kept out and logged.
// An empty `appSKUs` accepts every parent SKU.
KBXSalesReduction reduceSalesReport(const QList<KBXSalesReportRow> &rows, const QSet<QString> &appSKUs);
