// The login window against korbex-sandbox: signing in directly and through a
// verification sheet, the failures and their texts, what is never sent, and the
// window as it is shown again.

#include "windows_rig.h"

#include "ui/sales/KBXProjectLinks.h"

#include <QToolButton>

using namespace kbxwindows;

namespace {
const QString SignInPath = QStringLiteral("/appleauth/auth/signin");

void typeCredentials(QWidget *login, const QString &email, const QString &password)
{
    emailField(login)->clear();
    passwordField(login)->clear();
    QTest::keyClicks(emailField(login), email);
    QTest::keyClicks(passwordField(login), password);
}

// Idle: spinner stopped, fields and button enabled.
bool idle(QWidget *login)
{
    return !indicator(login)->isAnimating() && emailField(login)->isEnabled() && passwordField(login)->isEnabled()
           && signInButton(login)->isEnabled();
}
} // namespace

class TestLoginWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<kbxtest::KBXSandboxProcess> m_sandbox;

private Q_SLOTS:
    void initTestCase()
    {
        kbxtest::isolateXdg();
        m_sandbox = std::make_unique<kbxtest::KBXSandboxProcess>();
        QVERIFY2(m_sandbox->start({QStringLiteral("--apps"), QStringLiteral("2")}), qPrintable(m_sandbox->errorString()));
    }
    void init() { QVERIFY(m_sandbox->fresh()); }
    void cleanupTestCase() { QCOMPARE(m_sandbox->stop(), 0); }

    // Start-up without a stored account opens the login window; a direct sign-in
    // by Return in the password field starts the refresh, opens the popup and
    // hides the window, which comes back empty with the cursor in the Apple ID.
    void directSignInFromStartUp()
    {
        WindowsRig w(m_sandbox.get());
        w.rig.biz->innerInit();
        KBXLoginWindowController *login = w.login();
        QVERIFY(login);
        QVERIFY(login->isVisible());
        QCOMPARE(w.rig.events->statuses, QList<qint64>{0});
        QVERIFY(!errorMessage(login)->isVisible());
        QCOMPARE(passwordField(login)->echoMode(), QLineEdit::Password);
        // The logo as the window's icon, drawn once rather than by the platform at
        // each size it offers the window manager.
        QCOMPARE(login->windowIcon().availableSizes(), QList<QSize>{QSize(64, 64)});
        const QImage icon = login->windowIcon().pixmap(64).toImage();
        QVERIFY(icon.pixelColor(icon.width() / 2, icon.height() / 2).alpha() > 0);
        // The natural tab order.
        QCOMPARE(emailField(login)->nextInFocusChain(), passwordField(login));
        QCOMPARE(passwordField(login)->nextInFocusChain(), signInButton(login));

        typeCredentials(login, directAccount(), sandboxPassword());
        QTest::keyClick(passwordField(login), Qt::Key_Return);
        QVERIFY(indicator(login)->isAnimating());
        QVERIFY(!emailField(login)->isEnabled() && !signInButton(login)->isEnabled());

        QTRY_COMPARE_WITH_TIMEOUT(w.ui.calls, QStringList{QStringLiteral("showPopup")}, 20000);
        QVERIFY(!login->isVisible());
        QCOMPARE(w.rig.events->statuses.mid(0, 2), (QList<qint64>{0, 3}));
        QVERIFY(w.rig.itc()->isRefreshTimerActive());
        QCOMPARE(w.rig.auth()->username(), directAccount());
        QVERIFY(w.rig.db()->findAccountByEmail(directAccount()));

        w.ui.showLoginWindow();
        QCOMPARE(w.login(), login); // the same window, shown again
        QVERIFY(login->isVisible());
        QVERIFY(emailField(login)->text().isEmpty() && passwordField(login)->text().isEmpty());
        QCOMPARE(login->focusWidget(), emailField(login));
        QVERIFY(idle(login));
        QVERIFY(!errorMessage(login)->isVisible());
    }

    // An empty field: nothing at all. An Apple ID stored already (exact match):
    // the message and no request.
    void nothingIsSent_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("message");
        QTest::newRow("no Apple ID") << QString() << sandboxPassword() << QString();
        QTest::newRow("no password") << directAccount() << QString() << QString();
        QTest::newRow("stored Apple ID") << directAccount() << QStringLiteral("anything")
                                         << QStringLiteral("This account is already logged in.");
    }
    void nothingIsSent()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QString, message);
        WindowsRig w(m_sandbox.get());
        QVERIFY(!w.rig.signIn()); // direct@ is stored
        m_sandbox->clearRequestLog();
        w.ui.showLoginWindow();
        QWidget *login = w.login();
        typeCredentials(login, email, password);
        QTest::mouseClick(signInButton(login), Qt::LeftButton);
        QTest::keyClick(emailField(login), Qt::Key_Return);
        QTest::qWait(300);
        QCOMPARE(w.identityRequests(), 0);
        QCOMPARE(errorMessage(login)->isVisible(), !message.isEmpty());
        if (!message.isEmpty())
            QCOMPARE(errorMessage(login)->text(), message);
        QVERIFY(idle(login));
        QCOMPARE(emailField(login)->text(), email);
        QVERIFY(w.ui.calls.isEmpty());
    }

    // The stored Apple ID differs only in case: it is another Apple ID for this
    // window, and a request goes out.
    void storedAppleIdMatchesExactly()
    {
        WindowsRig w(m_sandbox.get());
        QVERIFY(!w.rig.signIn());
        m_sandbox->clearRequestLog();
        w.ui.showLoginWindow();
        typeCredentials(w.login(), directAccount().toUpper(), QStringLiteral("wrong"));
        QTest::keyClick(passwordField(w.login()), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w.login()), 20000);
        QVERIFY(w.rig.count(SignInPath) >= 1);
        QVERIFY(errorMessage(w.login())->text() != QLatin1String("This account is already logged in."));
    }

    // Failures end idle with the typed text kept and the keyboard in the password
    // field: a wrong password, a time-out, and any other failure, which shows the
    // label with its previous text. A new attempt hides the last one's error.
    void failuresKeepTheTypedText()
    {
        WindowsRig w(m_sandbox.get());
        w.ui.showLoginWindow();
        QWidget *login = w.login();
        auto attempt = [&](const QString &password) {
            typeCredentials(login, directAccount(), password);
            QTest::mouseClick(signInButton(login), Qt::LeftButton);
            QVERIFY(!signInButton(login)->isEnabled());
            QVERIFY(!errorMessage(login)->isVisible()); // the last attempt's error goes
            QTRY_VERIFY_WITH_TIMEOUT(idle(login), 20000);
            QVERIFY(errorMessage(login)->isVisible());
            QCOMPARE(emailField(login)->text(), directAccount());
            QCOMPARE(passwordField(login)->text(), password);
            // The keyboard is back in a field: Return tries again.
            QTRY_COMPARE(QApplication::focusWidget(), passwordField(login));
        };

        attempt(QStringLiteral("wrong"));
        QCOMPARE(errorMessage(login)->text(), QStringLiteral("Your Apple ID or password was entered incorrectly."));

        w.rig.client->manager()->setTimeoutMs(400);
        QVERIFY(m_sandbox->setFault(QStringLiteral("identity"), SignInPath, QStringLiteral("delay"), 3000));
        attempt(sandboxPassword());
        QCOMPARE(errorMessage(login)->text(), QStringLiteral("Network Error"));

        // A refused request (HTTP 500): the label keeps its text.
        w.rig.client->manager()->setTimeoutMs(10000);
        QVERIFY(m_sandbox->setFault(QStringLiteral("identity"), SignInPath, QStringLiteral("status"), 500));
        attempt(sandboxPassword());
        QCOMPARE(errorMessage(login)->text(), QStringLiteral("Network Error"));

        // Apple's own refusals of a correct password say what to do.
        const struct { int status; const char *says; } refusals[] = {{412, "web browser"}, {503, "busy"}};
        for (const auto &refusal : refusals) {
            QVERIFY(m_sandbox->setFault(QStringLiteral("identity"), QStringLiteral("/appleauth/auth/signin/complete"),
                                        QStringLiteral("status"), refusal.status));
            attempt(sandboxPassword());
            QVERIFY2(errorMessage(login)->text().contains(QLatin1String(refusal.says)), qPrintable(errorMessage(login)->text()));
        }

        QVERIFY(w.ui.calls.isEmpty());
        QVERIFY(!w.rig.auth()->isLogin());
        QVERIFY(login->isVisible());
    }

    // Two-step: the sheet opens on the login window with the device sheet at
    // once; the chosen device gets the code; four digits sign in.
    void twoStepSignIn()
    {
        WindowsRig w(m_sandbox.get());
        w.ui.showLoginWindow();
        KBXLoginWindowController *login = w.login();
        typeCredentials(login, TwoStep, sandboxPassword());
        QTest::keyClick(passwordField(login), Qt::Key_Return);

        QTRY_VERIFY_WITH_TIMEOUT(login->twoStepWC() && login->twoStepWC()->isVisible(), 20000);
        KBXTwoStepWindowController *sheet = login->twoStepWC();
        QCOMPARE(sheet->windowModality(), Qt::WindowModal);
        QCOMPARE(sheet->parentWindow(), login);
        QVERIFY(!emailField(login)->isEnabled() && indicator(login)->isAnimating());
        QCOMPARE(usedBoxes(sheet), (sheet->codeFields().mid(1, 4)));

        QTRY_VERIFY(sheet->selectDeviceWC() && sheet->selectDeviceWC()->isVisible());
        KBXSelectDeviceWindowController *devices = sheet->selectDeviceWC();
        QCOMPARE(devices->windowModality(), Qt::WindowModal);
        QCOMPARE(child<QLabel>(devices, "hintLabel")->text(),
                 QStringLiteral("Your Apple ID is protected with two-step verification. Choose a trusted device to "
                                "receive a verification code."));
        QListWidget *list = devices->tableView();
        QCOMPARE(list->count(), 2);
        QCOMPARE(list->visualItemRect(list->item(0)).height(), KBXSelectDeviceWindowController::RowHeight);

        const QString deviceName = list->item(1)->text();
        QVERIFY(!deviceName.isEmpty());
        m_sandbox->clearRequestLog();
        pickDevice(sheet, 1);
        QTRY_VERIFY_WITH_TIMEOUT(hintText(sheet).contains(deviceName), 10000);
        QCOMPARE(hintText(sheet), QStringLiteral("A message with a verification code has been sent to %1. Enter the "
                                                 "code to continue.").arg(deviceName));
        QVERIFY(!devices->isVisible());
        QCOMPARE(w.rig.sent(QStringLiteral("identity")).size(), 1);
        QVERIFY(w.rig.sent(QStringLiteral("identity")).first().startsWith(QStringLiteral("identity PUT /appleauth/auth/verify/device/")));
        QCOMPARE(openOtherWays(sheet), (QStringList{QStringLiteral("Resend Code"), QStringLiteral("Use a different device")}));

        typeCode(sheet, QString::fromLatin1(kbxtest::sandbox::kTwoStepCode));
        QTRY_COMPARE_WITH_TIMEOUT(w.ui.calls, QStringList{QStringLiteral("showPopup")}, 20000);
        QCOMPARE(w.submittedCodes(), QStringList{QString::fromLatin1(kbxtest::sandbox::kTwoStepCode)});
        QVERIFY(!login->isVisible());
        QVERIFY(!login->twoStepWC());
        QCOMPARE(w.rig.events->statuses.value(0), qint64(3));
        QCOMPARE(w.rig.auth()->username(), TwoStep);
        QTRY_VERIFY_WITH_TIMEOUT(w.rig.count(SummaryPath) >= 1, 10000); // the refresh has started
        QVERIFY(emailField(login)->text().isEmpty() && idle(login));
    }

    // Cancelling the sheet: idle again, the fields keep their text, the earlier
    // message goes.
    void cancelVerification()
    {
        WindowsRig w(m_sandbox.get());
        w.ui.showLoginWindow();
        KBXLoginWindowController *login = w.login();
        typeCredentials(login, TwoFactor, QStringLiteral("wrong"));
        QTest::keyClick(passwordField(login), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(idle(login), 20000);
        QVERIFY(errorMessage(login)->isVisible());

        typeCredentials(login, TwoFactor, sandboxPassword());
        QTest::keyClick(passwordField(login), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(login->twoStepWC() && login->twoStepWC()->isVisible(), 20000);
        QPointer<KBXTwoStepWindowController> sheet = login->twoStepWC();
        QVERIFY(child<QPushButton>(sheet, "cancelButton")->isVisible());
        QTest::mouseClick(child<QPushButton>(sheet, "cancelButton"), Qt::LeftButton);
        QTRY_VERIFY(!sheet);
        QVERIFY(idle(login));
        QVERIFY(!errorMessage(login)->isVisible());
        QCOMPARE(emailField(login)->text(), TwoFactor);
        QCOMPARE(passwordField(login)->text(), sandboxPassword());
        QVERIFY(w.ui.calls.isEmpty());

        // Escape on a new sheet cancels the same way; then a full sign-in still works.
        QTest::keyClick(passwordField(login), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(login->twoStepWC() && login->twoStepWC()->isVisible(), 20000);
        sheet = login->twoStepWC();
        QTest::keyClick(sheet, Qt::Key_Escape);
        QTRY_VERIFY(!sheet);
        QVERIFY(idle(login));
    }

    // The help button opens the project's page.
    void helpOpensTheProjectPage()
    {
        QList<QUrl> opened;
        KBXProjectLinks::setOpener([&](const QUrl &url) {
            opened << url;
            return true;
        });
        WindowsRig w(m_sandbox.get());
        w.ui.showLoginWindow();
        QTest::mouseClick(child<QToolButton>(w.login(), "helpButton"), Qt::LeftButton);
        KBXProjectLinks::setOpener({});
        QCOMPARE(opened, QList<QUrl>{KBXProjectLinks::homepage()});
    }
};

QTEST_MAIN(TestLoginWindow)
#include "test_loginwindow.moc"
