/*
 * Tests how the business layer publishes status changes, how its startup treats a first launch or
 * a stored account, and how the application object builds and tears down its layers. FakeUI
 * appends each coordinator call to a list owned by the test, so a test compares the exact sequence
 * of calls. StatusRecorder subscribes to the status event and reads the layer's status at each
 * delivery. The sandbox process starts on first use through sandbox() with three apps and is
 * stopped once in cleanupTestCase, which expects exit code 0. Each test takes a settings file
 * deleted beforehand, so no earlier run leaks into it.
 */
#include "application/AppDelegate.h"
#include "application/KBXBizLayer.h"
#include "application/KBXUICoordinator.h"
#include "platform/KBXSettings.h"
#include "store/KBXEventBus.h"
#include "store/KBXStore.h"
#include "support/KBXTestEnv.h"
#include "test_itcmodule_rig.h"

#include "application/AESCrypt.h"

#include <QFileInfo>
#include <QtTest>

#include <memory>

namespace {
// Records what the core asks of the user interface, in order.
class FakeUI : public KBXUICoordinator {
public:
    // Keeps a pointer to the caller's list, so that list must outlive the fake; every override
    // appends one entry in call order.
    explicit FakeUI(QStringList *calls) : m_calls(calls) {}
    void showLoginWindow() override { *m_calls << QStringLiteral("showLoginWindow"); }
    // Only the e-mail and the auth type are recorded and the other two arguments are ignored, so
    // tests match this entry by its "showTwoStepWindow <email>" prefix.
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
    // Filled from layer->status() at delivery time, so it shows the value handlers see when the
    // event is published.
    QList<qint64> statuses;
    QList<QObject *> senders;
    // Starts true and stays true only while no delivery has carried valid data.
    bool dataEmpty = true;
    explicit StatusRecorder(KBXBizLayer *layer)
    {
        // The lambda keeps a raw pointer to the layer, so the layer must outlive the recorder; in
        // the tests the recorder is declared after the layer and is therefore destroyed first.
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

    std::unique_ptr<kbxtest::KBXSandboxProcess> m_sandbox;

    // Starts the sandbox only once, on first use. A failed start calls qFatal and ends the whole
    // binary, because no sandbox test can run without it.
    kbxtest::KBXSandboxProcess *sandbox()
    {
        if (!m_sandbox) {
            m_sandbox = std::make_unique<kbxtest::KBXSandboxProcess>();
            if (!m_sandbox->start({QStringLiteral("--apps"), QStringLiteral("3")}))
                qFatal("cannot start the sandbox: %s", qPrintable(m_sandbox->errorString()));
        }
        return m_sandbox.get();
    }

private:
    // Deletes any file left at <tempRoot>/<name>.conf before constructing the settings, so every
    // test starts with no stored e-mail or other keys.
    std::unique_ptr<KBXSettings> freshSettings(const char *name)
    {
        const QString path = kbxtest::tempRoot() + QStringLiteral("/") + QString::fromLatin1(name) + QStringLiteral(".conf");
        QFile::remove(path);
        return std::make_unique<KBXSettings>(path);
    }

private Q_SLOTS:
    void initTestCase() { kbxtest::isolateXdg(); }
    void cleanupTestCase()
    {
        // Only a sandbox that was actually started is stopped; a run that never called sandbox()
        // skips this.
        if (m_sandbox)
            QCOMPARE(m_sandbox->stop(), 0);
    }

    // Every setStatus publishes, also the same value twice; handlers read the new value.
    void setStatusPublishesEveryCall()
    {
        auto settings = freshSettings("status");
        KBXBizLayer layer(nullptr, settings.get());
        StatusRecorder recorder(&layer);
        QCOMPARE(layer.status(), qint64(0));
        QVERIFY(recorder.statuses.isEmpty()); // nothing before the first change

        // Repeats, zero and a negative value show that setStatus neither filters duplicates nor
        // checks the range: seven calls give seven deliveries.
        for (qint64 s : {qint64(3), qint64(3), qint64(4), qint64(1), qint64(1), qint64(0), qint64(-7)})
            layer.setStatus(s);
        QCOMPARE(recorder.statuses, (QList<qint64>{3, 3, 4, 1, 1, 0, -7}));
        // Seven entries, each the layer itself, so every delivery names the layer as its sender.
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
        // With a null coordinator, innerInit must still reset the status but leave the call list
        // empty.
        KBXBizLayer layer(withUI ? &ui : nullptr, settings.get());
        StatusRecorder recorder(&layer);
        // Moves the status away from 0 first, so the later 0 can only come from innerInit;
        // clearing the recorder keeps only innerInit's deliveries.
        layer.setStatus(4);
        recorder.statuses.clear();

        layer.innerInit();
        QCOMPARE(recorder.statuses, QList<qint64>{0});
        QCOMPARE(layer.status(), qint64(0));
        QCOMPARE(calls, withUI ? QStringList{QStringLiteral("showLoginWindow")} : QStringList());
    }

    // The start with a stored account: status 3 and a sign-in with the stored
    // credentials; success starts the engine, an error leaves it idle at 1 with the
    // account kept; a verification goes to the UI coordinator when there is one.
    void storedAccountSignsInAgain_data()
    {
        QTest::addColumn<QString>("email");
        // In the secret store; empty: no item, "!garbled": an item that does not decrypt.
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("withUI");
        QTest::addColumn<bool>("networkDown");
        QTest::addColumn<QString>("outcome"); // "refresh", "idle", "login" or "window"
        const QString good = kbxaccounts::sandboxPassword();
        const QString direct = kbxaccounts::directAccount();
        const QString twoStep = QString::fromLatin1(kbxtest::sandbox::kTwoStep);
        // Outcomes: "refresh" runs a full cycle, "idle" ends at 1 with the account kept, "login"
        // falls back to the login window, and "window" asks for two-step verification.
        QTest::newRow("stored account") << direct << good << true << false << "refresh";
        QTest::newRow("no password item") << direct << QString() << true << false << "login";
        QTest::newRow("rejected password") << direct << "old" << true << false << "idle";
        // Nothing is sent without the stored password (an empty one would be refused).
        QTest::newRow("password does not decrypt") << direct << "!garbled" << true << false << "idle";
        QTest::newRow("network down") << direct << good << true << true << "idle";
        QTest::newRow("two-step") << twoStep << good << true << false << "window";
        QTest::newRow("two-step without a window") << twoStep << good << false << false << "idle";
    }

    void storedAccountSignsInAgain()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(bool, withUI);
        QFETCH(bool, networkDown);
        QFETCH(QString, outcome);
        // Nothing listens on port 9 of the loopback address: every request is refused.
        const QString closed = QStringLiteral("http://127.0.0.1:9");
        // Points all eight services at the closed port; %1 fills every slot with the same URL.
        const QString down = QStringLiteral("identity=%1,itc=%1,asc=%1,reporting=%1,session=%1,api=%1,lookup=%1,rates=%1").arg(closed);
        kbxaccounts::Rig rig(sandbox(), withUI, networkDown ? down : QString());
        // The log is cleared and the sandbox reset before the account is written, so the checks
        // below see only this row's traffic.
        sandbox()->clearRequestLog();
        QVERIFY(sandbox()->reset());
        rig.settings->setString(KBXSettingsKey::LoginEmail, email);
        // "!garbled" stores text that is not cipher text, an empty password stores no item, and
        // any other value is stored encrypted with the auth module's pass phrase.
        if (password == QLatin1String("!garbled"))
            rig.secrets->setPassword(email, QStringLiteral("not a cipher text"));
        else if (!password.isEmpty())
            rig.secrets->setPassword(email, AESCrypt::encrypt(password, KBXAuthModule::PassPhrase));

        rig.biz->innerInit();
        if (outcome == QLatin1String("login")) {
            QCOMPARE(rig.events->statuses, QList<qint64>{0});
            QCOMPARE(rig.ui.calls, QStringList{QStringLiteral("showLoginWindow")});
            QCOMPARE(sandbox()->requestLog(), QList<QJsonObject>());
            return;
        }
        QCOMPARE(rig.events->statuses, QList<qint64>{3});
        if (outcome == QLatin1String("refresh")) {
            // toBool adds 0 or 1, so apps counts the on-sale apps; for example two of three apps
            // on sale give {3} followed by fullCycleStatuses(2).
            int apps = 0;
            for (const QJsonValue &app : rig.expected().value(QLatin1String("apps")).toArray())
                apps += app.toObject().value(QLatin1String("onSale")).toBool();
            const QList<qint64> statuses = QList<qint64>{3} + kbxaccounts::fullCycleStatuses(apps);
            // Waits for the length first, so a list that is still growing does not fail the
            // whole-list comparison on the next line.
            QTRY_COMPARE_WITH_TIMEOUT(rig.events->statuses.size(), statuses.size(), 20000);
            QCOMPARE(rig.events->statuses, statuses);
            QVERIFY(rig.itc()->isRefreshTimerActive());
            QCOMPARE(rig.db()->count(KBMEntity::Team), qint64(2));
            QVERIFY(rig.ui.calls.isEmpty());
        } else if (outcome == QLatin1String("window")) {
            QTRY_COMPARE_WITH_TIMEOUT(rig.ui.calls.size(), 1, 10000);
            QVERIFY2(rig.ui.calls.first().startsWith(QStringLiteral("showTwoStepWindow ") + email), qPrintable(rig.ui.calls.first()));
            QCOMPARE(rig.events->statuses, QList<qint64>{3});
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(rig.events->statuses, (QList<qint64>{3, 1}), 20000);
            QVERIFY(rig.ui.calls.isEmpty());
            QVERIFY(!rig.itc()->isRefreshTimerActive());
            QCOMPARE(rig.settings->string(KBXSettingsKey::LoginEmail), email);
            QVERIFY(rig.auth()->isLogin()); // the account stays
            // Only the "!garbled" row starts with '!'; for it the identity service must have
            // received no request at all.
            if (password.startsWith(QLatin1Char('!')))
                QCOMPARE(sandbox()->requestLog(QStringLiteral("identity")), QList<QJsonObject>());
        }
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
        // The factory logs its own creation into the same list the FakeUI writes to, so "uiLayer
        // created" coming before "showLoginWindow" shows the UI exists before the business layer
        // starts.
        options.makeUILayer = [&calls]() {
            calls << QStringLiteral("uiLayer created");
            return std::make_unique<FakeUI>(&calls);
        };
        {
            AppDelegate delegate(options);
            // The singleton is registered in the constructor, before launching; the business layer
            // only appears in applicationDidFinishLaunching.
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
            // A notification click must end with showPopup as the last coordinator call.
            delegate.didActivateNotification();
            QCOMPARE(calls.last(), QStringLiteral("showPopup"));
            delegate.applicationWillTerminate();
        }
        // Leaving the scope destroys the delegate, which must clear both the singleton and the
        // shared store.
        QVERIFY(!AppDelegate::instance());
        QVERIFY(!KBXStore::shared());
    }
};

QTEST_GUILESS_MAIN(TestBizLayer)
#include "test_bizlayer.moc"
