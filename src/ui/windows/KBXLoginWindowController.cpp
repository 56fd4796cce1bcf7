/*
 * Drives the sign-in window, where signIn picks the Apple ID path or the API key path from the
 * page shown. Both paths go through startBusy, which disables the fields and keeps the focused
 * field in m_focusBeforeBusy. Both end in signInCompletion, which calls signedIn or signInFailed,
 * and those call endBusy. When the Apple ID needs a code, handOver opens a verification sheet held
 * in m_twoStepWC. The sheet's verified signal ends in signedIn, and its cancel block returns the
 * window to idle. Callbacks hold only a QPointer to the window and do nothing once it is gone.
 */
#include "KBXLoginWindowController.h"
#include "ui_KBXLoginWindowController.h"

#include "ui/sales/KBXArtwork.h"
#include "ui/sales/KBXProjectLinks.h"
#include "KBXTwoStepWindowController.h"

#include "application/KBXAuthModule.h"
#include "application/KBXBizLayer.h"
#include "application/KBXUICoordinator.h"
#include "application/KBXVerification.h"
#include "store/KBXStore.h"
#include "store/KBXStoreContext.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QIcon>
#include <QTabBar>

KBXLoginWindowController::KBXLoginWindowController(KBXBizLayer *bizLayer, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , ui(std::make_unique<Ui::KBXLoginWindowController>())
    , m_bizLayer(bizLayer)
{
    // Registers the "windows" resource bundle, so that ":/windows/logo.svg" below can be loaded.
    Q_INIT_RESOURCE(windows);
    ui->setupUi(this);

    // Without autoFillBackground the widget would not paint its palette's Window colour, so the
    // white would not show.
    ui->backgroundView->setAutoFillBackground(true);
    QPalette background = ui->backgroundView->palette();
    background.setColor(QPalette::Window, Qt::white);
    ui->backgroundView->setPalette(background);

    const QIcon logo(QStringLiteral(":/windows/logo.svg"));
    // Rendered at the device pixel ratio so that the 80 x 80 logo stays sharp on high-DPI screens.
    ui->logoImageView->setPixmap(logo.pixmap(QSize(80, 80), devicePixelRatio()));
    setWindowIcon(KBXArtwork::windowIcon(logo));
    QFont title = ui->titleLabel->font();
    title.setPixelSize(17);
    title.setBold(true);
    ui->titleLabel->setFont(title);
    QFont small = ui->subtitleLabel->font();
    small.setPixelSize(12);
    ui->subtitleLabel->setFont(small);
    ui->errorMessage->hide();
    QSizePolicy keepPlace = ui->indicator->sizePolicy();
    keepPlace.setRetainSizeWhenHidden(true); // nothing moves when it comes and goes
    ui->indicator->setSizePolicy(keepPlace);

    // Return in any field, and the button, all reach signIn, which reads the current page to
    // decide what to do.
    connect(ui->signInButton, &QPushButton::clicked, this, &KBXLoginWindowController::signIn);
    connect(ui->emailField, &QLineEdit::returnPressed, this, &KBXLoginWindowController::signIn);
    connect(ui->passwordField, &QLineEdit::returnPressed, this, &KBXLoginWindowController::signIn);
    connect(ui->helpButton, &QToolButton::clicked, this, &KBXLoginWindowController::help);
    for (QLineEdit *field : {ui->issuerField, ui->keyIDField, ui->keyFileField, ui->vendorField, ui->nameField})
        connect(field, &QLineEdit::returnPressed, this, &KBXLoginWindowController::signIn);
    connect(ui->chooseKeyFileButton, &QPushButton::clicked, this, &KBXLoginWindowController::chooseKeyFile);
    // The index is ignored; pageChanged reads the current widget itself.
    connect(ui->pages, &QTabWidget::currentChanged, this, &KBXLoginWindowController::pageChanged);
    ui->emailField->setFocus();
}

bool KBXLoginWindowController::showsAPIKeyPage() const { return ui->pages->currentWidget() == ui->apiKeyPage; }

void KBXLoginWindowController::showAPIKeyPage(bool apiKey)
{
    ui->pages->setCurrentWidget(apiKey ? ui->apiKeyPage : ui->appleIDPage);
}

void KBXLoginWindowController::pageChanged(int)
{
    const bool apiKey = showsAPIKeyPage();
    ui->titleLabel->setText(apiKey ? QStringLiteral("Sign in with an API key")
                                   : QStringLiteral("Sign in with your Apple ID"));
    // One line on both pages, so the tabs stay where they are when the page changes.
    ui->subtitleLabel->setText(apiKey ? QStringLiteral("Your team's API key and vendor number.")
                                      : QStringLiteral("The Apple ID of your App Store Connect team."));
    // The empty string on the Apple ID page removes the tooltip left over from the API key page.
    ui->subtitleLabel->setToolTip(apiKey ? QStringLiteral("The account holder makes the key under Users and Access, "
                                                          "Integrations. No password is needed.")
                                         : QString());
    // An error from an attempt on the other page no longer applies.
    ui->errorMessage->hide();
    (apiKey ? ui->issuerField : ui->emailField)->setFocus();
}

void KBXLoginWindowController::chooseKeyFile()
{
    // The dialog starts at the previous path when there is one, otherwise in the home folder.
    const QString start = ui->keyFileField->text().isEmpty() ? QDir::homePath() : ui->keyFileField->text();
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Choose the API key"), start,
                                                      QStringLiteral("API keys (*.p8);;All files (*)"));
    // A cancelled dialog returns an empty path, and the field keeps its text.
    if (!path.isEmpty())
        ui->keyFileField->setText(path);
}

KBXLoginWindowController::~KBXLoginWindowController() = default;

// In the Korbex domain, code 1002 becomes the wrong-password text and any other code shows its own
// description. Outside it, only a timeout gives "Network Error". Any other error gives an empty
// string, and signInFailed then leaves the label's earlier text in place.
QString KBXLoginWindowController::signInMessage(const KBXError &error)
{
    // Besides a wrong password, the client's own errors that carry a text (the account
    // needs a visit to Apple's web site, the service is busy) show that text.
    if (error.domain == QLatin1String(KBXErrorDomain::Korbex))
        return error.code == 1002 ? QStringLiteral("Your Apple ID or password was entered incorrectly.")
                                  : error.description;
    return error.code == KBXURLError::TimedOut ? QStringLiteral("Network Error") : QString();
}

void KBXLoginWindowController::signIn()
{
    if (showsAPIKeyPage()) {
        signInWithAPIKey();
        return;
    }
    const QString email = ui->emailField->text();
    const QString password = ui->passwordField->text();
    // The button is disabled while an attempt runs, so Return pressed during one starts no second
    // attempt.
    if (email.isEmpty() || password.isEmpty() || !m_bizLayer || !ui->signInButton->isEnabled())
        return;
    KBXAuthModule *auth = m_bizLayer->authModule();
    if (!auth)
        return;

    // An account that is already stored is refused here, before any request goes out.
    if (auth->isAccountStored(email)) {
        showError(QString::fromLatin1(KBXAuthModule::AlreadyStoredMessage));
        return;
    }

    startBusy();

    // The callbacks can arrive after the window is destroyed, so they hold a QPointer and check
    // it.
    QPointer<KBXLoginWindowController> weak(this);
    // The first callback hands over to handOver with what the verification needs; the completion
    // from signInCompletion ends the attempt either way.
    auth->loginWithUsername(
        email, password,
        [weak](const QString &handedEmail, const QString &handedPassword, uint authType,
               const std::optional<QJsonArray> &trustedDevices, const KBXOptError &error) {
            if (weak)
                weak->handOver(handedEmail, handedPassword, authType, trustedDevices, error);
        },
        signInCompletion());
}

void KBXLoginWindowController::signInWithAPIKey()
{
    // Empty fields are not checked here; validateAPIKeyCredentials decides what is missing.
    if (!m_bizLayer || !ui->signInButton->isEnabled())
        return;
    KBXAuthModule *auth = m_bizLayer->authModule();
    if (!auth)
        return;

    KBXAPIKeyCredentials credentials;
    credentials.issuerID = ui->issuerField->text().trimmed();
    credentials.keyID = ui->keyIDField->text().trimmed();
    credentials.vendorNumber = ui->vendorField->text().trimmed();
    credentials.name = ui->nameField->text().trimmed();
    QString reason;
    // The key file is read before validation; on failure reason holds the explanation and nothing
    // is sent.
    const std::optional<QByteArray> key = readAPIKeyFile(ui->keyFileField->text().trimmed(), &reason);
    if (!key) {
        showError(QStringLiteral("The key file cannot be read: %1").arg(reason));
        return;
    }
    credentials.privateKey = *key;
    // A null string means the credentials passed; any other text is shown and the attempt stops
    // before startBusy.
    const QString problem = validateAPIKeyCredentials(credentials);
    if (!problem.isNull()) {
        showError(problem);
        return;
    }
    startBusy();
    auth->loginWithAPIKey(credentials, signInCompletion());
}

// Routes to signInFailed when the error is set and to signedIn otherwise, and does neither when
// the window is gone.
KBXAuthModule::Completion KBXLoginWindowController::signInCompletion()
{
    QPointer<KBXLoginWindowController> weak(this);
    return [weak](const KBXOptError &error) {
        if (!weak)
            return;
        if (error)
            weak->signInFailed(*error);
        else
            weak->signedIn();
    };
}

void KBXLoginWindowController::showError(const QString &message)
{
    ui->errorMessage->setText(message);
    ui->errorMessage->show();
}

void KBXLoginWindowController::setFieldsEnabled(bool enabled)
{
    for (QWidget *field : {static_cast<QWidget *>(ui->emailField), static_cast<QWidget *>(ui->passwordField),
                           static_cast<QWidget *>(ui->issuerField), static_cast<QWidget *>(ui->keyIDField),
                           static_cast<QWidget *>(ui->keyFileField), static_cast<QWidget *>(ui->chooseKeyFileButton),
                           static_cast<QWidget *>(ui->vendorField), static_cast<QWidget *>(ui->nameField),
                           static_cast<QWidget *>(ui->signInButton)})
        field->setEnabled(enabled);
    // The tab bar is disabled too, because signedIn and signInFailed read the page shown to choose
    // the message and the focus.
    ui->pages->tabBar()->setEnabled(enabled);
}

void KBXLoginWindowController::handOver(const QString &email, const QString &, uint authType,
                                        const std::optional<QJsonArray> &trustedDevices, const KBXOptError &error)
{
    // Without the verification options there is nothing the sheet could offer:
    // the attempt ends like a failed sign-in and can be tried again.
    if (error) {
        // signInFailed also calls endBusy, so the fields come back for another try.
        signInFailed(*error);
        return;
    }
    // m_bizLayer is a QPointer and may have become null since the attempt began.
    KBXAuthModule *auth = m_bizLayer ? m_bizLayer->authModule() : nullptr;
    if (!auth) {
        endBusy();
        return;
    }
    // Any sheet of an earlier attempt goes first, so m_twoStepWC only ever names the current
    // sheet.
    closeSheet();
    // The password as typed here; the account module stores it once the code is accepted.
    auto *verification = new KBXVerification(auth, email, ui->passwordField->text(), authType, trustedDevices, false);
    auto *sheet = new KBXTwoStepWindowController(KBXTwoStepWindowController::Sheet, verification, this);
    m_twoStepWC = sheet;

    QPointer<KBXLoginWindowController> weak(this);
    connect(sheet, &KBXTwoStepWindowController::verified, this, [this, sheet] {
        // A verified signal from a sheet that is no longer current is ignored.
        if (sheet != m_twoStepWC)
            return;
        closeSheet();
        signedIn();
    });
    sheet->setCancelBlock([weak] {
        if (!weak)
            return;
        // After a cancel the fields are enabled again with their text, ready for another attempt.
        weak->ui->errorMessage->hide();
        weak->endBusy();
    });
    connect(sheet, &QDialog::finished, this, [sheet] { sheet->deleteLater(); });
    sheet->open();
}

void KBXLoginWindowController::closeSheet()
{
    // The pointer is cleared before hiding, and deletion is deferred. closeSheet can run inside
    // the sheet's own verified signal, and deleting the sender during its emission is not allowed.
    if (!m_twoStepWC)
        return;
    KBXTwoStepWindowController *sheet = m_twoStepWC;
    m_twoStepWC = nullptr;
    sheet->hide();
    sheet->deleteLater();
}

void KBXLoginWindowController::signedIn()
{
    // The page is read first, so that focus goes to the first field of the page just used.
    const bool apiKey = showsAPIKeyPage();
    for (QLineEdit *field : {ui->emailField, ui->passwordField, ui->issuerField, ui->keyIDField, ui->keyFileField,
                             ui->vendorField, ui->nameField})
        field->clear();
    KBXBizLayer *biz = m_bizLayer;
    if (biz && biz->authModule())
        biz->authModule()->beginRefreshAfterSignIn();
    ui->errorMessage->hide();
    endBusy();
    // Once enabled again: the next sign-in starts in the first field of its page.
    (apiKey ? ui->issuerField : ui->emailField)->setFocus();
    if (biz && biz->uiLayer())
        biz->uiLayer()->showPopup();
    hide();
}

void KBXLoginWindowController::signInFailed(const KBXError &error)
{
    // The API key's checks explain themselves; the Apple ID's failures keep their texts.
    const QString message = showsAPIKeyPage() && error.domain == QLatin1String(KBXErrorDomain::Korbex)
        ? error.description
        : signInMessage(error);
    if (!message.isEmpty())
        ui->errorMessage->setText(message);
    ui->errorMessage->show();
    endBusy();
}

// A new attempt: the last one's error goes, and the field that had the keyboard
// gets it back when the attempt ends (the fields lose it while disabled).
void KBXLoginWindowController::startBusy()
{
    ui->errorMessage->hide();
    // When the focus is on a button rather than a field, the page's default field is used instead.
    m_focusBeforeBusy = qobject_cast<QLineEdit *>(focusWidget());
    if (!m_focusBeforeBusy)
        m_focusBeforeBusy = showsAPIKeyPage() ? ui->issuerField : ui->passwordField;
    ui->indicator->startAnimation();
    setFieldsEnabled(false);
}

void KBXLoginWindowController::endBusy()
{
    ui->indicator->stopAnimation();
    setFieldsEnabled(true);
    if (m_focusBeforeBusy)
        m_focusBeforeBusy->setFocus();
}

void KBXLoginWindowController::help() { KBXProjectLinks::open(KBXProjectLinks::homepage()); }
