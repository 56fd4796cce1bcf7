/*
 * Signs accounts in and out, of two kinds: web accounts with an email and password (with two-step
 * verification) and API key accounts identified by issuer, key ID and vendor number. Secrets go to
 * the keyring encrypted with PassPhrase; accounts and teams are written to the store in write
 * transactions; the settings keys LoginEmail and CurrentProviderId are the shared state that
 * currentAccount, currentTeam and isLogin derive from. A web sign-in runs signinWithEmail, then
 * finishSignIn stores the password and then records the user detail. Switching, relogin and queued
 * failures all end in continueWithEngine, which reports the completion, then either sets Idle or
 * starts the refresh engine.
 */
#include "application/KBXAuthModule.h"

#include "api/KBXAPIKeySigner.h"
#include "api/KBXConnectAPI.h"
#include "api/KBXCookieJar.h"
#include "api/KBXHTTPSession.h"
#include "application/AESCrypt.h"
#include "application/KBXITCModule.h"
#include "application/KBXReportParser.h"
#include "application/KBXUICoordinator.h"
#include "platform/KBXSecretStore.h"
#include "platform/KBXSettings.h"
#include "store/KBXStore.h"
#include "util/KBXLog.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

// AESCrypt::encrypt and decrypt use this phrase for every password and private key this module
// keeps in the keyring, so items stored under one phrase are read back through password() and
// apiKeyPrivateKey() only with the same phrase.
const QString KBXAuthModule::PassPhrase = QStringLiteral("Vt3KpXw9RmZq2LhNc7YbGf4DsJ8eUa6TyQo1MiWv5HzEr0BnPk");

namespace {

// Writes the account of a user detail record, its teams and the current provider
// inside a write transaction. The current provider always ends up one of this
// account's own teams: the team the session acts for when the record lists it,
// else the first team listed; the team of an account signed in earlier never stays.
void recordAccountAndTeams(KBXStoreContext &context, KBXSettings *settings, const QString &email,
                           const QJsonValue &userDetail)
{
    // The account is keyed by email; when it cannot be found or created, or its update fails, the
    // function returns before touching settings, so the current provider id keeps its earlier
    // value.
    std::optional<KBMAccount> account = context.findOrCreateAccount(email);
    if (!account)
        return;
    account->email = email;
    if (!context.update(*account))
        return;

    const QJsonObject data = userDetail.toObject().value(QLatin1String("data")).toObject();
    const QString session = KBXReportParser::textOf(
        data.value(QLatin1String("sessionToken")).toObject().value(QLatin1String("contentProviderId")));

    // `listed` gathers every provider id the record names, even after a team write failed, so the
    // choice of current team below still sees all of them; `teamsWritten` only stops further
    // writes after the first failure.
    QStringList listed;
    bool teamsWritten = true;
    for (const QJsonValue &entry : data.value(QLatin1String("associatedAccounts")).toArray()) {
        const QJsonObject provider = entry.toObject().value(QLatin1String("contentProvider")).toObject();
        const QString providerId = KBXReportParser::textOf(provider.value(QLatin1String("contentProviderId")));
        if (providerId.isEmpty())
            continue; // a team is keyed by its provider id
        listed << providerId;
        if (!teamsWritten)
            continue;
        // Teams are keyed by provider id, and belongTo is set to this account even when the team
        // was filed under another account before.
        std::optional<KBMTeam> team = context.findOrCreateTeam(providerId);
        if (!team) {
            teamsWritten = false;
            continue;
        }
        team->providerId = providerId;
        team->name = KBXReportParser::textOf(provider.value(QLatin1String("name")));
        team->belongTo = account->id;
        if (!context.update(*team))
            teamsWritten = false;
    }

    // Examples: session "B" with listed [A, B] gives B; session "B" with listed [A, C] gives A and
    // the warning below; session "B" with nothing listed gives B; no session and nothing listed
    // gives an empty id.
    QString current;
    if (!session.isEmpty() && (listed.isEmpty() || listed.contains(session)))
        current = session;
    else if (!listed.isEmpty())
        current = listed.first();
    if (!session.isEmpty() && current != session)
        KBXLogWarning(QStringLiteral("The session of %1 acts for a team it does not list; %2 becomes current")
                          .arg(email, current));
    // Removing the key rather than leaving it keeps the previous account's team from staying
    // current when this record names no team at all.
    if (current.isEmpty())
        settings->remove(KBXSettingsKey::CurrentProviderId);
    else
        settings->setString(KBXSettingsKey::CurrentProviderId, current);
    settings->flush();
}

// Errors raised by this module rather than by the keyring or the network carry the Korbex domain.
KBXError clientError(qint64 code, const QString &description)
{
    return KBXError(QString::fromLatin1(KBXErrorDomain::Korbex), code, description);
}

} // namespace

KBXAuthModule::KBXAuthModule(KBXBizLayer *bizLayer, KBXBizServices services, QObject *parent)
    : QObject(parent), m_bizLayer(bizLayer), m_services(std::move(services))
{
}

KBXAuthModule::~KBXAuthModule() = default;

QString KBXAuthModule::username() const
{
    return settings()->string(KBXSettingsKey::LoginEmail);
}

// The password of the current login email, decrypted. `error` is reset first so a caller never
// reads a stale error; when a pointer is given, every empty return fills it in.
std::optional<QString> KBXAuthModule::password(KBXOptError *error) const
{
    if (error)
        error->reset();
    // Fills `error` in the Keychain domain only when the caller passed a pointer, and returns an
    // empty value either way.
    const auto missing = [error](qint64 code, const QString &message) -> std::optional<QString> {
        if (error)
            *error = KBXError(QString::fromLatin1(KBXErrorDomain::Keychain), code, message);
        return std::nullopt;
    };
    const QString email = username();
    if (email.isEmpty())
        return missing(KBXSecretStoreError::NoItem, QStringLiteral("No Apple ID is stored."));
    const std::shared_ptr<KBXSecretStore> secrets = m_services.secretStoreOrShared();
    const std::optional<QString> cipherText = secrets->password(email, error);
    if (!cipherText) {
        // The keyring filled in its own error; that error is passed on unchanged.
        if (error && *error)
            return std::nullopt;
        // An item that is there but not given: a locked keyring that was not opened.
        if (secrets->hasPassword(email))
            return missing(KBXSecretStoreError::Failed,
                           QStringLiteral("The keyring did not give the password for %1: is it locked?").arg(email));
        return missing(KBXSecretStoreError::NoItem,
                       QStringLiteral("The keyring holds no password for %1; sign in again.").arg(email));
    }
    // Keyring items hold ciphertext; storeCredentials and loginWithAPIKey encrypt with the same
    // phrase.
    std::optional<QString> plain = AESCrypt::decrypt(*cipherText, PassPhrase);
    if (!plain) {
        KBXLogError(QStringLiteral("keychain: the stored password of %1 does not decrypt").arg(email));
        return missing(KBXSecretStoreError::Failed,
                       QStringLiteral("The password kept in the keyring for %1 could not be read; sign in again.").arg(email));
    }
    return plain;
}

QString KBXAuthModule::providerId() const
{
    return settings()->string(KBXSettingsKey::CurrentProviderId);
}

// Looked up by the login email in the store's current context, so it returns nothing once the
// email is removed, even while the account's rows remain.
std::optional<KBMAccount> KBXAuthModule::currentAccount() const
{
    const QString email = username();
    KBXStore *s = store();
    if (email.isEmpty() || !s)
        return std::nullopt;
    return s->currentContext()->findAccountByEmail(email);
}

std::optional<KBMTeam> KBXAuthModule::currentTeam() const
{
    // The provider id outlives a sign-out; without a signed-in account there is
    // no current team, so nothing of the last account's figures is shown.
    const QString provider = providerId();
    KBXStore *s = store();
    if (provider.isEmpty() || username().isEmpty() || !s)
        return std::nullopt;
    return s->currentContext()->findTeamByProviderId(provider);
}

// Only whether the keyring holds an item is checked, not whether it decrypts: "apikey:issuer:key"
// for an API key account, the email for a web account.
bool KBXAuthModule::isLogin() const
{
    const QString email = username();
    if (email.isEmpty())
        return false;
    if (const std::optional<KBMAccount> account = currentAccount(); account && account->isAPIKey())
        return m_services.secretStoreOrShared()->hasPassword(apiKeySecretAccount(account->issuerID, account->keyID));
    return m_services.secretStoreOrShared()->hasPassword(email);
}

bool KBXAuthModule::isAPIKeyAccount() const
{
    const std::optional<KBMAccount> account = currentAccount();
    return account && account->isAPIKey();
}

// Example: a blank name with vendor number " 851 " gives "Vendor 851". The name becomes the
// account's email field, so it is what isAccountStored compares.
QString KBXAuthModule::apiKeyAccountName(const KBXAPIKeyCredentials &credentials)
{
    const QString name = credentials.name.trimmed();
    return name.isEmpty() ? QStringLiteral("Vendor %1").arg(credentials.vendorNumber.trimmed()) : name;
}

// Example: issuer "abc" and key "K1" give "apikey:abc:K1"; the prefix keeps key items apart from
// web passwords, which are stored under the email itself.
QString KBXAuthModule::apiKeySecretAccount(const QString &issuerID, const QString &keyID)
{
    return QStringLiteral("apikey:%1:%2").arg(issuerID, keyID);
}

// Returns nothing both when no item exists and when it does not decrypt; connectAPI reports both
// cases with the same message.
std::optional<QByteArray> KBXAuthModule::apiKeyPrivateKey(const KBMAccount &account) const
{
    const std::optional<QString> cipherText =
        m_services.secretStoreOrShared()->password(apiKeySecretAccount(account.issuerID, account.keyID));
    if (!cipherText)
        return std::nullopt;
    const std::optional<QString> plain = AESCrypt::decrypt(*cipherText, PassPhrase);
    if (!plain)
        return std::nullopt;
    return plain->toUtf8();
}

void KBXAuthModule::setStatus(qint64 status)
{
    if (m_bizLayer)
        m_bizLayer->setStatus(status);
}

// On success returns no error after the login email is written. The password is written first, and
// the login email only after the keyring accepted it.
KBXOptError KBXAuthModule::storeCredentials(const QString &username, const QString &password)
{
    // The password first: without it no later start or command finds the account
    // signed in, so an account whose password the keyring refused is not recorded.
    if (KBXOptError error = m_services.secretStoreOrShared()->setPassword(username, AESCrypt::encrypt(password, PassPhrase))) {
        // The keyring's code is kept, the message names the account and falls back to toString()
        // when the keyring gave no description, and the original error stays available in
        // `underlying`.
        KBXError refused(QString::fromLatin1(KBXErrorDomain::Keychain), error->code,
                         QStringLiteral("The keyring did not store the password of %1: %2")
                             .arg(username, error->description.isEmpty() ? error->toString() : error->description));
        refused.underlying = std::make_shared<KBXError>(*error);
        return refused;
    }
    KBXSettings *s = settings();
    s->setString(KBXSettingsKey::LoginEmail, username);
    s->flush();
    return std::nullopt;
}

// The completion runs with no error once the user detail write has finished, even if that write
// failed: recordUserDetail only logs save errors. It never runs when this module is destroyed
// first.
void KBXAuthModule::finishSignIn(const QString &username, const QString &password, const QJsonValue &userDetail,
                                 const Completion &completion)
{
    if (KBXOptError error = storeCredentials(username, password)) {
        KBXLogError(error->toString());
        if (completion)
            completion(error);
        return;
    }
    QPointer<KBXAuthModule> weak(this);
    recordUserDetail(username, userDetail, [weak, completion]() {
        if (weak && completion)
            completion(std::nullopt);
    });
}

// The two-step handler is handed straight to the client. The completion runs here only on a
// sign-in error, otherwise through finishSignIn.
void KBXAuthModule::loginWithUsername(const QString &username, const QString &password,
                                      TwoStepHandler handleTwoStep, Completion completion)
{
    QPointer<KBXAuthModule> weak(this);
    client()->signinWithEmail(
        username, password, std::move(handleTwoStep),
        [weak, username, password, completion](const QJsonValue &userDetail, const KBXOptError &error) {
            if (!weak)
                return;
            if (error) {
                if (completion)
                    completion(error);
                return;
            }
            weak->finishSignIn(username, password, userDetail, completion);
        });
}

// `done` runs exactly once: at once when there is no store, otherwise after the write transaction
// ends, whether or not it saved.
void KBXAuthModule::recordUserDetail(const QString &email, const QJsonValue &userDetail, std::function<void()> done)
{
    KBXStore *store = this->store();
    if (!store) {
        done();
        return;
    }
    KBXSettings *settings = this->settings();
    store->performWrite(
        [settings, email, userDetail](KBXStoreContext &context) {
            recordAccountAndTeams(context, settings, email, userDetail);
        },
        [done](bool, const KBXOptError &saveError) {
            if (saveError)
                KBXLogError(saveError->toString());
            done();
        });
}

// Forwards the request for a new verification code to the web client.
void KBXAuthModule::sendTwoStepCodeVia(uint channel, const QJsonValue &deviceID,
                                       ItunesClient::TwoStepCompletion completion)
{
    client()->sendTwoStepCodeVia(channel, deviceID, std::move(completion));
}

void KBXAuthModule::handleTwoFactor(const QString &code, const QString &username, const QString &password,
                                    const QJsonValue &deviceID, uint authType, Completion completion)
{
    QPointer<KBXAuthModule> weak(this);
    client()->handleTwoFactor(code, deviceID, authType, [weak, username, password, completion](const KBXOptError &error) {
        if (!weak)
            return;
        if (error) {
            if (completion)
                completion(error);
            return;
        }
        // The accepted code only made this machine trusted; the web session and the
        // account's teams come from signing in once more, which the trust now lets
        // through without a code. The account is then recorded exactly as after a
        // direct sign-in, with its own team current.
        auto askedAgain = [completion](const QString &, const QString &, uint, const std::optional<QJsonArray> &,
                                       const KBXOptError &error) {
            // A second request for verification, after a code was accepted, ends the sign-in: the
            // error reported with it, or Unauthorized when there is none.
            if (completion)
                completion(error ? *error
                                 : clientError(KBXClientError::Unauthorized,
                                               QStringLiteral("The service asked for verification again after the "
                                                              "code was accepted")));
        };
        weak->loginWithUsername(username, password, askedAgain, completion);
    });
}

KBXAuthModule::TwoStepHandler KBXAuthModule::showTwoStepWindowHandler()
{
    QPointer<KBXAuthModule> weak(this);
    return [weak](const QString &email, const QString &password, uint authType,
                  const std::optional<QJsonArray> &trustedDevices, const KBXOptError &error) {
        if (!weak)
            return;
        // Either the business layer or its UI layer may be absent, and with no window the
        // verification cannot go on.
        KBXUICoordinator *ui = weak->m_bizLayer ? weak->m_bizLayer->uiLayer() : nullptr;
        // Otherwise the status would stay at 3 ("Refreshing...") for ever.
        if (error || !ui) {
            KBXLogError(error ? error->toString()
                              : QStringLiteral("%1 must be verified, but there is no window to do it").arg(email));
            weak->setStatus(KBXAppStatus::Idle);
            return;
        }
        ui->showTwoStepWindowWithEmail(email, password, authType, trustedDevices);
    };
}

// Sets the status to Refreshing, makes `account` the login, and signs it in if it is a web
// account; `signedIn` runs before the refresh starts. The login email is written before anything
// else because password() and currentAccount() read it.
void KBXAuthModule::switchToAccount(const KBMAccount &account, Completion signedIn)
{
    setStatus(KBXAppStatus::Refreshing);
    KBXSettings *s = settings();
    s->setString(KBXSettingsKey::LoginEmail, account.email);
    if (account.isAPIKey()) {
        // Nothing to sign in: its one team becomes current and the refresh begins.
        s->setString(KBXSettingsKey::CurrentProviderId, account.vendorNumber);
        s->flush();
        continueWithEngine(std::nullopt, signedIn, &KBXITCModule::refreshData);
        return;
    }
    s->flush();
    KBXOptError readError;
    const std::optional<QString> stored = password(&readError); // of account.email, now the current one
    if (!stored) {
        // password() fills readError on every empty return when given a pointer, so it holds a
        // value here. Going through failLater makes the completion arrive later, as it would after
        // a request.
        failLater(*readError, signedIn, &KBXITCModule::refreshData);
        return;
    }

    QPointer<KBXAuthModule> weak(this);
    const QString email = account.email;
    client()->signinWithEmail(
        email, *stored, showTwoStepWindowHandler(),
        [weak, email, signedIn](const QJsonValue &userDetail, const KBXOptError &error) {
            if (!weak)
                return;
            if (error) {
                weak->continueWithEngine(error, signedIn, &KBXITCModule::refreshData);
                return;
            }
            // The new session acts for a team of this account, not for the team of the
            // account we came from: record its teams and make the session's team current
            // before refreshing, or the refresh would file this account's catalogue
            // under the previous account's team.
            weak->recordUserDetail(email, userDetail, [weak, signedIn]() {
                if (weak)
                    weak->continueWithEngine(std::nullopt, signedIn, &KBXITCModule::refreshData);
            });
        });
}

// The provider id is saved before the client is asked, so settings name the new team even when the
// web switch fails; continueWithEngine then only sets Idle.
void KBXAuthModule::switchTeam(const KBMTeam &team, Completion switched)
{
    setStatus(KBXAppStatus::Refreshing);
    KBXSettings *s = settings();
    s->setString(KBXSettingsKey::CurrentProviderId, team.providerId);
    s->flush();
    QPointer<KBXAuthModule> weak(this);
    client()->refreshTeamWithProviderId(team.providerId, [weak, switched](const KBXOptError &error) {
        if (weak)
            weak->continueWithEngine(error, switched, &KBXITCModule::refreshData);
    });
}

void KBXAuthModule::relogin(Completion signedIn)
{
    setStatus(KBXAppStatus::Refreshing);
    // API key accounts fail through failLater, so `signedIn` runs after this call returns, as it
    // does on the sign-in path.
    if (isAPIKeyAccount()) {
        // A refused token is not cured by signing in again: the key itself was refused.
        const KBXError refused(QString::fromLatin1(KBXErrorDomain::Korbex), KBXClientError::Unauthorized,
                               QStringLiteral("The key was refused: check the issuer ID, the key ID and that the key "
                                              "is still active."));
        failLater(refused, signedIn, &KBXITCModule::startRefresh);
        return;
    }
    TwoStepHandler handler = showTwoStepWindowHandler();
    // The window handler only logs and sets Idle on a two-step error, so the wrapper also reports
    // that error to `signedIn`; without an error, the verification window takes over and
    // `signedIn` is not called here.
    if (signedIn)
        handler = [handler, signedIn](const QString &email, const QString &password, uint authType,
                                      const std::optional<QJsonArray> &trustedDevices, const KBXOptError &error) {
            handler(email, password, authType, trustedDevices, error);
            if (error)
                signedIn(error);
        };
    KBXOptError readError;
    const std::optional<QString> stored = password(&readError);
    if (!stored) {
        failLater(*readError, signedIn, &KBXITCModule::startRefresh);
        return;
    }
    QPointer<KBXAuthModule> weak(this);
    loginWithUsername(username(), *stored, handler, [weak, signedIn](const KBXOptError &error) {
        if (weak)
            weak->continueWithEngine(error, signedIn, &KBXITCModule::startRefresh);
    });
}

// Queued on this object's event loop, so the completion runs after the caller has returned; it is
// dropped if this module is destroyed first.
void KBXAuthModule::failLater(const KBXError &error, Completion completion, void (KBXITCModule::*next)())
{
    QPointer<KBXAuthModule> weak(this);
    QMetaObject::invokeMethod(
        this,
        [weak, error, completion = std::move(completion), next] {
            if (weak)
                weak->continueWithEngine(error, completion, next);
        },
        Qt::QueuedConnection);
}

// `completion` always runs first. An error then sets the status to Idle and starts nothing; no
// error calls `next` (refreshData or startRefresh) on the ITC module when there is one.
void KBXAuthModule::continueWithEngine(const KBXOptError &error, const Completion &completion,
                                       void (KBXITCModule::*next)())
{
    if (completion)
        completion(error);
    if (error) {
        setStatus(KBXAppStatus::Idle);
        return;
    }
    if (KBXITCModule *itc = m_bizLayer ? m_bizLayer->itcModule() : nullptr)
        (itc->*next)();
}

// The refresh is started first, then the status is set to Refreshing.
void KBXAuthModule::beginRefreshAfterSignIn()
{
    if (KBXITCModule *itc = m_bizLayer ? m_bizLayer->itcModule() : nullptr)
        itc->startRefresh();
    setStatus(KBXAppStatus::Refreshing);
}

void KBXAuthModule::cleanUp()
{
    // Every step runs whatever the one before it found.
    const QString email = username();
    // The account must be looked up before LoginEmail is removed below, since currentAccount()
    // finds it through that email.
    if (const std::optional<KBMAccount> account = currentAccount(); account && account->isAPIKey()) {
        const QString item = apiKeySecretAccount(account->issuerID, account->keyID);
        if (KBXOptError error = m_services.secretStoreOrShared()->deletePassword(item))
            KBXLogError(QStringLiteral("The key of %1 could not be removed from the keyring: %2")
                            .arg(email, error->toString()));
    } else if (!email.isEmpty()) {
        if (KBXOptError error = m_services.secretStoreOrShared()->deletePassword(email))
            KBXLogError(QStringLiteral("The password of %1 could not be removed from the keyring: %2")
                            .arg(email, error->toString()));
    }
    KBXSettings *s = settings();
    // CurrentProviderId is left in place; currentTeam() returns nothing while no login email is
    // set.
    s->remove(KBXSettingsKey::LoginEmail);
    s->remove(KBXSettingsKey::LastRefreshTime);
    s->flush();
    if (KBXStore *db = store(); db && !email.isEmpty()) {
        // Its teams, apps and records go with it.
        db->mainContext()->deleteAccountsWithEmail(email);
        db->saveMainContext();
    }
    // The web session of every account ends with the cookies.
    if (ItunesClient *c = client(); c && c->manager())
        if (KBXCookieJar *jar = c->manager()->cookieJar())
            jar->deleteAll();
}

// Calls done(true, error) when another stored account is switched to, with the error of that
// switch; calls done(false, no error) when none is left, after stopping the refresh and showing
// the login window.
void KBXAuthModule::logout(LogoutCompletion done)
{
    cleanUp();
    KBXStore *db = store();
    const std::optional<KBMAccount> next = db ? db->mainContext()->firstAccount() : std::nullopt;
    if (next) {
        switchToAccount(*next, [done](const KBXOptError &error) {
            if (done)
                done(true, error);
        });
        return;
    }
    if (KBXITCModule *itc = m_bizLayer ? m_bizLayer->itcModule() : nullptr)
        itc->stopRefresh();
    setStatus(KBXAppStatus::NotLoggedIn);
    if (KBXUICoordinator *ui = m_bizLayer ? m_bizLayer->uiLayer() : nullptr) {
        ui->hidePopup();
        ui->showLoginWindow();
    }
    if (done)
        done(false, std::nullopt);
}

// Created once on first use and owned by this module. Its endpoints come from the web client when
// there is one, otherwise from KBXEndpoints::fromEnvironmentOrExit.
KBXConnectAPI *KBXAuthModule::apiClient()
{
    if (!m_connectAPI) {
        ItunesClient *c = client();
        m_connectAPI = new KBXConnectAPI(c ? c->endpoints() : KBXEndpoints::fromEnvironmentOrExit(), nullptr, this);
    }
    return m_connectAPI;
}

// Returns the shared client with the current API key account's credentials read again from the
// keyring on each call, or null with a NoCredentials error in `problem` when there is no such
// account, no readable key or an unparsable key.
KBXConnectAPI *KBXAuthModule::connectAPI(KBXError *problem)
{
    auto fail = [problem](const QString &message) -> KBXConnectAPI * {
        if (problem)
            *problem = KBXError(QString::fromLatin1(KBXErrorDomain::Korbex), KBXConnectAPIError::NoCredentials, message);
        return nullptr;
    };
    const std::optional<KBMAccount> account = currentAccount();
    if (!account || !account->isAPIKey())
        return fail(QStringLiteral("No API key account is current"));
    const std::optional<QByteArray> pem = apiKeyPrivateKey(*account);
    if (!pem)
        return fail(QStringLiteral("The keyring holds no usable key for %1; add the API key again").arg(account->email));
    QString keyProblem;
    std::shared_ptr<KBXAPIKeySigner> signer = KBXAPIKeySigner::fromPEM(*pem, &keyProblem);
    if (!signer)
        return fail(QStringLiteral("The stored key of %1 is unusable: %2").arg(account->email, keyProblem));
    KBXConnectAPI *api = apiClient();
    api->setCredentials(account->issuerID, account->keyID, std::move(signer));
    return api;
}

// Compares against the account's email field, which for API key accounts holds the name from
// apiKeyAccountName.
bool KBXAuthModule::isAccountStored(const QString &name) const
{
    KBXStore *store = this->store();
    return store && store->mainContext()->findAccountByEmail(name).has_value();
}

void KBXAuthModule::loginWithAPIKey(const KBXAPIKeyCredentials &given, Completion completion)
{
    KBXAPIKeyCredentials credentials = given;
    credentials.issuerID = credentials.issuerID.trimmed();
    credentials.keyID = credentials.keyID.trimmed();
    credentials.vendorNumber = credentials.vendorNumber.trimmed();
    credentials.name = apiKeyAccountName(credentials);
    QPointer<KBXAuthModule> weak(this);
    // The error reaches the completion through the event loop, on this module or, if it is gone,
    // on the application object.
    auto failWith = [weak, completion](const KBXError &error) {
        // Always later, as a request's completion would come.
        QMetaObject::invokeMethod(
            weak ? static_cast<QObject *>(weak.data()) : QCoreApplication::instance(),
            [completion, error] {
                if (completion)
                    completion(error);
            },
            Qt::QueuedConnection);
    };
    const QString problem = validateAPIKeyCredentials(credentials);
    // Only a null string means the credentials passed; an empty but non-null message still fails.
    if (!problem.isNull()) {
        failWith(KBXError(QString::fromLatin1(KBXErrorDomain::Korbex), KBXConnectAPIError::NoCredentials, problem));
        return;
    }
    // Example: two keys both left unnamed with vendor number 851 are both named "Vendor 851", so
    // the second is refused as already stored.
    if (isAccountStored(credentials.name)) {
        failWith(KBXError(QString::fromLatin1(KBXErrorDomain::Korbex), KBXConnectAPIError::AlreadyStored,
                          QString::fromLatin1(AlreadyStoredMessage)));
        return;
    }
    QString keyProblem;
    std::shared_ptr<KBXAPIKeySigner> signer = KBXAPIKeySigner::fromPEM(credentials.privateKey, &keyProblem);
    if (!signer) {
        failWith(KBXError(QString::fromLatin1(KBXErrorDomain::Korbex), KBXConnectAPIError::NoCredentials, keyProblem));
        return;
    }
    KBXConnectAPI *api = apiClient();
    // The shared client keeps these credentials after a failed check, until the next connectAPI()
    // or loginWithAPIKey() sets them again.
    api->setCredentials(credentials.issuerID, credentials.keyID, std::move(signer));
    // checkKey tries the key against the vendor number; only a passing key is stored.
    api->checkKey(credentials.vendorNumber, [weak, credentials, completion](const KBXOptError &error) {
        if (!weak)
            return;
        if (error) {
            if (completion)
                completion(error);
            return;
        }
        // The key first: without it the account could never refresh, so an account
        // whose key the keyring refused is not recorded.
        const QString item = apiKeySecretAccount(credentials.issuerID, credentials.keyID);
        // The private key's bytes are read as UTF-8 text and stored encrypted; apiKeyPrivateKey
        // turns them back into bytes.
        const QString cipherText = AESCrypt::encrypt(QString::fromUtf8(credentials.privateKey), PassPhrase);
        if (KBXOptError refusal = weak->m_services.secretStoreOrShared()->setPassword(item, cipherText)) {
            KBXError refused(QString::fromLatin1(KBXErrorDomain::Keychain), refusal->code,
                             QStringLiteral("The keyring did not store the key of %1: %2")
                                 .arg(credentials.name,
                                      refusal->description.isEmpty() ? refusal->toString() : refusal->description));
            refused.underlying = std::make_shared<KBXError>(*refusal);
            KBXLogError(refused.toString());
            if (completion)
                completion(refused);
            return;
        }
        // A store error is logged and passed on as the completion's error.
        weak->recordAPIKeyAccount(credentials, [weak, completion](const KBXOptError &saveError) {
            if (!weak)
                return;
            if (saveError)
                KBXLogError(saveError->toString());
            if (completion)
                completion(saveError);
        });
    });
}

// With no store, `done` runs at once with a Store-domain error. Otherwise the account, keyed by
// its name, and its one team, keyed by the vendor number, are written in one transaction.
void KBXAuthModule::recordAPIKeyAccount(const KBXAPIKeyCredentials &credentials,
                                        std::function<void(const KBXOptError &)> done)
{
    KBXStore *store = this->store();
    if (!store) {
        done(KBXError(QString::fromLatin1(KBXErrorDomain::Store), 1, QStringLiteral("The local store is not open")));
        return;
    }
    KBXSettings *settings = this->settings();
    QPointer<KBXAuthModule> weak(this);
    store->performWrite(
        [credentials](KBXStoreContext &context) {
            std::optional<KBMAccount> account = context.findOrCreateAccount(credentials.name);
            if (!account)
                return;
            account->email = credentials.name;
            account->kind = QString::fromLatin1(KBMAccount::APIKeyKind);
            account->issuerID = credentials.issuerID;
            account->keyID = credentials.keyID;
            account->vendorNumber = credentials.vendorNumber;
            if (!context.update(*account))
                return;
            // Its one team, keyed by the vendor number like a provider id.
            std::optional<KBMTeam> team = context.findOrCreateTeam(credentials.vendorNumber);
            if (!team)
                return;
            team->providerId = credentials.vendorNumber;
            team->name = credentials.name;
            team->belongTo = account->id;
            context.update(*team);
        },
        [weak, settings, credentials, done](bool, const KBXOptError &saveError) {
            // On a failed save, the key just put in the keyring is removed again, so no key is
            // left for an account that was not recorded.
            if (!saveError) {
                // Current only once it is stored, so no start finds half an account.
                settings->setString(KBXSettingsKey::LoginEmail, credentials.name);
                settings->setString(KBXSettingsKey::CurrentProviderId, credentials.vendorNumber);
                settings->flush();
            } else if (weak) {
                weak->m_services.secretStoreOrShared()->deletePassword(
                    apiKeySecretAccount(credentials.issuerID, credentials.keyID));
            }
            done(saveError);
        });
}
