// The sales time series. A stored record belongs to exactly one owner, holds a day
// and units, and is reported as new sales; no point makes more than one record.
// Read in place (as the client reads the reply), the same text stores the same.

#include "KBXFuzzStore.h"

#include "application/KBXReportParser.h"
#include "util/KBXJsonView.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KBXFuzz::setUpOnce();
    KBXFuzz::Store &store = KBXFuzz::store();
    const QJsonValue reply = KBXFuzz::json(data, size);
    const QJsonArray series = KBXFuzz::listOf(reply, QLatin1String("result"));
    qsizetype points = 0;
    for (const QJsonValue &entry : series)
        points += entry.toObject().value(QLatin1String("data")).toArray().size();

    // Everything stored, for the comparison with the reading in place.
    const auto snapshot = [](KBXStoreContext &context) {
        QList<std::optional<KBMSaleRecord>> records;
        const qint64 count = context.count(KBMEntity::SaleRecord);
        for (qint64 id = 1; id <= count * 4 + 4; ++id)
            records << context.saleRecord(id);
        return std::make_tuple(count, context.count(KBMEntity::IAPInfo), records);
    };
    bool newFromTree = false;
    decltype(snapshot(std::declval<KBXStoreContext &>())) fromTree;

    store.rolledBack([&](KBXStoreContext &context) {
        const bool newSales = KBXReportParser::parseSales(context, series);
        newFromTree = newSales;
        fromTree = snapshot(context);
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

    if (const auto view = KBXJsonView::parse(KBXFuzz::bytes(data, size))) {
        KBX_FUZZ_CHECK(!reply.isUndefined()); // what the view reads, QJsonDocument reads
        const KBXJsonView::Value root = view->root();
        const KBXJsonView::Value inPlace = root.isArray() ? root : root.value(QLatin1String("result"));
        store.rolledBack([&](KBXStoreContext &context) {
            KBX_FUZZ_CHECK(KBXReportParser::parseSales(context, inPlace) == newFromTree);
            KBX_FUZZ_CHECK(snapshot(context) == fromTree);
        });
    }
    return 0;
}
