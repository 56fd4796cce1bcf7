#pragma once

#include <QString>

// The program's logging facility. Levels from most to least severe; the program's
// level is Warning, so errors and warnings are written and nothing below.
// Errors are written synchronously; warnings (and lower levels, when enabled) go
// through the logging queue, a background thread that keeps their order.
// Off writes nothing at all, the system log included (korbex-cli's default: only
// the command's own lines reach the terminal).
enum class KBXLogLevel { Off = -1, Error = 0, Warning = 1, Info = 2, Debug = 3, Verbose = 4 };

namespace KBXLog {
void setLevel(KBXLogLevel level);
KBXLogLevel level();
void write(KBXLogLevel level, const QString &message);
// Writes every queued message before returning (on the calling thread).
void flush();
// Writes every queued message and ends the logging queue's thread; messages logged
// afterwards are written synchronously. Runs by itself at process exit.
void shutdown();
// Every line written, at any level and by KBXNSLog too, passes through redact():
// the values of cookies, the trust cookie, the sign-in session headers ("scnt",
// "X-Apple-ID-Session-Id"), the CSRF token and passwords are replaced by
// "<redacted>", as is every value registered with addSecret().
QString redact(const QString &message);
// Registers a value that must never appear in a log line (a password, a trust
// value, a session header's value). Values shorter than 4 characters are ignored.
void addSecret(const QString &value);
// Forgets every registered value (tests).
void clearSecrets();
// Formats one console line (timestamp, process name, pid, thread id, redacted
// message, line feed).
QByteArray formatLine(const QString &message);
} // namespace KBXLog

inline void KBXLogError(const QString &message) { KBXLog::write(KBXLogLevel::Error, message); }
inline void KBXLogWarning(const QString &message) { KBXLog::write(KBXLogLevel::Warning, message); }
inline void KBXLogInfo(const QString &message) { KBXLog::write(KBXLogLevel::Info, message); }
inline void KBXLogDebug(const QString &message) { KBXLog::write(KBXLogLevel::Debug, message); }
inline void KBXLogVerbose(const QString &message) { KBXLog::write(KBXLogLevel::Verbose, message); }

// The system log, outside the logging facility: a plain line on standard error,
// written at every level but Off.
void KBXNSLog(const QString &message);
