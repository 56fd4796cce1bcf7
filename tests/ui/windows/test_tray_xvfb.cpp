// korbex on a real X server (Xvfb) with a real XEmbed tray host (trayer), signed in
// against the sandbox: a click on the tray icon maps the popup centred under it with
// the header's colour, a click elsewhere closes it, `korbex --toggle` opens it again
// and a second start hands over to the running one. Skips only when Xvfb or trayer
// is not installed (scripts/deps installs them).

#include "cli/KBXCliRunner.h"
#include "support/KBXSandboxProcess.h"
#include "support/KBXTestEnv.h"
#include "support/KBXTestProcesses.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

#include <memory>
#include <optional>

namespace {
// A tray host of the StatusNotifierItem kind, reduced to what the test needs: it
// records the items that register and says that a host is there.
class StandInWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    bool isHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return m_items; }
    QStringList m_items;
    QString lastSender;

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString &service, const QDBusMessage &message)
    {
        // An item names its bus name or its object path.
        m_items.append(service);
        lastSender = message.service();
        Q_EMIT StatusNotifierItemRegistered(service);
    }
    void RegisterStatusNotifierHost(const QString &) {}

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString &service);
    void StatusNotifierItemUnregistered(const QString &service);
    void StatusNotifierHostRegistered();
};

} // namespace

class TestTrayXvfb : public QObject {
    Q_OBJECT

private:
    QProcessEnvironment m_env;
    std::unique_ptr<QProcess> m_xvfb, m_trayer, m_korbex;
    kbxtest::KBXSandboxProcess m_sandbox;
    std::unique_ptr<KBXCliRunner> m_cli;

    QByteArray run(const QString &program, const QStringList &arguments, int *exitCode = nullptr)
    {
        return kbxtest::runProgram(m_env, program, arguments, exitCode);
    }

    // korbex's top-level windows named "Korbex", from the window tree.
    QList<std::pair<QString, QRect>> korbexWindows()
    {
        const QString tree = QString::fromUtf8(run(kbxtest::tool("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")}));
        static const QRegularExpression line(QStringLiteral(
            R"((0x[0-9a-f]+) "Korbex": \("korbex" "Korbex"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))"));
        QList<std::pair<QString, QRect>> windows;
        for (auto it = line.globalMatch(tree); it.hasNext();) {
            const auto m = it.next();
            windows.append({m.captured(1), QRect(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(2).toInt(),
                                                 m.captured(3).toInt())});
        }
        return windows;
    }

    bool isMapped(const QString &id)
    {
        return run(kbxtest::tool("xwininfo"), {QStringLiteral("-id"), id}).contains("IsViewable");
    }

    std::optional<std::pair<QString, QRect>> find(const std::function<bool(const QRect &)> &match)
    {
        for (const auto &w : korbexWindows())
            if (match(w.second))
                return w;
        return std::nullopt;
    }

    QImage screenshot()
    {
        const QByteArray png = run(kbxtest::tool("import"), {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("png:-")});
        return QImage::fromData(png, "PNG");
    }

    void click(const QPoint &at)
    {
        run(kbxtest::tool("xdotool"), {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                              QStringLiteral("click"), QStringLiteral("1")});
    }

    std::unique_ptr<QProcess> startProcess(const QString &program, const QStringList &arguments)
    {
        return kbxtest::startProgram(m_env, program, arguments);
    }

private Q_SLOTS:
    void initTestCase()
    {
        kbxtest::isolateXdg();
        kbxtest::clearProxyEnvironment();
        if (kbxtest::tool("Xvfb").isEmpty())
            QSKIP("Xvfb is not installed (scripts/deps installs it)");
        if (kbxtest::tool("trayer").isEmpty())
            QSKIP("trayer is not installed (scripts/deps installs it)");
        for (const char *name : {"xdotool", "xwininfo", "import"})
            QVERIFY2(!kbxtest::tool(name).isEmpty(), name);
        if (qEnvironmentVariable("KORBEX_TEST_SECRET_SERVICE") != QLatin1String("1"))
            QSKIP("needs the private session with its keyring (scripts/test)");

        QVERIFY2(m_sandbox.start(), qPrintable(m_sandbox.errorString()));
        m_cli = std::make_unique<KBXCliRunner>(m_sandbox.environment());
        const KBXCliResult login =
            m_cli->run({QStringLiteral("login"), QLatin1String(kbxtest::sandbox::kDirect)}, "Sandbox-Pass-1\n");
        QVERIFY2(login.exitCode == 0, qPrintable(login.err));

        m_env = m_cli->environment();
        m_xvfb = kbxtest::startXvfb(&m_env);
        QVERIFY(m_xvfb);
        m_trayer = startProcess(kbxtest::tool("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                                                 QStringLiteral("right"), QStringLiteral("--widthtype"),
                                                 QStringLiteral("request"), QStringLiteral("--height"),
                                                 QStringLiteral("24"), QStringLiteral("--SetDockType"),
                                                 QStringLiteral("true"), QStringLiteral("--transparent"),
                                                 QStringLiteral("false")});
        QTRY_VERIFY_WITH_TIMEOUT(run(kbxtest::tool("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")})
                                     .contains("\"panel\""),
                                 60000);
        m_korbex = startProcess(kbxtest::binDir() + QStringLiteral("/korbex"), {});
        QVERIFY(m_korbex->state() == QProcess::Running);
    }

    void cleanupTestCase()
    {
        kbxtest::stopProgram(m_korbex);
        kbxtest::stopProgram(m_trayer);
        kbxtest::stopProgram(m_xvfb);
        m_sandbox.stop();
    }

    void clickOpensThePopupUnderTheIcon()
    {
        // The icon embedded in the tray.
        std::optional<std::pair<QString, QRect>> icon;
        QTRY_VERIFY_WITH_TIMEOUT((icon = find([](const QRect &r) { return r.width() < 64 && r.height() < 64; })), 30000);
        const QRect iconRect = icon->second;
        click(iconRect.center());
        std::optional<std::pair<QString, QRect>> popup;
        QTRY_VERIFY_WITH_TIMEOUT((popup = find([](const QRect &r) { return r.width() == 320; })) && isMapped(popup->first),
                                 20000);
        const QRect frame = popup->second;
        // Centred under the icon, 2 below it, kept on the 1280-wide screen.
        const int expectedX = std::clamp(iconRect.center().x() + 1 - 160, 0, 1280 - 320);
        QVERIFY2(std::abs(frame.x() - expectedX) <= 1, qPrintable(QStringLiteral("x %1, expected %2").arg(frame.x()).arg(expectedX)));
        QCOMPARE(frame.y(), iconRect.bottom() + 1 + 2);

        // The header under the arrow has the header colour.
        QImage shot;
        QTRY_VERIFY_WITH_TIMEOUT(!(shot = screenshot()).isNull() &&
                                     shot.pixelColor(frame.x() + 20, frame.y() + 11 + 6) == QColor(92, 158, 237),
                                 10000);
        QCOMPARE(shot.pixelColor(frame.x() + 160, frame.y() + 11 + 40), QColor(92, 158, 237));

        // A click elsewhere closes it.
        click(QPoint(200, 600));
        QTRY_VERIFY_WITH_TIMEOUT(!isMapped(popup->first), 10000);

        // korbex --toggle asks the running one to open it; it exits at once.
        int exitCode = -1;
        run(kbxtest::binDir() + QStringLiteral("/korbex"), {QStringLiteral("--toggle")}, &exitCode);
        QCOMPARE(exitCode, 0);
        QTRY_VERIFY_WITH_TIMEOUT(isMapped(popup->first), 10000);
        // A toggle during the fade in is ignored; once it is in, the next one closes it.
        bool closed = false;
        for (int attempt = 0; attempt < 20 && !closed; ++attempt) {
            QTest::qWait(300);
            run(kbxtest::binDir() + QStringLiteral("/korbex"), {QStringLiteral("--toggle")}, &exitCode);
            QCOMPARE(exitCode, 0);
            QTest::qWait(400);
            closed = !isMapped(popup->first);
        }
        QVERIFY(closed);

        // A second plain start hands over (the popup opens) and exits 0.
        run(kbxtest::binDir() + QStringLiteral("/korbex"), {}, &exitCode);
        QCOMPARE(exitCode, 0);
        QTRY_VERIFY_WITH_TIMEOUT(isMapped(popup->first), 10000);
        QVERIFY(m_korbex->state() == QProcess::Running);
    }

    // The tray goes away while the popup is open: korbex stays, the popup still
    // closes, and the icon docks again when a tray comes back.
    void trayThatDisappearsLosesNothing()
    {
        std::optional<std::pair<QString, QRect>> popup = find([](const QRect &r) { return r.width() == 320; });
        QVERIFY(popup);
        QTRY_VERIFY_WITH_TIMEOUT(isMapped(popup->first), 10000); // opened by the last start
        kbxtest::stopProgram(m_trayer);
        QTest::qWait(500);
        QVERIFY(m_korbex->state() == QProcess::Running);
        click(QPoint(200, 600));
        QTRY_VERIFY_WITH_TIMEOUT(!isMapped(popup->first), 10000);

        m_trayer = startProcess(kbxtest::tool("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                                                 QStringLiteral("right"), QStringLiteral("--widthtype"),
                                                 QStringLiteral("request"), QStringLiteral("--height"),
                                                 QStringLiteral("24")});
        std::optional<std::pair<QString, QRect>> icon;
        QTRY_VERIFY_WITH_TIMEOUT((icon = find([](const QRect &r) { return r.width() < 64 && r.height() < 64; })) &&
                                     isMapped(icon->first),
                                 30000);
        click(icon->second.center());
        QTRY_VERIFY_WITH_TIMEOUT(isMapped(popup->first), 10000);
        QVERIFY(m_korbex->state() == QProcess::Running);
    }

    // Hosts that draw the icon themselves (StatusNotifierItem over D-Bus) give no
    // geometry: the popup opens at the pointer where the host was clicked.
    void statusNotifierItemActivationOpensThePopupAtThePointer()
    {
        kbxtest::stopProgram(m_korbex);
        StandInWatcher watcher;
        QDBusConnection bus = QDBusConnection::sessionBus();
        QVERIFY(bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                                   QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties |
                                       QDBusConnection::ExportAllSignals));
        QVERIFY(bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));

        m_korbex = startProcess(kbxtest::binDir() + QStringLiteral("/korbex"), {});
        QTRY_VERIFY_WITH_TIMEOUT(!watcher.m_items.isEmpty(), 30000);
        QString service = watcher.m_items.first();
        QString path = QStringLiteral("/StatusNotifierItem");
        if (service.startsWith(QLatin1Char('/'))) {
            path = service;
            service = watcher.lastSender;
        }

        const QPoint pointer(400, 100);
        run(kbxtest::tool("xdotool"), {QStringLiteral("mousemove"), QString::number(pointer.x()), QString::number(pointer.y())});
        QDBusMessage activate = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.kde.StatusNotifierItem"),
                                                               QStringLiteral("Activate"));
        activate << pointer.x() << pointer.y();
        QVERIFY(bus.call(activate, QDBus::Block, 10000).type() != QDBusMessage::ErrorMessage);

        std::optional<std::pair<QString, QRect>> popup;
        QTRY_VERIFY_WITH_TIMEOUT((popup = find([](const QRect &r) { return r.width() == 320; })) && isMapped(popup->first),
                                 20000);
        QCOMPARE(popup->second.x(), pointer.x() - 160 + 1);
        QCOMPARE(popup->second.y(), pointer.y() + 1 + 2);

        bus.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
        bus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
    }
};

QTEST_GUILESS_MAIN(TestTrayXvfb)
#include "test_tray_xvfb.moc"
