#include "application/AppDelegate.h"

#include "application/KBXBizLayer.h"
#include "application/KBXUICoordinator.h"
#include "platform/KBXSettings.h"
#include "store/KBXStore.h"

namespace {
AppDelegate *g_instance = nullptr;
}

AppDelegate *AppDelegate::instance() { return g_instance; }

AppDelegate::AppDelegate(AppDelegateOptions options, QObject *parent)
    : QObject(parent), m_options(std::move(options))
{
    if (!g_instance)
        g_instance = this;
}

AppDelegate::~AppDelegate()
{
    m_bizLayer.reset();
    m_uiLayer.reset();
    if (m_store && KBXStore::shared() == m_store.get())
        KBXStore::setShared(nullptr);
    m_store.reset(); // finishes queued writes
    if (g_instance == this)
        g_instance = nullptr;
}

void AppDelegate::applicationDidFinishLaunching()
{
    setup();
    initLayer();
}

void AppDelegate::setup()
{
    // The update-and-feedback framework's usage and issue reporting and the
    // updater are not part of this build. The console logger is the logging
    // facility itself (standard error); only its level is set here.
    KBXLog::setLevel(m_options.logLevel);

    // A store that cannot be opened is moved aside by the store itself; if even a
    // fresh one fails the program runs on without it.
    m_store = std::make_unique<KBXStore>();
    m_store->open(m_options.storePath.isEmpty() ? KBXStore::defaultPath() : m_options.storePath);
    if (!KBXStore::shared())
        KBXStore::setShared(m_store.get());
}

void AppDelegate::initLayer()
{
    if (m_options.makeUILayer)
        m_uiLayer = m_options.makeUILayer();
    KBXBizServices services;
    services.client = m_options.client;
    services.store = m_store.get();
    services.settings = m_options.settings;
    services.secretStore = m_options.secretStore;
    m_bizLayer = std::make_unique<KBXBizLayer>(m_uiLayer.get(), std::move(services));
    // Reachable through this object before it starts, so that status events and
    // coordinator calls made during the start find it here.
    m_bizLayer->innerInit();
}

void AppDelegate::applicationWillTerminate() {}

void AppDelegate::checkUpdate()
{
    KBXLogInfo(QStringLiteral("Update checks are not available in this build"));
}

void AppDelegate::didActivateNotification()
{
    if (m_uiLayer)
        m_uiLayer->showPopup();
}

KBXAuthModule *AppDelegate::authModule() const { return m_bizLayer ? m_bizLayer->authModule() : nullptr; }

KBXITCModule *AppDelegate::itcModule() const { return m_bizLayer ? m_bizLayer->itcModule() : nullptr; }

KBXSettings *AppDelegate::settings() const
{
    return m_options.settings ? m_options.settings : KBXSettings::shared();
}
