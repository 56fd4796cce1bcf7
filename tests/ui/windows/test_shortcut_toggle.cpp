// `korbex --toggle` reaches the running Korbex over the session bus.
#include "support/KBXTestEnv.h"
#include "ui/windows/KBXToggleService.h"

#include <QDBusConnection>
#include <QtTest>

class TestShortcutToggle : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        kbxtest::isolateXdg();
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("No session bus (scripts/test provides one)");
    }

    void toggleReachesTheRunningInstance()
    {
        QString error;
        QVERIFY(!KBXToggleService::sendToggle(&error));
        QCOMPARE(error, QStringLiteral("Korbex is not running."));

        int toggles = 0;
        {
            KBXToggleService service([&toggles] { ++toggles; });
            QVERIFY(service.registerOnSessionBus());
            QCOMPARE(KBXToggleService::objectPath(), QStringLiteral("/io/github/korbex/Korbex"));
            // The call goes through the bus daemon and back into this process.
            QVERIFY2(KBXToggleService::sendToggle(&error), qPrintable(error));
            QTRY_COMPARE(toggles, 1);
        }
        QVERIFY(!KBXToggleService::sendToggle(&error));
    }
};

QTEST_MAIN(TestShortcutToggle)
#include "test_shortcut_toggle.moc"
