#pragma once

// The catalogue the benchmarks measure: one team of apps, each with in-app
// purchases and seven days of figures for every app and purchase, written into
// a store in one transaction. Deterministic, so runs compare.

#include "store/KBXStore.h"
#include "util/KBXCalendarDay.h"

#include <QDate>
#include <QEventLoop>

struct KBXBenchCatalogue {
    int apps = 500;
    int iapsPerApp = 2;
    bool everyOtherIAPOnSale = false; // else every purchase is ready for sale
    bool iconUrls = false;
    QString teamName;
};

// Fills the store; teamOut (optional) receives the team. False when the write failed.
inline bool kbxBenchFill(KBXStore &store, const KBXBenchCatalogue &catalogue, KBMTeam *teamOut = nullptr)
{
    constexpr int Days = 7;
    const double latest = KBXCalendarDay::beginningOfDay(double(QDate(2024, 3, 5).startOfDay().toSecsSinceEpoch()));
    bool ok = false;
    QEventLoop loop;
    store.performWrite(
        [&](KBXStoreContext &ctx) {
            KBMTeam team = *ctx.findOrCreateTeam(QStringLiteral("118000001"));
            if (!catalogue.teamName.isEmpty()) {
                team.name = catalogue.teamName;
                ctx.update(team);
            }
            if (teamOut)
                *teamOut = team;
            for (int a = 0; a < catalogue.apps; ++a) {
                KBMApp app = *ctx.findOrCreateApp(QString::number(1000000 + a));
                app.name = QStringLiteral("App %1").arg(a);
                if (catalogue.iconUrls)
                    app.iconUrl = QStringLiteral("http://127.0.0.1/icons/%1.png").arg(a);
                app.belongTo = team.id;
                ctx.update(app);
                for (int i = 0; i < catalogue.iapsPerApp; ++i) {
                    KBMIAPInfo iap = *ctx.findOrCreateIAPInfo(QString::number(5000000 + a * catalogue.iapsPerApp + i));
                    iap.name = QStringLiteral("Purchase %1").arg(i);
                    iap.status = catalogue.everyOtherIAPOnSale && i % 2 == 0 ? QStringLiteral("removedFromSale")
                                                                             : QStringLiteral("readyForSale");
                    iap.belongTo = app.id;
                    ctx.update(iap);
                    for (int d = 0; d < Days; ++d)
                        ctx.writeSaleRecord(KBMSaleOwner::iapInfo(iap.id), KBXCalendarDay::dayKeyBefore(latest, d),
                                            (a + i + d) % 9, float((a + d) % 5) * 0.99f);
                }
                for (int d = 0; d < Days; ++d)
                    ctx.writeSaleRecord(KBMSaleOwner::app(app.id), KBXCalendarDay::dayKeyBefore(latest, d),
                                        (a * 7 + d) % 50, float((a + d) % 40) * 0.7f);
            }
        },
        [&](bool saved, const KBXOptError &error) {
            ok = saved && !error;
            loop.quit();
        });
    loop.exec();
    return ok;
}
