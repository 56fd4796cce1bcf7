// Computing the sales summary of a team of 500 apps with 2,000 in-app purchases
// (1,000 ready for sale) and seven days of figures for all of them. Prints the
// median of several runs in milliseconds (goal: under 20).

#include "application/KBXSalesSummary.h"
#include "store/KBXStore.h"
#include "util/KBXCalendarDay.h"

#include <QCoreApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {
constexpr int Apps = 500;
constexpr int IAPsPerApp = 4; // half of them ready for sale
constexpr int Days = 7;
constexpr int Runs = 15;

bool fill(KBXStore &store, KBMTeam *teamOut)
{
    const double latest = KBXCalendarDay::beginningOfDay(double(QDate(2024, 3, 5).startOfDay().toSecsSinceEpoch()));
    bool ok = false;
    QEventLoop loop;
    store.performWrite(
        [&](KBXStoreContext &ctx) {
            KBMTeam team = *ctx.findOrCreateTeam(QStringLiteral("118000001"));
            team.name = QStringLiteral("Bench Team");
            ctx.update(team);
            *teamOut = team;
            for (int a = 0; a < Apps; ++a) {
                KBMApp app = *ctx.findOrCreateApp(QString::number(1000000 + a));
                app.name = QStringLiteral("App %1").arg(a);
                app.iconUrl = QStringLiteral("http://127.0.0.1/icons/%1.png").arg(a);
                app.belongTo = team.id;
                ctx.update(app);
                for (int i = 0; i < IAPsPerApp; ++i) {
                    KBMIAPInfo iap = *ctx.findOrCreateIAPInfo(QString::number(5000000 + a * IAPsPerApp + i));
                    iap.name = QStringLiteral("Purchase %1").arg(i);
                    iap.status = i % 2 ? QStringLiteral("readyForSale") : QStringLiteral("removedFromSale");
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
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    KBXStore store;
    if (!dir.isValid() || store.open(dir.filePath(QStringLiteral("bench.sqlite")))) {
        std::fprintf(stderr, "cannot open the store\n");
        return 1;
    }
    KBMTeam team;
    if (!fill(store, &team)) {
        std::fprintf(stderr, "cannot write the figures\n");
        return 1;
    }

    std::vector<double> times;
    for (int run = 0; run < Runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        const KBXSalesSummary summary = KBXSalesSummary::compute(*store.mainContext(), team, 1, QDateTime());
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
        int blocks = 0;
        for (const KBXSalesSummaryRow &row : summary.items)
            blocks += int(row.iaps.size());
        if (summary.items.size() != Apps || blocks != Apps * IAPsPerApp / 2) {
            std::fprintf(stderr, "unexpected summary: %lld rows, %d blocks\n", qint64(summary.items.size()), blocks);
            return 1;
        }
    }
    std::sort(times.begin(), times.end());
    std::printf("summary_ms_500_apps: %.1f\n", times[times.size() / 2]);
    return 0;
}
