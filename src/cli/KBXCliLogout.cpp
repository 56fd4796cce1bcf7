/*
 * Signs the current account out from the CLI. The command refuses when no account is signed in;
 * otherwise it asks the UI layer to log out and runs the session loop. kbxCliLogout hands its work
 * to finishAfterRefresh: it reports the signed-out account, calls the auth module's logout, and
 * reports any account switched to.
 */
#include "cli/KBXCliLogout.h"

#include "application/KBXAuthModule.h"
#include "application/KBXBizLayer.h"
#include "application/KBXUICoordinator.h"
#include "cli/KBXCliCommand.h"
#include "cli/KBXCliIO.h"
#include "cli/KBXCliSession.h"
#include "cli/KBXCliVerification.h"

void kbxCliLogout(KBXCliSession &session)
{
    // Read before logout, because username() names the next account once a switch happens.
    const QString email = session.authModule()->username();
    KBXCliSession *s = &session;
    // With another account left, the core signs it in and refreshes; the command
    // ends when that refresh has ended.
    session.finishAfterRefresh([s, email] {
        KBXCliIO::out(QStringLiteral("Signed out %1.").arg(email));
        s->authModule()->logout([s, email](bool switchedToAnother, const KBXOptError &error) {
            // Without a switch the command ends at once with Ok; a successful switch does not call
            // finish here.
            if (!switchedToAnother) {
                s->finish(KBXCliExit::Ok);
                return;
            }
            if (error) {
                KBXCliIO::fail(*error, KBXCliVerification::signInMessage(*error));
                s->finish(KBXCliExit::Failed);
                return;
            }
            KBXCliIO::out(QStringLiteral("Signed in as %1.").arg(s->authModule()->username()));
        });
    });
}

int kbxCliLogoutCommand(KBXCliSession &session, const KBXCliArguments &)
{
    // An empty username means no account is signed in; the command fails without starting the
    // loop.
    if (session.authModule()->username().isEmpty()) {
        KBXCliIO::fail(KBXCliError::make(KBXCliError::NotSignedIn, QStringLiteral("No account is signed in")));
        return KBXCliExit::Failed;
    }
    session.client();
    session.bizLayer()->uiLayer()->logout();
    return session.exec();
}
