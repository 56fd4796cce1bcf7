#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QSet>
#include <QString>

// Desktop notifications through org.freedesktop.Notifications on the session bus.
// Each notification carries the "default" action; activating one of ours emits
// activated(). Without a notification service a warning goes to the log and
// nothing else happens.
class KBXNotifier : public QObject {
    Q_OBJECT
public:
    inline static const QString Service = QStringLiteral("org.freedesktop.Notifications");
    inline static const QString Path = QStringLiteral("/org/freedesktop/Notifications");
    inline static const QString Interface = QStringLiteral("org.freedesktop.Notifications");

    explicit KBXNotifier(QDBusConnection connection = QDBusConnection::sessionBus(), QObject *parent = nullptr);

    // Posts "Korbex" / "New sales data available".
    void postNewSalesNotification();
    // Posts one notification with the application's name and icon.
    void post(const QString &title, const QString &body);

    // The icon handed to the service: a PNG of the application icon in the cache folder.
    static QString applicationIconPath();

Q_SIGNALS:
    void activated();
    // The service answered Notify (id) or failed (0).
    void posted(uint id);

private Q_SLOTS:
    void onActionInvoked(uint id, const QString &actionKey);
    void onNotificationClosed(uint id, uint reason);

private:
    QDBusConnection m_connection;
    QSet<uint> m_ids;
};
