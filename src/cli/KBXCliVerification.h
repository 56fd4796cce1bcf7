#pragma once

#include "util/KBXError.h"

#include <QJsonArray>
#include <QString>

#include <functional>
#include <optional>

class KBXAuthModule;

// Errors of the command line's own (domain "in.korbex.cli").
namespace KBXCliError {
inline constexpr auto Domain = "in.korbex.cli";
inline constexpr qint64 EndOfInput = 1;   // standard input ended before an answer
inline constexpr qint64 NotSignedIn = 2;  // no stored account
inline constexpr qint64 NoSuchAccount = 3;
inline constexpr qint64 NoSuchTeam = 4;
inline constexpr qint64 NoDevice = 5;     // verification without a device to send a code to
inline constexpr qint64 NoSession = 6;    // the service refused every new session
KBXError make(qint64 code, const QString &description);
} // namespace KBXCliError

// Verification on the terminal, in place of the verification windows: one answer
// per line of standard input, driving the core's verification object.
//
// Two-step ("hsa"): the trusted devices are listed from 1, the number of one is
// read and a code is sent to it, then the code is read ("resend" sends another).
// Two-factor ("hsa2"): the code is read at once; "sms N" or "voice N" asks for a
// code by text message or call to phone N, "resend" for a new code, and the code
// is read again. A failed submission or code request prints its message and reads
// again, until the service locks verification. The end of input gives up.
class KBXCliVerification
{
public:
    using Done = std::function<void(const KBXOptError &error)>;

    // Starts the dialogue; done is called once: no error when the code was
    // accepted (the account module has then stored the credentials, and with
    // startRefreshOnSuccess the refresh engine runs), else why not.
    static void run(KBXAuthModule *authModule, const QString &email, const QString &password, uint authType,
                    const std::optional<QJsonArray> &trustedDevices, Done done, bool startRefreshOnSuccess = false);

    // The message the login window shows for a failed sign-in, else the error's own text.
    static QString signInMessage(const KBXError &error);
};
