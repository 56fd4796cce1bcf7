// korbex-cli: Korbex from the terminal. The commands live in their own files.

#include "cli/KBXCliCommand.h"
#include "util/KBXLog.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korbex-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KORBEX_VERSION));
    KBXLog::setLevel(KBXLogLevel::Warning);

    const int rc = kbxCliMain(QCoreApplication::arguments().mid(1));
    KBXLog::flush();
    return rc;
}
