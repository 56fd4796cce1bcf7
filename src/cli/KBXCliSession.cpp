/*
 * Owns the objects one command needs and the event loop it waits in. open() must succeed first:
 * until the business layer exists, authModule() and itcModule() return null. Commands chain
 * signInStoredAccount, finishAfterRefresh and exec. Each path ends in finish(), which stops the
 * loop and fixes the exit code; the first call wins. Teardown releases the business layer before
 * the store it was handed, and clears the shared store only while it is still this one.
 */
#include "cli/KBXCliSession.h"

#include "api/ItunesClient.h"
#include "application/KBXAuthModule.h"
#include "application/KBXBizLayer.h"
#include "application/KBXITCModule.h"
#include "cli/KBXCliIO.h"
#include "cli/KBXCliUICoordinator.h"
#include "cli/KBXCliVerification.h"
#include "platform/KBXSecretStore.h"
#include "platform/KBXSettings.h"
#include "store/KBXEventBus.h"
#include "store/KBXStore.h"

#include <QObject>

// The UI coordinator keeps a back pointer to this session. It is built here so it exists before
// open() hands it to the business layer.
KBXCliSession::KBXCliSession() : m_ui(std::make_unique<KBXCliUICoordinator>(this)) {}

KBXCliSession::~KBXCliSession()
{
    // The business layer holds a pointer to m_store through its services, so it goes first.
    m_bizLayer.reset();
    // Only this session's own store is cleared; a shared store set elsewhere is left in place.
    if (m_store && KBXStore::shared() == m_store.get())
        KBXStore::setShared(nullptr);
    m_store.reset();
}

KBXOptError KBXCliSession::open()
{
    m_store = std::make_unique<KBXStore>();
    // On failure the shared store is not set and m_bizLayer stays null.
    if (KBXOptError error = m_store->open())
        return error;
    KBXStore::setShared(m_store.get());
    KBXBizServices services;
    services.store = m_store.get();
    m_bizLayer = std::make_unique<KBXBizLayer>(m_ui.get(), std::move(services));
    return std::nullopt;
}

ItunesClient *KBXCliSession::client() { return ItunesClient::sharedClient(); }

KBXSettings *KBXCliSession::settings() const { return KBXSettings::shared(); }

KBXAuthModule *KBXCliSession::authModule() const { return m_bizLayer ? m_bizLayer->authModule() : nullptr; }

KBXITCModule *KBXCliSession::itcModule() const { return m_bizLayer ? m_bizLayer->itcModule() : nullptr; }

int KBXCliSession::exec()
{
    // A loop quit before exec() would have no effect, so after an early finish the loop is not
    // entered at all; otherwise it would never return.
    if (!m_finished)
        m_loop.exec();
    return m_exitCode;
}

void KBXCliSession::finish(int exitCode)
{
    // Only the first call counts. A later one, such as refreshFinished after the give-up path has
    // failed the command, changes neither the code nor the loop.
    if (m_finished)
        return;
    m_finished = true;
    m_exitCode = exitCode;
    m_loop.quit();
}

void KBXCliSession::signInStoredAccount(std::function<void()> then)
{
    // Requires a successful open(); auth is null otherwise.
    KBXAuthModule *auth = authModule();
    // An Apple ID's password is read here, once; without its item nobody is signed in.
    const bool apiKey = auth->isAPIKeyAccount();
    KBXOptError readError;
    // Only an Apple ID account reads its password. A failed read leaves the error in readError.
    const std::optional<QString> stored = apiKey ? std::nullopt : auth->password(&readError);
    const bool noItem = readError && readError->domain == QLatin1String(KBXErrorDomain::Keychain)
        && readError->code == KBXSecretStoreError::NoItem;
    // For an Apple ID account, only a missing keychain item means "not signed in". Any other read
    // error goes on to verified(readError) below and ends the command with that error.
    if (apiKey ? !auth->isLogin() : noItem) {
        KBXCliIO::fail(KBXCliError::make(KBXCliError::NotSignedIn,
                                         QStringLiteral("No account is signed in; sign in with: korbex-cli login EMAIL")));
        finish(KBXCliExit::Failed);
        return;
    }
    client(); // a malformed KORBEX_ENDPOINTS ends the process here, before any status change
    m_bizLayer->setStatus(KBXAppStatus::Refreshing);
    // On error the status goes back to Idle, so it does not stay Refreshing after the command has
    // failed.
    auto verified = [this, then](const KBXOptError &error) {
        if (error) {
            m_bizLayer->setStatus(KBXAppStatus::Idle);
            KBXCliIO::fail(*error, KBXCliVerification::signInMessage(*error));
            finish(KBXCliExit::Failed);
            return;
        }
        then();
    };
    if (auth->isAPIKeyAccount()) {
        // Nothing to sign in: every request carries a token made from the stored key.
        then();
        return;
    }
    const QString email = auth->username();
    if (!stored) {
        verified(readError); // nothing is sent without the stored password
        return;
    }
    // The first callback either carries an error or means the service wants verification. In that
    // case the terminal dialogue runs with verified as its end. The second callback carries the
    // final result of the sign-in.
    auth->loginWithUsername(
        email, *stored,
        [this, verified](const QString &email, const QString &password, uint authType,
                         const std::optional<QJsonArray> &devices, const KBXOptError &error) {
            if (error) {
                verified(error);
                return;
            }
            KBXCliIO::err(QStringLiteral("%1 must be verified again.").arg(email));
            KBXCliVerification::run(authModule(), email, password, authType, devices, verified);
        },
        [verified](const KBXOptError &error) {
            verified(error ? KBXOptError(*error) : std::nullopt);
        });
}

void KBXCliSession::finishAfterRefresh(const std::function<void()> &start)
{
    // The watchers are installed once per session; start runs on every call.
    if (!m_refreshWatched) {
        m_refreshWatched = true;
        // The engine signs in again at most once per cycle and then waits for its
        // timer; should a command still see cycle after cycle start, it gives up
        // after a few rounds rather than run for ever.
        kbxSubscribe(itcModule(), KBXAppStatusChangedNotification, bizLayer(), [this](const GLEvent &) {
            // Only changes to Refreshing are counted. With kMaxRefreshStarts at 12, starts 1 to 12
            // pass and the 13th ends the command. Changes that happen before this subscription
            // exists are not counted.
            if (m_bizLayer->status() != KBXAppStatus::Refreshing || ++m_refreshStarts <= kMaxRefreshStarts)
                return;
            m_bizLayer->itcModule()->stopRefresh();
            KBXCliIO::fail(KBXCliError::make(KBXCliError::NoSession,
                                             QStringLiteral("The service keeps refusing the session after signing "
                                                            "in again; giving up")));
            finish(KBXCliExit::Failed);
        });
        // The first refreshFinished ends the command: 0 without an error, otherwise the failure
        // code with the error's text.
        QObject::connect(itcModule(), &KBXITCModule::refreshFinished, itcModule(), [this](const KBXOptError &error) {
            if (error) {
                KBXCliIO::fail(*error, QStringLiteral("Refresh failed: %1").arg(KBXCliIO::describe(*error)));
                finish(KBXCliExit::Failed);
                return;
            }
            finish(KBXCliExit::Ok);
        });
    }
    start();
}
