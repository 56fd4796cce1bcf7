// The login window's "API key" page against a loopback App Store Connect API: the
// page and its texts, adding a key by Return in a field (the refresh starts, the
// popup opens, the window hides emptied), and the failures shown in the window's
// error line with nothing stored.

#include "application/test_apikey_rig.h"

#include "application/KBXUICoordinator.h"
#include "support/KBXTestEnv.h"
#include "ui/sales/KBXSpinner.h"
#include "ui/windows/KBXLoginWindowController.h"
#include "ui/windows/KBXTwoStepWindowController.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>

using namespace kbxapikey;

namespace {
// Records the name of each coordinator entry point in call order and drops the arguments. The
// tests compare `calls` to exactly {"showPopup"} or to an empty list, so any other call, such as
// showLoginWindow or logout, fails them.
struct RecordingUI : KBXUICoordinator {
    QStringList calls;
    void showLoginWindow() override { calls << QStringLiteral("showLoginWindow"); }
    void showTwoStepWindowWithEmail(const QString &, const QString &, uint, const std::optional<QJsonArray> &) override
    {
        calls << QStringLiteral("showTwoStepWindow");
    }
    void showPopup() override { calls << QStringLiteral("showPopup"); }
    void hidePopup() override { calls << QStringLiteral("hidePopup"); }
    void logout() override { calls << QStringLiteral("logout"); }
};

// Finds a widget by object name. If no widget has that name, qFatal stops the whole run with a
// message naming it, instead of the test going on with a null pointer.
template <typename T>
T *child(QWidget *window, const char *name)
{
    T *w = window->findChild<T *>(QLatin1String(name));
    if (!w)
        qFatal("no widget %s", name);
    return w;
}
QLineEdit *field(QWidget *w, const char *name) { return child<QLineEdit>(w, name); }

struct Fields {
    QString issuer, keyID, keyFile, vendor, name;
};

// Clears each field before typing so no earlier text is kept, then sends real key events in a
// fixed order: issuer, key ID, key file, vendor, name. An empty string types nothing and leaves
// the field empty, which is how the "no issuer" row leaves the issuer out.
void typeFields(QWidget *login, const Fields &f)
{
    const std::pair<const char *, QString> entries[] = {{"issuerField", f.issuer}, {"keyIDField", f.keyID},
                                                        {"keyFileField", f.keyFile}, {"vendorField", f.vendor},
                                                        {"nameField", f.name}};
    for (const auto &[name, text] : entries) {
        field(login, name)->clear();
        QTest::keyClicks(field(login, name), text);
    }
}
} // namespace

class TestLoginWindowAPIKey : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_keyFile;

private Q_SLOTS:
    // Writes two files into the temporary folder. The first is the key file, named AuthKey_…p8 and
    // holding TestKey's bytes. The second is notes.p8, which has the key file's extension but
    // holds one line of plain text; the "not a key file" row uses it.
    void initTestCase()
    {
        kbxtest::isolateXdg();
        kbxtest::clearProxyEnvironment();
        fixTime();
        m_keyFile = m_dir.filePath(QStringLiteral("AuthKey_KBX2SANDBX.p8"));
        QFile file(m_keyFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(TestKey);
        QFile notes(m_dir.filePath(QStringLiteral("notes.p8")));
        QVERIFY(notes.open(QIODevice::WriteOnly));
        notes.write("issuer 69a6de70, key KBX2SANDBX\n");
    }
    // Clears KBXClock's override with an empty value, so no fixed time outlives this test class.
    void cleanupTestCase() { KBXClock::setOverride({}); }

    // The Apple ID page comes first; the second page asks for the key with its own
    // title, and Return in its last field adds the key: busy while the key is
    // checked, then the refresh runs, the popup opens and the window hides with the
    // fields emptied.
    void addsKeyFromThePage()
    {
        // `ui` is destroyed before `rig`, because locals are destroyed in reverse order. That is
        // why the UI layer pointer is reset to nullptr at the end, while `ui` still exists.
        Rig rig;
        RecordingUI ui;
        rig.biz->setUILayer(&ui);
        KBXLoginWindowController login(rig.biz.get());
        login.show();
        QVERIFY(QTest::qWaitForWindowExposed(&login));
        auto *pages = child<QTabWidget>(&login, "pages");
        QCOMPARE(pages->count(), 2);
        QCOMPARE(pages->tabText(1), QStringLiteral("API key"));
        QVERIFY(!login.showsAPIKeyPage());

        // Clicks the centre of tab 1's rectangle so the page changes through the tab bar's mouse
        // handling, as a user's click would.
        QTest::mouseClick(pages->tabBar(), Qt::LeftButton, {}, pages->tabBar()->tabRect(1).center());
        QVERIFY(login.showsAPIKeyPage());
        QCOMPARE(child<QLabel>(&login, "titleLabel")->text(), QStringLiteral("Sign in with an API key"));
        // Focus can reach the first field only after the click has been handled, so QTRY polls for
        // it.
        QTRY_COMPARE(QApplication::focusWidget(), field(&login, "issuerField"));

        typeFields(&login, {Issuer, KeyID, m_keyFile, Vendor, QStringLiteral("Sandbox Key")});
        // Return in the last field submits the form; the sign-in button is not used. The next
        // three checks run at once, while the key is still being checked: the spinner animates,
        // and the fields and button are disabled.
        QTest::keyClick(field(&login, "nameField"), Qt::Key_Return);
        QVERIFY(child<KBXSpinner>(&login, "indicator")->isAnimating());
        QVERIFY(!field(&login, "issuerField")->isEnabled());
        QVERIFY(!child<QPushButton>(&login, "signInButton")->isEnabled());

        // Waits up to 20 s. The list must be exactly one showPopup, so a showLoginWindow or
        // two-step call on the way also fails the test.
        QTRY_COMPARE_WITH_TIMEOUT(ui.calls, QStringList{QStringLiteral("showPopup")}, 20000);
        QVERIFY(!login.isVisible());
        QVERIFY(field(&login, "issuerField")->text().isEmpty() && field(&login, "keyFileField")->text().isEmpty());
        QCOMPARE(rig.auth()->username(), QStringLiteral("Sandbox Key"));
        QVERIFY(rig.auth()->isAPIKeyAccount());
        QVERIFY(rig.itc()->isRefreshTimerActive());
        // The refresh it started reads the reports.
        QTRY_VERIFY_WITH_TIMEOUT(rig.service.reportDates().size() > 1, 20000);
        rig.biz->setUILayer(nullptr);
    }

    // Each failure is one sentence in the error line; the window stays usable and
    // nothing is stored.
    void failuresShowInTheErrorLine_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("message");
        // `what` picks the wrong input. A non-empty message must be a prefix of the error text;
        // for example, "missing file" only fixes the opening words, and any detail may follow. An
        // empty message only requires that some text is shown.
        QTest::newRow("unknown vendor") << "vendor" << "No sales reports for this vendor number.";
        QTest::newRow("missing file") << "file" << "The key file cannot be read: ";
        QTest::newRow("not a key file") << "garbage" << "";
        QTest::newRow("no issuer") << "issuer" << "";
        QTest::newRow("already stored") << "twice" << "This account is already logged in.";
    }
    void failuresShowInTheErrorLine()
    {
        QFETCH(QString, what);
        QFETCH(QString, message);
        Rig rig;
        RecordingUI ui;
        rig.biz->setUILayer(&ui);
        KBXLoginWindowController login(rig.biz.get());
        // Opens straight on the API key page, with no tab click, because these rows test only the
        // submission.
        login.showAPIKeyPage(true);
        login.show();

        // The name is left empty in every row.
        Fields fields{Issuer, KeyID, m_keyFile, Vendor, {}};
        if (what == QLatin1String("vendor"))
            fields.vendor = QStringLiteral("99999999");
        else if (what == QLatin1String("file"))
            fields.keyFile = m_dir.filePath(QStringLiteral("missing.p8"));
        else if (what == QLatin1String("garbage"))
            fields.keyFile = m_dir.filePath(QStringLiteral("notes.p8"));
        else if (what == QLatin1String("issuer"))
            fields.issuer.clear();
        else if (what == QLatin1String("twice"))
            KBX_VERIFY_NO_ERROR(rig.addKey(Rig::credentials()));
        // The count is taken after the "twice" row has stored its key. The final comparison
        // therefore checks only that the window's own attempt added nothing.
        const qint64 accounts = rig.db()->count(KBMEntity::Account);

        typeFields(&login, fields);
        QTest::mouseClick(child<QPushButton>(&login, "signInButton"), Qt::LeftButton);
        auto *error = child<QLabel>(&login, "errorMessage");
        QTRY_VERIFY_WITH_TIMEOUT(error->isVisible(), 20000);
        // The error can appear before the busy state ends, so the spinner is polled separately.
        QTRY_VERIFY(!child<KBXSpinner>(&login, "indicator")->isAnimating());
        if (message.isEmpty())
            QVERIFY(!error->text().isEmpty());
        else
            QVERIFY2(error->text().startsWith(message), qPrintable(error->text()));
        QVERIFY(login.isVisible());
        QVERIFY(field(&login, "vendorField")->isEnabled());
        // The vendor field keeps exactly what was typed, so the user can correct it and try again.
        QCOMPARE(field(&login, "vendorField")->text(), fields.vendor);
        QCOMPARE(rig.db()->count(KBMEntity::Account), accounts);
        QVERIFY(ui.calls.isEmpty());
        rig.biz->setUILayer(nullptr);
    }
};

QTEST_MAIN(TestLoginWindowAPIKey)
#include "test_loginwindow_apikey.moc"
