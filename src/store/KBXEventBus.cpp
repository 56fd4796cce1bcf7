/*
 * Implements the registry declared in the header. Subscriptions are shared Entry records kept in
 * subscription order under one mutex. publish() copies the matching entries while locked, then
 * delivers to each with the lock released, checking each entry again under the lock just before
 * its handler runs, so that changes made by earlier handlers are seen. Removal goes through
 * removeLocked(), which marks entries inactive and hands them back to be destroyed after
 * unlocking. watchLocked() ties each subscriber's destroyed() signal to a cleanup that drops its
 * entries.
 */
#include "store/KBXEventBus.h"

#include "util/KBXLog.h"

#include <QMetaObject>

#include <algorithm>

struct KBXEventBus::Entry {
    KBXSubscriptionToken token = 0;
    QString name;
    const QObject *subscriberKey = nullptr; // identity of the subscriber, never dereferenced
    QPointer<QObject> subscriber;
    bool hasSenderFilter = false;
    // Compared by address only; senderGuard tells whether that object still exists.
    const QObject *senderKey = nullptr;
    QPointer<QObject> senderGuard;          // empties when the filtered sender is destroyed
    bool hasQueue = false;
    QPointer<QObject> queue;
    GLEventHandler handler;
    bool once = false;
    // Cleared by removeLocked(); a copy held by an ongoing publish() or a queued delivery reads it
    // to learn that the subscription has ended.
    bool active = true;
};

KBXEventBus &KBXEventBus::instance()
{
    // Never destroyed: objects that outlive static destruction may still unsubscribe.
    static KBXEventBus *bus = new KBXEventBus;
    return *bus;
}

KBXEventBus::KBXEventBus()
    : m_context(std::make_unique<QObject>())
{
}

KBXEventBus::~KBXEventBus() = default;

void KBXEventBus::publish(QObject *sender, const QString &name, const QVariant &data)
{
    // Holds shared pointers, so entries removed during delivery stay alive until this loop ends.
    EntryList matched;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto &entry : m_entries) {
            if (!entry->active || entry->name != name)
                continue;
            // A filter whose sender was destroyed matches nothing, even if a new object later gets
            // the same address.
            if (entry->hasSenderFilter && (!entry->senderGuard || entry->senderKey != sender))
                continue;
            matched.push_back(entry);
        }
    }
    if (matched.empty())
        return;

    GLEvent event;
    event.name = name;
    event.obj = sender;
    event.data = data;

    for (const auto &entry : matched) {
        EntryList removed; // destroyed outside the lock: a handler's captures may run code
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // An earlier handler of this very delivery may have unsubscribed or
            // destroyed this subscriber.
            if (!entry->active || !entry->subscriber)
                continue;
            // Removed before the handler runs, so a publish of the same event from inside the
            // handler finds no entry.
            if (entry->once)
                removeLocked(entry->subscriberKey, &entry->name, removed);
        }
        if (entry->hasQueue) {
            QObject *queue = entry->queue.data();
            // A subscription made with a queue that is gone is skipped rather than delivered
            // synchronously.
            if (!queue)
                continue;
            QPointer<QObject> subscriber = entry->subscriber;
            GLEventHandler handler = entry->handler;
            // Weak, so a pending delivery does not keep the entry alive; a removed once-entry
            // therefore fails to lock, which is why once bypasses the liveness check.
            std::weak_ptr<Entry> weakEntry = entry;
            const bool once = entry->once;
            QMetaObject::invokeMethod(queue, [subscriber, handler, event, weakEntry, once]() {
                const auto live = weakEntry.lock();
                // A queued delivery is dropped when the subscription ended in between
                // (a once-subscription has already ended by design).
                if (!subscriber || (!once && (!live || !live->active)))
                    return;
                handler(event);
            }, Qt::QueuedConnection);
        } else {
            // Called outside the lock, so the handler may publish, subscribe or unsubscribe
            // without deadlocking.
            entry->handler(event);
        }
    }
}

KBXSubscriptionToken KBXEventBus::subscribe(QObject *subscriber, const QString &name, const QObject *sender,
                                            GLEventHandler handler, bool once)
{
    // Tokens start at 1, so 0 never names a live subscription.
    if (!subscriber || !handler) {
        KBXLogWarning(QStringLiteral("event bus: subscription to %1 without subscriber or handler ignored").arg(name));
        return 0;
    }
    auto entry = std::make_shared<Entry>();
    entry->name = name;
    entry->subscriberKey = subscriber;
    entry->subscriber = subscriber;
    entry->hasSenderFilter = sender != nullptr;
    entry->senderKey = sender;
    // The cast only feeds the QPointer guard; the sender is never changed through it.
    entry->senderGuard = const_cast<QObject *>(sender);
    entry->handler = std::move(handler);
    entry->once = once;

    EntryList removed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Drops the earlier subscription to the same name, keeping at most one per subscriber and
        // name.
        removeLocked(subscriber, &name, removed);
        entry->token = m_nextToken++;
        // The queue is captured now; a later setPubSubQueue() does not change existing
        // subscriptions.
        entry->hasQueue = !m_queue.isNull();
        entry->queue = m_queue;
        m_entries.push_back(entry);
        watchLocked(subscriber);
    }
    return entry->token;
}

void KBXEventBus::unsubscribe(QObject *subscriber, const QString &name)
{
    // Declared before the lock, so the removed entries are destroyed after it is released.
    EntryList removed;
    std::lock_guard<std::mutex> lock(m_mutex);
    removeLocked(subscriber, &name, removed);
}

void KBXEventBus::unsubscribeAll(QObject *subscriber)
{
    EntryList removed;
    std::lock_guard<std::mutex> lock(m_mutex);
    removeLocked(subscriber, nullptr, removed);
}

void KBXEventBus::setPubSubQueue(QObject *queue)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue = queue;
}

int KBXEventBus::subscriptionCount(const QObject *subscriber) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(std::count_if(m_entries.begin(), m_entries.end(),
                             [subscriber](const auto &e) { return e->subscriberKey == subscriber; }));
}

int KBXEventBus::subscriptionCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(m_entries.size());
}

bool KBXEventBus::isSubscribed(const QObject *subscriber, const QString &name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::any_of(m_entries.begin(), m_entries.end(), [&](const auto &e) {
        return e->subscriberKey == subscriber && e->name == name;
    });
}

// Removes the subscriber's entries for name (every name when name is null). The
// removed entries are handed to the caller, which drops them after unlocking.
void KBXEventBus::removeLocked(const QObject *subscriber, const QString *name, EntryList &removed)
{
    // stable_partition moves the matching entries to the end while keeping the rest in
    // subscription order, which delivery order depends on.
    auto it = std::stable_partition(m_entries.begin(), m_entries.end(), [&](const auto &e) {
        return !(e->subscriberKey == subscriber && (!name || e->name == *name));
    });
    for (auto r = it; r != m_entries.end(); ++r) {
        (*r)->active = false;
        removed.push_back(std::move(*r));
    }
    m_entries.erase(it, m_entries.end());
}

// Follows the subscriber's destruction once, so that its entries go with it.
void KBXEventBus::watchLocked(QObject *subscriber)
{
    // Unsubscribing does not clear m_watched, so the connection stays until the subscriber is
    // destroyed and is not made twice.
    if (std::find(m_watched.begin(), m_watched.end(), subscriber) != m_watched.end())
        return;
    m_watched.push_back(subscriber);
    const QObject *key = subscriber;
    // A direct connection runs the cleanup in the destroying thread during destruction; only the
    // address is kept, as the object is being torn down. Capturing this holds because the bus from
    // instance() is never destroyed.
    QObject::connect(subscriber, &QObject::destroyed, m_context.get(), [this, key]() {
        EntryList removed;
        std::lock_guard<std::mutex> lock(m_mutex);
        removeLocked(key, nullptr, removed);
        m_watched.erase(std::remove(m_watched.begin(), m_watched.end(), key), m_watched.end());
    }, Qt::DirectConnection);
}
