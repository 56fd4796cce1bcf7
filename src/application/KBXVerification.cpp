/*
 * Runs one code verification for an account. The constructor normalises the auth type and turns
 * the reported array into trusted-device entries. requestCode asks the account module to send a
 * code by a channel, and submitCode passes the digits of an entered code to it. Both calls share
 * the private busy and locked flags: each returns at once while either is set, sets busy before
 * calling the module, and clears it in the completion, which then signals success or failure with
 * a message from messageFor. A too-many-attempts error sets locked, and locked is never cleared;
 * locked() is emitted after the failure signal.
 */
#include "application/KBXVerification.h"

#include "api/ItunesClient.h"
#include "application/KBXAuthModule.h"
#include "util/KBXLog.h"

#include <QJsonObject>
#include <QTimer>

QString KBXTrustedDevice::label() const
{
    if (!name.isEmpty())
        return name;
    if (!numberWithDialCode.isEmpty())
        return numberWithDialCode;
    return QString();
}

// Without an array the list is empty. A missing "id" key gives an undefined QJsonValue, and that
// value is what requestCode later sends for the entry.
QList<KBXTrustedDevice> KBXTrustedDevice::listFrom(const std::optional<QJsonArray> &devices)
{
    QList<KBXTrustedDevice> list;
    if (!devices)
        return list;
    for (const QJsonValue &entry : *devices) {
        if (!entry.isObject())
            continue;
        const QJsonObject object = entry.toObject();
        KBXTrustedDevice device;
        device.id = object.value(QLatin1String("id"));
        device.name = object.value(QLatin1String("name")).toString();
        device.numberWithDialCode = object.value(QLatin1String("numberWithDialCode")).toString();
        list.append(device);
    }
    return list;
}

// Per-verification state. The busy and locked flags gate both requests. selected is the device the
// last trusted-device code went to, and submitCode sends it along with the code.
struct KBXVerification::Private {
    QPointer<KBXAuthModule> auth;
    QString email;
    QString password;
    uint authType = KBXAuthType::TwoStep;
    QList<KBXTrustedDevice> devices;
    bool startRefreshOnSuccess = false;
    std::optional<KBXTrustedDevice> selected;
    bool busy = false;
    bool locked = false;
};

KBXVerification::KBXVerification(KBXAuthModule *authModule, const QString &email, const QString &password,
                                 uint authType, const std::optional<QJsonArray> &trustedDevices,
                                 bool startRefreshOnSuccess, QObject *parent)
    : QObject(parent), d(std::make_unique<Private>())
{
    d->auth = authModule;
    d->email = email;
    d->password = password;
    // Any value other than two-step is treated as two-factor, so codeLength() is 4 only for
    // two-step and 6 for everything else.
    d->authType = authType == KBXAuthType::TwoStep ? KBXAuthType::TwoStep : KBXAuthType::TwoFactor;
    d->devices = KBXTrustedDevice::listFrom(trustedDevices);
    d->startRefreshOnSuccess = startRefreshOnSuccess;
}

KBXVerification::~KBXVerification() = default;

QString KBXVerification::email() const { return d->email; }

uint KBXVerification::authType() const { return d->authType; }

int KBXVerification::codeLength() const { return d->authType == KBXAuthType::TwoStep ? 4 : 6; }

const QList<KBXTrustedDevice> &KBXVerification::devices() const { return d->devices; }

std::optional<KBXTrustedDevice> KBXVerification::selectedDevice() const { return d->selected; }

bool KBXVerification::isBusy() const { return d->busy; }

bool KBXVerification::isLocked() const { return d->locked; }

namespace {

// Emits busyChanged only on a real change, so setting the same value twice sends one signal, not
// two.
void setBusy(KBXVerification *self, bool &busy, bool value)
{
    if (busy == value)
        return;
    busy = value;
    Q_EMIT self->busyChanged(value);
}

KBXError clientError(qint64 code, const QString &description)
{
    return KBXError(QString::fromLatin1(KBXErrorDomain::Korbex), code, description);
}

// Only a Korbex-domain TooManyAttempts error locks the verification; every other failure leaves
// further requests possible.
bool isLockError(const KBXError &error)
{
    return error.domain == QLatin1String(KBXErrorDomain::Korbex) && error.code == KBXClientError::TooManyAttempts;
}

} // namespace

void KBXVerification::requestCode(Channel channel, const std::optional<KBXTrustedDevice> &device)
{
    // A request made while busy or locked is dropped without any signal.
    if (d->busy || d->locked)
        return;
    // The module gets the channel that was asked for unless two-step Options rewrites it. deviceID
    // stays undefined unless a device applies, and destination stays empty for Options, which is
    // the text codeSent then reports.
    uint sentChannel = channel;
    QJsonValue deviceID = QJsonValue::Undefined;
    QString destination;
    switch (channel) {
    case Options:
        // Two-step has no options to fetch: "resend" goes to the device chosen last.
        if (d->authType == KBXAuthType::TwoStep) {
            sentChannel = KBXCodeChannel::TrustedDevice;
            if (d->selected)
                deviceID = d->selected->id;
        }
        break;
    case TextMessage:
    case VoiceCall:
    case TrustedDevice:
        // A phone or device channel needs a device. Without one the call only logs: busy is never
        // set and no signal follows.
        if (!device) {
            KBXLogWarning(QStringLiteral("A verification code was asked for without a device"));
            return;
        }
        deviceID = device->id;
        destination = device->label();
        // Only a trusted-device request changes the selection; a text message or call keeps the
        // earlier choice, which submitCode still sends.
        if (channel == TrustedDevice)
            d->selected = device;
        break;
    default:
        KBXLogWarning(QStringLiteral("Unknown verification code channel %1").arg(uint(channel)));
        return;
    }
    // The selection recorded above is kept even when this check returns without a request.
    if (!d->auth) {
        KBXLogWarning(QStringLiteral("The account module is gone; no verification code is requested"));
        return;
    }

    setBusy(this, d->busy, true);
    // The completion may run after this object is deleted; the QPointer turns it into a no-op
    // then.
    QPointer<KBXVerification> weak(this);
    d->auth->sendTwoStepCodeVia(
        sentChannel, deviceID,
        [weak, channel, destination](uint, const std::optional<QJsonArray> &devices, const KBXOptError &error) {
            if (!weak)
                return;
            // Busy is cleared before any signal, so a slot reacting to the result can start a new
            // request at once.
            setBusy(weak, weak->d->busy, false);
            if (error) {
                const bool lock = isLockError(*error);
                if (lock)
                    weak->d->locked = true;
                Q_EMIT weak->codeRequestFailed(*error, messageFor(*error));
                // weak is tested again because a slot of codeRequestFailed may have deleted this
                // object.
                if (lock && weak)
                    Q_EMIT weak->locked();
                return;
            }
            // A fresh phone list replaces the one offered (a trusted-device reply
            // lists the devices, which two-step already has).
            if (weak->d->authType != KBXAuthType::TwoStep && channel != TrustedDevice) {
                const QList<KBXTrustedDevice> fresh = KBXTrustedDevice::listFrom(devices);
                if (!fresh.isEmpty())
                    weak->d->devices = fresh;
            }
            Q_EMIT weak->codeSent(channel, destination);
        });
}

void KBXVerification::submitCode(const QString &code)
{
    if (d->busy || d->locked)
        return;
    // Keeps the ASCII digits 0 to 9 only, so "123 456" or "123-456" both become "123456".
    QString digits;
    for (const QChar c : code)
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digits.append(c);

    QPointer<KBXVerification> weak(this);
    // Shared by the local checks and the module's reply. It clears busy, locks on too many
    // attempts and emits submitFailed, then emits locked() only if the object survived the slots
    // of that signal.
    auto fail = [weak](const KBXError &error) {
        if (!weak)
            return;
        setBusy(weak, weak->d->busy, false);
        const bool lock = isLockError(error);
        if (lock)
            weak->d->locked = true;
        Q_EMIT weak->submitFailed(error, messageFor(error));
        if (lock && weak)
            Q_EMIT weak->locked();
    };

    // Busy is set even for a code refused below, so the deferred failure clears it just as a
    // module reply would.
    setBusy(this, d->busy, true);
    // A code of the wrong length would only use up one of the attempts the service
    // allows; it is refused here, as the service would refuse it.
    if (digits.size() != codeLength() || !d->auth) {
        const KBXError error = digits.size() != codeLength()
            ? clientError(KBXClientError::WrongCode,
                          QStringLiteral("A verification code has %1 digits").arg(codeLength()))
            : clientError(KBXClientError::Unauthorized, QStringLiteral("The account module is gone"));
        // The failure is posted to the event loop instead of being emitted now, so submitFailed
        // arrives after submitCode has returned. With this as the context, the posted failure is
        // dropped if the object is deleted first.
        QTimer::singleShot(0, this, [fail, error]() { fail(error); });
        return;
    }

    // The device chosen for the last trusted-device code goes with the code; with no selection the
    // value is undefined.
    const QJsonValue deviceID = d->selected ? d->selected->id : QJsonValue(QJsonValue::Undefined);
    d->auth->handleTwoFactor(digits, d->email, d->password, deviceID, d->authType,
                             [weak, fail](const KBXOptError &error) {
                                 if (!weak)
                                     return;
                                 if (error) {
                                     fail(*error);
                                     return;
                                 }
                                 // The refresh starts before busy clears and verified() is
                                 // emitted, so listeners see the account already refreshing. The
                                 // weak check after it covers a deletion caused by that call.
                                 if (weak->d->startRefreshOnSuccess && weak->d->auth)
                                     weak->d->auth->beginRefreshAfterSignIn();
                                 if (!weak)
                                     return;
                                 setBusy(weak, weak->d->busy, false);
                                 Q_EMIT weak->verified();
                             });
}

// Korbex-domain codes other than the three listed give the empty text. Every other domain falls
// through to the timeout test, which compares the code alone.
QString KBXVerification::messageFor(const KBXError &error)
{
    if (error.domain == QLatin1String(KBXErrorDomain::Korbex)) {
        switch (error.code) {
        case KBXClientError::WrongCode:
            return QStringLiteral("Incorrect verification code.");
        case KBXClientError::Unauthorized:
            return QStringLiteral("Request failed: unauthorized.");
        case KBXClientError::TooManyAttempts:
            return QStringLiteral("You have entered an incorrect verification code too many times. Try again later.");
        default:
            return QString(); // the window keeps the text it shows
        }
    }
    // The code was accepted but the keyring refused the password: say so, since
    // nothing was stored and the user must fix the keyring before trying again.
    if (error.domain == QLatin1String(KBXErrorDomain::Keychain)) {
        const QString reason = error.description.isEmpty() ? QString() : QLatin1Char(' ') + error.description;
        return QStringLiteral("The password could not be stored in the keyring.") + reason;
    }
    // Outside the two domains above, only the timeout code gets the network message; every other
    // error gets the generic text.
    if (error.code == KBXURLError::TimedOut)
        return QStringLiteral("Network Error");
    return QStringLiteral("Unknow Error");
}

QString KBXVerification::codeSentHint(const QString &destination)
{
    return QStringLiteral("A message with a verification code has been sent to %1. Enter the code to continue.")
        .arg(destination);
}
