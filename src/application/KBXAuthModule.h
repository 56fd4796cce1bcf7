#pragma once

#include "api/ItunesClient.h"
#include "application/KBXAPIKey.h"
#include "application/KBXBizLayer.h"
#include "store/KBMEntities.h"
#include "util/KBXError.h"

#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

// The account module: which Apple ID is signed in and which team is current, the
// Apple ID password encrypted in the secret store, the accounts and teams in the
// store, and the client's sign-in and verification with what must happen locally
// before and after them.
//
// It keeps no state of its own: every getter reads the settings, the secret store
// or the store afresh. Everything runs on the main thread; completions are called
// there and do nothing once the module is gone.
class KBXConnectAPI;

class KBXAuthModule : public QObject {
    Q_OBJECT
public:
    using Completion = std::function<void(const KBXOptError &error)>;
    using TwoStepHandler = ItunesClient::TwoStepHandler;

    // The pass phrase every installation encrypts the stored password with.
    static const QString PassPhrase;

    // bizLayer (may be null) receives the status changes and provides the UI
    // coordinator and the refresh engine.
    explicit KBXAuthModule(KBXBizLayer *bizLayer, KBXBizServices services = {}, QObject *parent = nullptr);
    ~KBXAuthModule() override;

    // The stored Apple ID, or a null text.
    QString username() const;
    // The decrypted password of username(); none without an item (*error then has
    // the code KBXSecretStoreError::NoItem) or when it does not decrypt (Failed), or
    // with the keyring's own error.
    // A sign-in with the stored credentials never goes ahead without it: an empty
    // password sent instead would only be refused, and count against the account.
    std::optional<QString> password(KBXOptError *error = nullptr) const;
    // The current team's provider id, or a null text.
    QString providerId() const;
    // Looked up in the calling thread's store context.
    std::optional<KBMAccount> currentAccount() const;
    std::optional<KBMTeam> currentTeam() const;
    // A stored Apple ID with a secret-store item (not decrypted for this test); for
    // an API key account, its key's item.
    bool isLogin() const;
    // The current account is an API key account (it signs nothing in: every
    // request carries a token made from its key).
    bool isAPIKeyAccount() const;

    // Whether an account of this exact name (an Apple ID's e-mail, an API key
    // account's name) is stored: such a sign-in is refused with AlreadyStoredMessage.
    bool isAccountStored(const QString &name) const;
    static inline const char *const AlreadyStoredMessage = "This account is already logged in.";
    // The name an API key account is stored under: the given name, else "Vendor <number>".
    static QString apiKeyAccountName(const KBXAPIKeyCredentials &credentials);
    // The secret-store account under which an API key's private key is kept.
    static QString apiKeySecretAccount(const QString &issuerID, const QString &keyID);
    // The decrypted private key (PEM) of an API key account; none without an item
    // or when it does not decrypt.
    std::optional<QByteArray> apiKeyPrivateKey(const KBMAccount &account) const;
    // The API client with the current API key account's credentials (the client's
    // endpoints, a session of its own); null with the reason in *problem when the
    // current account is none or its key is missing or unusable.
    KBXConnectAPI *connectAPI(KBXError *problem);

    // Signs in; on success stores the encrypted password, the e-mail, the account,
    // its teams and the current provider (one of the account's own teams), then
    // completes with no error. On an error nothing is stored; a secret store that
    // refuses the password is such an error. handleTwoStep is called instead of
    // completion when the service asks for verification.
    void loginWithUsername(const QString &username, const QString &password, TwoStepHandler handleTwoStep,
                           Completion completion);
    // Adds an App Store Connect API key account: checks the fields and the key, then
    // asks the service once whether the key may read the vendor's sales reports; on
    // success stores the private key in the secret store, the account with its one
    // team, makes it current and completes with no error (the caller then begins the
    // refresh, as after a password sign-in). On an error nothing is stored.
    void loginWithAPIKey(const KBXAPIKeyCredentials &credentials, Completion completion);
    // Passed to the client unchanged.
    void sendTwoStepCodeVia(uint channel, const QJsonValue &deviceID, ItunesClient::TwoStepCompletion completion);
    // Submits a verification code; once it is accepted, signs in again (the machine
    // is now trusted) and records everything as loginWithUsername does.
    void handleTwoFactor(const QString &code, const QString &username, const QString &password,
                         const QJsonValue &deviceID, uint authType, Completion completion);
    // Makes a stored account current and signs it in; then a refresh, or status 1.
    // signedIn (optional) learns the sign-in's outcome first, before the refresh starts.
    void switchToAccount(const KBMAccount &account, Completion signedIn = {});
    // Makes a stored team current and moves the web session to it; then a refresh,
    // or status 1. switched (optional) learns the team switch's outcome first.
    void switchTeam(const KBMTeam &team, Completion switched = {});
    // Signs the current account in again; then the refresh engine starts anew, or
    // status 1. signedIn (optional) learns a failed sign-in, or a verification that
    // could not even start, and a successful sign-in before the refresh starts.
    void relogin(Completion signedIn = {});

    // After a sign-in or verification made in a window or at the prompt: the
    // refresh engine starts (an immediate refresh, then the timer) and the status
    // becomes 3.
    void beginRefreshAfterSignIn();

    // Signs the current account out, the one clean-up both front ends use: its
    // password leaves the secret store, the login e-mail and last refresh time
    // leave the settings, its stored account goes (the store's delete rules decide
    // what becomes of its teams and their data), and every cookie is removed.
    // Then the first other stored account becomes current and signs in (as
    // switchToAccount), or, with none left, the refresh engine stops, the status
    // becomes 0 and the UI coordinator hides the popup and shows the login window. done (optional) learns which of the two
    // happened, and the other account's sign-in error if any.
    using LogoutCompletion = std::function<void(bool switchedToAnother, const KBXOptError &error)>;
    void logout(LogoutCompletion done = {});

    // The two-step handler of a stored account signing in again: it hands the
    // request to the UI coordinator's verification window. Without a coordinator,
    // or when the client could not even fetch the verification options, the
    // sign-in has ended there and the status goes to 1.
    TwoStepHandler showTwoStepWindowHandler();

private:
    void setStatus(qint64 status);
    // Removes the signed-in account's password, settings keys, stored data and
    // every cookie.
    void cleanUp();
    // The encrypted password into the secret store, then the e-mail into the
    // settings; nothing of it when the secret store refuses (its error is returned).
    KBXOptError storeCredentials(const QString &username, const QString &password);
    // After the service accepted a sign-in: the credentials, then the account with
    // its teams; a refused password ends it with that error and records nothing.
    void finishSignIn(const QString &username, const QString &password, const QJsonValue &userDetail,
                      const Completion &completion);
    // Ends a switch or a sign-in again: tells the caller, then idles after an error or
    // hands over to the refresh engine's next step.
    void continueWithEngine(const KBXOptError &error, const Completion &completion, void (KBXITCModule::*next)());
    // The same for a failure known before any request: reported from the event
    // loop, as a reply's would be, so the caller's own code runs to its end first.
    void failLater(const KBXError &error, Completion completion, void (KBXITCModule::*next)());
    // Records the account of a user detail record, its teams and the session's team in
    // one write transaction, then calls done on the main thread (whatever the save's outcome).
    void recordUserDetail(const QString &email, const QJsonValue &userDetail, std::function<void()> done);
    KBXSettings *settings() const { return m_services.settingsOrShared(); }
    KBXStore *store() const { return m_services.storeOrShared(); }
    ItunesClient *client() const { return m_services.clientOrShared(); }

    // The API client of the API key accounts, made when first needed.
    KBXConnectAPI *apiClient();
    // The account, its team and the current provider of an accepted key, in one write
    // transaction; done runs on the main thread with the save's error.
    void recordAPIKeyAccount(const KBXAPIKeyCredentials &credentials, std::function<void(const KBXOptError &)> done);

    QPointer<KBXBizLayer> m_bizLayer;
    KBXBizServices m_services;
    QPointer<KBXConnectAPI> m_connectAPI;
};
