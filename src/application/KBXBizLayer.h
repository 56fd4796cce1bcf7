#pragma once

#include <QObject>
#include <QString>

#include <memory>

class ItunesClient;
class KBXAuthModule;
class KBXITCModule;
class KBXSecretStore;
class KBXSettings;
class KBXStore;
class KBXUICoordinator;

// The collaborators of the account module and the refresh engine. An empty entry
// means the process-wide one, looked up when it is first needed.
struct KBXBizServices {
    ItunesClient *client = nullptr;              // ItunesClient::sharedClient()
    KBXStore *store = nullptr;                   // KBXStore::shared()
    KBXSettings *settings = nullptr;             // KBXSettings::shared()
    std::shared_ptr<KBXSecretStore> secretStore; // KBXSecretStore::shared()

    ItunesClient *clientOrShared() const;
    KBXStore *storeOrShared() const;
    KBXSettings *settingsOrShared() const;
    std::shared_ptr<KBXSecretStore> secretStoreOrShared() const;
};

// Event names of the program.
inline const QString KBXAppStatusChangedNotification = QStringLiteral("kKBMAppStatusChangedNotification");
inline const QString KBXNewSaleRecordNotification = QStringLiteral("kKBMNewSaleRecordNotification");

// The application status every view follows (2 is not used).
namespace KBXAppStatus {
inline constexpr qint64 NotLoggedIn = 0;
inline constexpr qint64 Idle = 1;
inline constexpr qint64 Refreshing = 3;    // signing in again or refreshing sales
inline constexpr qint64 RefreshingIAP = 4; // refreshing in-app purchase data
} // namespace KBXAppStatus

// The business layer: owns the account module and the refresh engine and holds the
// application status. Lives on the main thread for the life of the process.
class KBXBizLayer : public QObject {
    Q_OBJECT
public:
    // uiLayer may be null (nothing is shown); settings null means KBXSettings::shared().
    // Creates the modules; innerInit() is run by the application delegate once the
    // layer is reachable through it.
    explicit KBXBizLayer(KBXUICoordinator *uiLayer = nullptr, KBXSettings *settings = nullptr,
                         QObject *parent = nullptr);
    // The same with every collaborator of the modules given (tests, korbex-cli).
    KBXBizLayer(KBXUICoordinator *uiLayer, KBXBizServices services, QObject *parent = nullptr);
    ~KBXBizLayer() override;

    qint64 status() const { return m_status; }
    // Stores the value, then publishes "kKBMAppStatusChangedNotification" with this
    // layer as sender and no data, on every call, also when the value is unchanged.
    void setStatus(qint64 status);

    // The modules are QObject children of this layer (null until created).
    KBXAuthModule *authModule() const { return m_authModule; }
    KBXITCModule *itcModule() const { return m_itcModule; }
    KBXUICoordinator *uiLayer() const { return m_uiLayer; }
    // The front end's coordinator, when it is made after this layer (may be null).
    void setUILayer(KBXUICoordinator *uiLayer) { m_uiLayer = uiLayer; }
    const KBXBizServices &services() const { return m_services; }

    // Decides between the login window and signing in again with stored credentials.
    void innerInit();

private:
    void createModules();
    void signInWithStoredAccount();

    qint64 m_status = KBXAppStatus::NotLoggedIn;
    KBXUICoordinator *m_uiLayer;
    KBXBizServices m_services;
    KBXAuthModule *m_authModule = nullptr;
    KBXITCModule *m_itcModule = nullptr;
};
