// The coordinator without a tray area (an ordinary window, moving to the tray once
// one appears) and the hand-over between two starts of korbex.

#include "support/KBXTestEnv.h"
#include "ui/windows/KBXNotifier.h"
#include "ui/windows/KBXPopupWindow.h"
#include "ui/windows/KBXSingleInstance.h"
#include "ui/windows/KBXStandaloneWindow.h"
#include "ui/windows/KBXStatusItem.h"
#include "ui/windows/KBXUILayer.h"

#include <QLabel>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <future>

class TestUILayer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the first test function, so every layer and window built below already has
    // what kbxtest::isolateXdg sets up.
    void initTestCase() { kbxtest::isolateXdg(); }

    void withoutATrayTheSalesOpenInAWindow()
    {
        // The lambda at trayAvailable captures this flag by reference, so setting it to true later
        // changes what the layer's poll sees without any call on the layer.
        bool tray = false;
        KBXUILayer::Options options;
        options.sources = {};
        // Qt does not open a QDBusConnection created from a name alone, so the notifier gets a
        // connection that is not attached to any bus.
        options.notifier = new KBXNotifier(QDBusConnection(QStringLiteral("none")));
        options.trayAvailable = [&tray] { return tray; };
        // A 10 ms poll lets the QTRY_VERIFY further down see the tray appear long before its
        // timeout.
        options.trayPollMs = 10;
        KBXUILayer layer(options);
        // The notifier is created before the layer exists, so it can only be given its parent
        // here; from then on the layer's destruction deletes it.
        options.notifier->setParent(&layer);

        // The tray was unavailable at construction, so the layer must have a shown standalone
        // window that holds the sales view, and its status item must not be presented.
        KBXStandaloneWindow *window = layer.standaloneWindow();
        QVERIFY(window);
        QVERIFY(window->isVisible());
        QCOMPARE(window->windowTitle(), QStringLiteral("Korbex"));
        QCOMPARE(window->hintLabel()->text(), KBXStandaloneWindow::HintText);
        QCOMPARE(layer.salesVC()->window(), window);
        QVERIFY(!layer.statusItem()->isPresented());

        // With no tray, toggling acts on the standalone window: the first call hides it and the
        // second shows it again.
        layer.togglePopup();
        QVERIFY(!window->isVisible());
        layer.togglePopup();
        QVERIFY(window->isVisible());

        // A tray appears: the view moves into the popup under the new icon.
        tray = true;
        // QTRY_VERIFY keeps processing events while it retries, which gives the layer's poll timer
        // the chance to run and notice the tray.
        QTRY_VERIFY(layer.statusItem()->isPresented());
        // After the move the layer no longer reports a standalone window, and the sales view has
        // been reparented into the popup.
        QVERIFY(!layer.standaloneWindow());
        QCOMPARE(layer.salesVC()->parentWidget(), layer.popupWindow());
        layer.showPopup();
        // The popup may become visible only after events have been processed, so the check retries
        // instead of checking once.
        QTRY_VERIFY(layer.isPopupVisible());
    }

    void theWindowFollowsTheContentHeight()
    {
        // A view that computed a new content height says so through its size hint.
        class Content : public QWidget {
        public:
            // This height is read only through sizeHint, so changing it takes effect only when the
            // window reads the hint again.
            int h = 337;
            QSize sizeHint() const override { return {320, h}; }
        };
        KBXStandaloneWindow window;
        // The window takes the widget through setContent; the test takes it back with takeContent
        // and deletes it itself at the end.
        auto *content = new Content;
        window.setContent(content);
        window.show();
        QCOMPARE(content->height(), 337);
        content->h = 580;
        // updateContent reads the size hint again, which resizes the content from 337 to 580.
        window.updateContent();
        QCOMPARE(content->height(), 580);
        // The window is exactly the hint label stacked on the content: if the label is 20 px high,
        // the window is 600 px.
        QCOMPARE(window.height(), window.hintLabel()->height() + 580);
        QCOMPARE(window.takeContent(), content);
        // Once taken back, the window no longer sizes the widget, so a manual resize to 200 px is
        // kept.
        content->resize(320, 200); // free again
        QCOMPARE(content->height(), 200);
        delete content;
    }

    void aSecondStartHandsOver()
    {
        QTemporaryDir dir;
        // The socket path lies inside the temporary directory, which is removed together with the
        // path when dir goes out of scope.
        const QString path = dir.filePath(QStringLiteral("korbex.socket"));
        KBXSingleInstance first(path);
        QVERIFY(first.listen());
        // The spy records each message that reaches the listening instance through its requested
        // signal.
        QSignalSpy requests(&first, &KBXSingleInstance::requested);

        // The second start runs in its own thread, as it would in its own process.
        std::future<bool> handedOver = std::async(std::launch::async, [path] {
            // The lambda captures a copy of path, and this instance is created and destroyed
            // inside the worker thread.
            KBXSingleInstance second(path);
            // It waits at most 10 s, and its result tells whether the message was handed to a
            // running instance.
            return second.sendToRunning(QStringLiteral("toggle"), 10000);
        });
        // first lives on the main thread, so it can accept the connection only while this thread
        // processes events, which QTRY_COMPARE does while it waits.
        QTRY_COMPARE(requests.count(), 1);
        QCOMPARE(requests.first().first().toString(), QStringLiteral("toggle"));
        // A blocking get() would stop the main thread's event loop while the sender may still be
        // talking to first, so the loop keeps processing events until the future is ready.
        while (handedOver.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
            QCoreApplication::processEvents();
        QVERIFY(handedOver.get());

        // A second listener is refused while the first runs.
        KBXSingleInstance other(path);
        // The same path cannot gain a second listener while first is still listening on it.
        QVERIFY(!other.listen());
    }

    void aStaleSocketFileDoesNotStopTheStart()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("korbex.socket"));
        {
            // An ordinary empty file is created where the socket would be and closed at the end of
            // the block, so nothing listens behind it.
            QFile stale(path);
            QVERIFY(stale.open(QIODevice::WriteOnly));
        }
        KBXSingleInstance instance(path);
        // With no listener behind the file, the hand-over must fail within 500 ms.
        QVERIFY(!instance.sendToRunning(QStringLiteral("show"), 500));
        // The leftover file must not stop this instance from listening on the same path.
        QVERIFY(instance.listen());
    }

    void korbexOptions_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");
        // Each row passes arguments, the expected exit code and a piece of text that standard
        // output must contain.
        QTest::newRow("help") << QStringList{QStringLiteral("--help")} << 0 << QStringLiteral("--toggle");
        QTest::newRow("version") << QStringList{QStringLiteral("--version")} << 0 << QStringLiteral("korbex 1.");
    }
    void korbexOptions()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        QProcess korbex;
        // Runs the built korbex binary from the test binary directory as a separate process.
        korbex.start(kbxtest::binDir() + QStringLiteral("/korbex"), arguments);
        // The whole run is limited to 30 s; a process still running by then fails the test.
        QVERIFY(korbex.waitForFinished(30000));
        QCOMPARE(korbex.exitCode(), exitCode);
        // On failure, the expected piece of text is printed alongside the message.
        QVERIFY2(QString::fromUtf8(korbex.readAllStandardOutput()).contains(output), qPrintable(output));
    }

    void withoutADisplayKorbexPointsToTheCommandLine()
    {
        QProcess korbex;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Removing both variables leaves the child process neither an X11 nor a Wayland display to
        // connect to.
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(QLatin1String(name));
        // Pinning one platform plugin makes the start depend only on an X connection, and the
        // removed DISPLAY denies that.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb")); // asks for an X server
        korbex.setProcessEnvironment(env);
        korbex.start(kbxtest::binDir() + QStringLiteral("/korbex"), {});
        QVERIFY(korbex.waitForFinished(30000));
        // The expected outcome is exit code 1 with a message on standard error that names the
        // graphical session, korbex-cli and scripts/demo.
        QCOMPARE(korbex.exitCode(), 1);
        const QString err = QString::fromUtf8(korbex.readAllStandardError());
        QVERIFY(err.contains(QStringLiteral("graphical session")));
        QVERIFY(err.contains(QStringLiteral("korbex-cli")));
        QVERIFY(err.contains(QStringLiteral("scripts/demo")));
    }
};

// Unlike the GUI-less main used by the other test files, QTEST_MAIN builds the full application
// object that the windows here need.
QTEST_MAIN(TestUILayer)
#include "test_uilayer.moc"
