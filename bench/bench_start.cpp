// The start of korbex compared with a bare tray program (korbex-bare-tray: a
// QApplication with one tray icon), both told to quit once their event loop is idle
// after the start (KORBEX_QUIT_WHEN_IDLE), launched alternately so both see the
// same load. korbex starts on a store of 500 apps with 1,000 ready-for-sale
// purchases. Both run on their own Xvfb with a tray (trayer),
// as on a desktop, when those are installed; otherwise on the offscreen platform,
// where korbex, finding no tray, also opens its window. Prints the median wall time
// from launch to exit and the median peak resident memory of each, korbex's figures
// divided by the bare program's (goal: at most 1.5 for both), and the load average.

#include "KBXBenchCatalogue.h"
#include "KBXBenchStats.h"
#include "store/KBXStore.h"
#include "util/KBXCalendarDay.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QTemporaryDir>

#include <cstdio>
#include <string>
#include <vector>

namespace {
const int Runs = kbxBenchRuns(11);

// The store korbex starts on: 500 apps with 1,000 ready-for-sale purchases.
bool fill(const QString &path)
{
    KBXStore store;
    return !store.open(path) && kbxBenchFill(store, {});
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    // Both programs in a throwaway home, without a session bus or a display server.
    for (const char *name : {"home", "config", "data", "cache", "runtime"})
        QDir().mkpath(dir.filePath(QLatin1String(name)));
    QFile::setPermissions(dir.filePath(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("HOME", dir.filePath(QStringLiteral("home")).toUtf8());
    qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CACHE_HOME", dir.filePath(QStringLiteral("cache")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", dir.filePath(QStringLiteral("runtime")).toUtf8());
    // A display with a tray, when the tools are there.
    QProcess xvfb, trayer;
    const QString xvfbProgram = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    const QString trayerProgram = QStandardPaths::findExecutable(QStringLiteral("trayer"));
    bool desktop = false;
    if (!xvfbProgram.isEmpty() && !trayerProgram.isEmpty()) {
        int display = 0;
        for (int n = 150; n < 250 && !display; ++n)
            if (!QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)) &&
                !QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
                display = n;
        if (display) {
            xvfb.start(xvfbProgram, {QStringLiteral(":%1").arg(display), QStringLiteral("-screen"), QStringLiteral("0"),
                                     QStringLiteral("1280x800x24"), QStringLiteral("-noreset"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
            xvfb.waitForStarted(10000);
            for (int i = 0; i < 200 && !QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display)); ++i)
                QThread::msleep(50);
            qputenv("DISPLAY", QStringLiteral(":%1").arg(display).toUtf8());
            trayer.start(trayerProgram, {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--height"),
                                         QStringLiteral("24")});
            trayer.waitForStarted(10000);
            QThread::msleep(1000);
            desktop = xvfb.state() == QProcess::Running && trayer.state() == QProcess::Running;
        }
    }
    qputenv("QT_QPA_PLATFORM", desktop ? "xcb" : "offscreen");
    qputenv("KORBEX_QUIT_WHEN_IDLE", "1");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("KORBEX_ENDPOINTS");
    QDir().mkpath(dir.filePath(QStringLiteral("data/Korbex")));
    if (!fill(dir.filePath(QStringLiteral("data/Korbex/Korbex_2.sqlite")))) {
        std::fprintf(stderr, "cannot write the store\n");
        return 1;
    }

    const QString bin = QCoreApplication::applicationDirPath();
    const std::vector<std::string> korbex = {(bin + QStringLiteral("/korbex")).toStdString()};
    const std::vector<std::string> bare = {(bin + QStringLiteral("/korbex-bare-tray")).toStdString()};
    KBXBenchRun warmUp;
    KBXBenchPair pair;
    // One start of each first: korbex's first start checks the new store.
    if (!kbxBenchLaunch(korbex, &warmUp) || !kbxBenchLaunch(bare, &warmUp) ||
        !kbxBenchPaired(
            Runs, [&](KBXBenchRun *run) { return kbxBenchLaunch(korbex, run); },
            [&](KBXBenchRun *run) { return kbxBenchLaunch(bare, run); }, &pair)) {
        std::fprintf(stderr, "a program did not start and quit cleanly\n");
        return 1;
    }
    trayer.terminate();
    trayer.waitForFinished(3000);
    xvfb.terminate();
    xvfb.waitForFinished(3000);
    std::printf("start_platform: %s\n", desktop ? "xcb with a tray" : "offscreen");
    std::printf("start_vs_bare_tray: %.2f\n", pair.wallRatio());
    std::printf("start_rss_vs_bare_tray: %.2f\n", pair.rssRatio());
    std::printf("start_cpu_vs_bare_tray: %.2f\n", pair.cpuRatio());
    std::printf("start_ms: %.1f\n", pair.a.wallMs);
    std::printf("start_bare_tray_ms: %.1f\n", pair.b.wallMs);
    std::printf("start_peak_rss_kib: %.0f\n", pair.a.rssKiB);
    std::printf("start_bare_tray_peak_rss_kib: %.0f\n", pair.b.rssKiB);
    QFile loadavg(QStringLiteral("/proc/loadavg"));
    if (loadavg.open(QIODevice::ReadOnly))
        std::printf("start_load_average: %s\n", loadavg.readAll().split(' ').mid(0, 3).join(' ').constData());
    return 0;
}
