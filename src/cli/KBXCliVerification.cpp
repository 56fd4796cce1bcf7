/*
 * Runs, on the terminal, the verification the service asks for after a sign-in. run() creates a
 * self-deleting Dialogue around a KBXVerification. The Dialogue reads lines from standard input,
 * turns them into code requests or code submissions, and reacts to the verification's signals by
 * asking again or ending. Every end goes through finish(), which calls done once and schedules the
 * dialogue's deletion; the verification is its child and goes with it. Two-step accounts first
 * pick a trusted device; other accounts are asked for a code and may instead ask for a text, a
 * call or a new code.
 */
#include "cli/KBXCliVerification.h"

#include "api/ItunesClient.h"
#include "application/KBXAuthModule.h"
#include "application/KBXVerification.h"
#include "cli/KBXCliIO.h"

#include <QObject>
#include <QPointer>
#include <QRegularExpression>

namespace {

// A device without a label is listed as "(unnamed device)".
QString labelOf(const KBXTrustedDevice &device)
{
    const QString label = device.label();
    return label.isEmpty() ? QStringLiteral("(unnamed device)") : label;
}

// The text a failure prints: the verification window's own, with the details a
// terminal can show; the error's text where the window would keep its old one.
QString failureText(const KBXError &error, const QString &message)
{
    // A null message means the window has no text of its own, so the error's description is used.
    // A message from another domain gets the error's details appended; a Korbex error's message
    // stands alone.
    if (message.isNull())
        return KBXCliIO::describe(error);
    if (error.domain != QLatin1String(KBXErrorDomain::Korbex))
        return QStringLiteral("%1: %2").arg(message, KBXCliIO::describe(error));
    return message;
}

// One verification dialogue on the terminal. It reads an answer, hands it to the
// verification object and waits for its signal; it deletes itself after calling
// done exactly once.
class Dialogue : public QObject
{
public:
    // The verification is a child of the dialogue and is deleted with it.
    Dialogue(KBXAuthModule *auth, const QString &email, const QString &password, uint authType,
             const std::optional<QJsonArray> &devices, bool startRefreshOnSuccess, KBXCliVerification::Done done)
        : m_verification(new KBXVerification(auth, email, password, authType, devices, startRefreshOnSuccess, this)),
          m_done(std::move(done))
    {
        // The connections use this as their context, so signals arriving after the deletion reach
        // nothing.
        connect(m_verification, &KBXVerification::codeSent, this, &Dialogue::codeSent);
        connect(m_verification, &KBXVerification::codeRequestFailed, this, &Dialogue::codeRequestFailed);
        connect(m_verification, &KBXVerification::submitFailed, this, &Dialogue::submitFailed);
        connect(m_verification, &KBXVerification::verified, this, [this] { finish(std::nullopt); });
    }

    void start()
    {
        // Two-step accounts choose a device first. Any other type goes straight to the code
        // prompt, after listing the phones.
        if (m_verification->authType() == KBXAuthType::TwoStep) {
            chooseDevice();
            return;
        }
        KBXCliIO::err(QStringLiteral("Two-factor authentication: enter the verification code sent to your trusted "
                                     "devices."));
        listPhones();
        askCode();
    }

private:
    const QList<KBXTrustedDevice> &devices() const { return m_verification->devices(); }

    void finish(const KBXOptError &error)
    {
        // After the first end, m_done is empty and any later signal is ignored.
        if (!m_done)
            return;
        // done is moved out and cleared before it is called, so a nested finish from inside done
        // does nothing. deleteLater keeps this object alive while done runs.
        auto done = std::move(m_done);
        m_done = nullptr;
        deleteLater();
        done(error);
    }

    void endOfInput()
    {
        finish(KBXCliError::make(KBXCliError::EndOfInput,
                                 QStringLiteral("Verification cancelled: standard input ended")));
    }

    // After the lock nothing more is asked: the command ends with the lock's message.
    bool endIfLocked(const KBXError &error, const QString &message)
    {
        if (!m_verification->isLocked())
            return false;
        // The copy keeps the domain and code and takes the lock's text as its description.
        KBXError locked = error;
        locked.description = failureText(error, message);
        finish(locked);
        return true;
    }

    void listDevices(const QString &title)
    {
        KBXCliIO::err(title);
        for (qsizetype i = 0; i < devices().size(); ++i)
            KBXCliIO::err(QStringLiteral("  %1. %2").arg(i + 1).arg(labelOf(devices().at(i))));
    }

    void listPhones()
    {
        // Nothing is listed when there are no devices; "sms N" then gets the "no phone number"
        // answer.
        if (devices().isEmpty())
            return;
        listDevices(QStringLiteral("For a code by text message or call type \"sms N\" or \"voice N\" with one of "
                                   "these numbers, or \"resend\" for a new code:"));
    }

    // A 1-based index into the device list, or -1.
    qsizetype pick(const QString &text) const
    {
        bool ok = false;
        const int n = text.trimmed().toInt(&ok);
        // With three devices, "2" gives 1, while "0", "4" and "x" give -1.
        return ok && n >= 1 && n <= devices().size() ? n - 1 : -1;
    }

    // Two-step: the device that receives the code.
    void chooseDevice()
    {
        if (devices().isEmpty()) {
            finish(KBXCliError::make(KBXCliError::NoDevice,
                                     QStringLiteral("Two-step verification needs a trusted device, and the account "
                                                    "has none")));
            return;
        }
        listDevices(QStringLiteral("Your Apple ID is protected with two-step verification. Choose a trusted device "
                                   "to receive a verification code:"));
        // The prompt repeats until a valid number arrives or input ends.
        for (;;) {
            KBXCliIO::prompt(QStringLiteral("Device number: "));
            const std::optional<QString> line = KBXCliIO::readLine();
            if (!line) {
                endOfInput();
                return;
            }
            const qsizetype index = pick(*line);
            if (index >= 0) {
                request(KBXVerification::TrustedDevice, devices().at(index));
                return;
            }
            KBXCliIO::err(QStringLiteral("Choose a device from 1 to %1.").arg(devices().size()));
        }
    }

    void request(KBXVerification::Channel channel, const std::optional<KBXTrustedDevice> &device = {})
    {
        // The channel is remembered so a failed request can go back to the device choice when it
        // was a trusted device.
        m_lastChannel = channel;
        m_verification->requestCode(channel, device);
    }

    void codeSent(KBXVerification::Channel channel, const QString &destination)
    {
        // An empty destination is shown as "(unnamed device)".
        const QString label = destination.isEmpty() ? QStringLiteral("(unnamed device)") : destination;
        switch (channel) {
        case KBXVerification::Options:
            KBXCliIO::err(QStringLiteral("A new verification code has been requested."));
            break;
        case KBXVerification::TextMessage:
            KBXCliIO::err(KBXVerification::codeSentHint(label));
            break;
        case KBXVerification::TrustedDevice:
            KBXCliIO::err(QStringLiteral("A verification code has been sent to %1.").arg(label));
            break;
        case KBXVerification::VoiceCall:
            KBXCliIO::err(QStringLiteral("You will receive a call at %1 with a verification code.").arg(label));
            break;
        }
        askCode();
    }

    void codeRequestFailed(const KBXError &error, const QString &message)
    {
        if (endIfLocked(error, message))
            return;
        KBXCliIO::err(failureText(error, message));
        // A failed trusted-device request returns to the device choice; any other failure goes
        // back to the code prompt.
        if (m_lastChannel == KBXVerification::TrustedDevice)
            chooseDevice();
        else
            askCode();
    }

    void submitFailed(const KBXError &error, const QString &message)
    {
        if (endIfLocked(error, message))
            return;
        // The code was accepted, but the password could not be kept: another code
        // would not help.
        if (error.domain == QLatin1String(KBXErrorDomain::Keychain)) {
            finish(error);
            return;
        }
        KBXCliIO::err(failureText(error, message));
        askCode();
    }

    void askCode()
    {
        // Matches "sms 2" or "VOICE 1" in any case; the second group is the device number, checked
        // by pick().
        static const QRegularExpression phoneRequest(QStringLiteral("^(sms|voice)\\s+(\\S+)$"),
                                                     QRegularExpression::CaseInsensitiveOption);
        // Only accounts other than two-step parse "sms N" and "voice N". For two-step accounts
        // such a line is submitted as a code.
        const bool twoFactor = m_verification->authType() != KBXAuthType::TwoStep;
        for (;;) {
            KBXCliIO::prompt(QStringLiteral("Verification code: "));
            const std::optional<QString> line = KBXCliIO::readLine();
            if (!line) {
                endOfInput();
                return;
            }
            const QString answer = line->trimmed();
            // A blank line just asks again.
            if (answer.isEmpty())
                continue;
            if (answer.compare(QLatin1String("resend"), Qt::CaseInsensitive) == 0) {
                request(KBXVerification::Options);
                return;
            }
            if (twoFactor) {
                const QRegularExpressionMatch m = phoneRequest.match(answer);
                if (m.hasMatch()) {
                    const qsizetype index = pick(m.captured(2));
                    if (index < 0) {
                        KBXCliIO::err(devices().isEmpty()
                                          ? QStringLiteral("The account has no phone number for that.")
                                          : QStringLiteral("Choose a phone from 1 to %1.").arg(devices().size()));
                        continue;
                    }
                    const bool voice = m.captured(1).compare(QLatin1String("voice"), Qt::CaseInsensitive) == 0;
                    request(voice ? KBXVerification::VoiceCall : KBXVerification::TextMessage, devices().at(index));
                    return;
                }
            }
            // Anything else is taken as the code. The answer comes back through verified or
            // submitFailed.
            m_verification->submitCode(answer);
            return;
        }
    }

    KBXVerification *m_verification;
    KBXCliVerification::Done m_done;
    KBXVerification::Channel m_lastChannel = KBXVerification::Options;
};

} // namespace

KBXError KBXCliError::make(qint64 code, const QString &description)
{
    // The error is made in the CLI's own domain with the given code.
    return KBXError(QString::fromLatin1(Domain), code, description);
}

QString KBXCliVerification::signInMessage(const KBXError &error)
{
    // The checks run in order: a Korbex missing sign-in cookie, then a timeout from another
    // domain, then HTTP 401 or 403 from any domain. For example, a 403 gives "Sign-in refused
    // (HTTP 403): ...". Anything else falls back to the error's own description.
    const bool client = error.domain == QLatin1String(KBXErrorDomain::Korbex);
    if (client && error.code == KBXClientError::NoSigninCookie)
        return QStringLiteral("Your Apple ID or password was entered incorrectly.");
    if (!client && error.code == KBXURLError::TimedOut)
        return QStringLiteral("Network Error");
    if (error.httpStatus() == 401 || error.httpStatus() == 403)
        return QStringLiteral("Sign-in refused (HTTP %1): check the Apple ID and the password").arg(error.httpStatus());
    return KBXCliIO::describe(error);
}

void KBXCliVerification::run(KBXAuthModule *authModule, const QString &email, const QString &password, uint authType,
                             const std::optional<QJsonArray> &trustedDevices, Done done, bool startRefreshOnSuccess)
{
    // The dialogue has no parent; it deletes itself once it has called done.
    auto *dialogue =
        new Dialogue(authModule, email, password, authType, trustedDevices, startRefreshOnSuccess, std::move(done));
    dialogue->start();
}
