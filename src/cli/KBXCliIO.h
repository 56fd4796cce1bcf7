#pragma once

#include "util/KBXError.h"

#include <QByteArray>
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
// A line that is UTF-8 already (a command's JSON), written as it is.
void outUtf8(QByteArray line);
void err(const QString &line);
// Writes text without a line feed (prompts), only when standard input is a terminal.
void prompt(const QString &text);

// The next line of standard input without its line ending; none at end of input.
std::optional<QString> readLine();
// The password: the first line of standard input; on a terminal it is prompted
// for and read without echo. Interrupting the prompt (Ctrl-C) gives the terminal
// its echo back before the process ends.
std::optional<QString> readPassword(const QString &promptText);
bool inputIsTerminal();
bool errorIsTerminal();

// What a command is doing right now, as one line on standard error that the next
// step replaces; written only when standard error is a terminal. Any other line
// written afterwards clears it first.
void progress(const QString &text);
void endProgress();

// --verbose: error lines carry the error's domain, code and low-level reason.
void setVerbose(bool verbose);
bool isVerbose();

// "korbex-cli: <message>"
void fail(const QString &message);
// "korbex-cli: <message>", the message defaulting to describe(error). For an error of a
// request the service and its host are named when the message does not already name
// them; with --verbose the domain, the code and the transport's own reason follow.
void fail(const KBXError &error, const QString &message = {});
// The error's readable text. A network error says what went wrong with which service
// at which host; anything else gives its description, else its failure reason.
QString describe(const KBXError &error);
// "iTunes Connect (itunesconnect.apple.com)" for a URL of one of the services, else
// "the server <host>"; empty for an empty URL.
QString serviceOf(const QString &url);
} // namespace KBXCliIO
