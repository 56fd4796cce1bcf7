#pragma once

#include "application/KBXAuthModule.h"
#include "util/KBXError.h"

#include <QJsonArray>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

namespace Ui {
class KBXLoginWindowController;
}
class KBXBizLayer;
class KBXTwoStepWindowController;

// The sign-in window with two pages: "Apple ID" (Apple ID and password) and
// "API key" (issuer ID, key ID, the key's .p8 file, vendor number and a name);
// below them the sign-in button, a one-line error text, a spinner while signing
// in. When Apple asks for a code, the verification window opens as a sheet on it.
// A successful sign-in starts the refresh, opens the popup and hides the window,
// emptied for the next sign-in.
//
// Created once by the UI coordinator and shown again as it was left.
class KBXLoginWindowController : public QWidget {
    Q_OBJECT
public:
    // bizLayer provides the account module, the store and the UI coordinator.
    explicit KBXLoginWindowController(KBXBizLayer *bizLayer, QWidget *parent = nullptr);
    ~KBXLoginWindowController() override;

    // The verification sheet of the current attempt (none before a hand-over).
    KBXTwoStepWindowController *twoStepWC() const { return m_twoStepWC; }

    // The text a failed sign-in shows; empty when the label keeps its text.
    static QString signInMessage(const KBXError &error);

    // The page of the API key fields is the one shown.
    bool showsAPIKeyPage() const;
    void showAPIKeyPage(bool apiKey);

public Q_SLOTS:
    // The sign-in button, and Return in any field: signs in with the page shown.
    void signIn();
    // Asks for the key's .p8 file and puts its path into the key file field.
    void chooseKeyFile();
    // Opens the project's web page.
    void help();

private:
    void handOver(const QString &email, const QString &password, uint authType,
                  const std::optional<QJsonArray> &trustedDevices, const KBXOptError &error);
    void signInWithAPIKey();
    void pageChanged(int index);
    void setFieldsEnabled(bool enabled);
    void showError(const QString &message);
    void signInFailed(const KBXError &error);
    void signedIn();
    // Ends a sign-in of either kind in this window (if it is still there).
    KBXAuthModule::Completion signInCompletion();
    void startBusy();
    void endBusy();
    void closeSheet();

    std::unique_ptr<Ui::KBXLoginWindowController> ui;
    QPointer<KBXBizLayer> m_bizLayer;
    QPointer<KBXTwoStepWindowController> m_twoStepWC;
    QPointer<QLineEdit> m_focusBeforeBusy;
};
