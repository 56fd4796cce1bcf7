/*
 * Starts the tray program: it answers --help and --version before anything needs a display, stops
 * without a graphical session, then builds the Qt application and reads --toggle. A
 * KBXSingleInstance first offers a "show" or "toggle" request to a copy that is already running,
 * and exits if that copy takes it; otherwise this process listens for such requests itself. The
 * delegate's setup is queued to run once the event loop starts, and requests from later starts are
 * routed to the delegate's UI coordinator.
 */
#include "KBXBuildInfo.h"
#include "api/KBXEndpoints.h"
#include "application/AppDelegate.h"
#include "ui/windows/KBXSingleInstance.h"
#include "ui/windows/KBXUILayer.h"
#include "util/KBXLog.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QMetaObject>
#include <QTimer>

#include <cstdio>

namespace {
const char *const kNoDisplay =
    "korbex needs a graphical session (no DISPLAY or WAYLAND_DISPLAY is set).\n"
    "Without one, use korbex-cli (korbex-cli --help), or try it with scripts/demo.\n";

// True when an X11 or Wayland display variable is set. Otherwise it is true only when
// QT_QPA_PLATFORM names a platform other than xcb or wayland: QT_QPA_PLATFORM=offscreen with no
// DISPLAY gives true, and xcb with no DISPLAY gives false.
bool hasDisplay()
{
    if (!qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return true;
    // Platforms that draw without a display server (offscreen, vnc, ...).
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    return !platform.isEmpty() && !platform.startsWith("xcb") && !platform.startsWith("wayland");
}
} // namespace

int main(int argc, char *argv[])
{
    // --help and --version answer without a display.
    for (int i = 1; i < argc; ++i) {
        // This scan runs before QApplication exists, so help and version work with no display; it
        // checks every argument, so "korbex --toggle --help" still prints the help.
        const QByteArray arg(argv[i]);
        if (arg == "--help" || arg == "-h") {
            std::printf("Usage: korbex [--toggle]\n"
                        "Korbex shows the latest day of your App Store sales in a popup under its tray icon.\n\n"
                        "Options:\n"
                        "  --toggle    open or close the popup of the running Korbex (bind it to a key in\n"
                        "              your desktop's settings); starts Korbex when none runs\n"
                        "  --version   print the version and build number and exit\n"
                        "  -h, --help  print this help and exit\n\n"
                        "A second korbex opens the popup of the one already running.\n"
                        "Without a graphical session use korbex-cli.\n");
            return 0;
        }
        if (arg == "--version" || arg == "-v") {
            std::printf("korbex %s (Build %s)\n", KBXBuildInfo::Version, KBXBuildInfo::BuildNumber);
            return 0;
        }
    }
    if (!hasDisplay()) {
        std::fputs(kNoDisplay, stderr);
        return 1;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Korbex"));
    QApplication::setApplicationVersion(QStringLiteral(KORBEX_VERSION));
    QApplication::setDesktopFileName(QString::fromLatin1(KBXBuildInfo::AppId));
    // The program lives in the tray, so closing its popup or windows must not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Korbex: App Store sales in the tray"));
    const QCommandLineOption toggle(QStringLiteral("toggle"), QStringLiteral("Toggle the running Korbex's popup."));
    parser.addOption(toggle);
    parser.addHelpOption();
    parser.addVersionOption();
    // A second copy of the help and version options is registered here, but the scan above has
    // already answered them; an unknown option makes process() print an error and exit.
    parser.process(app);
    const bool toggleRequested = parser.isSet(toggle);

    // One Korbex per session: a second start hands over to the first.
    KBXSingleInstance instance;
    const QString request = toggleRequested ? QStringLiteral("toggle") : QStringLiteral("show");
    // A failed listen gets one more send attempt; if that also fails, this process carries on as
    // the first instance without having listened.
    if (instance.sendToRunning(request))
        return 0;
    if (!instance.listen() && instance.sendToRunning(request))
        return 0;

    // A bad KORBEX_ENDPOINTS stops the program here, before anything is sent anywhere.
    KBXEndpoints::fromEnvironmentOrExit();

    AppDelegateOptions options;
    options.logLevel = KBXLogLevel::Warning;
    options.makeUILayer = [] { return std::make_unique<KBXUILayer>(); };
    AppDelegate delegate(std::move(options));
    // Requests from later starts arrive here. uiLayer() is null until initLayer() has run, and
    // also when no UI factory was given, so such requests are dropped; "toggle" flips the popup
    // and anything else shows it.
    QObject::connect(&instance, &KBXSingleInstance::requested, &delegate, [&delegate](const QString &what) {
        KBXUICoordinator *ui = delegate.uiLayer();
        if (!ui)
            return;
        if (what == QLatin1String("toggle"))
            ui->togglePopup();
        else
            ui->showPopup();
    });
    // The delegate starts once the main loop runs.
    QMetaObject::invokeMethod(&delegate, &AppDelegate::applicationDidFinishLaunching, Qt::QueuedConnection);
    // A --toggle start that became the first instance shows the popup instead of toggling it. The
    // call is queued after the launch call, so the UI coordinator exists by the time it runs.
    if (toggleRequested)
        QMetaObject::invokeMethod(
            &delegate,
            [&delegate] {
                if (delegate.uiLayer())
                    delegate.uiLayer()->showPopup();
            },
            Qt::QueuedConnection);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
    // Benchmarks measure the start: quit once what the start queued has run.
    if (qEnvironmentVariableIsSet("KORBEX_QUIT_WHEN_IDLE"))
        QMetaObject::invokeMethod(
            &app, [&app] { QTimer::singleShot(0, &app, &QCoreApplication::quit); }, Qt::QueuedConnection);

    const int rc = app.exec();
    // Log output is flushed after the loop ends, before the exit code is returned.
    KBXLog::flush();
    return rc;
}
