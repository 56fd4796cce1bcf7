// The sales time series. A stored record belongs to exactly one owner, holds a day
// and units, and is reported as new sales; no point makes more than one record.

#include "KBXFuzzStore.h"

#include "application/KBXReportParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KBXFuzz::setUpOnce();
    KBXFuzz::Store &store = KBXFuzz::store();
    const QJsonArray series = KBXFuzz::listOf(KBXFuzz::json(data, size), QLatin1String("result"));
    qsizetype points = 0;
    for (const QJsonValue &entry : series)
        points += entry.toObject().value(QLatin1String("data")).toArray().size();

    store.rolledBack([&](KBXStoreContext &context) {
        const bool newSales = KBXReportParser::parseSales(context, series);
        const qint64 records = context.count(KBMEntity::SaleRecord);
        KBX_FUZZ_CHECK(records <= points);
        KBX_FUZZ_CHECK(newSales == (records > 0));
        for (qint64 id = 1; id <= records * 4 + 4; ++id) {
            if (const auto record = context.saleRecord(id)) {
                KBX_FUZZ_CHECK((record->belongTo != 0) != (record->belongToIAP != 0));
                KBX_FUZZ_CHECK(record->date && record->units && record->proceeds);
                KBX_FUZZ_CHECK(context.saleRecordForOwner(record->belongTo
                                                              ? KBMSaleOwner::app(record->belongTo)
                                                              : KBMSaleOwner::iapInfo(record->belongToIAP),
                                                          *record->date) == record);
            }
        }
    });
    return 0;
}
