#include "util/KBXLog.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Korbex"));
    QApplication::setApplicationVersion(QStringLiteral(KORBEX_VERSION));
    QApplication::setQuitOnLastWindowClosed(false);
    KBXLog::setLevel(KBXLogLevel::Warning);
    const int rc = app.exec();
    KBXLog::flush();
    return rc;
}
