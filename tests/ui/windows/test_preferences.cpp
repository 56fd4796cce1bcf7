/*
 * Checks the preferences window and its General pane against a settings file under the test root.
 * Before each test, init deletes that file and whatever sits at the autostart path. A fresh
 * KBXSettings on the same path acts as a restart, which is how the saved pane, the "{x, y}"
 * top-left text and its restoring are checked. Separate tests check pointFromText, the
 * launch-at-login box creating and removing the autostart entry and reporting an unwritable
 * folder, and the shortcut recorder. FixedGrab makes every shortcut grab succeed or fail according
 * to a single flag, so the pane's enabled state and hint depend only on that flag.
 */
#include "platform/KBXLaunchUtil.h"
#include "platform/KBXSettings.h"
#include "support/KBXTestEnv.h"
#include "ui/windows/KBXGeneralSettingViewController.h"
#include "ui/windows/KBXPreferencesWindowController.h"
#include "ui/windows/KBXShortcutBinder.h"
#include "ui/windows/KBXShortcutRecorder.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QToolBar>
#include <QtTest>

#include <memory>

namespace {
// grab returns the constructor's flag, release does nothing, and no shortcut is ever reported as
// taken elsewhere.
class FixedGrab : public KBXGlobalShortcut {
public:
    explicit FixedGrab(bool available) : m_available(available) {}
    bool isAvailable() const override { return m_available; }
    bool grab(int, const KBXShortcut &) override { return m_available; }
    void release(int) override {}
    bool isTakenElsewhere(const KBXShortcut &) override { return false; }

private:
    bool m_available;
};
} // namespace

class TestPreferences : public QObject {
    Q_OBJECT

    QString m_settingsPath;

    // Each call builds a new KBXSettings on the same path, so a later instance reads what an
    // earlier one wrote to the file.
    std::unique_ptr<KBXSettings> settings() { return std::make_unique<KBXSettings>(m_settingsPath); }

    // The window as the coordinator makes it: one General pane, "Preference".
    static std::unique_ptr<KBXPreferencesWindowController> makeWindow(KBXSettings *s, KBXShortcutBinder *binder)
    {
        auto *pane = new KBXGeneralSettingViewController(s, binder);
        return std::make_unique<KBXPreferencesWindowController>(QList<KBXPreferencesPane *>{pane},
                                                                QStringLiteral("Preference"), s);
    }

private Q_SLOTS:
    void initTestCase()
    {
        kbxtest::isolateXdg();
        m_settingsPath = kbxtest::tempRoot() + QStringLiteral("/prefs.conf");
        // The executable path is set before any autostart entry is written, so the entries are
        // built from a known path.
        KBXLaunchUtil::setExecutablePath(QStringLiteral("/usr/bin/korbex"));
    }

    void init()
    {
        // Both a folder and a plain file are removed, because launchAtLoginCheckbox leaves a plain
        // file at the autostart path.
        QFile::remove(m_settingsPath);
        QDir(KBXLaunchUtil::autostartDir()).removeRecursively();
        QFile::remove(KBXLaunchUtil::autostartDir());
    }

    void windowAndPane()
    {
        auto s = settings();
        KBXShortcutBinder binder(s.get(), std::make_unique<FixedGrab>(true));
        auto window = makeWindow(s.get(), &binder);
        QCOMPARE(window->windowTitle(), QStringLiteral("Preference"));
        QCOMPARE(window->panes().size(), 1);
        KBXPreferencesPane *pane = window->selectedPane();
        QVERIFY(pane);
        QCOMPARE(pane->identifier(), QStringLiteral("GeneralPreferences"));
        QCOMPARE(pane->toolbarItemLabel(), QStringLiteral("General"));
        QVERIFY(!pane->toolbarItemImage().isNull());
        // Selecting a pane stores its identifier under SelectedIdentifierKey, and the toolbar
        // holds a child named after that identifier. An unknown identifier makes selectPane return
        // false.
        QCOMPARE(s->string(KBXPreferencesWindowController::SelectedIdentifierKey), QStringLiteral("GeneralPreferences"));
        QVERIFY(window->findChild<QToolBar *>()->findChild<QObject *>(QStringLiteral("GeneralPreferences")));
        QVERIFY(!window->selectPane(QStringLiteral("NoSuchPane")));
    }

    // The window reopens at the corner where it was last moved, also after a
    // restart; a corner on no screen is ignored.
    void positionRestoredAfterRestart()
    {
        {
            auto s = settings();
            KBXShortcutBinder binder(s.get(), std::make_unique<FixedGrab>(true));
            auto window = makeWindow(s.get(), &binder);
            window->show();
            QVERIFY(QTest::qWaitForWindowExposed(window.get()));
            window->move(123, 77);
            // The position is saved after the move is handled, so QTRY waits for the "{123, 77}"
            // text.
            QTRY_COMPARE(s->string(KBXPreferencesWindowController::TopLeftKey), QStringLiteral("{123, 77}"));
            QVERIFY(s->string(KBXPreferencesWindowController::paneFrameKey(QStringLiteral("GeneralPreferences")))
                        .startsWith(QStringLiteral("{{0, 0}, {")));
        }
        {
            auto s = settings(); // a new run reads the file anew
            KBXShortcutBinder binder(s.get(), std::make_unique<FixedGrab>(true));
            auto window = makeWindow(s.get(), &binder);
            QCOMPARE(window->pos(), QPoint(123, 77));
            window->show();
            QVERIFY(QTest::qWaitForWindowExposed(window.get()));
            QCOMPARE(window->pos(), QPoint(123, 77));
            QCOMPARE(s->string(KBXPreferencesWindowController::TopLeftKey), QStringLiteral("{123, 77}"));
        }
        {
            auto s = settings();
            // A corner at −90000 is on no screen, so the constructor must not place the window
            // there.
            s->setString(KBXPreferencesWindowController::TopLeftKey, QStringLiteral("{-90000, -90000}"));
            KBXShortcutBinder binder(s.get(), std::make_unique<FixedGrab>(true));
            auto window = makeWindow(s.get(), &binder);
            QVERIFY(window->pos() != QPoint(-90000, -90000));
        }
    }

    void pointText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<QPoint>("point");
        // Integers parse with or without a space after the comma, and negatives are accepted. An
        // empty string, non-numbers and fractions give no value.
        QTest::newRow("plain") << QStringLiteral("{10, 20}") << true << QPoint(10, 20);
        QTest::newRow("negative") << QStringLiteral("{-5,-7}") << true << QPoint(-5, -7);
        QTest::newRow("empty") << QString() << false << QPoint();
        QTest::newRow("garbage") << QStringLiteral("{a, b}") << false << QPoint();
        QTest::newRow("fraction") << QStringLiteral("{1.5, 2}") << false << QPoint();
    }

    void pointText()
    {
        QFETCH(QString, text);
        QFETCH(bool, readable);
        QFETCH(QPoint, point);
        const std::optional<QPoint> parsed = KBXPreferencesWindowController::pointFromText(text);
        QCOMPARE(parsed.has_value(), readable);
        if (parsed)
            QCOMPARE(*parsed, point);
    }

    // The box shows the autostart entry, creates and removes it, and a folder that
    // cannot be written leaves everything as it was, with a message.
    void launchAtLoginCheckbox()
    {
        auto s = settings();
        KBXShortcutBinder binder(s.get(), std::make_unique<FixedGrab>(true));
        // The entry is created before the pane exists, so the box must start checked from what is
        // on disk. Unchecking it must delete the entry file.
        QVERIFY(!KBXLaunchUtil::setLaunchAtStartup(true));
        {
            KBXGeneralSettingViewController pane(s.get(), &binder);
            QVERIFY(pane.launchAtLoginCheckbox()->isChecked());
            pane.launchAtLoginCheckbox()->click();
            QVERIFY(!pane.launchAtLoginCheckbox()->isChecked());
            QVERIFY(!QFile::exists(KBXLaunchUtil::entryPath()));
            pane.launchAtLoginCheckbox()->click();
            QVERIFY(pane.launchAtLoginCheckbox()->isChecked());
            QVERIFY(KBXLaunchUtil::isLaunchAtStartup());
            QVERIFY(!KBXLaunchUtil::setLaunchAtStartup(false));
        }

        // A plain file replaces the autostart folder, so the entry cannot be created. The click
        // must then leave the box unchecked and startup off, and show a visible label containing
        // "unchanged".
        QVERIFY(QDir(KBXLaunchUtil::autostartDir()).removeRecursively());
        QFile blocker(KBXLaunchUtil::autostartDir());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        KBXGeneralSettingViewController pane(s.get(), &binder);
        // The pane is shown so that the error label can report itself visible.
        pane.show();
        QVERIFY(!pane.launchAtLoginCheckbox()->isChecked());
        pane.launchAtLoginCheckbox()->click();
        QVERIFY(!pane.launchAtLoginCheckbox()->isChecked());
        QVERIFY(!KBXLaunchUtil::isLaunchAtStartup());
        auto *message = pane.findChild<QLabel *>(QStringLiteral("launchErrorLabel"));
        QVERIFY(message && message->isVisible());
        QVERIFY2(message->text().contains(QStringLiteral("unchanged")), qPrintable(message->text()));
    }

    // The recorder in the pane writes the key the binder follows.
    void paneRecorderBindsTheKey()
    {
        auto s = settings();
        KBXShortcutBinder binder(s.get(), std::make_unique<FixedGrab>(true));
        // Binding with an empty callback makes the binder follow GlobalShortcut, so a recorded key
        // must change its active shortcut.
        binder.bindShortcutWithSettingsKey(KBXSettingsKey::GlobalShortcut, [] {});
        KBXGeneralSettingViewController pane(s.get(), &binder);
        QVERIFY(pane.shortcutView()->isEnabled());
        pane.shortcutView()->setRecording(true);
        // Ctrl+Shift+K while recording updates both the stored text and the binder straight away,
        // with no waiting.
        QTest::keyClick(pane.shortcutView(), Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(s->string(KBXSettingsKey::GlobalShortcut), QStringLiteral("Ctrl+Shift+K"));
        QCOMPARE(binder.activeShortcut(KBXSettingsKey::GlobalShortcut),
                 KBXShortcut(Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier));
    }

    // Where no grab is possible the pane says so and offers the toggle command.
    void noGrabShowsTheToggleCommand()
    {
        auto s = settings();
        // With grabs unavailable, the recorder is disabled and the hint names both the toggle
        // command and the keyboard settings.
        KBXShortcutBinder binder(s.get(), std::make_unique<FixedGrab>(false));
        KBXGeneralSettingViewController pane(s.get(), &binder);
        QVERIFY(!pane.shortcutView()->isEnabled());
        auto *hint = pane.findChild<QLabel *>(QStringLiteral("shortcutHint"));
        QVERIFY(hint);
        QVERIFY2(hint->text().contains(QStringLiteral("korbex --toggle")), qPrintable(hint->text()));
        QVERIFY(hint->text().contains(QStringLiteral("keyboard settings")));
    }
};

QTEST_MAIN(TestPreferences)
#include "test_preferences.moc"
