// Opening the sales popup of a team of 500 apps with 1,000 ready-for-sale in-app
// purchases and seven days of figures: the time from the toggle to the end of the
// first complete paint of the popup (the store read, the rows and the list's paint
// of what is on screen). Prints the median of several runs in milliseconds (goal: at
// most 50). Runs on the offscreen platform.

#include "application/KBXBizLayer.h"
#include "KBXBenchCatalogue.h"
#include "KBXBenchStats.h"
#include "store/KBXStore.h"
#include "ui/sales/KBXIconCache.h"
#include "ui/sales/KBXSalesListView.h"
#include "ui/windows/KBXNotifier.h"
#include "ui/windows/KBXPopupWindow.h"
#include "ui/windows/KBXUILayer.h"
#include "util/KBXCalendarDay.h"

#include <QApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

namespace {
constexpr int Apps = 500;
constexpr int IAPsPerApp = 2; // all ready for sale: 1,000
const int Runs = kbxBenchRuns(11);

// Notes when the list's viewport has painted.
class PaintWatch : public QObject {
public:
    bool painted = false;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};
} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    KBXStore store;
    if (!dir.isValid() || store.open(dir.filePath(QStringLiteral("bench.sqlite")))) {
        std::fprintf(stderr, "cannot open the store\n");
        return 1;
    }
    KBMTeam team;
    if (!kbxBenchFill(store, {Apps, IAPsPerApp, false, false, {}}, &team)) {
        std::fprintf(stderr, "cannot write the figures\n");
        return 1;
    }

    KBXUILayer::Options options;
    options.sources.context = [&store] { return store.mainContext(); };
    options.sources.currentTeam = [&team] { return std::optional<KBMTeam>(team); };
    options.sources.status = [] { return KBXAppStatus::Idle; };
    options.sources.lastRefresh = [] { return QDateTime::currentDateTime(); };
    options.sources.isLogin = [] { return true; };
    options.icons = new KBXIconCache(dir.filePath(QStringLiteral("thumbnail")), nullptr, &app);
    options.notifier = new KBXNotifier(QDBusConnection(QStringLiteral("none")), &app);
    options.trayAvailable = [] { return true; };
    KBXUILayer layer(options);
    PaintWatch watch;
    layer.salesVC()->listView()->viewport()->installEventFilter(&watch);

    std::vector<double> times;
    for (int run = 0; run < Runs; ++run) {
        watch.painted = false;
        QElapsedTimer timer;
        timer.start();
        layer.togglePopup();
        while (!watch.painted)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::processEvents(); // the rest of the same paint round
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
        if (layer.salesVC()->summary().items.size() != Apps) {
            std::fprintf(stderr, "unexpected rows\n");
            return 1;
        }
        // Not timed: the fade in ends, the popup closes and its fade out ends.
        QElapsedTimer wait;
        wait.start();
        while (layer.popupWindow()->isAnimating() || layer.isPopupVisible()) {
            if (!layer.popupWindow()->isAnimating())
                layer.togglePopup();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            if (wait.elapsed() > 10000) {
                std::fprintf(stderr, "the popup did not close\n");
                return 1;
            }
        }
    }
    std::printf("popup_open_ms_500_apps: %.1f\n", kbxBenchMedian(times));
    return 0;
}
