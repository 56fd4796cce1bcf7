// Computing the sales summary of a team of 500 apps with 2,000 in-app purchases
// (1,000 ready for sale) and seven days of figures for all of them. Prints the
// median of several runs in milliseconds (goal: under 20).

#include "application/KBXSalesSummary.h"
#include "KBXBenchCatalogue.h"
#include "KBXBenchStats.h"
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
const int Runs = kbxBenchRuns(15);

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
    if (!kbxBenchFill(store, {Apps, IAPsPerApp, true, true, QStringLiteral("Bench Team")}, &team)) {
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
