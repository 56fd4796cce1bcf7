/*
 * Maps the core's UI requests onto the terminal for one session. The login window becomes a
 * sign-in hint on standard error, a demanded re-verification runs the terminal dialogue with the
 * refresh starting on success, and logout runs the logout command on this session.
 */
#include "cli/KBXCliUICoordinator.h"

#include "cli/KBXCliIO.h"
#include "cli/KBXCliLogout.h"
#include "cli/KBXCliSession.h"
#include "cli/KBXCliVerification.h"

void KBXCliUICoordinator::showLoginWindow()
{
    KBXCliIO::err(QStringLiteral("No account is signed in; sign in with: korbex-cli login EMAIL"));
}

void KBXCliUICoordinator::showTwoStepWindowWithEmail(const QString &email, const QString &password, uint authType,
                                                     const std::optional<QJsonArray> &trustedDevices)
{
    KBXCliSession *session = m_session;
    KBXCliVerification::run(
        session->authModule(), email, password, authType, trustedDevices,
        [session](const KBXOptError &error) {
            // Success does nothing here; only a failed dialogue ends the command, with the failure
            // code.
            if (error) {
                KBXCliIO::fail(*error);
                session->finish(KBXCliExit::Failed);
            }
        },
        true);
}

void KBXCliUICoordinator::logout()
{
    kbxCliLogout(*m_session);
}
