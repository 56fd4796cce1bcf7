#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>

// Helper programs of the tests that drive a real desktop (Xvfb, a tray, xdotool,
// korbex itself), run in a given environment.
namespace kbxtest {

// The path of an installed program; empty when it is not installed.
QString tool(const char *name);

// Runs a program to its end (20 s at the most, then it is killed) and returns its
// standard output; `exitCode` gets -1 when it crashed or was killed.
QByteArray runProgram(const QProcessEnvironment &env, const QString &program, const QStringList &arguments,
                      int *exitCode = nullptr);

// Starts a program whose error output goes to the test's.
std::unique_ptr<QProcess> startProgram(const QProcessEnvironment &env, const QString &program,
                                       const QStringList &arguments);

// An X server of the test's own (Xvfb, 1280x800, 24 bits) on a free display, up
// and listening; `env` gets its DISPLAY and Qt's xcb platform. Null when no display
// number is free or the server did not come up within 20 s.
std::unique_ptr<QProcess> startXvfb(QProcessEnvironment *env);

// Ends a started program (asked first, then killed) and forgets it; nothing when null.
void stopProgram(std::unique_ptr<QProcess> &process);

} // namespace kbxtest
