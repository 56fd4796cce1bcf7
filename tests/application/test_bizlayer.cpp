#include "application/AppDelegate.h"
#include "application/KBXBizLayer.h"
#include "application/KBXUICoordinator.h"
#include "platform/KBXSettings.h"
#include "store/KBXEventBus.h"
#include "store/KBXStore.h"
#include "support/KBXTestEnv.h"

#include <QFileInfo>
#include <QtTest>

#include <memory>

namespace {
// Records what the core asks of the user interface, in order.
class FakeUI : public KBXUICoordinator {
public:
    explicit FakeUI(QStringList *calls) : m_calls(calls) {}
    void showLoginWindow() override { *m_calls << QStringLiteral("showLoginWindow"); }
    void showTwoStepWindowWithEmail(const QString &email, const QString &, uint authType,
                                    const std::optional<QJsonArray> &) override
    {
        *m_calls << QStringLiteral("showTwoStepWindow %1 %2").arg(email).arg(authType);
    }
    void showPopup() override { *m_calls << QStringLiteral("showPopup"); }
    void hidePopup() override { *m_calls << QStringLiteral("hidePopup"); }
    void logout() override { *m_calls << QStringLiteral("logout"); }

private:
    QStringList *m_calls;
};

// Subscribes to the status event and notes each delivery with the status read back.
struct StatusRecorder : QObject {
    QList<qint64> statuses;
    QList<QObject *> senders;
    bool dataEmpty = true;
    explicit StatusRecorder(KBXBizLayer *layer)
    {
        kbxSubscribe(this, KBXAppStatusChangedNotification, [this, layer](const GLEvent &event) {
            statuses << layer->status();
            senders << event.obj.data();
            dataEmpty = dataEmpty && !event.data.isValid();
        });
    }
};
} // namespace

class TestBizLayer : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<KBXSettings> freshSettings(const char *name)
    {
        const QString path = kbxtest::tempRoot() + QStringLiteral("/") + QString::fromLatin1(name) + QStringLiteral(".conf");
        QFile::remove(path);
        return std::make_unique<KBXSettings>(path);
    }

private Q_SLOTS:
    void initTestCase() { kbxtest::isolateXdg(); }

    // Every setStatus publishes, also the same value twice; handlers read the new value.
    void setStatusPublishesEveryCall()
    {
        auto settings = freshSettings("status");
        KBXBizLayer layer(nullptr, settings.get());
        StatusRecorder recorder(&layer);
        QCOMPARE(layer.status(), qint64(0));
        QVERIFY(recorder.statuses.isEmpty()); // nothing before the first change

        for (qint64 s : {qint64(3), qint64(3), qint64(4), qint64(1), qint64(1), qint64(0), qint64(-7)})
            layer.setStatus(s);
        QCOMPARE(recorder.statuses, (QList<qint64>{3, 3, 4, 1, 1, 0, -7}));
        QCOMPARE(recorder.senders, QList<QObject *>(7, &layer));
        QVERIFY(recorder.dataEmpty);
        QCOMPARE(layer.status(), qint64(-7));
    }

    // First launch: no stored e-mail gives status 0 and the login window, nothing else.
    void firstLaunchShowsLoginWindow_data()
    {
        QTest::addColumn<bool>("withUI");
        QTest::newRow("with a user interface") << true;
        QTest::newRow("without one") << false;
    }

    void firstLaunchShowsLoginWindow()
    {
        QFETCH(bool, withUI);
        auto settings = freshSettings("first");
        QStringList calls;
        FakeUI ui(&calls);
        KBXBizLayer layer(withUI ? &ui : nullptr, settings.get());
        StatusRecorder recorder(&layer);
        layer.setStatus(4);
        recorder.statuses.clear();

        layer.innerInit();
        QCOMPARE(recorder.statuses, QList<qint64>{0});
        QCOMPARE(layer.status(), qint64(0));
        QCOMPARE(calls, withUI ? QStringList{QStringLiteral("showLoginWindow")} : QStringList());
    }

    // The application object: store at the injected path, UI before business layer,
    // layers reachable through the one instance, notification clicks open the popover.
    void delegateStartsLayersInOrder()
    {
        auto settings = freshSettings("delegate");
        const QString storePath = kbxtest::tempRoot() + QStringLiteral("/delegate/Korbex_2.sqlite");
        QStringList calls;
        AppDelegateOptions options;
        options.storePath = storePath;
        options.settings = settings.get();
        options.makeUILayer = [&calls]() {
            calls << QStringLiteral("uiLayer created");
            return std::make_unique<FakeUI>(&calls);
        };
        {
            AppDelegate delegate(options);
            QCOMPARE(AppDelegate::instance(), &delegate);
            QVERIFY(!delegate.bizLayer());
            delegate.applicationDidFinishLaunching();

            QVERIFY(delegate.store() && delegate.store()->isOpen());
            QCOMPARE(delegate.store()->path(), storePath);
            QVERIFY(QFileInfo::exists(storePath));
            QCOMPARE(KBXStore::shared(), delegate.store());
            QVERIFY(delegate.uiLayer());
            QVERIFY(delegate.bizLayer());
            QCOMPARE(delegate.bizLayer()->uiLayer(), delegate.uiLayer());
            QCOMPARE(delegate.bizLayer()->status(), qint64(0));
            QCOMPARE(delegate.settings(), settings.get());
            QCOMPARE(calls, (QStringList{QStringLiteral("uiLayer created"), QStringLiteral("showLoginWindow")}));

            QVERIFY(delegate.shouldPresentNotification());
            QVERIFY(delegate.updaterShouldCheckForBetaUpdates());
            QVERIFY(!delegate.isUpdaterInTestMode());
            delegate.didActivateNotification();
            QCOMPARE(calls.last(), QStringLiteral("showPopup"));
            delegate.applicationWillTerminate();
        }
        QVERIFY(!AppDelegate::instance());
        QVERIFY(!KBXStore::shared());
    }
};

QTEST_GUILESS_MAIN(TestBizLayer)
#include "test_bizlayer.moc"
