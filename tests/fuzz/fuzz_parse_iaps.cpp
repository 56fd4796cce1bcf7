// The in-app purchase entries of one app. Entries without an id are left out; a
// stored purchase has its id and belongs to a stored app or to none. Read in place
// (as the refresh chain reads an "addons" reply), a reply stores what its entries,
// copied out as the single-app request delivers them, store; compacted, it holds
// the same entries.

#include "KBXFuzzStore.h"

#include "api/KBXIAPEntries.h"
#include "application/KBXReportParser.h"
#include "util/KBXJsonView.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KBXFuzz::setUpOnce();
    KBXFuzz::Store &store = KBXFuzz::store();
    const QJsonArray entries = KBXFuzz::listOf(KBXFuzz::json(data, size), QLatin1String("data"));

    store.rolledBack([&](KBXStoreContext &context) {
        KBXReportParser::parseIAPs(context, entries);
        KBX_FUZZ_CHECK(context.count(KBMEntity::IAPInfo) <= entries.size());
        for (const KBMApp &app : context.allApps()) {
            for (const KBMIAPInfo &iap : context.iapInfosOfApp(app.id)) {
                KBX_FUZZ_CHECK(!iap.adamID.isEmpty());
                KBX_FUZZ_CHECK(context.findIAPInfoByAdamID(iap.adamID) == iap);
            }
        }
        KBX_FUZZ_CHECK(context.count(KBMEntity::App) == 1);
    });

    if (const auto view = KBXJsonView::parse(KBXFuzz::bytes(data, size))) {
        const KBXIAPEntries inPlace = KBXIAPEntries::ofReply(KBXJsonViewRef::rootOf(view));
        const QJsonArray copied = inPlace.toArray();
        KBX_FUZZ_CHECK(inPlace.compacted().toArray() == copied);
        const auto snapshot = [](KBXStoreContext &context) {
            QList<std::optional<KBMIAPInfo>> iaps;
            const qint64 count = context.count(KBMEntity::IAPInfo);
            for (qint64 id = 1; id <= count * 2 + 2; ++id)
                iaps << context.iapInfo(id);
            return std::make_pair(count, iaps);
        };
        decltype(snapshot(std::declval<KBXStoreContext &>())) fromCopy;
        store.rolledBack([&](KBXStoreContext &context) {
            KBXReportParser::parseIAPs(context, copied);
            fromCopy = snapshot(context);
        });
        store.rolledBack([&](KBXStoreContext &context) {
            KBXReportParser::parseIAPs(context, inPlace);
            KBX_FUZZ_CHECK(snapshot(context) == fromCopy);
        });
    }
    return 0;
}
