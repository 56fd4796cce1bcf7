/*
 * Writes the CLI's results, prompts, a replaceable progress line and error lines, and reads
 * answers and passwords from standard input. A file-wide flag records whether a progress line is
 * on screen, and every writer erases that line first so its own output starts on a clean row.
 * Reading a password on a terminal turns echo off through a scoped object that also catches the
 * ending signals, so an interrupt gives the terminal back its settings before the process dies.
 * Error text comes from describe, which names the service a failing URL belongs to by comparing
 * origins with the endpoint bases; fail then adds the service name and, when verbose, the domain
 * and code.
 */
#include "cli/KBXCliIO.h"

#include "api/KBXEndpoints.h"

#include <QUrl>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include <termios.h>
#include <unistd.h>

namespace {
// Set only through setVerbose; fail(KBXError) reads it to decide whether to append the domain,
// code and failure reason.
bool g_verbose = false;
// True from a progress call that wrote to a terminal until the next clearProgress, so writers know
// whether there is an unfinished line to erase.
bool g_progressShown = false;

// Clears the progress line, if one is shown, before another line is written.
void clearProgress()
{
    if (!g_progressShown)
        return;
    g_progressShown = false;
    // A carriage return and the erase-line escape sequence blank the row the progress text used
    // and leave the cursor at its start.
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
}

void writeLine(FILE *stream, const QString &line)
{
    clearProgress();
    // The line feed goes into the same buffer so line and ending are one write; the flush straight
    // away keeps standard output and standard error in the order they were written when both show
    // on one terminal.
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// The terminal's settings while the password is read without echo; a signal that
// ends the process meanwhile puts them back first.
termios g_savedTerminal{};
// Atomic because the signal handler and the destructor both read and clear it; exchange(false)
// lets only the first of them restore the terminal.
std::atomic<bool> g_echoOff{false};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Runs as a signal handler, so it restores the terminal with raw tcsetattr and writes the newline
// with write instead of stdio. Setting the default disposition and raising the signal again ends
// the process the way that signal normally would.
void restoreEchoAndDie(int signal)
{
    if (g_echoOff.exchange(false)) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
        // The typed Return was not echoed, so without this newline the shell prompt would follow
        // the password prompt on the same row.
        const char newline = '\n';
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, &newline, 1);
    }
    std::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Echo off for the life of the object.
class EchoOff
{
public:
    // If the terminal settings cannot be read, nothing is changed: no handlers are installed, echo
    // stays on and the destructor does nothing.
    EchoOff()
    {
        if (::tcgetattr(STDIN_FILENO, &g_savedTerminal) != 0)
            return;
        struct sigaction action {};
        action.sa_handler = restoreEchoAndDie;
        sigemptyset(&action.sa_mask);
        // Each previous action is kept at the same index as its signal in kEndingSignals, so the
        // destructor can put every one back.
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
            ::sigaction(kEndingSignals[i], &action, &m_previous[i]);
            // A signal the process was told to ignore (nohup, a background job) stays ignored.
            if (m_previous[i].sa_handler == SIG_IGN)
                ::sigaction(kEndingSignals[i], &m_previous[i], nullptr);
        }
        // TCSAFLUSH also discards input typed before the prompt. g_echoOff becomes true only if
        // the change took effect, so the handler and destructor never restore a change that was
        // never made.
        termios quiet = g_savedTerminal;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        g_echoOff = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        // Set even when turning echo off failed, because the handlers were installed either way
        // and must be removed.
        m_handlers = true;
    }
    // Echo is restored before the old handlers return, so a signal arriving in between finds echo
    // already back and just ends the process.
    ~EchoOff()
    {
        if (g_echoOff.exchange(false))
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
        if (m_handlers)
            for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
                ::sigaction(kEndingSignals[i], &m_previous[i], nullptr);
    }
    // A copy would restore the same saved handlers and terminal settings a second time.
    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;

private:
    struct sigaction m_previous[std::size(kEndingSignals)] {};
    bool m_handlers = false;
};

QString hostOf(const QString &url)
{
    const QUrl parsed(url);
    if (parsed.host().isEmpty())
        return QString();
    return parsed.port() > 0 ? QStringLiteral("%1:%2").arg(parsed.host()).arg(parsed.port()) : parsed.host();
}

// The base of `url`'s origin ("scheme://host:port"), to compare with the service bases.
QString originOf(const QString &url)
{
    const QUrl parsed(url);
    return parsed.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
        .toString(QUrl::StripTrailingSlash);
}

} // namespace

void KBXCliIO::out(const QString &line) { writeLine(stdout, line); }

// The bytes are already UTF-8, so they are written with no QString conversion; the by-value
// parameter is appended to directly.
void KBXCliIO::outUtf8(QByteArray line)
{
    clearProgress();
    line.append('\n');
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

void KBXCliIO::err(const QString &line) { writeLine(stderr, line); }

bool KBXCliIO::inputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

bool KBXCliIO::errorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

// Prompts go to standard error so standard output holds only results; with piped input nobody
// reads the prompt, so nothing is written.
void KBXCliIO::prompt(const QString &text)
{
    if (!inputIsTerminal())
        return;
    clearProgress();
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

// Each call first erases the row, so successive steps replace each other on one line. No line feed
// is written, which is why the flag is set and later writers erase the line. Nothing is written
// when standard error is not a terminal, which keeps escape sequences out of redirected output.
void KBXCliIO::progress(const QString &text)
{
    if (!errorIsTerminal())
        return;
    const QByteArray bytes = "\r\033[K" + text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
    g_progressShown = true;
}

void KBXCliIO::endProgress() { clearProgress(); }

void KBXCliIO::setVerbose(bool verbose) { g_verbose = verbose; }

bool KBXCliIO::isVerbose() { return g_verbose; }

// getline allocates the buffer, and it is freed on both paths. A negative length, at end of input
// or on error, gives no value. QByteArray copies the bytes before the free. Every trailing CR and
// LF is stripped, so "pw\r\n" gives "pw".
std::optional<QString> KBXCliIO::readLine()
{
    char *buffer = nullptr;
    size_t capacity = 0;
    const ssize_t length = ::getline(&buffer, &capacity, stdin);
    if (length < 0) {
        std::free(buffer);
        return std::nullopt;
    }
    QByteArray bytes(buffer, length);
    std::free(buffer);
    while (bytes.endsWith('\n') || bytes.endsWith('\r'))
        bytes.chop(1);
    return QString::fromUtf8(bytes);
}

std::optional<QString> KBXCliIO::readPassword(const QString &promptText)
{
    // With piped input there is no prompt and no echo change; the password is just the next line.
    if (!inputIsTerminal())
        return readLine();
    prompt(promptText);
    std::optional<QString> line;
    {
        // The block ends the EchoOff object, restoring echo and the signal handlers before the
        // newline below is written.
        EchoOff quiet;
        line = readLine();
    }
    std::fputc('\n', stderr); // the Return the user typed was not echoed
    std::fflush(stderr);
    return line;
}

void KBXCliIO::fail(const QString &message) { err(QStringLiteral("korbex-cli: ") + message); }

// Endpoint bases come from the environment variable when it parses, otherwise from the defaults,
// so overridden bases are recognised too. The first entry whose origin equals the URL's origin
// names the service; if none matches, the result is "the server <host>". A URL without a host
// returns empty before any of this.
QString KBXCliIO::serviceOf(const QString &url)
{
    const QString host = hostOf(url);
    if (host.isEmpty())
        return QString();
    const auto parsed = KBXEndpoints::parse(qEnvironmentVariable(KBXEndpoints::EnvironmentVariable));
    const KBXEndpoints endpoints =
        std::holds_alternative<KBXEndpoints>(parsed) ? std::get<KBXEndpoints>(parsed) : KBXEndpoints::defaults();
    const QString origin = originOf(url);
    const std::pair<QString, const char *> services[] = {
        {endpoints.identity, "the Apple ID sign-in service"},
        {endpoints.itc, "iTunes Connect"},
        {endpoints.asc, "App Store Connect"},
        {endpoints.reporting, "the Sales and Trends service"},
        {endpoints.session, "the App Store Connect session service"},
    };
    for (const auto &[base, name] : services)
        if (originOf(base) == origin)
            return QStringLiteral("%1 (%2)").arg(QLatin1String(name), host);
    return QStringLiteral("the server %1").arg(host);
}

QString KBXCliIO::describe(const KBXError &error)
{
    // The network wording below is used only when the URL maps to a service and the error is in
    // the URL domain; a status under 400, or none, falls through to the code switch.
    const QString service = serviceOf(error.failingUrl);
    const bool urlDomain = error.domain == QLatin1String(KBXErrorDomain::URL);
    if (!service.isEmpty() && urlDomain) {
        if (const int status = error.httpStatus(); status >= 400) {
            QString text = QStringLiteral("%1 answered HTTP %2").arg(service).arg(status);
            // Example: 503 gives "<service> answered HTTP 503: the service has a problem; try
            // again later"; 404 gives just "<service> answered HTTP 404".
            if (status == 401 || status == 403)
                return text + QStringLiteral(": the session was refused; try again, or sign out and in again");
            if (status >= 500)
                return text + QStringLiteral(": the service has a problem; try again later");
            return text;
        }
        switch (error.code) {
        case KBXURLError::TimedOut:
            return QStringLiteral("%1 did not answer in time; check the network connection and try again").arg(service);
        case KBXURLError::CannotFindHost:
            return QStringLiteral("The host of %1 was not found; check the network connection and the name "
                                  "server")
                .arg(service);
        case KBXURLError::CannotConnectToHost:
            return QStringLiteral("Could not connect to %1; check the network connection and try again").arg(service);
        case KBXURLError::NotConnectedToInternet:
            return QStringLiteral("The network is unreachable, so %1 could not be reached; check the network "
                                  "connection")
                .arg(service);
        case KBXURLError::NetworkConnectionLost:
            return QStringLiteral("The connection to %1 was lost; try again").arg(service);
        case KBXURLError::SecureConnectionFailed:
        case KBXURLError::ServerCertificateUntrusted:
        case KBXURLError::ClientCertificateRejected:
            return QStringLiteral("No secure connection to %1 could be made; check the system's date and "
                                  "certificates, or a proxy in between")
                .arg(service);
        case KBXURLError::BadServerResponse:
        case KBXURLError::CannotDecodeContentData:
            return QStringLiteral("%1 sent a reply that could not be read; try again later").arg(service);
        // Other URL codes fall through to the error's own description or reason below.
        default:
            break;
        }
    }
    if (!service.isEmpty() && error.domain == QLatin1String(KBXErrorDomain::Cocoa))
        return QStringLiteral("%1 sent a reply that could not be read; try again later").arg(service);
    if (!error.description.isEmpty())
        return error.description;
    if (!error.failureReason.isEmpty())
        return error.failureReason;
    if (error.isEmptyError())
        return QStringLiteral("An expected value was missing from a reply");
    return QStringLiteral("Request failed");
}

// serviceOf is empty whenever the host is empty, so the contains test below never runs with an
// empty host. describe's own wording already holds the host, so the service is not named a second
// time.
void KBXCliIO::fail(const KBXError &error, const QString &message)
{
    QString text = message.isEmpty() ? describe(error) : message;
    const QString service = serviceOf(error.failingUrl);
    // A message that already names the host (with or without its port) is left as it is.
    const QString host = QUrl(error.failingUrl).host();
    if (!service.isEmpty() && !text.contains(host))
        text += QStringLiteral(" (%1)").arg(service);
    // Example: domain D, code 7 and reason R add " (D 7: R)". The reason is left out when the text
    // already contains it, as when describe fell back to it.
    if (g_verbose) {
        const QString domain = error.domain.isEmpty() ? QStringLiteral("no domain") : error.domain;
        text += QStringLiteral(" (%1 %2").arg(domain).arg(error.code);
        if (!error.failureReason.isEmpty() && !text.contains(error.failureReason))
            text += QStringLiteral(": ") + error.failureReason;
        text += QLatin1Char(')');
    }
    fail(text);
}
