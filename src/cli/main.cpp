// korbex-cli: Korbex from the terminal. The commands live in their own files.

#include "cli/KBXCliCommand.h"
#include "cli/KBXCliIO.h"
#include "util/KBXLog.h"

#include <QCoreApplication>

#include <cstdlib>

namespace {
// Qt's own messages are log lines like the core's: silent unless a level is chosen.
void logQtMessage(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    switch (type) {
    case QtDebugMsg:
        KBXLogDebug(message);
        break;
    case QtInfoMsg:
        KBXLogInfo(message);
        break;
    case QtWarningMsg:
        KBXLogWarning(message);
        break;
    case QtCriticalMsg:
        KBXLogError(message);
        break;
    case QtFatalMsg:
        KBXLog::setLevel(KBXLogLevel::Error);
        KBXLogError(message);
        std::abort();
    }
}
} // namespace

int main(int argc, char *argv[])
{
    // Nothing of the core's log until the command line has chosen a level.
    KBXLog::setLevel(KBXLogLevel::Off);
    qInstallMessageHandler(logQtMessage);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korbex-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KORBEX_VERSION));

    const int rc = kbxCliMain(QCoreApplication::arguments().mid(1));
    KBXCliIO::endProgress();
    KBXLog::flush();
    return rc;
}
