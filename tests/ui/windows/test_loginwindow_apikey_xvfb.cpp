// korbex on a real X server (Xvfb) with no account stored: the login window opens,
// its "API key" page is filled in from the keyboard with the sandbox's key and
// Return adds the account; the window goes away and the refresh it started stores
// the sandbox's figures with the pending day, as korbex-cli then shows. With
// KORBEX_SCREENSHOT_DIR set, the filled-in page is saved there as
// login-window-api-key.png. Skips when Xvfb or xdotool is not installed.

#include "cli/KBXCliRunner.h"
#include "support/KBXSandboxProcess.h"
#include "support/KBXTestEnv.h"
#include "support/KBXTestProcesses.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <memory>
#include <optional>

class TestLoginWindowAPIKeyXvfb : public QObject {
    Q_OBJECT

    QProcessEnvironment m_env;
    std::unique_ptr<QProcess> m_xvfb, m_trayer, m_korbex;
    kbxtest::KBXSandboxProcess m_sandbox;
    std::unique_ptr<KBXCliRunner> m_cli;
    QString m_keyFile;

    QByteArray run(const QString &program, const QStringList &arguments)
    {
        return kbxtest::runProgram(m_env, program, arguments);
    }

    std::unique_ptr<QProcess> startProcess(const QString &program, const QStringList &arguments)
    {
        return kbxtest::startProgram(m_env, program, arguments);
    }

    // The mapped top-level window of korbex that is as wide as the login window.
    std::optional<std::pair<QString, QRect>> loginWindow()
    {
        const QString tree = QString::fromUtf8(run(kbxtest::tool("xwininfo"), {"-root", "-tree"}));
        static const QRegularExpression line(QStringLiteral(
            R"((0x[0-9a-f]+) "Korbex": \("korbex" "Korbex"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))"));
        for (auto it = line.globalMatch(tree); it.hasNext();) {
            const auto m = it.next();
            const QRect rect(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
            if (rect.width() == 360 && run(kbxtest::tool("xwininfo"), {"-id", m.captured(1)}).contains("IsViewable"))
                return std::make_pair(m.captured(1), rect);
        }
        return std::nullopt;
    }

    void keys(const QStringList &arguments) { run(kbxtest::tool("xdotool"), QStringList{"key", "--delay", "30"} + arguments); }
    void type(const QString &text) { run(kbxtest::tool("xdotool"), {"type", "--delay", "10", text}); }

private Q_SLOTS:
    void initTestCase()
    {
        kbxtest::isolateXdg();
        kbxtest::clearProxyEnvironment();
        for (const char *name : {"Xvfb", "xdotool", "xwininfo", "import"})
            if (kbxtest::tool(name).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed (scripts/deps installs it)").arg(name)));
        if (qEnvironmentVariable("KORBEX_TEST_SECRET_SERVICE") != QLatin1String("1"))
            QSKIP("needs the private session with its keyring (scripts/test)");

        m_keyFile = kbxtest::tempRoot() + QStringLiteral("/AuthKey_KBX2SANDBX.p8");
        QVERIFY2(m_sandbox.start({"--write-api-key", m_keyFile}), qPrintable(m_sandbox.errorString()));
        m_cli = std::make_unique<KBXCliRunner>(m_sandbox.environment());
        m_env = m_cli->environment();
        m_xvfb = kbxtest::startXvfb(&m_env);
        QVERIFY(m_xvfb);
        if (!kbxtest::tool("trayer").isEmpty())
            m_trayer = startProcess(kbxtest::tool("trayer"), {"--edge", "top", "--align", "right", "--widthtype", "request",
                                                     "--height", "24", "--SetDockType", "true"});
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

    void addsTheKeyFromTheKeyboard()
    {
        std::optional<std::pair<QString, QRect>> login;
        QTRY_VERIFY_WITH_TIMEOUT((login = loginWindow()), 30000);
        run(kbxtest::tool("xdotool"), {"windowfocus", "--sync", login->first});
        // Ctrl+Tab moves to the "API key" page, whose first field takes the cursor;
        // Tab goes from field to field (past the file chooser's button).
        keys({"ctrl+Tab"});
        type(QStringLiteral("69a6de70-03db-47e3-e053-5b8c7c11a4d1"));
        keys({"Tab"});
        type(QStringLiteral("KBX2SANDBX"));
        keys({"Tab"});
        type(m_keyFile);
        keys({"Tab", "Tab"});
        type(QStringLiteral("85012345"));
        keys({"Tab"});
        type(QStringLiteral("Sandbox Studio"));

        const QString folder = qEnvironmentVariable("KORBEX_SCREENSHOT_DIR");
        if (!folder.isEmpty()) {
            QTest::qWait(300);
            const QImage shot = QImage::fromData(run(kbxtest::tool("import"), {"-window", "root", "png:-"}), "PNG");
            QVERIFY(shot.copy(login->second).save(folder + QStringLiteral("/login-window-api-key.png")));
        }

        keys({"Return"});
        QTRY_VERIFY_WITH_TIMEOUT(!loginWindow(), 30000);
        QCOMPARE(m_cli->run({"accounts"}).out, QStringLiteral("* Sandbox Studio\n"));
        // The refresh the window started: the figures and the day not published yet.
        const QJsonObject expected =
            m_sandbox.request(QStringLiteral("api"), "GET", "/__sandbox/expected?apiKey=1").json();
        QJsonObject shown;
        QTRY_VERIFY_WITH_TIMEOUT(
            (shown = QJsonDocument::fromJson(m_cli->run({"show", "--json"}).out.toUtf8()).object())
                    .value("pendingDays") == expected.value("pendingDays") &&
                shown.value("unitsTotal").toInteger() > 0,
            60000);
        QCOMPARE(shown.value("team").toObject().value("providerId").toString(), QStringLiteral("85012345"));
    }
};

QTEST_GUILESS_MAIN(TestLoginWindowAPIKeyXvfb)
#include "test_loginwindow_apikey_xvfb.moc"
