// The app summary reply. Only summaries with an id and a ready version become apps,
// every app keeps a usable id, and apps belong to the current team or to none. Read
// in place (as the client reads the reply), the same text stores the same apps.

#include "KBXFuzzStore.h"

#include "application/KBXReportParser.h"
#include "util/KBXJsonView.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KBXFuzz::setUpOnce();
    KBXFuzz::Store &store = KBXFuzz::store();
    const QJsonValue reply = KBXFuzz::json(data, size);
    const qsizetype summaries = reply.toObject().value(QLatin1String("data")).toObject()
                                    .value(QLatin1String("summaries")).toArray().size();
    // Every other input parses for a team the store does not know.
    const QString provider = (size % 2) ? QStringLiteral("fuzz-team") : QStringLiteral("no-such-team");

    QList<KBMApp> fromTree;
    store.rolledBack([&](KBXStoreContext &context) {
        KBXReportParser::parseSummary(context, reply, provider);
        const QList<KBMApp> apps = context.allApps();
        fromTree = apps;
        KBX_FUZZ_CHECK(apps.size() <= 1 + summaries);
        for (const KBMApp &app : apps) {
            KBX_FUZZ_CHECK(!app.adamID.isEmpty());
            KBX_FUZZ_CHECK(context.findAppByAdamID(app.adamID) == app);
            if (app.id != store.appId || app.belongTo != store.teamId)
                KBX_FUZZ_CHECK(app.belongTo == (provider == QLatin1String("fuzz-team") ? store.teamId : 0));
        }
    });

    if (const auto view = KBXJsonView::parse(KBXFuzz::bytes(data, size))) {
        KBX_FUZZ_CHECK(!reply.isUndefined()); // what the view reads, QJsonDocument reads
        store.rolledBack([&](KBXStoreContext &context) {
            KBXReportParser::parseSummary(context, view->root(), provider);
            KBX_FUZZ_CHECK(context.allApps() == fromTree);
        });
    }
    return 0;
}
