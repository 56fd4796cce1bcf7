// The verification windows against korbex-sandbox: code entry by typing and
// pasting, the menu of other ways, the error texts, the sheet on the login
// window and the stand-alone window of a stored account signing in again.

#include "windows_rig.h"

using namespace kbxwindows;

namespace {
const QString Unauthorized = QStringLiteral("Request failed: unauthorized.");
const QString Incorrect = QStringLiteral("Incorrect verification code.");
const QString Locked = QStringLiteral("You have entered an incorrect verification code too many times. Try again later.");
const QString SubmitPath = QStringLiteral("/appleauth/auth/verify/trusteddevice/securitycode");

QString cipher(const QString &password) { return AESCrypt::encrypt(password, KBXAuthModule::PassPhrase); }

// Signs the two-factor account in through the login window up to its sheet.
KBXTwoStepWindowController *openTwoFactorSheet(WindowsRig &w)
{
    w.ui.showLoginWindow();
    KBXLoginWindowController *login = w.login();
    QTest::keyClicks(emailField(login), TwoFactor);
    QTest::keyClicks(passwordField(login), sandboxPassword());
    QTest::keyClick(passwordField(login), Qt::Key_Return);
    if (!QTest::qWaitFor([&] { return login->twoStepWC() && login->twoStepWC()->isVisible(); }, 20000))
        return nullptr;
    return login->twoStepWC();
}
} // namespace

class TestTwoStepWindow : public QObject {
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

    // Keys typed or pasted into the boxes, and the codes that went out. With no
    // sign-in pending the service answers every code with 401, after which the
    // boxes are empty and enabled again.
    void codeEntry_data()
    {
        QTest::addColumn<QStringList>("steps"); // "type:KEYS" or "paste:TEXT"
        QTest::addColumn<QStringList>("submitted");
        const auto steps = [](std::initializer_list<const char *> list) {
            QStringList out;
            for (const char *s : list)
                out << QString::fromUtf8(s);
            return out;
        };
        QTest::newRow("six digits") << steps({"type:123456"}) << QStringList{QStringLiteral("123456")};
        QTest::newRow("five digits, one deleted") << steps({"type:12345\b"}) << QStringList();
        QTest::newRow("backspace moves back") << steps({"type:12345\b\b456"}) << QStringList{QStringLiteral("123456")};
        QTest::newRow("letters are not digits") << steps({"type:1a23456"}) << QStringList{QStringLiteral("123456")};
        QTest::newRow("pasted with a space") << steps({"paste:123 456"}) << QStringList{QStringLiteral("123456")};
        QTest::newRow("pasted message with a dash")
            << steps({"type:9", "paste:Your Apple ID code is: 654-321. Don't share it."})
            << QStringList{QStringLiteral("654321")};
        QTest::newRow("part pasted, rest typed") << steps({"type:1", "paste:23", "type:456"})
                                                 << QStringList{QStringLiteral("123456")};
        QTest::newRow("code after a failed one") << steps({"type:111111", "wait", "type:222222"})
                                                 << QStringList{QStringLiteral("111111"), QStringLiteral("222222")};
    }
    void codeEntry()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, submitted);
        WindowsRig w(m_sandbox.get());
        w.ui.showTwoStepWindowWithEmail(TwoFactor, sandboxPassword(), 1, QJsonArray());
        KBXTwoStepWindowController *win = w.ui.windows.twoStepWC();
        QVERIFY(win && win->isVisible());
        QCOMPARE(usedBoxes(win), win->codeFields());
        QCOMPARE(win->focusWidget(), win->codeFields().first());

        for (const QString &step : steps) {
            if (step == QLatin1String("wait"))
                QTRY_VERIFY_WITH_TIMEOUT(waitingForCode(win) && !errorText(win).isEmpty(), 10000);
            else if (step.startsWith(QLatin1String("type:")))
                typeCode(win, step.mid(5));
            else
                pasteCode(win, step.mid(6));
        }
        if (!submitted.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(waitingForCode(win) && !errorText(win).isEmpty(), 10000);
            QCOMPARE(errorText(win), Unauthorized);
            QCOMPARE(win->focusWidget(), win->codeFields().first());
        } else {
            QTest::qWait(200);
        }
        QCOMPARE(w.submittedCodes(), submitted);
    }

    // Two-factor on the login window: the menu's entries follow the last way a
    // code was sent; a wrong code is reported once and the boxes empty; the
    // right code, pasted, signs in.
    void twoFactorSheet()
    {
        WindowsRig w(m_sandbox.get());
        KBXTwoStepWindowController *sheet = openTwoFactorSheet(w);
        QVERIFY(sheet);
        QVERIFY(!sheet->selectDeviceWC()); // nothing is asked at open
        QCOMPARE(usedBoxes(sheet).size(), 6);
        const QString firstHint = hintText(sheet);

        QCOMPARE(openOtherWays(sheet, QStringLiteral("Resend Code")),
                 (QStringList{QStringLiteral("Resend Code"), QStringLiteral("Text Me")}));
        QTRY_VERIFY_WITH_TIMEOUT(!sheet->verification()->isBusy(), 10000);
        QCOMPARE(hintText(sheet), firstHint);

        struct Way {
            QString entry;
            QString mode;
            QStringList menuAfter;
        };
        const QList<Way> ways{
            {QStringLiteral("Text Me"), QStringLiteral("sms"), {QStringLiteral("Resend Code"), QStringLiteral("Call Me")}},
            {QStringLiteral("Call Me"), QStringLiteral("voice"), {QStringLiteral("Resend Code"), QStringLiteral("Text Me")}},
        };
        for (const Way &way : ways) {
            openOtherWays(sheet, way.entry);
            QTRY_VERIFY(sheet->selectDeviceWC() && sheet->selectDeviceWC()->isVisible());
            KBXSelectDeviceWindowController *phones = sheet->selectDeviceWC();
            QCOMPARE(child<QLabel>(phones, "hintLabel")->text(),
                     QStringLiteral("Choose a phone number to receive your verification code."));
            const QString number = phones->tableView()->item(0)->text();
            QVERIFY(number.startsWith(QLatin1Char('+')));
            m_sandbox->clearRequestLog();
            pickDevice(sheet, 0);
            // Text and call go to the same number: the hint reads the same after either.
            QTRY_VERIFY_WITH_TIMEOUT(!sheet->verification()->isBusy() && m_sandbox->requestLog().size() == 1, 10000);
            QCOMPARE(hintText(sheet),
                                      QStringLiteral("A message with a verification code has been sent to %1. Enter the "
                                                     "code to continue.").arg(number));
            const QList<QJsonObject> sent = m_sandbox->requestLog(QStringLiteral("identity"));
            QCOMPARE(sent.size(), 1);
            QVERIFY(sent.first().value(QLatin1String("body")).toString().contains(way.mode));
            QCOMPARE(openOtherWays(sheet), way.menuAfter);
        }

        m_sandbox->clearRequestLog();
        typeCode(sheet, QStringLiteral("000000"));
        QVERIFY(!usedBoxes(sheet).first()->isEnabled());
        QVERIFY(!child<QPushButton>(sheet, "cancelButton")->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(errorText(sheet), Incorrect, 10000);
        QVERIFY(waitingForCode(sheet));
        QVERIFY(child<QPushButton>(sheet, "cancelButton")->isEnabled());
        QTest::qWait(200);
        QCOMPARE(w.submittedCodes(), QStringList{QStringLiteral("000000")});

        pasteCode(sheet, QStringLiteral("123 456"));
        QVERIFY(errorText(sheet).isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(w.ui.calls, QStringList{QStringLiteral("showPopup")}, 20000);
        QCOMPARE(w.submittedCodes(), (QStringList{QStringLiteral("000000"), QStringLiteral("123456")}));
        QVERIFY(!w.login()->isVisible());
        QCOMPARE(w.rig.auth()->username(), TwoFactor);
    }

    // Failures while submitting, by their texts: a time-out, an unexpected
    // status, and too many wrong codes, after which nothing more is sent and the
    // sheet can still be cancelled.
    void submitFailures()
    {
        WindowsRig w(m_sandbox.get());
        KBXTwoStepWindowController *sheet = openTwoFactorSheet(w);
        QVERIFY(sheet);

        w.rig.client->manager()->setTimeoutMs(400);
        QVERIFY(m_sandbox->setFault(QStringLiteral("identity"), SubmitPath, QStringLiteral("delay"), 3000));
        typeCode(sheet, QStringLiteral("111111"));
        QTRY_COMPARE_WITH_TIMEOUT(errorText(sheet), QStringLiteral("Network Error"), 10000);
        QVERIFY(waitingForCode(sheet));
        w.rig.client->manager()->setTimeoutMs(10000);
        QTest::qWait(3000); // the delayed reply goes nowhere

        QVERIFY(m_sandbox->setFault(QStringLiteral("identity"), SubmitPath, QStringLiteral("status"), 500));
        typeCode(sheet, QStringLiteral("222222"));
        QTRY_COMPARE_WITH_TIMEOUT(errorText(sheet), QStringLiteral("Unknow Error"), 10000);
        QVERIFY(waitingForCode(sheet));

        for (int i = 0; i < 5 && errorText(sheet) != Locked; ++i) {
            typeCode(sheet, QStringLiteral("000000"));
            QTRY_VERIFY_WITH_TIMEOUT(!sheet->verification()->isBusy() && !errorText(sheet).isEmpty(), 10000);
        }
        QCOMPARE(errorText(sheet), Locked);
        m_sandbox->clearRequestLog();
        QVERIFY(!usedBoxes(sheet).first()->isEnabled());
        QVERIFY(!child<QPushButton>(sheet, "otherWayButton")->isEnabled());
        QTest::mouseClick(child<QPushButton>(sheet, "cancelButton"), Qt::LeftButton);
        QTRY_VERIFY(!w.login()->twoStepWC());
        QVERIFY(signInButton(w.login())->isEnabled());
        QCOMPARE(w.identityRequests(), 0);
    }

    // A stored account that must be verified at start-up: the stand-alone window
    // (no Cancel, no parent) in front; a second request replaces it; the code
    // starts the refresh, sets status 3, opens the popup and hides the window.
    void standAloneAtStartUp()
    {
        WindowsRig w(m_sandbox.get());
        w.rig.settings->setString(KBXSettingsKey::LoginEmail, TwoFactor);
        w.rig.secrets->setPassword(TwoFactor, cipher(sandboxPassword()));
        w.rig.biz->innerInit();
        QTRY_VERIFY_WITH_TIMEOUT(w.ui.windows.twoStepWC() && w.ui.windows.twoStepWC()->isVisible(), 20000);
        QVERIFY(!w.login());
        QPointer<KBXTwoStepWindowController> first = w.ui.windows.twoStepWC();
        QCOMPARE(first->mode(), uint(KBXTwoStepWindowController::StandAlone));
        QVERIFY(first->isWindow() && !first->parentWidget() && !first->parentWindow());
        QVERIFY(child<QPushButton>(first, "cancelButton")->isHidden());
        QCOMPARE(w.rig.events->statuses, QList<qint64>{3});

        typeCode(first, QStringLiteral("000000"));
        QTRY_COMPARE_WITH_TIMEOUT(errorText(first), Incorrect, 10000);
        QCOMPARE(w.rig.events->statuses, QList<qint64>{3}); // a failure changes no status
        QVERIFY(first->isVisible());

        // The account module asks again (a switch, a 401): a new window replaces this one.
        w.rig.auth()->relogin();
        QTRY_VERIFY_WITH_TIMEOUT(w.ui.windows.twoStepWC() != first.data(), 20000);
        QTRY_VERIFY(!first);
        KBXTwoStepWindowController *second = w.ui.windows.twoStepWC();
        QVERIFY(second->isVisible());

        w.rig.events->clear();
        typeCode(second, QString::fromLatin1(kbxtest::sandbox::kTwoFactorCode));
        QTRY_COMPARE_WITH_TIMEOUT(w.ui.calls, QStringList{QStringLiteral("showPopup")}, 20000);
        QVERIFY(!second->isVisible());
        QCOMPARE(w.rig.events->statuses.value(0), qint64(3));
        QTRY_VERIFY_WITH_TIMEOUT(w.rig.count(SummaryPath) >= 1, 10000); // the refresh has started
    }

    // Closing the stand-alone window without a code leaves the application idle
    // with its stored account.
    void standAloneClosed()
    {
        WindowsRig w(m_sandbox.get());
        w.rig.settings->setString(KBXSettingsKey::LoginEmail, TwoStep);
        w.rig.secrets->setPassword(TwoStep, cipher(sandboxPassword()));
        w.rig.biz->innerInit();
        QTRY_VERIFY_WITH_TIMEOUT(w.ui.windows.twoStepWC() && w.ui.windows.twoStepWC()->isVisible(), 20000);
        KBXTwoStepWindowController *win = w.ui.windows.twoStepWC();
        QTRY_VERIFY(win->selectDeviceWC() && win->selectDeviceWC()->isVisible()); // two-step: devices at once
        win->selectDeviceWC()->reject();
        QCOMPARE(openOtherWays(win), QStringList{QStringLiteral("Use a different device")});
        win->close();
        QCOMPARE(w.rig.events->statuses, (QList<qint64>{3, 1}));
        QVERIFY(w.rig.auth()->isLogin());
        QVERIFY(w.ui.calls.isEmpty());
    }
};

QTEST_MAIN(TestTwoStepWindow)
#include "test_twostepwindow.moc"
