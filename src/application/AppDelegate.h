#pragma once

#include "util/KBXLog.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class ItunesClient;
class KBXBizLayer;
class KBXSecretStore;
class KBXSettings;
class KBXStore;
class KBXUICoordinator;
class KBXAuthModule;
class KBXITCModule;

// How a front end (or a test) sets the application up.
struct AppDelegateOptions {
    QString storePath;               // empty: KBXStore::defaultPath()
    KBXSettings *settings = nullptr; // null: KBXSettings::shared(); the caller keeps ownership
    ItunesClient *client = nullptr;  // null: ItunesClient::sharedClient(); the caller keeps ownership
    std::shared_ptr<KBXSecretStore> secretStore; // null: KBXSecretStore::shared()
    // Makes the UI coordinator in initLayer(); empty: no user interface.
    std::function<std::unique_ptr<KBXUICoordinator>()> makeUILayer;
    KBXLogLevel logLevel = KBXLogLevel::Warning;
};

// The one application object. It brings the process up (setup(), then
// initLayer()) and owns the store, the UI coordinator and the business layer for
// the life of the process; every part reaches the layers through it:
// AppDelegate::instance()->uiLayer(), ->bizLayer(), ->authModule(), ->itcModule().
class AppDelegate : public QObject {
    Q_OBJECT
public:
    // The application object of the process: the first one made and still alive.
    static AppDelegate *instance();

    explicit AppDelegate(AppDelegateOptions options = {}, QObject *parent = nullptr);
    ~AppDelegate() override;

    // Called once the main loop runs: setup(), then initLayer().
    void applicationDidFinishLaunching();
    // Logger level, then the store with automatic migration (it must be ready
    // before the business layer, whose account module reads it).
    void setup();
    // The UI coordinator first, then the business layer: the business layer's
    // start may already ask the coordinator for the login or verification window.
    void initLayer();
    // Does nothing: pending store writes finish when the store closes at exit.
    void applicationWillTerminate();

    // The settings menu's update entry. No update framework in this build.
    void checkUpdate();
    bool updaterShouldCheckForBetaUpdates() const { return true; }
    bool isUpdaterInTestMode() const { return false; }
    // Notifications are shown even while the application is in front.
    bool shouldPresentNotification() const { return true; }
    // The user clicked a notification: open the popover.
    void didActivateNotification();

    KBXUICoordinator *uiLayer() const { return m_uiLayer.get(); }
    KBXBizLayer *bizLayer() const { return m_bizLayer.get(); }
    KBXAuthModule *authModule() const;
    KBXITCModule *itcModule() const;
    KBXStore *store() const { return m_store.get(); }
    KBXSettings *settings() const;

private:
    AppDelegateOptions m_options;
    // Declared in this order so they go in reverse: business layer, UI, store.
    std::unique_ptr<KBXStore> m_store;
    std::unique_ptr<KBXUICoordinator> m_uiLayer;
    std::unique_ptr<KBXBizLayer> m_bizLayer;
};
