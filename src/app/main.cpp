#include "api/KBXEndpoints.h"
#include "application/AppDelegate.h"
#include "util/KBXLog.h"

#include <QApplication>
#include <QMetaObject>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Korbex"));
    QApplication::setApplicationVersion(QStringLiteral(KORBEX_VERSION));
    QApplication::setQuitOnLastWindowClosed(false);

    // A bad KORBEX_ENDPOINTS stops the program here, before anything is sent anywhere.
    KBXEndpoints::fromEnvironmentOrExit();

    AppDelegateOptions options;
    options.logLevel = KBXLogLevel::Warning;
    if (!options.makeUILayer)
        KBXNSLog(QStringLiteral("This build has no desktop windows yet: Korbex keeps refreshing in the background; "
                                "use korbex-cli to sign in and to see the figures."));
    AppDelegate delegate(std::move(options));
    // The delegate starts once the main loop runs.
    QMetaObject::invokeMethod(&delegate, &AppDelegate::applicationDidFinishLaunching, Qt::QueuedConnection);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);

    const int rc = app.exec();
    KBXLog::flush();
    return rc;
}
