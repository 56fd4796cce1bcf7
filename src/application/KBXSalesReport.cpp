#include "application/KBXSalesReport.h"

KBXSalesKind classifyProductType(const QString &) { return KBXSalesKind::Unknown; }
KBXSalesReportParse parseSalesReport(const QByteArray &) { return {}; }
KBXSalesReduction reduceSalesReport(const QList<KBXSalesReportRow> &, const QSet<QString> &) { return {}; }
