#include "application/KBXBizLayer.h"

#include "api/ItunesClient.h"
#include "application/KBXAuthModule.h"
#include "application/KBXITCModule.h"
#include "application/KBXUICoordinator.h"
#include "platform/KBXSecretStore.h"
#include "platform/KBXSettings.h"
#include "store/KBXEventBus.h"
#include "store/KBXStore.h"
#include "util/KBXLog.h"

#include <QPointer>

ItunesClient *KBXBizServices::clientOrShared() const { return client ? client : ItunesClient::sharedClient(); }

KBXStore *KBXBizServices::storeOrShared() const { return store ? store : KBXStore::shared(); }

KBXSettings *KBXBizServices::settingsOrShared() const { return settings ? settings : KBXSettings::shared(); }

std::shared_ptr<KBXSecretStore> KBXBizServices::secretStoreOrShared() const
{
    return secretStore ? secretStore : KBXSecretStore::shared();
}

KBXBizLayer::KBXBizLayer(KBXUICoordinator *uiLayer, KBXSettings *settings, QObject *parent)
    : KBXBizLayer(uiLayer, KBXBizServices{nullptr, nullptr, settings, nullptr}, parent)
{
}

KBXBizLayer::KBXBizLayer(KBXUICoordinator *uiLayer, KBXBizServices services, QObject *parent)
    : QObject(parent), m_uiLayer(uiLayer), m_services(std::move(services))
{
    createModules();
}

KBXBizLayer::~KBXBizLayer() = default;

void KBXBizLayer::createModules()
{
    // The account module and then the refresh engine, as children of this layer;
    // they are never re-created (sign-out, switching account or team and signing
    // in again reuse them).
    m_authModule = new KBXAuthModule(this, m_services, this);
    m_itcModule = new KBXITCModule(this, m_authModule, m_services, this);
}

void KBXBizLayer::setStatus(qint64 status)
{
    m_status = status;
    kbxPublish(this, KBXAppStatusChangedNotification);
}

void KBXBizLayer::innerInit()
{
    if (!m_authModule->isLogin()) {
        setStatus(KBXAppStatus::NotLoggedIn);
        if (m_uiLayer)
            m_uiLayer->showLoginWindow();
        return;
    }
    setStatus(KBXAppStatus::Refreshing);
    signInWithStoredAccount();
}

void KBXBizLayer::signInWithStoredAccount()
{
    if (m_authModule->isAPIKeyAccount()) {
        // Its requests carry tokens made from the stored key: nothing to sign in.
        m_itcModule->startRefresh();
        return;
    }
    QPointer<KBXBizLayer> weak(this);
    const std::optional<QString> stored = m_authModule->password();
    if (!stored) {
        // The keyring did not give the password (locked and not opened, gone or
        // damaged): nothing is sent; the figures already stored stay on show. Said
        // from the event loop, as a failed sign-in would be.
        QMetaObject::invokeMethod(
            this,
            [weak] {
                if (weak)
                    weak->setStatus(KBXAppStatus::Idle);
            },
            Qt::QueuedConnection);
        return;
    }
    m_authModule->loginWithUsername(m_authModule->username(), *stored,
                                    m_authModule->showTwoStepWindowHandler(), [weak](const KBXOptError &error) {
                                        if (!weak)
                                            return;
                                        if (error) {
                                            weak->setStatus(KBXAppStatus::Idle);
                                            return;
                                        }
                                        weak->m_itcModule->startRefresh();
                                    });
}
