#include "cli/KBXCliLogout.h"

#include "api/ItunesClient.h"
#include "api/KBXCookieJar.h"
#include "application/KBXAuthModule.h"
#include "application/KBXBizLayer.h"
#include "application/KBXITCModule.h"
#include "application/KBXUICoordinator.h"
#include "cli/KBXCliCommand.h"
#include "cli/KBXCliIO.h"
#include "cli/KBXCliSession.h"
#include "cli/KBXCliVerification.h"
#include "platform/KBXSecretStore.h"
#include "platform/KBXSettings.h"
#include "store/KBXStore.h"

namespace {
// Removes every trace of the signed-in account; each step runs whatever the
// previous one found.
void cleanUp(KBXCliSession &session)
{
    KBXSettings *settings = session.settings();
    const QString email = settings->string(KBXSettingsKey::LoginEmail);
    const std::shared_ptr<KBXSecretStore> secrets = session.bizLayer()->services().secretStoreOrShared();
    if (KBXOptError error = secrets->deletePassword(email))
        KBXCliIO::fail(*error, QStringLiteral("The password of %1 could not be removed from the keyring: %2")
                                   .arg(email, KBXCliIO::describe(*error)));
    settings->remove(KBXSettingsKey::LoginEmail);
    settings->remove(KBXSettingsKey::LastRefreshTime);
    settings->flush();
    KBXStoreContext *context = session.store()->mainContext();
    context->deleteAccountsWithEmail(email);
    session.store()->saveMainContext();
    if (KBXCookieJar *jar = session.client()->manager()->cookieJar())
        jar->deleteAll();
}
} // namespace

void kbxCliLogout(KBXCliSession &session)
{
    const QString email = session.authModule()->username();
    cleanUp(session);
    KBXCliIO::out(QStringLiteral("Signed out %1.").arg(email));

    const std::optional<KBMAccount> next = session.store()->mainContext()->firstAccount();
    if (!next) {
        if (KBXUICoordinator *ui = session.bizLayer()->uiLayer()) {
            ui->hidePopup();
            ui->showLoginWindow();
        }
        session.itcModule()->stopRefresh();
        session.finish(KBXCliExit::Ok);
        return;
    }
    KBXCliIO::out(QStringLiteral("Signing in as %1.").arg(next->email));
    KBXCliSession *s = &session;
    session.finishAfterRefresh([s, next] {
        s->authModule()->switchToAccount(*next, [s](const KBXOptError &error) {
            if (error) {
                KBXCliIO::fail(*error, KBXCliVerification::signInMessage(*error));
                s->finish(KBXCliExit::Failed);
            }
        });
    });
}

int kbxCliLogoutCommand(KBXCliSession &session, const KBXCliArguments &)
{
    if (session.authModule()->username().isEmpty()) {
        KBXCliIO::fail(KBXCliError::make(KBXCliError::NotSignedIn, QStringLiteral("No account is signed in")));
        return KBXCliExit::Failed;
    }
    session.client();
    session.bizLayer()->uiLayer()->logout();
    return session.exec();
}
