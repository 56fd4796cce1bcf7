#include "store/KBXEventBus.h"
#include "support/KBXTestEnv.h"

#include <QThread>
#include <QtTest>

namespace {
const QString kStatus = QStringLiteral("kKBMAppStatusChangedNotification");
const QString kSales = QStringLiteral("kKBMNewSaleRecordNotification");

// A subscriber with member-function handlers, as the views use them.
class Listener : public QObject
{
public:
    QList<GLEvent> events;
    int plainCalls = 0;
    void onEvent(const GLEvent &event) { events.append(event); }
    void onPlain() { ++plainCalls; }
};
} // namespace

class TestEventBus : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { kbxtest::isolateXdg(); }
    void cleanup() { QCOMPARE(KBXEventBus::instance().subscriptionCount(), 0); }

    void deliversNameSenderAndData_data();
    void deliversNameSenderAndData();
    void secondSubscriptionReplacesFirst();
    void senderFilter();
    void memberFunctionsAndOnce();
    void onceRunsExactlyOnceWhenRepublishing();
    void unsubscribeAndUnsubscribeAll();
    void destroyedSubscriberIsSkippedAndForgotten();
    void subscriberDestroyedDuringDelivery();
    void reentrantSubscribeAndUnsubscribe();
    void destroyedSenderFilterMatchesNothing();
    void deliversOnPublishingThread();
    void queuedDelivery();
};

void TestEventBus::deliversNameSenderAndData_data()
{
    QTest::addColumn<QVariant>("data");
    QTest::newRow("no payload") << QVariant();
    QTest::newRow("text") << QVariant(QStringLiteral("payload"));
    QTest::newRow("map") << QVariant(QVariantMap{{QStringLiteral("units"), 42}});
}

void TestEventBus::deliversNameSenderAndData()
{
    QFETCH(QVariant, data);
    QObject subscriber, sender;
    QList<GLEvent> got;
    kbxSubscribe(&subscriber, kStatus, [&](const GLEvent &e) { got.append(e); });
    kbxPublish(&sender, kSales, data); // another name: not delivered
    if (data.isValid())
        kbxPublish(&sender, kStatus, data);
    else
        kbxPublish(&sender, kStatus);
    QCOMPARE(got.size(), 1); // synchronous: delivered before publish returns
    QCOMPARE(got[0].name, kStatus);
    QCOMPARE(got[0].obj.data(), &sender);
    QCOMPARE(got[0].data.isValid(), data.isValid());
    QCOMPARE(got[0].data, data);
    kbxUnsubscribeAll(&subscriber);
}

void TestEventBus::secondSubscriptionReplacesFirst()
{
    QObject subscriber;
    QStringList calls;
    kbxSubscribe(&subscriber, kStatus, [&](const GLEvent &) { calls << QStringLiteral("first"); });
    kbxSubscribe(&subscriber, kStatus, [&](const GLEvent &) { calls << QStringLiteral("second"); });
    QCOMPARE(KBXEventBus::instance().subscriptionCount(&subscriber), 1);
    kbxPublish(nullptr, kStatus);
    QCOMPARE(calls, QStringList{QStringLiteral("second")});
    // Other subscribers of the same name are independent; order is subscription order.
    QObject other;
    kbxSubscribe(&other, kStatus, [&](const GLEvent &) { calls << QStringLiteral("other"); });
    kbxPublish(nullptr, kStatus);
    QCOMPARE(calls, (QStringList{QStringLiteral("second"), QStringLiteral("second"), QStringLiteral("other")}));
    kbxUnsubscribeAll(&subscriber);
    kbxUnsubscribeAll(&other);
}

void TestEventBus::senderFilter()
{
    QObject subscriber, wanted, other;
    int filtered = 0, open = 0;
    kbxSubscribe(&subscriber, kStatus, &wanted, [&](const GLEvent &) { ++filtered; });
    kbxSubscribe(&subscriber, kSales, [&](const GLEvent &) { ++open; });
    kbxPublish(&other, kStatus);
    kbxPublish(nullptr, kStatus);
    QCOMPARE(filtered, 0);
    kbxPublish(&wanted, kStatus);
    QCOMPARE(filtered, 1);
    kbxPublish(&other, kSales);
    kbxPublish(nullptr, kSales);
    QCOMPARE(open, 2);
    kbxUnsubscribeAll(&subscriber);
}

void TestEventBus::memberFunctionsAndOnce()
{
    Listener listener;
    QObject sender, other;
    kbxSubscribe(&listener, kStatus, &Listener::onEvent);
    kbxSubscribe(&listener, kSales, &sender, &Listener::onPlain);
    kbxPublish(&sender, kStatus, 7);
    kbxPublish(&other, kSales);
    kbxPublish(&sender, kSales);
    QCOMPARE(listener.events.size(), 1);
    QCOMPARE(listener.events[0].data.toInt(), 7);
    QCOMPARE(listener.plainCalls, 1);

    kbxSubscribeOnce(&listener, kStatus, &sender, &Listener::onEvent);
    kbxPublish(&other, kStatus); // filtered out: the once-subscription stays
    QVERIFY(KBXEventBus::instance().isSubscribed(&listener, kStatus));
    kbxPublish(&sender, kStatus);
    kbxPublish(&sender, kStatus);
    QCOMPARE(listener.events.size(), 2);
    QVERIFY(!KBXEventBus::instance().isSubscribed(&listener, kStatus));
    QVERIFY(KBXEventBus::instance().isSubscribed(&listener, kSales));
    kbxUnsubscribeAll(&listener);
}

void TestEventBus::onceRunsExactlyOnceWhenRepublishing()
{
    QObject subscriber, watcher;
    int onceCalls = 0, watcherCalls = 0;
    kbxSubscribeOnce(&subscriber, kSales, [&](const GLEvent &e) {
        ++onceCalls;
        QVERIFY(!KBXEventBus::instance().isSubscribed(&subscriber, kSales)); // removed before the handler
        kbxPublish(nullptr, e.name);
    });
    kbxSubscribe(&watcher, kSales, [&](const GLEvent &) { ++watcherCalls; });
    kbxPublish(nullptr, kSales);
    QCOMPARE(onceCalls, 1);
    QCOMPARE(watcherCalls, 2); // the nested publish and the outer one
    kbxUnsubscribeAll(&watcher);
}

void TestEventBus::unsubscribeAndUnsubscribeAll()
{
    QObject subscriber;
    int status = 0, sales = 0;
    kbxUnsubscribe(&subscriber, kStatus); // nothing to remove: ignored
    kbxUnsubscribeAll(&subscriber);
    kbxSubscribe(&subscriber, kStatus, [&](const GLEvent &) { ++status; });
    kbxSubscribe(&subscriber, kSales, [&](const GLEvent &) { ++sales; });
    kbxUnsubscribe(&subscriber, kStatus);
    kbxPublish(nullptr, kStatus);
    kbxPublish(nullptr, kSales);
    QCOMPARE(status, 0);
    QCOMPARE(sales, 1);
    kbxUnsubscribeAll(&subscriber);
    kbxPublish(nullptr, kSales);
    QCOMPARE(sales, 1);
    QCOMPARE(KBXEventBus::instance().subscriptionCount(&subscriber), 0);
}

void TestEventBus::destroyedSubscriberIsSkippedAndForgotten()
{
    int calls = 0;
    {
        Listener listener;
        kbxSubscribe(&listener, kStatus, &Listener::onPlain);
        kbxSubscribe(&listener, kSales, [&](const GLEvent &) { ++calls; });
        QCOMPARE(KBXEventBus::instance().subscriptionCount(), 2);
    }
    QCOMPARE(KBXEventBus::instance().subscriptionCount(), 0);
    kbxPublish(nullptr, kStatus);
    kbxPublish(nullptr, kSales);
    QCOMPARE(calls, 0);
    // A new object at a possibly reused address starts with an empty registry.
    QObject fresh;
    QCOMPARE(KBXEventBus::instance().subscriptionCount(&fresh), 0);
}

void TestEventBus::subscriberDestroyedDuringDelivery()
{
    QObject first;
    auto *second = new QObject;
    int secondCalls = 0;
    kbxSubscribe(&first, kStatus, [&](const GLEvent &) { delete second; });
    kbxSubscribe(second, kStatus, [&](const GLEvent &) { ++secondCalls; });
    kbxPublish(nullptr, kStatus);
    QCOMPARE(secondCalls, 0);

    // A handler that destroys its own subscriber.
    auto *self = new QObject;
    int selfCalls = 0;
    kbxSubscribe(self, kSales, [&, self](const GLEvent &) { ++selfCalls; delete self; });
    kbxPublish(nullptr, kSales);
    kbxPublish(nullptr, kSales);
    QCOMPARE(selfCalls, 1);
    kbxUnsubscribeAll(&first);
}

void TestEventBus::reentrantSubscribeAndUnsubscribe()
{
    QObject a, b, c;
    QStringList calls;
    kbxSubscribe(&a, kStatus, [&](const GLEvent &) {
        calls << QStringLiteral("a");
        kbxUnsubscribe(&b, kStatus);                    // b was due later in this delivery
        kbxSubscribe(&c, kStatus, [&](const GLEvent &) { calls << QStringLiteral("c"); });
        kbxUnsubscribeAll(&a);                          // and itself, while running
    });
    kbxSubscribe(&b, kStatus, [&](const GLEvent &) { calls << QStringLiteral("b"); });
    kbxPublish(nullptr, kStatus);
    QCOMPARE(calls, QStringList{QStringLiteral("a")}); // c subscribed during delivery: later events only
    kbxPublish(nullptr, kStatus);
    QCOMPARE(calls, (QStringList{QStringLiteral("a"), QStringLiteral("c")}));
    kbxUnsubscribeAll(&c);
}

void TestEventBus::destroyedSenderFilterMatchesNothing()
{
    QObject subscriber;
    int calls = 0;
    auto *sender = new QObject;
    kbxSubscribe(&subscriber, kStatus, sender, [&](const GLEvent &) { ++calls; });
    kbxPublish(sender, kStatus);
    delete sender;
    QObject reborn; // may land at the old address
    kbxPublish(&reborn, kStatus);
    QCOMPARE(calls, 1);
    kbxUnsubscribeAll(&subscriber);
}

void TestEventBus::deliversOnPublishingThread()
{
    QObject subscriber;
    QThread *seen = nullptr;
    kbxSubscribe(&subscriber, kStatus, [&](const GLEvent &) { seen = QThread::currentThread(); });
    QThread *worker = QThread::create([] { kbxPublish(nullptr, kStatus); });
    worker->start();
    QVERIFY(worker->wait(30000));
    QCOMPARE(seen, worker);
    delete worker;
    kbxUnsubscribeAll(&subscriber);
}

void TestEventBus::queuedDelivery()
{
    QObject queue, subscriber;
    kbxSetPubSubQueue(&queue);
    int calls = 0;
    kbxSubscribe(&subscriber, kStatus, [&](const GLEvent &e) { ++calls; QCOMPARE(e.data.toInt(), 5); });
    kbxSetPubSubQueue(nullptr);
    kbxPublish(nullptr, kStatus, 5);
    QCOMPARE(calls, 0);
    QTRY_COMPARE(calls, 1);
    // Unsubscribed before the queue runs: dropped.
    kbxPublish(nullptr, kStatus, 5);
    kbxUnsubscribeAll(&subscriber);
    QCoreApplication::processEvents();
    QCOMPARE(calls, 1);
}

QTEST_GUILESS_MAIN(TestEventBus)
#include "test_eventbus.moc"
