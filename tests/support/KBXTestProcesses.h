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

// Ends a started program (asked first, then killed) and forgets it; nothing when null.
void stopProgram(std::unique_ptr<QProcess> &process);

} // namespace kbxtest
