/*
 * Runs helper programs for desktop tests in a given environment. runProgram blocks until the
 * program ends, and startProgram hands the caller a running QProcess. startXvfb picks a free
 * display, writes it into the caller's environment and starts Xvfb through startProgram, so later
 * programs started with that environment reach it. stopProgram ends any started process and resets
 * the pointer.
 */
#include "support/KBXTestProcesses.h"

#include <QFile>
#include <QStandardPaths>
#include <QTest>

namespace kbxtest {

QString tool(const char *name)
{
    // Searches PATH only and gives an empty string when nothing is found.
    return QStandardPaths::findExecutable(QLatin1String(name));
}

QByteArray runProgram(const QProcessEnvironment &env, const QString &program, const QStringList &arguments,
                      int *exitCode)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, arguments);
    // After 20 s the child is killed and reaped, so it does not outlive the test; whatever it
    // printed so far is still returned.
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished();
    }
    if (exitCode)
        *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return p.readAllStandardOutput();
}

std::unique_ptr<QProcess> startProgram(const QProcessEnvironment &env, const QString &program,
                                       const QStringList &arguments)
{
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(env);
    // Standard output stays readable by the caller; only error output goes to the test's own.
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->start(program, arguments);
    p->waitForStarted(10000);
    return p;
}

std::unique_ptr<QProcess> startXvfb(QProcessEnvironment *env)
{
    int display = 0;
    // Takes the first display from 90 to 249 with neither a lock file nor a socket, e.g. :90 when
    // both are absent.
    for (int n = 90; n < 250 && !display; ++n)
        if (!QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)) &&
            !QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
            display = n;
    if (!display)
        return nullptr;
    const QString name = QStringLiteral(":%1").arg(display);
    env->insert(QStringLiteral("DISPLAY"), name);
    env->insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Removed so that programs started with this environment do not reach a Wayland session.
    env->remove(QStringLiteral("WAYLAND_DISPLAY"));
    std::unique_ptr<QProcess> xvfb =
        startProgram(*env, tool("Xvfb"), {name, QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1280x800x24"),
                                          QStringLiteral("-noreset"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(display);
    // Xvfb counts as up once its socket exists; if that takes over 20 s, it is stopped and xvfb
    // becomes null.
    if (!QTest::qWaitFor([&] { return QFile::exists(socket); }, 20000))
        stopProgram(xvfb);
    return xvfb;
}

void stopProgram(std::unique_ptr<QProcess> &process)
{
    if (!process)
        return;
    // Asked to end first, then killed if it is still running after 5 s.
    process->terminate();
    if (!process->waitForFinished(5000)) {
        process->kill();
        process->waitForFinished(5000);
    }
    process.reset();
}

} // namespace kbxtest
