#include "cli/KBXCliVerification.h"

#include "api/ItunesClient.h"
#include "application/KBXAuthModule.h"
#include "cli/KBXCliIO.h"

#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>

#include <memory>

namespace {

// One verification dialogue; it keeps itself alive through the callbacks it hands
// out and ends by calling done exactly once.
class Dialogue : public std::enable_shared_from_this<Dialogue>
{
public:
    Dialogue(KBXAuthModule *auth, QString email, QString password, uint authType,
             std::optional<QJsonArray> devices, KBXCliVerification::Done done)
        : m_auth(auth), m_email(std::move(email)), m_password(std::move(password)), m_authType(authType),
          m_devices(devices.value_or(QJsonArray())), m_done(std::move(done))
    {
    }

    void start()
    {
        if (m_authType == KBXAuthType::TwoStep) {
            chooseDevice();
            return;
        }
        KBXCliIO::err(QStringLiteral("Two-factor authentication: enter the verification code sent to your trusted "
                                     "devices."));
        listPhones();
        askCode();
    }

private:
    void finish(const KBXOptError &error)
    {
        if (m_done) {
            auto done = std::move(m_done);
            m_done = nullptr;
            done(error);
        }
    }

    void endOfInput()
    {
        finish(KBXCliError::make(KBXCliError::EndOfInput,
                                 QStringLiteral("Verification cancelled: standard input ended")));
    }

    void listDevices(const QString &title)
    {
        KBXCliIO::err(title);
        for (qsizetype i = 0; i < m_devices.size(); ++i)
            KBXCliIO::err(QStringLiteral("  %1. %2").arg(i + 1).arg(KBXCliVerification::deviceLabel(m_devices[i])));
    }

    void listPhones()
    {
        if (m_devices.isEmpty())
            return;
        listDevices(QStringLiteral("For a code by text message or call type \"sms N\" or \"voice N\" with one of "
                                   "these numbers, or \"resend\" for a new code:"));
    }

    // A 1-based index into the device list, or -1.
    qsizetype pick(const QString &text) const
    {
        bool ok = false;
        const int n = text.trimmed().toInt(&ok);
        return ok && n >= 1 && n <= m_devices.size() ? n - 1 : -1;
    }

    // Two-step: the device that receives the code.
    void chooseDevice()
    {
        if (m_devices.isEmpty()) {
            finish(KBXCliError::make(KBXCliError::NoDevice,
                                     QStringLiteral("Two-step verification needs a trusted device, and the account "
                                                    "has none")));
            return;
        }
        listDevices(QStringLiteral("Your Apple ID is protected with two-step verification. Choose a trusted device "
                                   "to receive a verification code:"));
        for (;;) {
            KBXCliIO::prompt(QStringLiteral("Device number: "));
            const std::optional<QString> line = KBXCliIO::readLine();
            if (!line) {
                endOfInput();
                return;
            }
            const qsizetype index = pick(*line);
            if (index >= 0) {
                sendCode(KBXCodeChannel::TrustedDevice, index);
                return;
            }
            KBXCliIO::err(QStringLiteral("Choose a device from 1 to %1.").arg(m_devices.size()));
        }
    }

    void sendCode(uint channel, qsizetype index)
    {
        const QJsonValue entry = index >= 0 ? m_devices.at(index) : QJsonValue();
        const QJsonValue deviceID = index >= 0 ? entry.toObject().value(QLatin1String("id")) : QJsonValue::Undefined;
        if (channel == KBXCodeChannel::TrustedDevice)
            m_deviceID = deviceID;
        auto self = shared_from_this();
        m_auth->sendTwoStepCodeVia(
            channel, deviceID,
            [self, channel, entry](uint, const std::optional<QJsonArray> &devices, const KBXOptError &error) {
                if (error) {
                    KBXCliIO::err(KBXCliVerification::messageFor(*error));
                    if (channel == KBXCodeChannel::TrustedDevice)
                        self->chooseDevice();
                    else
                        self->askCode();
                    return;
                }
                // A phone list in the reply replaces the one shown; a device
                // reply's list is not the phones.
                if (devices && !devices->isEmpty() && channel != KBXCodeChannel::TrustedDevice)
                    self->m_devices = *devices;
                const QString label = KBXCliVerification::deviceLabel(entry);
                switch (channel) {
                case KBXCodeChannel::Options:
                    KBXCliIO::err(QStringLiteral("A new verification code has been requested."));
                    break;
                case KBXCodeChannel::TextMessage:
                    KBXCliIO::err(QStringLiteral("A message with a verification code has been sent to %1. Enter the "
                                                 "code to continue.")
                                      .arg(label));
                    break;
                case KBXCodeChannel::TrustedDevice:
                    KBXCliIO::err(QStringLiteral("A verification code has been sent to %1.").arg(label));
                    break;
                default:
                    KBXCliIO::err(QStringLiteral("You will receive a call at %1 with a verification code.").arg(label));
                    break;
                }
                self->askCode();
            });
    }

    void askCode()
    {
        static const QRegularExpression phoneRequest(QStringLiteral("^(sms|voice)\\s+(\\S+)$"),
                                                     QRegularExpression::CaseInsensitiveOption);
        for (;;) {
            KBXCliIO::prompt(QStringLiteral("Verification code: "));
            const std::optional<QString> line = KBXCliIO::readLine();
            if (!line) {
                endOfInput();
                return;
            }
            const QString answer = line->trimmed();
            if (answer.isEmpty())
                continue;
            if (m_authType != KBXAuthType::TwoStep) {
                if (answer.compare(QLatin1String("resend"), Qt::CaseInsensitive) == 0) {
                    sendCode(KBXCodeChannel::Options, -1);
                    return;
                }
                const QRegularExpressionMatch m = phoneRequest.match(answer);
                if (m.hasMatch()) {
                    const qsizetype index = pick(m.captured(2));
                    if (index < 0) {
                        KBXCliIO::err(m_devices.isEmpty()
                                          ? QStringLiteral("The account has no phone number for that.")
                                          : QStringLiteral("Choose a phone from 1 to %1.").arg(m_devices.size()));
                        continue;
                    }
                    const bool voice = m.captured(1).compare(QLatin1String("voice"), Qt::CaseInsensitive) == 0;
                    sendCode(voice ? KBXCodeChannel::VoiceCall : KBXCodeChannel::TextMessage, index);
                    return;
                }
            }
            submit(answer);
            return;
        }
    }

    void submit(const QString &code)
    {
        auto self = shared_from_this();
        m_auth->handleTwoFactor(code, m_email, m_password, m_deviceID, m_authType, [self](const KBXOptError &error) {
            if (!error) {
                self->finish(std::nullopt);
                return;
            }
            KBXCliIO::err(KBXCliVerification::messageFor(*error));
            self->askCode();
        });
    }

    QPointer<KBXAuthModule> m_auth;
    QString m_email;
    QString m_password;
    uint m_authType;
    QJsonArray m_devices;
    QJsonValue m_deviceID = QJsonValue::Undefined;
    KBXCliVerification::Done m_done;
};

} // namespace

KBXError KBXCliError::make(qint64 code, const QString &description)
{
    return KBXError(QString::fromLatin1(Domain), code, description);
}

QString KBXCliVerification::deviceLabel(const QJsonValue &entry)
{
    const QJsonObject object = entry.toObject();
    for (const char *key : {"name", "numberWithDialCode"}) {
        const QString text = object.value(QLatin1String(key)).toString();
        if (!text.isEmpty())
            return text;
    }
    return QStringLiteral("(unnamed device)");
}

QString KBXCliVerification::messageFor(const KBXError &error)
{
    const QString details = QStringLiteral(" (%1 %2)").arg(error.domain).arg(error.code);
    if (error.domain == QLatin1String(KBXErrorDomain::Korbex)) {
        switch (error.code) {
        case KBXClientError::WrongCode:
            return QStringLiteral("Incorrect verification code.");
        case KBXClientError::Unauthorized:
            return QStringLiteral("Request failed: unauthorized.");
        case KBXClientError::TooManyAttempts:
            return QStringLiteral("You have entered an incorrect verification code too many times. Try again later.");
        default:
            return KBXCliIO::describe(error) + details;
        }
    }
    if (error.code == KBXURLError::TimedOut)
        return QStringLiteral("Network Error") + details;
    return QStringLiteral("Unknow Error") + details;
}

QString KBXCliVerification::signInMessage(const KBXError &error)
{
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
                             const std::optional<QJsonArray> &trustedDevices, Done done)
{
    auto dialogue = std::make_shared<Dialogue>(authModule, email, password, authType, trustedDevices, std::move(done));
    dialogue->start();
}
