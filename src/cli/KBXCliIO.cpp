#include "cli/KBXCliIO.h"

#include <cstdio>
#include <cstdlib>

#include <termios.h>
#include <unistd.h>

namespace {
void writeLine(FILE *stream, const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// Restores the terminal's echo when the password has been read.
class EchoOff
{
public:
    EchoOff()
    {
        if (::tcgetattr(STDIN_FILENO, &m_saved) != 0)
            return;
        termios quiet = m_saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        m_active = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff()
    {
        if (m_active)
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &m_saved);
    }

private:
    termios m_saved{};
    bool m_active = false;
};
} // namespace

void KBXCliIO::out(const QString &line) { writeLine(stdout, line); }

void KBXCliIO::err(const QString &line) { writeLine(stderr, line); }

bool KBXCliIO::inputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

void KBXCliIO::prompt(const QString &text)
{
    if (!inputIsTerminal())
        return;
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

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
    if (!inputIsTerminal())
        return readLine();
    prompt(promptText);
    std::optional<QString> line;
    {
        EchoOff quiet;
        line = readLine();
    }
    std::fputc('\n', stderr); // the Return the user typed was not echoed
    std::fflush(stderr);
    return line;
}

void KBXCliIO::fail(const QString &message) { err(QStringLiteral("korbex-cli: ") + message); }

QString KBXCliIO::describe(const KBXError &error)
{
    if (!error.description.isEmpty())
        return error.description;
    if (!error.failureReason.isEmpty())
        return error.failureReason;
    if (error.isEmptyError())
        return QStringLiteral("An expected value was missing from a reply");
    return QStringLiteral("Request failed");
}

void KBXCliIO::fail(const KBXError &error, const QString &message)
{
    const QString domain = error.domain.isEmpty() ? QStringLiteral("no domain") : error.domain;
    fail(QStringLiteral("%1 (%2 %3)").arg(message.isEmpty() ? describe(error) : message, domain).arg(error.code));
}
