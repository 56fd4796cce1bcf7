/*
 * Tests the global-shortcut pieces against a throwaway settings file and a fake desktop grab. The
 * validator decides which combinations may be a shortcut and which a menu item or another program
 * already holds. KBXShortcut converts between the portable text kept in settings and the symbol
 * text shown to the user. The recorder widget writes what is typed into a settings key, and the
 * binder watches that key and grabs or releases through a KBXGlobalShortcut. m_validator lives
 * across all tests, while init gives each test an empty settings file and a cleared system probe,
 * so no test depends on another's leftovers.
 */
#include "platform/KBXSettings.h"
#include "support/KBXTestEnv.h"
#include "ui/windows/KBXShortcut.h"
#include "ui/windows/KBXShortcutBinder.h"
#include "ui/windows/KBXShortcutRecorder.h"
#include "ui/windows/KBXShortcutValidator.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QSignalSpy>
#include <QtTest>

#include <memory>


namespace {
// A desktop in a test: grabs succeed unless the combination is "held elsewhere".
class FakeGrab : public KBXGlobalShortcut {
public:
    bool available = true;
    // Combinations that grab refuses and isTakenElsewhere reports, standing for grabs owned by
    // some other program.
    QList<KBXShortcut> heldElsewhere;
    // Live grabs keyed by binding number; press only looks here, so a combination that is not
    // grabbed never emits activated.
    QHash<int, KBXShortcut> grabs;
    int grabCalls = 0;

    bool isAvailable() const override { return available; }
    // Any earlier grab under the same number is dropped before the check, so a refused re-grab
    // leaves that number with nothing grabbed. For example, holding Ctrl+Alt+K under number 1 and
    // then grabbing a held Ctrl+H under number 1 leaves grabs empty.
    bool grab(int number, const KBXShortcut &shortcut) override
    {
        ++grabCalls;
        grabs.remove(number);
        if (heldElsewhere.contains(shortcut))
            return false;
        grabs.insert(number, shortcut);
        return true;
    }
    void release(int number) override { grabs.remove(number); }
    bool isTakenElsewhere(const KBXShortcut &shortcut) override { return heldElsewhere.contains(shortcut); }
    // Emits activated synchronously for every number holding the combination;
    // binderFollowsTheSetting relies on the binder's callback running only later.
    void press(const KBXShortcut &shortcut)
    {
        for (auto it = grabs.cbegin(); it != grabs.cend(); ++it)
            if (it.value() == shortcut)
                Q_EMIT activated(it.key());
    }
};

// The one settings key that the recorder and binder tests bind to.
const QString Key = KBXSettingsKey::GlobalShortcut;
} // namespace

class TestShortcut : public QObject {
    Q_OBJECT

    std::unique_ptr<KBXSettings> m_settings;
    // Shared by all tests: its menu items are set once in initTestCase, and its system probe is
    // reset in init.
    KBXShortcutValidator m_validator;

private Q_SLOTS:
    void initTestCase()
    {
        kbxtest::isolateXdg();
        // The single menu item, Ctrl+Q titled Quit. taken and recorderRefusesTakenCombination
        // expect exactly this collision.
        m_validator.setMenuItems({{QStringLiteral("Quit"), KBXShortcut(Qt::Key_Q, Qt::ControlModifier)}});
    }

    void init()
    {
        const QString path = kbxtest::tempRoot() + QStringLiteral("/shortcut.conf");
        // The old settings object goes before its file is removed, and the new one starts with no
        // file, so no key carries over between tests.
        m_settings.reset();
        QFile::remove(path);
        m_settings = std::make_unique<KBXSettings>(path);
        // An empty probe means no combination counts as held by another program until a test
        // installs one.
        m_validator.setSystemProbe({});
    }

    // By these rows, Shift alone does not make a letter valid, while Ctrl or Meta does. F1 to F20
    // are valid on their own but F21 is not. Alt works with Space or Escape but not with a letter,
    // even with Shift added. Key 0 is never valid.
    void validity_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<Qt::KeyboardModifiers>("mods");
        QTest::addColumn<bool>("valid");
        // Default-constructed flags carry no modifier.
        const Qt::KeyboardModifiers none;
        QTest::newRow("plain letter") << int(Qt::Key_K) << none << false;
        QTest::newRow("shift letter") << int(Qt::Key_K) << Qt::KeyboardModifiers(Qt::ShiftModifier) << false;
        QTest::newRow("F5 alone") << int(Qt::Key_F5) << none << true;
        QTest::newRow("F20 alone") << int(Qt::Key_F20) << none << true;
        QTest::newRow("F21 alone") << int(Qt::Key_F21) << none << false;
        QTest::newRow("shift F1") << int(Qt::Key_F1) << Qt::KeyboardModifiers(Qt::ShiftModifier) << true;
        QTest::newRow("ctrl letter") << int(Qt::Key_K) << Qt::KeyboardModifiers(Qt::ControlModifier) << true;
        QTest::newRow("super letter") << int(Qt::Key_K) << Qt::KeyboardModifiers(Qt::MetaModifier) << true;
        QTest::newRow("ctrl alt letter") << int(Qt::Key_K) << (Qt::ControlModifier | Qt::AltModifier) << true;
        QTest::newRow("alt space") << int(Qt::Key_Space) << Qt::KeyboardModifiers(Qt::AltModifier) << true;
        QTest::newRow("alt escape") << int(Qt::Key_Escape) << Qt::KeyboardModifiers(Qt::AltModifier) << true;
        QTest::newRow("alt letter") << int(Qt::Key_A) << Qt::KeyboardModifiers(Qt::AltModifier) << false;
        QTest::newRow("alt shift letter") << int(Qt::Key_A) << (Qt::AltModifier | Qt::ShiftModifier) << false;
        QTest::newRow("plain space") << int(Qt::Key_Space) << none << false;
        QTest::newRow("no key") << 0 << Qt::KeyboardModifiers(Qt::ControlModifier) << false;
    }

    void validity()
    {
        QFETCH(int, key);
        QFETCH(Qt::KeyboardModifiers, mods);
        QFETCH(bool, valid);
        QCOMPARE(m_validator.isShortcutValid(KBXShortcut(key, mods)), valid);
    }

    // Taken: by a menu item (named in the explanation) or by another program.
    void taken()
    {
        // Reused for both checks; the second call overwrites the first explanation.
        QString explanation;
        QVERIFY(m_validator.isShortcutAlreadyTakenBySystem(KBXShortcut(Qt::Key_Q, Qt::ControlModifier), &explanation));
        QCOMPARE(explanation, QStringLiteral("This shortcut cannot be used because it is already used by the menu item "
                                             "\u2018Quit\u2019."));
        // Only the whole combination matches: adding Alt makes it differ from Quit's Ctrl+Q.
        QVERIFY(!m_validator.isShortcutAlreadyTakenBySystem(KBXShortcut(Qt::Key_Q, Qt::ControlModifier | Qt::AltModifier)));

        const KBXShortcut held(Qt::Key_T, Qt::ControlModifier | Qt::AltModifier);
        // The probe answers true for this one combination only.
        m_validator.setSystemProbe([held](const KBXShortcut &s) { return s == held; });
        QVERIFY(m_validator.isShortcutAlreadyTakenBySystem(held, &explanation));
        QVERIFY(explanation.startsWith(QStringLiteral("This combination cannot be used because it is already used by a "
                                                      "system-wide keyboard shortcut.\n")));
        QVERIFY(explanation.contains(QStringLiteral("keyboard shortcuts of your desktop's settings")));
        // The shared validator knows the application's own menu.
        QVERIFY(KBXShortcutValidator::shared().menuItems().size() >= 1);
        QCOMPARE(KBXShortcutValidator::shared().menuItems().first().title, QStringLiteral("Quit"));
    }

    // The settings form round-trips; what cannot be a shortcut reads as none.
    void portableText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<QString>("display");
        QTest::newRow("ctrl alt k") << QStringLiteral("Ctrl+Alt+K") << true << QStringLiteral("⌃⌥K");
        QTest::newRow("every modifier") << QStringLiteral("Ctrl+Alt+Shift+Meta+F5") << true << QStringLiteral("⌃⌥⇧⌘F5");
        QTest::newRow("alt space") << QStringLiteral("Alt+Space") << true << QStringLiteral("⌥Space");
        QTest::newRow("empty") << QString() << false << QString();
        QTest::newRow("garbage") << QStringLiteral("Ctrl+Nonsense+") << false << QString();
        // Only a single combination is readable; a comma-separated sequence gives no shortcut.
        QTest::newRow("two chords") << QStringLiteral("Ctrl+K, Ctrl+L") << false << QString();
        QTest::newRow("modifier only") << QStringLiteral("Ctrl+") << false << QString();
    }

    void portableText()
    {
        QFETCH(QString, text);
        QFETCH(bool, readable);
        QFETCH(QString, display);
        // An unreadable text comes back as an empty optional rather than an empty shortcut.
        const std::optional<KBXShortcut> shortcut = KBXShortcut::fromPortableText(text);
        QCOMPARE(shortcut.has_value(), readable);
        if (!shortcut)
            return;
        QCOMPARE(shortcut->displayText(), display);
        // Only the parsed value is compared after the round trip, not the text. So
        // Ctrl+Alt+Shift+Meta+F5 passes even if it is written back in another modifier order.
        QCOMPARE(KBXShortcut::fromPortableText(shortcut->toPortableText()), shortcut);
    }

    // The recorder's texts, marks and key handling, bound to the settings key.
    void recorderRecordsAndRemoves()
    {
        KBXShortcutRecorder recorder;
        recorder.setValidator(&m_validator);
        recorder.setAssociatedSettingsKey(m_settings.get(), Key);
        // At a height of 26, the point (40,13) sits at the vertical middle, left of the mark. The
        // test uses it throughout as the click on the body.
        recorder.resize(240, 26);
        recorder.show();
        // Waits for exposure so that the synthesized mouse and key events reach a shown widget.
        QVERIFY(QTest::qWaitForWindowExposed(&recorder));

        QCOMPARE(recorder.displayedText(), QStringLiteral("Record Shortcut"));
        QCOMPARE(recorder.markText(), QString());
        QTest::mouseClick(&recorder, Qt::LeftButton, {}, QPoint(40, 13));
        QVERIFY(recorder.isRecording());
        QCOMPARE(recorder.displayedText(), QStringLiteral("Type Shortcut"));
        QCOMPARE(recorder.markText(), QString(QChar(0x238B)));

        // Modifiers held alone show their symbols.
        QTest::keyPress(&recorder, Qt::Key_Control, Qt::ControlModifier);
        // The modifier state includes the key being pressed, as a real press reports it.
        QTest::keyPress(&recorder, Qt::Key_Alt, Qt::ControlModifier | Qt::AltModifier);
        QCOMPARE(recorder.displayedText(), QStringLiteral("⌃⌥"));

        // A plain letter beeps and recording goes on; nothing is stored.
        QSignalSpy rejected(&recorder, &KBXShortcutRecorder::rejected);
        // Refused because, per the validity table, a letter needs Ctrl or Meta.
        QTest::keyClick(&recorder, Qt::Key_K);
        QCOMPARE(rejected.size(), 1);
        QVERIFY(recorder.isRecording());
        QVERIFY(!m_settings->contains(Key));

        // A valid combination ends recording and is stored at once as portable text.
        QTest::keyClick(&recorder, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
        QVERIFY(!recorder.isRecording());
        QCOMPARE(m_settings->string(Key), QStringLiteral("Ctrl+Alt+K"));
        QCOMPARE(recorder.displayedText(), QStringLiteral("⌃⌥K"));
        QCOMPARE(recorder.markText(), QString(QChar(0x2715)));

        // Recording again over a set shortcut; Escape keeps the old one.
        QTest::mouseClick(&recorder, Qt::LeftButton, {}, QPoint(40, 13));
        QCOMPARE(recorder.displayedText(), QStringLiteral("Type New Shortcut"));
        QTest::mouseMove(&recorder, recorder.markRect().center());
        QCOMPARE(recorder.displayedText(), QStringLiteral("Use Old Shortcut"));
        QTest::mouseMove(&recorder, QPoint(40, 13));
        // Escape ends recording without writing, so the earlier value stays.
        QTest::keyClick(&recorder, Qt::Key_Escape);
        QVERIFY(!recorder.isRecording());
        QCOMPARE(m_settings->string(Key), QStringLiteral("Ctrl+Alt+K"));

        // The clear mark's tool tip, then Backspace while recording removes the key.
        QTest::mouseMove(&recorder, recorder.markRect().center());
        QCOMPARE(recorder.toolTip(), QStringLiteral("Delete shortcut"));
        QTest::mouseMove(&recorder, QPoint(40, 13));
        QCOMPARE(recorder.toolTip(), QStringLiteral("Click to record new shortcut"));
        QTest::mouseClick(&recorder, Qt::LeftButton, {}, QPoint(40, 13));
        // Backspace while recording removes the key rather than recording Backspace.
        QTest::keyClick(&recorder, Qt::Key_Backspace);
        QVERIFY(!m_settings->contains(Key));
        QCOMPARE(recorder.displayedText(), QStringLiteral("Record Shortcut"));

        // F5 alone is taken; clicking the clear mark removes it.
        QTest::mouseClick(&recorder, Qt::LeftButton, {}, QPoint(40, 13));
        // F5 needs no modifier, so a single press is stored.
        QTest::keyClick(&recorder, Qt::Key_F5);
        QCOMPARE(m_settings->string(Key), QStringLiteral("F5"));
        // Clicking the mark while not recording clears the stored shortcut.
        QTest::mouseClick(&recorder, Qt::LeftButton, {}, recorder.markRect().center());
        QVERIFY(!m_settings->contains(Key));
        QVERIFY(!recorder.isRecording());

        // Cancel by the mark while recording an empty recorder.
        QTest::mouseClick(&recorder, Qt::LeftButton, {}, QPoint(40, 13));
        QTest::mouseMove(&recorder, recorder.markRect().center());
        QCOMPARE(recorder.displayedText(), QStringLiteral("Cancel"));
        // While recording with nothing stored, the mark cancels and the key stays absent.
        QTest::mouseClick(&recorder, Qt::LeftButton, {}, recorder.markRect().center());
        QVERIFY(!recorder.isRecording());
        QVERIFY(!m_settings->contains(Key));
    }

    // A combination a menu item uses is refused with an alert naming the item;
    // recording goes on, and the key stays as it was.
    void recorderRefusesTakenCombination()
    {
        // Set before the recorder is bound, so it shows this value on first display.
        m_settings->setString(Key, QStringLiteral("Meta+K"));
        KBXShortcutRecorder recorder;
        recorder.setValidator(&m_validator);
        recorder.setAssociatedSettingsKey(m_settings.get(), Key);
        recorder.resize(240, 26);
        recorder.show();
        QVERIFY(QTest::qWaitForWindowExposed(&recorder));
        QCOMPARE(recorder.displayedText(), QStringLiteral("⌘K"));
        // Starts recording without the click on the body.
        recorder.setRecording(true);
        // Ctrl+Q collides with the Quit menu item set in initTestCase.
        QTest::keyClick(&recorder, Qt::Key_Q, Qt::ControlModifier);
        QMessageBox *alert = recorder.refusalAlert();
        QVERIFY(alert);
        QCOMPARE(alert->icon(), QMessageBox::Critical);
        QCOMPARE(alert->text(), QStringLiteral("The key combination ⌃Q cannot be used"));
        QVERIFY(alert->informativeText().contains(QStringLiteral("the menu item \u2018Quit\u2019")));
        QCOMPARE(alert->standardButtons(), QMessageBox::Ok);
        // Dismissing the alert returns to recording, so the next valid combination still replaces
        // Meta+K.
        alert->button(QMessageBox::Ok)->click();
        QVERIFY(recorder.isRecording());
        QCOMPARE(m_settings->string(Key), QStringLiteral("Meta+K"));
        QTest::keyClick(&recorder, Qt::Key_L, Qt::MetaModifier);
        QCOMPARE(m_settings->string(Key), QStringLiteral("Meta+L"));
    }

    // The binder follows the key: grabbed at binding time, re-grabbed at once on
    // every change, released on removal; a refused grab leaves it inactive.
    void binderFollowsTheSetting()
    {
        // Stored before the binder exists, so binding grabs at once.
        m_settings->setString(Key, QStringLiteral("Ctrl+Alt+K"));
        auto grab = std::make_unique<FakeGrab>();
        FakeGrab *fake = grab.get();
        // The binder takes ownership of the grab; fake stays usable only while binder is alive.
        KBXShortcutBinder binder(m_settings.get(), std::move(grab));
        int toggles = 0;
        binder.bindShortcutWithSettingsKey(Key, [&toggles] { ++toggles; });
        const KBXShortcut ctrlAltK(Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
        QCOMPARE(binder.activeShortcut(Key), ctrlAltK);

        // activated fires inside press, but the callback is queued, so toggles is still 0 right
        // after.
        fake->press(ctrlAltK);
        QCOMPARE(toggles, 0); // delivered asynchronously on the main thread
        QTRY_COMPARE(toggles, 1);

        // Writing the key re-grabs without running the event loop, and the one grab left shows
        // that the old combination was released.
        m_settings->setString(Key, QStringLiteral("Meta+J"));
        QCOMPARE(fake->grabs.size(), 1);
        fake->press(ctrlAltK);
        // Runs any queued delivery before checking that the released combination did nothing.
        QCoreApplication::processEvents();
        QCOMPARE(toggles, 1);
        fake->press(KBXShortcut(Qt::Key_J, Qt::MetaModifier));
        QTRY_COMPARE(toggles, 2);

        m_settings->remove(Key);
        QVERIFY(fake->grabs.isEmpty());
        QVERIFY(!binder.activeShortcut(Key));

        const KBXShortcut held(Qt::Key_H, Qt::ControlModifier);
        // With Ctrl+H held elsewhere, the grab is refused. activeShortcut is then empty while
        // storedShortcut still reports the saved value.
        fake->heldElsewhere = {held};
        QVERIFY(binder.isTakenElsewhere(held));
        m_settings->setString(Key, QStringLiteral("Ctrl+H"));
        QVERIFY(!binder.activeShortcut(Key));
        QCOMPARE(binder.storedShortcut(Key), held);

        // An unreadable value binds nothing.
        m_settings->setString(Key, QStringLiteral("Ctrl+Nonsense+"));
        QVERIFY(!binder.activeShortcut(Key));
        QVERIFY(fake->grabs.isEmpty());
    }
};

QTEST_MAIN(TestShortcut)
#include "test_shortcut.moc"
