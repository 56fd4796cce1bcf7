#include "KBXSignInWindows.h"

#include "KBXLoginWindowController.h"
#include "KBXTwoStepWindowController.h"

#include "application/AppDelegate.h"
#include "application/KBXBizLayer.h"
#include "application/KBXUICoordinator.h"
#include "application/KBXVerification.h"

namespace {
void bringToFront(QWidget *window)
{
    window->show();
    window->raise();
    window->activateWindow();
}
} // namespace

KBXSignInWindows::KBXSignInWindows(BizLayerLookup bizLayer, QObject *parent)
    : QObject(parent)
    , m_bizLayer(std::move(bizLayer))
{
}

KBXSignInWindows::~KBXSignInWindows() { delete m_twoStepWC.data(); }

KBXTwoStepWindowController *KBXSignInWindows::twoStepWC() const { return m_twoStepWC; }

KBXBizLayer *KBXSignInWindows::bizLayer() const
{
    if (m_bizLayer)
        return m_bizLayer();
    AppDelegate *app = AppDelegate::instance();
    return app ? app->bizLayer() : nullptr;
}

void KBXSignInWindows::showLoginWindow()
{
    if (!m_loginWC)
        m_loginWC = std::make_unique<KBXLoginWindowController>(bizLayer());
    bringToFront(m_loginWC.get());
}

void KBXSignInWindows::showTwoStepWindowWithEmail(const QString &email, const QString &password, uint authType,
                                                  const std::optional<QJsonArray> &trustedDevices)
{
    KBXBizLayer *biz = bizLayer();
    if (!biz || !biz->authModule())
        return;
    if (m_twoStepWC)
        retire(m_twoStepWC);

    auto *verification = new KBXVerification(biz->authModule(), email, password, authType, trustedDevices, true);
    auto *window = new KBXTwoStepWindowController(KBXTwoStepWindowController::StandAlone, verification);
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    m_twoStepWC = window;

    QPointer<KBXBizLayer> weakBiz(biz);
    // The verification has started the refresh and set the status; whichever
    // window's code went through, the current window has done its work.
    connect(window, &KBXTwoStepWindowController::verified, this, [this, weakBiz] {
        if (weakBiz && weakBiz->uiLayer())
            weakBiz->uiLayer()->showPopup();
        if (m_twoStepWC)
            m_twoStepWC->hide();
    });
    // Closed without a code: the sign-in is over, so the application is idle again
    // with the stored account, as after a failed sign-in.
    connect(window, &KBXTwoStepWindowController::closedWithoutVerification, this, [this, window, weakBiz] {
        if (window != m_twoStepWC || !weakBiz)
            return;
        if (weakBiz->status() == KBXAppStatus::Refreshing)
            weakBiz->setStatus(KBXAppStatus::Idle);
    });
    bringToFront(window);
}

// A replaced window goes away; a code it submitted may still be answered, so it
// lives until then.
void KBXSignInWindows::retire(KBXTwoStepWindowController *window)
{
    window->hide();
    KBXVerification *verification = window->verification();
    if (!verification->isBusy()) {
        window->deleteLater();
        return;
    }
    connect(verification, &KBXVerification::busyChanged, window, [window](bool busy) {
        if (!busy)
            window->deleteLater();
    });
}
