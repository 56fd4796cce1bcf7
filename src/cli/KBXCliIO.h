#pragma once

#include "util/KBXError.h"

#include <QString>

#include <optional>

// Exit codes of korbex-cli.
namespace KBXCliExit {
inline constexpr int Ok = 0;
inline constexpr int Failed = 1; // a service or local error
inline constexpr int Usage = 2;  // a wrong command line
} // namespace KBXCliExit

// The terminal: results go to standard output; prompts, progress and errors to
// standard error. Answers are read from standard input one line at a time, so a
// script can pipe them in.
namespace KBXCliIO {
void out(const QString &line);
void err(const QString &line);
// Writes text without a line feed (prompts), only when standard input is a terminal.
void prompt(const QString &text);

// The next line of standard input without its line ending; none at end of input.
std::optional<QString> readLine();
// The password: the first line of standard input; on a terminal it is prompted
// for and read without echo.
std::optional<QString> readPassword(const QString &promptText);
bool inputIsTerminal();

// "korbex-cli: <message>"
void fail(const QString &message);
// "korbex-cli: <message> (<domain> <code>)"; the message defaults to the error's own text.
void fail(const KBXError &error, const QString &message = {});
// The error's readable text: its description, else its domain and code.
QString describe(const KBXError &error);
} // namespace KBXCliIO
