#pragma once

#include <QJsonArray>
#include <QString>

#include <optional>

// What the core asks of the user interface: the popover, the login and
// verification windows, sign-out. The desktop front end implements it with its
// windows, korbex-cli with prompts on the terminal; the core never needs more.
// All calls are made on the main thread.
class KBXUICoordinator {
public:
    virtual ~KBXUICoordinator() = default;

    virtual void showLoginWindow() = 0;
    // A stored account must be verified again. authType: 0 two-step, 1 two-factor;
    // trustedDevices exactly as the client reported them (may be absent).
    virtual void showTwoStepWindowWithEmail(const QString &email, const QString &password, uint authType,
                                            const std::optional<QJsonArray> &trustedDevices) = 0;
    virtual void showPopup() = 0;
    virtual void hidePopup() = 0;
    // Signs the current account out (clears the view, removes its credentials and
    // data, then switches to another stored account or shows the login window).
    virtual void logout() = 0;

    // Only a front end with a popover has these.
    virtual void togglePopup() {}
    virtual void updateStatusItemPopup() {}
    virtual void showPreference() {}
};
