#pragma once

#include "util/KBXError.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class KBXAuthModule;

// A trusted device (two-step) or trusted phone number (two-factor) as the
// identity service lists it.
struct KBXTrustedDevice {
    QJsonValue id;              // the service's id, sent back unchanged
    QString name;               // a trusted device's name (two-step)
    QString numberWithDialCode; // a trusted phone number (two-factor)

    // How the entry is shown: its name, else its number, else the empty text.
    QString label() const;
    // The entries of a device list as the client reported it; entries that are
    // not objects are left out.
    static QList<KBXTrustedDevice> listFrom(const std::optional<QJsonArray> &devices);
};

// One verification of an Apple ID after the service asked for a code: which
// kind, which devices, sending a code by which channel, submitting the code, and
// the text to show for every failure. The command line drives it with prompts,
// the verification windows with their fields; neither decides anything itself.
//
// Everything runs on the main thread; signals are emitted there.
class KBXVerification : public QObject {
    Q_OBJECT
public:
    // The ways a code can be asked for.
    enum Channel : uint {
        Options = 0,       // fetch the verification options again (two-factor "resend")
        TextMessage = 1,   // a text message to a trusted phone number
        VoiceCall = 2,     // a call to a trusted phone number
        TrustedDevice = 3, // a code to a trusted device (two-step)
    };
    Q_ENUM(Channel)

    // authType: 0 two-step ("hsa", 4 digits), 1 two-factor ("hsa2", 6 digits).
    // With startRefreshOnSuccess, a successful verification also makes the
    // account current for the refresh engine: it starts refreshing and the
    // application status becomes 3, before verified() is emitted.
    KBXVerification(KBXAuthModule *authModule, const QString &email, const QString &password, uint authType,
                    const std::optional<QJsonArray> &trustedDevices, bool startRefreshOnSuccess,
                    QObject *parent = nullptr);
    ~KBXVerification() override;

    QString email() const;
    uint authType() const;
    int codeLength() const; // 4 or 6
    const QList<KBXTrustedDevice> &devices() const;
    // The trusted device the last two-step code was sent to.
    std::optional<KBXTrustedDevice> selectedDevice() const;
    // A code request or a submission is under way.
    bool isBusy() const;
    // The service locked verification (too many wrong codes): nothing more is sent.
    bool isLocked() const;

    // Asks for a code. device: required for TextMessage, VoiceCall and
    // TrustedDevice (it becomes the selected device for TrustedDevice); ignored
    // for Options, which re-sends to the selected device in two-step.
    // Ends in codeSent() or codeRequestFailed(); ignored while busy or locked.
    void requestCode(Channel channel, const std::optional<KBXTrustedDevice> &device = {});
    // Submits a code of codeLength() digits (other characters are dropped).
    // Ends in verified() or submitFailed(); ignored while busy or locked.
    void submitCode(const QString &code);

    // The message a failed submission or code request shows.
    static QString messageFor(const KBXError &error);
    // "A message with a verification code has been sent to %@. Enter the code to continue."
    static QString codeSentHint(const QString &destination);

Q_SIGNALS:
    void busyChanged(bool busy);
    // destination: the label of the device or number the code went to (empty for Options).
    void codeSent(KBXVerification::Channel channel, const QString &destination);
    void codeRequestFailed(const KBXError &error, const QString &message);
    // The code was accepted; the account module has stored the credentials.
    void verified();
    void submitFailed(const KBXError &error, const QString &message);
    // Too many wrong codes: emitted once, after submitFailed().
    void locked();

private:
    struct Private;
    std::unique_ptr<Private> d;
};
