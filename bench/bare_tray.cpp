// The baseline of the start benchmark: the least a tray application does, a
// QApplication with one tray icon. With KORBEX_QUIT_WHEN_IDLE set it quits as soon
// as its event loop has nothing left to do after the start, as korbex does.

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QPixmap pixmap(22, 22);
    pixmap.fill(QColor(92, 158, 237));
    QSystemTrayIcon tray{QIcon(pixmap)};
    tray.show();
    if (qEnvironmentVariableIsSet("KORBEX_QUIT_WHEN_IDLE"))
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
    return app.exec();
}
