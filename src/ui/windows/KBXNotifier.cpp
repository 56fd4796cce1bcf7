/*
 * Posts desktop notifications by an asynchronous Notify call on the given D-Bus connection. It
 * keeps the ids the service returns in m_ids. ActionInvoked signals for those ids alone emit
 * activated, and NotificationClosed removes an id again. posted reports each outcome, with 0 for a
 * failure or a missing bus.
 */
#include "ui/windows/KBXNotifier.h"

#include "KBXBuildInfo.h"
#include "platform/KBXPaths.h"
#include "ui/sales/KBXArtwork.h"
#include "util/KBXLog.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFile>
#include <QVariantMap>

KBXNotifier::KBXNotifier(QDBusConnection connection, QObject *parent) : QObject(parent), m_connection(connection)
{
    // Without a connection no signals are subscribed, and post only logs.
    if (!m_connection.isConnected())
        return;
    m_connection.connect(Service, Path, Interface, QStringLiteral("ActionInvoked"), this,
                         SLOT(onActionInvoked(uint, QString)));
    m_connection.connect(Service, Path, Interface, QStringLiteral("NotificationClosed"), this,
                         SLOT(onNotificationClosed(uint, uint)));
}

QString KBXNotifier::applicationIconPath()
{
    // The icon PNG is written to the cache folder once and reused afterwards; the path is returned
    // even when saving failed.
    const QString path = KBXPaths::cacheDir() + QStringLiteral("/korbex-icon.png");
    if (!QFile::exists(path)) {
        const QPixmap pixmap = KBXArtwork::pixmap(QStringLiteral("Korbex"), QSize(128, 128));
        if (pixmap.save(path, "PNG"))
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    }
    return path;
}

void KBXNotifier::postNewSalesNotification()
{
    post(QStringLiteral("Korbex"), QStringLiteral("New sales data available"));
}

void KBXNotifier::post(const QString &title, const QString &body)
{
    if (!m_connection.isConnected()) {
        KBXLogWarning(QStringLiteral("No session bus: the notification \"%1\" is not shown").arg(body));
        Q_EMIT posted(0);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(KBXBuildInfo::AppId));
    const QString icon = applicationIconPath();
    // Arguments follow the Notify signature: app name, replaces-id 0 for a new notification, icon,
    // summary, body, the action pairs (key "default", label "Open"), hints, and -1 for the
    // server's default timeout.
    call << QStringLiteral("Korbex") << uint(0) << icon << title << body
         << QStringList{QStringLiteral("default"), QStringLiteral("Open")} << hints << int(-1);
    // The call times out after 5000 ms; the watcher deletes itself once it has copied the reply.
    auto *watcher = new QDBusPendingCallWatcher(m_connection.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, body](QDBusPendingCallWatcher *w) {
        QDBusPendingReply<uint> reply = *w;
        w->deleteLater();
        if (reply.isError()) {
            KBXLogWarning(QStringLiteral("The notification \"%1\" could not be shown: %2")
                              .arg(body, reply.error().message()));
            Q_EMIT posted(0);
            return;
        }
        m_ids.insert(reply.value());
        Q_EMIT posted(reply.value());
    });
}

void KBXNotifier::onActionInvoked(uint id, const QString &actionKey)
{
    // Signals from other applications' notifications and other actions are ignored.
    if (!m_ids.contains(id) || actionKey != QLatin1String("default"))
        return;
    Q_EMIT activated();
}

void KBXNotifier::onNotificationClosed(uint id, uint) { m_ids.remove(id); }
