#pragma once

#include <QJsonArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class KBXBizLayer;
class KBXLoginWindowController;
class KBXTwoStepWindowController;

// The UI coordinator's sign-in windows: the one login window, made on first use
// and shown again as it was left, and the stand-alone verification window of a
// stored account that must sign in again, made anew for every request.
class KBXSignInWindows : public QObject {
    Q_OBJECT
public:
    // How the business layer is found when a window needs it; empty: through the
    // application delegate.
    using BizLayerLookup = std::function<KBXBizLayer *()>;
    explicit KBXSignInWindows(BizLayerLookup bizLayer = {}, QObject *parent = nullptr);
    ~KBXSignInWindows() override;

    KBXLoginWindowController *loginWC() const { return m_loginWC.get(); }
    KBXTwoStepWindowController *twoStepWC() const;

    // Creates the login window once, then brings it to the front.
    void showLoginWindow();
    // Opens a new stand-alone verification window in place of the previous one.
    // Once the code is accepted the refresh starts, the status becomes 3, the popup
    // opens and the window goes away. Closed before that, the application is idle.
    void showTwoStepWindowWithEmail(const QString &email, const QString &password, uint authType,
                                    const std::optional<QJsonArray> &trustedDevices);

private:
    KBXBizLayer *bizLayer() const;
    void retire(KBXTwoStepWindowController *window);

    BizLayerLookup m_bizLayer;
    std::unique_ptr<KBXLoginWindowController> m_loginWC;
    QPointer<KBXTwoStepWindowController> m_twoStepWC;
};
