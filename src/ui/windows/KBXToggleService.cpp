/*
 * Exposes one Toggle slot on the session bus under the application id, and calls it from another
 * process. registerOnSessionBus claims the name, then exports the object, and only after both
 * marks itself registered so the destructor withdraws them. sendToggle checks the bus and the
 * name's owner before a blocking call, reporting each failure through the optional error string.
 */
#include "ui/windows/KBXToggleService.h"

#include "KBXBuildInfo.h"
#include "util/KBXLog.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QMetaObject>

QString KBXToggleService::serviceName() { return QString::fromLatin1(KBXBuildInfo::AppId); }

QString KBXToggleService::objectPath()
{
    // A leading slash plus the id with its dots turned into slashes, e.g.
    // "io.github.korbex.Korbex" gives "/io/github/korbex/Korbex".
    return QLatin1Char('/') + serviceName().replace(QLatin1Char('.'), QLatin1Char('/'));
}

KBXToggleService::KBXToggleService(std::function<void()> toggle, QObject *parent)
    : QObject(parent), m_toggle(std::move(toggle))
{
}

KBXToggleService::~KBXToggleService()
{
    // When registration failed or never ran, nothing was claimed, so nothing is withdrawn.
    if (!m_registered)
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterObject(objectPath());
    bus.unregisterService(serviceName());
}

bool KBXToggleService::registerOnSessionBus()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        KBXLogWarning(QStringLiteral("No session bus: korbex --toggle cannot reach this Korbex"));
        return false;
    }
    if (!bus.registerService(serviceName())) {
        KBXLogWarning(QStringLiteral("Another Korbex holds %1 on the session bus: korbex --toggle goes to it")
                          .arg(serviceName()));
        return false;
    }
    if (!bus.registerObject(objectPath(), this, QDBusConnection::ExportAllSlots)) {
        // Release the name again so a failed export does not leave it held with no object behind
        // it.
        bus.unregisterService(serviceName());
        KBXLogWarning(QStringLiteral("The toggle object could not be put on the session bus"));
        return false;
    }
    m_registered = true;
    return true;
}

void KBXToggleService::Toggle()
{
    // Answered from the bus's dispatch: run on the main loop's next turn.
    if (m_toggle)
        QMetaObject::invokeMethod(this, m_toggle, Qt::QueuedConnection);
}

bool KBXToggleService::sendToggle(QString *error)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        if (error)
            *error = QStringLiteral("No session bus is reachable.");
        return false;
    }
    // A bus without an interface object is treated as having no running Korbex.
    if (!bus.interface() || !bus.interface()->isServiceRegistered(serviceName()).value()) {
        if (error)
            *error = QStringLiteral("Korbex is not running.");
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(serviceName(), objectPath(), serviceName(),
                                                       QStringLiteral("Toggle"));
    // Waits at most five seconds; an error reply, such as one for a timeout, is passed on as the
    // message.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        if (error)
            *error = reply.errorMessage();
        return false;
    }
    return true;
}
