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

    AppDelegateOptions options;
    options.logLevel = KBXLogLevel::Warning;
    AppDelegate delegate(std::move(options));
    // The delegate starts once the main loop runs.
    QMetaObject::invokeMethod(&delegate, &AppDelegate::applicationDidFinishLaunching, Qt::QueuedConnection);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);

    const int rc = app.exec();
    KBXLog::flush();
    return rc;
}
