// The new-sales notification against a stand-in org.freedesktop.Notifications on
// the tests' private session bus: exact texts and action, activation opening the
// popup through the coordinator, and a missing service.

#include "KBXBuildInfo.h"
#include "application/KBXBizLayer.h"
#include "store/KBXEventBus.h"
#include "support/KBXTestEnv.h"
#include "ui/windows/KBXNotifier.h"
#include "ui/windows/KBXUILayer.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QSignalSpy>
#include <QtTest>

namespace {
// Records every Notify call and answers with increasing ids.
class StandInNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // One Notify call's arguments, in the order the D-Bus method receives them.
    struct Call {
        QString appName;
        uint replacesId;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int timeout;
    };
    QList<Call> calls;

public Q_SLOTS:
    // The call is appended before the id is computed, so the first notification gets id 41 and the
    // second 42. The test later invokes 41 to mean the first one.
    uint Notify(const QString &appName, uint replacesId, const QString &appIcon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints, int timeout)
    {
        calls.append({appName, replacesId, appIcon, summary, body, actions, hints, timeout});
        return uint(calls.size() + 40);
    }
    QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }

public:
    // Emits ActionInvoked on KBXNotifier's path and interface over the session bus, carrying the
    // id and the action key. This is the signal a notification server sends when a notification is
    // clicked.
    void invoke(uint id, const QString &action)
    {
        QDBusMessage signal = QDBusMessage::createSignal(KBXNotifier::Path, KBXNotifier::Interface,
                                                         QStringLiteral("ActionInvoked"));
        signal << id << action;
        QDBusConnection::sessionBus().send(signal);
    }
};

// No sources, and a tray that always reports itself available. The notifier given here is the one
// the UI layer uses to post.
KBXUILayer::Options offscreenOptions(KBXNotifier *notifier)
{
    KBXUILayer::Options options;
    options.sources = {};
    options.notifier = notifier;
    options.trayAvailable = [] { return true; };
    return options;
}
} // namespace

class TestNotifier : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        kbxtest::isolateXdg();
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("needs a private session bus (scripts/test)");
    }

    void newSalesPostsOneNotificationAndItsActionOpensThePopup()
    {
        StandInNotifications service;
        QDBusConnection bus = QDBusConnection::sessionBus();
        // The object is registered before the service name is claimed. Both are unregistered at
        // the end, so missingServiceIsOnlyAWarning then finds no service on the bus.
        QVERIFY(bus.registerObject(KBXNotifier::Path, &service, QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService(KBXNotifier::Service));

        // Created with new and parented to the layer only after the layer exists, so the layer
        // deletes it when the function returns.
        auto *notifier = new KBXNotifier(bus);
        KBXUILayer layer(offscreenOptions(notifier));
        notifier->setParent(&layer);
        QSignalSpy posted(notifier, &KBXNotifier::posted);

        // Two events, two notifications, whether the popup is open or not.
        kbxPublish(nullptr, KBXNewSaleRecordNotification);
        QTRY_COMPARE(posted.count(), 1);
        layer.showPopup();
        kbxPublish(nullptr, KBXNewSaleRecordNotification);
        QTRY_COMPARE(posted.count(), 2);
        QCOMPARE(service.calls.size(), 2);
        const StandInNotifications::Call &call = service.calls.first();
        QCOMPARE(call.appName, QStringLiteral("Korbex"));
        QCOMPARE(call.summary, QStringLiteral("Korbex"));
        QCOMPARE(call.body, QStringLiteral("New sales data available"));
        QVERIFY(call.actions.contains(QStringLiteral("default")));
        // The actions list alternates key and label, so an even index shows that "default" is a
        // key.
        QCOMPARE(call.actions.indexOf(QStringLiteral("default")) % 2, 0); // a key, not a label
        QVERIFY(QFile::exists(call.appIcon));
        QCOMPARE(call.replacesId, 0u);
        // The desktop entry installed under the application id.
        QCOMPARE(call.hints.value(QStringLiteral("desktop-entry")).toString(), QString::fromLatin1(KBXBuildInfo::AppId));

        layer.hidePopup();
        QTRY_VERIFY(!layer.isPopupVisible());
        QSignalSpy activated(notifier, &KBXNotifier::activated);
        // Only the last call should count. The notifier posted ids 41 and 42, so 999 is unknown,
        // and "other" is not the default action. The spy therefore expects exactly one activation.
        service.invoke(999, QStringLiteral("default")); // not ours
        service.invoke(41, QStringLiteral("other"));    // not the default action
        service.invoke(41, QStringLiteral("default"));
        QTRY_COMPARE(activated.count(), 1);
        QTRY_VERIFY(layer.isPopupVisible());

        bus.unregisterService(KBXNotifier::Service);
        bus.unregisterObject(KBXNotifier::Path);
    }

    void missingServiceIsOnlyAWarning()
    {
        // With no service registered, posted is still emitted once, carrying id 0.
        KBXNotifier notifier(QDBusConnection::sessionBus());
        QSignalSpy posted(&notifier, &KBXNotifier::posted);
        notifier.postNewSalesNotification();
        QTRY_COMPARE(posted.count(), 1);
        QCOMPARE(posted.first().first().toUInt(), 0u);

        // A connection under a name that was never opened. The count is checked without QTRY, so
        // posted must already have been emitted by the time postNewSalesNotification returns.
        KBXNotifier noBus(QDBusConnection(QStringLiteral("not-connected")));
        QSignalSpy none(&noBus, &KBXNotifier::posted);
        noBus.postNewSalesNotification();
        QCOMPARE(none.count(), 1);
    }
};

QTEST_MAIN(TestNotifier)
#include "test_notifier.moc"
