// The daily sales report of the API (gzip-compressed, tab-separated): whatever the
// bytes, every row kept is complete, every line is kept or named as skipped, and
// the sums per app or purchase hold every counted row's units.

#include "KBXFuzz.h"

#include "api/KBXConnectAPI.h"
#include "application/KBXSalesReport.h"

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KBXFuzz::setUpOnce();
    QByteArray text;
    if (!KBXConnectAPI::gunzip(KBXFuzz::bytes(data, size), &text))
        return 0;

    const KBXSalesReportParse parsed = parseSalesReport(text);
    if (!parsed.ok()) {
        KBX_FUZZ_CHECK(parsed.rows.isEmpty());
        return 0;
    }
    KBX_FUZZ_CHECK(parsed.rows.size() + parsed.skipped.size() <= text.count('\n') + 1);
    qint64 counted = 0;
    for (const KBXSalesReportRow &row : parsed.rows) {
        KBX_FUZZ_CHECK(!row.productType.isEmpty() && !row.appleIdentifier.isEmpty());
        KBX_FUZZ_CHECK(row.currency.size() == 3 && row.beginDate.isValid());
        KBX_FUZZ_CHECK(std::isfinite(row.proceedsPerUnit));
        const KBXSalesKind kind = classifyProductType(row.productType);
        if (kind == KBXSalesKind::AppUnits || kind == KBXSalesKind::InAppPurchase)
            counted += row.units;
    }

    const KBXSalesReduction reduced = reduceSalesReport(parsed.rows, {});
    qint64 summed = 0;
    for (const KBXSalesFigure &figure : reduced.figures) {
        KBX_FUZZ_CHECK(figure.day.isValid() && !figure.appleID.isEmpty());
        summed += figure.units;
    }
    KBX_FUZZ_CHECK(summed == counted);
    KBX_FUZZ_CHECK(reduced.unknownParents.isEmpty());
    return 0;
}
