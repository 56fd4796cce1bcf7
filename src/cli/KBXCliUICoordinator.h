#pragma once

#include "application/KBXUICoordinator.h"

class KBXCliSession;

// The terminal as the core's user interface: verification is asked for on the
// terminal, the login window becomes a hint, the popup does not exist.
class KBXCliUICoordinator : public KBXUICoordinator
{
public:
    explicit KBXCliUICoordinator(KBXCliSession *session) : m_session(session) {}

    void showLoginWindow() override;
    // A stored account must be verified again: the terminal dialogue, then, as
    // after the verification window, the refresh engine starts with status 3. If
    // the dialogue gives up, the command ends with its error.
    void showTwoStepWindowWithEmail(const QString &email, const QString &password, uint authType,
                                    const std::optional<QJsonArray> &trustedDevices) override;
    void showPopup() override {}
    void hidePopup() override {}
    void logout() override;

private:
    KBXCliSession *m_session;
};
