#include "application/KBXAuthModule.h"

#include "application/AESCrypt.h"
#include "application/KBXITCModule.h"
#include "application/KBXReportParser.h"
#include "application/KBXUICoordinator.h"
#include "platform/KBXSecretStore.h"
#include "platform/KBXSettings.h"
#include "store/KBXStore.h"
#include "util/KBXLog.h"

#include <QJsonArray>
#include <QJsonObject>

const QString KBXAuthModule::PassPhrase = QStringLiteral("Vt3KpXw9RmZq2LhNc7YbGf4DsJ8eUa6TyQo1MiWv5HzEr0BnPk");

namespace {

// Writes the account of a user detail record, the current provider and the
// provider's teams inside a write transaction.
void recordAccountAndTeams(KBXStoreContext &context, KBXSettings *settings, const QString &email,
                           const QJsonValue &userDetail)
{
    std::optional<KBMAccount> account = context.findOrCreateAccount(email);
    if (!account)
        return;
    account->email = email;
    if (!context.update(*account))
        return;

    const QJsonObject data = userDetail.toObject().value(QLatin1String("data")).toObject();
    // A record without a session provider leaves the current one as it was.
    const QString current = KBXReportParser::textOf(
        data.value(QLatin1String("sessionToken")).toObject().value(QLatin1String("contentProviderId")));
    if (!current.isEmpty()) {
        settings->setString(KBXSettingsKey::CurrentProviderId, current);
        settings->flush();
    }

    for (const QJsonValue &entry : data.value(QLatin1String("associatedAccounts")).toArray()) {
        const QJsonObject provider = entry.toObject().value(QLatin1String("contentProvider")).toObject();
        const QString providerId = KBXReportParser::textOf(provider.value(QLatin1String("contentProviderId")));
        if (providerId.isEmpty())
            continue; // a team is keyed by its provider id
        std::optional<KBMTeam> team = context.findOrCreateTeam(providerId);
        if (!team)
            return;
        team->providerId = providerId;
        team->name = KBXReportParser::textOf(provider.value(QLatin1String("name")));
        team->belongTo = account->id;
        if (!context.update(*team))
            return;
    }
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

std::optional<QString> KBXAuthModule::password() const
{
    const QString email = username();
    if (email.isEmpty())
        return std::nullopt;
    const std::optional<QString> cipherText = m_services.secretStoreOrShared()->password(email);
    if (!cipherText)
        return std::nullopt;
    return AESCrypt::decrypt(*cipherText, PassPhrase);
}

QString KBXAuthModule::providerId() const
{
    return settings()->string(KBXSettingsKey::CurrentProviderId);
}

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
    const QString provider = providerId();
    KBXStore *s = store();
    if (provider.isEmpty() || !s)
        return std::nullopt;
    return s->currentContext()->findTeamByProviderId(provider);
}

bool KBXAuthModule::isLogin() const
{
    const QString email = username();
    if (email.isEmpty())
        return false;
    return m_services.secretStoreOrShared()->password(email).has_value();
}

void KBXAuthModule::setStatus(qint64 status)
{
    if (m_bizLayer)
        m_bizLayer->setStatus(status);
}

void KBXAuthModule::storeCredentials(const QString &username, const QString &password)
{
    KBXSettings *s = settings();
    s->setString(KBXSettingsKey::LoginEmail, username);
    s->flush();
    // A failed write is logged by the secret store; the sign-in still counts.
    m_services.secretStoreOrShared()->setPassword(username, AESCrypt::encrypt(password, PassPhrase));
}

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
            weak->storeCredentials(username, password);
            weak->recordUserDetail(username, userDetail, [weak, completion]() {
                if (weak && completion)
                    completion(std::nullopt);
            });
        });
}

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
        weak->storeCredentials(username, password);
        KBXStore *store = weak->store();
        if (!store) {
            if (completion)
                completion(std::nullopt);
            return;
        }
        store->performWrite(
            [username](KBXStoreContext &context) {
                if (std::optional<KBMAccount> account = context.findOrCreateAccount(username)) {
                    account->email = username;
                    context.update(*account);
                }
            },
            [weak, completion](bool, const KBXOptError &saveError) {
                if (!weak)
                    return;
                if (saveError)
                    KBXLogError(saveError->toString());
                if (completion)
                    completion(std::nullopt);
            });
    });
}

KBXAuthModule::TwoStepHandler KBXAuthModule::showTwoStepWindowHandler()
{
    QPointer<KBXAuthModule> weak(this);
    return [weak](const QString &email, const QString &password, uint authType,
                  const std::optional<QJsonArray> &trustedDevices, const KBXOptError &error) {
        if (!weak)
            return;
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

void KBXAuthModule::switchToAccount(const KBMAccount &account, Completion signedIn)
{
    setStatus(KBXAppStatus::Refreshing);
    KBXSettings *s = settings();
    s->setString(KBXSettingsKey::LoginEmail, account.email);
    s->flush();
    std::optional<QString> plain;
    if (const std::optional<QString> cipherText = m_services.secretStoreOrShared()->password(account.email))
        plain = AESCrypt::decrypt(*cipherText, PassPhrase);

    QPointer<KBXAuthModule> weak(this);
    const QString email = account.email;
    client()->signinWithEmail(
        email, plain.value_or(QString()), showTwoStepWindowHandler(),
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
    QPointer<KBXAuthModule> weak(this);
    TwoStepHandler handler = showTwoStepWindowHandler();
    if (signedIn)
        handler = [handler, signedIn](const QString &email, const QString &password, uint authType,
                                      const std::optional<QJsonArray> &trustedDevices, const KBXOptError &error) {
            handler(email, password, authType, trustedDevices, error);
            if (error)
                signedIn(error);
        };
    loginWithUsername(username(), password().value_or(QString()), handler,
                      [weak, signedIn](const KBXOptError &error) {
                          if (weak)
                              weak->continueWithEngine(error, signedIn, &KBXITCModule::startRefresh);
                      });
}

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
