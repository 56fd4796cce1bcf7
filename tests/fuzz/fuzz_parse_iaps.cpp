// The in-app purchase entries of one app. Entries without an id are left out; a
// stored purchase has its id and belongs to a stored app or to none.

#include "KBXFuzzStore.h"

#include "application/KBXReportParser.h"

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
    return 0;
}
