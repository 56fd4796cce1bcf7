// The global shortcut on a real X server (Xvfb), pressed with xdotool as a
// person would press it while another window has the focus.
#include "platform/KBXSettings.h"
#include "support/KBXTestEnv.h"
#include "ui/windows/KBXGlobalShortcutX11.h"
#include "ui/windows/KBXShortcutBinder.h"
#include "ui/windows/KBXShortcutValidator.h"

#include <QProcess>
#include <QStandardPaths>
#include <QWidget>
#include <QtTest>

#include <memory>

namespace {
const QString Key = KBXSettingsKey::GlobalShortcut;
// A second binding, pressed after the one under test: once its press has come,
// every earlier press has been read too.
const QString MarkerKey = QStringLiteral("TestMarkerShortcut");
} // namespace

class TestShortcutX11 : public QObject {
    Q_OBJECT

    QProcess m_xvfb;
    QByteArray m_display;
    std::unique_ptr<KBXSettings> m_settings;

    void xdotool(const QStringList &args)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(m_display));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("xdotool"), args);
        QVERIFY2(p.waitForFinished(20000) && p.exitCode() == 0, qPrintable(QString::fromUtf8(p.readAllStandardError())));
    }

private Q_SLOTS:
    void initTestCase()
    {
        kbxtest::isolateXdg();
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty())
            QSKIP("Xvfb is not installed: the desktop-wide grab is not tried");
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty(), "xdotool is missing");
        // -displayfd 1: the server picks a free display and prints its number.
        m_xvfb.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                            QStringLiteral("0"), QStringLiteral("800x600x24"), QStringLiteral("-noreset"), QStringLiteral("-nolisten"),
                            QStringLiteral("tcp")});
        QVERIFY(m_xvfb.waitForStarted(20000));
        while (!m_xvfb.canReadLine())
            QVERIFY2(m_xvfb.waitForReadyRead(20000), "Xvfb did not report its display");
        m_display = ':' + m_xvfb.readLine().trimmed();
        m_settings = std::make_unique<KBXSettings>(kbxtest::tempRoot() + QStringLiteral("/x11.conf"));
    }

    void cleanupTestCase()
    {
        m_settings.reset();
        if (m_xvfb.state() != QProcess::NotRunning) {
            m_xvfb.terminate();
            if (!m_xvfb.waitForFinished(10000))
                m_xvfb.kill();
        }
    }

    // Recorded: the combination toggles the stand-in popup, whatever NumLock's
    // state; removed: it no longer does; changed: only the new one works.
    void pressTogglesThePopup()
    {
        QWidget popup;
        popup.resize(200, 100);
        int markers = 0;
        m_settings->setString(Key, QStringLiteral("Ctrl+Alt+K"));
        m_settings->setString(MarkerKey, QStringLiteral("Ctrl+Alt+M"));
        KBXShortcutBinder binder(m_settings.get(), std::make_unique<KBXGlobalShortcutX11>(m_display));
        QVERIFY(binder.isSystemWideAvailable());
        binder.bindShortcutWithSettingsKey(Key, [&popup] { popup.setVisible(!popup.isVisible()); });
        binder.bindShortcutWithSettingsKey(MarkerKey, [&markers] { ++markers; });
        QVERIFY(binder.activeShortcut(Key));

        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+k")});
        QTRY_VERIFY(popup.isVisible());
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+k")});
        QTRY_VERIFY(!popup.isVisible());

        xdotool({QStringLiteral("key"), QStringLiteral("Num_Lock"), QStringLiteral("ctrl+alt+k")});
        QTRY_VERIFY(popup.isVisible());
        xdotool({QStringLiteral("key"), QStringLiteral("Num_Lock"), QStringLiteral("ctrl+alt+k")});
        QTRY_VERIFY(!popup.isVisible());

        // Removed: the press after it changes nothing.
        m_settings->remove(Key);
        QVERIFY(!binder.activeShortcut(Key));
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+k"), QStringLiteral("ctrl+alt+m")});
        QTRY_COMPARE(markers, 1);
        QVERIFY(!popup.isVisible());

        // Changed: the old combination is released, the new one works at once.
        m_settings->setString(Key, QStringLiteral("Ctrl+Alt+K"));
        m_settings->setString(Key, QStringLiteral("Meta+F7"));
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+k"), QStringLiteral("ctrl+alt+m")});
        QTRY_COMPARE(markers, 2);
        QVERIFY(!popup.isVisible());
        xdotool({QStringLiteral("key"), QStringLiteral("super+F7")});
        QTRY_VERIFY(popup.isVisible());
        m_settings->remove(Key);
        m_settings->remove(MarkerKey);
    }

    // A combination another X client holds: the probe says so, the validator
    // refuses it with the system-wide explanation, and a stored one stays inactive.
    void combinationHeldByAnotherClient()
    {
        KBXGlobalShortcutX11 other(m_display);
        const KBXShortcut held(Qt::Key_J, Qt::ControlModifier | Qt::AltModifier);
        QVERIFY(other.grab(1, held));

        KBXShortcutBinder binder(m_settings.get(), std::make_unique<KBXGlobalShortcutX11>(m_display));
        QVERIFY(binder.isTakenElsewhere(held));
        QVERIFY(!binder.isTakenElsewhere(KBXShortcut(Qt::Key_J, Qt::ControlModifier | Qt::ShiftModifier)));

        KBXShortcutValidator validator;
        validator.setSystemProbe([&binder](const KBXShortcut &s) { return binder.isTakenElsewhere(s); });
        QString explanation;
        QVERIFY(validator.isShortcutAlreadyTakenBySystem(held, &explanation));
        QCOMPARE(explanation, KBXShortcutValidator::systemWideExplanation());

        int presses = 0;
        m_settings->setString(Key, QStringLiteral("Ctrl+Alt+J"));
        binder.bindShortcutWithSettingsKey(Key, [&presses] { ++presses; });
        QVERIFY(!binder.activeShortcut(Key));

        // Our own grab is not "held elsewhere"; once the other lets go, ours works.
        other.release(1);
        QVERIFY(!binder.isTakenElsewhere(held));
        m_settings->setString(Key, QStringLiteral("Ctrl+Alt+J"));
        m_settings->remove(Key);
        m_settings->setString(Key, QStringLiteral("Ctrl+Alt+J"));
        QCOMPARE(binder.activeShortcut(Key), held);
        QVERIFY(!binder.isTakenElsewhere(held));
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+j")});
        QTRY_COMPARE(presses, 1);
        m_settings->remove(Key);
    }
};

QTEST_MAIN(TestShortcutX11)
#include "test_shortcut_x11.moc"
