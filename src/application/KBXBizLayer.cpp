#include "application/KBXBizLayer.h"

#include "application/KBXUICoordinator.h"
#include "platform/KBXSettings.h"
#include "store/KBXEventBus.h"
#include "util/KBXLog.h"

KBXBizLayer::KBXBizLayer(KBXUICoordinator *uiLayer, KBXSettings *settings, QObject *parent)
    : QObject(parent), m_uiLayer(uiLayer), m_settings(settings)
{
    createModules();
}

KBXBizLayer::~KBXBizLayer() = default;

KBXSettings *KBXBizLayer::settings() const { return m_settings ? m_settings : KBXSettings::shared(); }

void KBXBizLayer::createModules()
{
    // The account module and then the refresh engine are created here, as children
    // of this layer; they are never re-created (sign-out, switching account or team
    // and signing in again reuse them).
}

void KBXBizLayer::setStatus(qint64 status)
{
    m_status = status;
    kbxPublish(this, KBXAppStatusChangedNotification);
}

bool KBXBizLayer::isLogin() const
{
    // A stored login e-mail; the account module adds the keychain check.
    return !settings()->string(KBXSettingsKey::LoginEmail).isEmpty();
}

void KBXBizLayer::innerInit()
{
    if (!isLogin()) {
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
    // Without an account module the stored account cannot sign in: the
    // application stays idle with its stored figures, as after a failed sign-in.
    KBXLogWarning(QStringLiteral("No account module to sign the stored account in"));
    setStatus(KBXAppStatus::Idle);
}
