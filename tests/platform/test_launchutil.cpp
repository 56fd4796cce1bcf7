/*
 * Tests the launch-at-startup switch against the XDG autostart folder. The XDG folders are
 * isolated once, the executable path is fixed to one that contains a space, and the autostart
 * folder is emptied before each case. The cases check where the entry goes, that toggling writes
 * and removes it with owner-only permissions, and how the Exec line escapes reserved characters.
 * They also check that an entry switched off by Hidden or the GNOME key counts as off and is
 * replaced, and that an unwritable folder gives an error naming it while leaving everything as it
 * was.
 */
#include "platform/KBXLaunchUtil.h"
#include "support/KBXTestEnv.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

class TestLaunchUtil : public QObject {
    Q_OBJECT

private:
    // A QVERIFY failure here only returns from this helper, so the calling test carries on and
    // fails at its later checks.
    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    // A missing or unreadable file reads as an empty string, so callers see a content mismatch
    // rather than an error.
    static QString readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        kbxtest::isolateXdg();
        // Because of the space, every check on the Exec line also shows that the program path is
        // quoted.
        KBXLaunchUtil::setExecutablePath(QStringLiteral("/opt/Korbex Apps/bin/korbex"));
    }

    void init()
    {
        // Both removals are needed: removeRecursively clears a real folder, and QFile::remove
        // clears the plain file that unwritableFolderChangesNothing puts where the folder should
        // be.
        QDir(KBXLaunchUtil::autostartDir()).removeRecursively();
        QFile::remove(KBXLaunchUtil::autostartDir());
    }

    void entryLivesInTheAutostartFolderOfXdgConfigHome()
    {
        QCOMPARE(KBXLaunchUtil::entryPath(),
                 kbxtest::tempRoot() + QStringLiteral("/config/autostart/io.github.korbex.Korbex.desktop"));
    }

    // Ticking creates a valid entry that starts korbex; unticking removes it.
    void createAndRemove()
    {
        QVERIFY(!KBXLaunchUtil::isLaunchAtStartup());
        // The toggle returns an optional error, so a false result means success, which here turns
        // the entry on.
        QVERIFY(!KBXLaunchUtil::toggleLaunchAtStartup());
        QVERIFY(KBXLaunchUtil::isLaunchAtStartup());
        const QString path = KBXLaunchUtil::entryPath();
        const QString text = readFile(path);
        QVERIFY2(text.contains(QStringLiteral("Exec=\"/opt/Korbex Apps/bin/korbex\"\n")), qPrintable(text));
        QVERIFY(text.startsWith(QStringLiteral("[Desktop Entry]\n")));
        // Masking with the group and other read bits must leave no flags, so the entry and its
        // folder are readable only by their owner.
        QCOMPARE(QFile::permissions(path) & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());
        QCOMPARE(QFile::permissions(KBXLaunchUtil::autostartDir()) & QFileDevice::ReadOther, QFileDevice::Permissions());

        // The form check runs only where desktop-file-validate is installed; otherwise the case
        // warns and still passes.
        const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
        if (!validator.isEmpty()) {
            QProcess check;
            check.start(validator, {path});
            QVERIFY(check.waitForFinished(30000));
            const QString report = QString::fromUtf8(check.readAllStandardOutput() + check.readAllStandardError());
            // Both output streams are joined because a report may come on either; the entry counts
            // as valid only with a zero exit and no "error" text.
            QVERIFY2(check.exitCode() == 0 && !report.contains(QStringLiteral("error")), qPrintable(report));
        } else {
            qWarning("desktop-file-validate is missing: the entry's form is not checked");
        }

        // The second toggle turns the entry off and deletes its file.
        QVERIFY(!KBXLaunchUtil::toggleLaunchAtStartup());
        QVERIFY(!KBXLaunchUtil::isLaunchAtStartup());
        QVERIFY(!QFile::exists(path));
        // Removing what is not there is no error.
        QVERIFY(!KBXLaunchUtil::setLaunchAtStartup(false));
    }

    // Characters the Exec key reserves are quoted and escaped.
    void execQuoting_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("exec");
        QTest::newRow("plain") << QStringLiteral("/usr/bin/korbex") << QStringLiteral("\"/usr/bin/korbex\"");
        // Past the C++ escapes, the expected file text puts two backslashes before each of $ and
        // the double quote, doubles each backslash in the path, and doubles the percent sign.
        QTest::newRow("dollar and quote") << QStringLiteral("/tmp/a$b\"c/korbex")
                                          << QStringLiteral("\"/tmp/a\\\\$b\\\\\"c/korbex\"");
        QTest::newRow("percent") << QStringLiteral("/tmp/100%/korbex") << QStringLiteral("\"/tmp/100%%/korbex\"");
        QTest::newRow("backslash") << QStringLiteral("/tmp/a\\b/korbex")
                                   << QStringLiteral("\"/tmp/a\\\\\\\\b/korbex\"");
    }

    void execQuoting()
    {
        QFETCH(QString, program);
        QFETCH(QString, exec);
        // The newlines on both sides make the whole Exec value match and require it to sit on its
        // own line.
        QVERIFY(KBXLaunchUtil::desktopEntry(program).contains(QStringLiteral("\nExec=") + exec + QLatin1Char('\n')));
    }

    // An entry switched off in the desktop's own settings does not count; ticking
    // the box then writes ours in its place.
    void switchedOffEntriesDoNotCount_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("Hidden") << QByteArray("Hidden=true\n");
        QTest::newRow("GNOME switch") << QByteArray("X-GNOME-Autostart-enabled=false\n");
    }

    void switchedOffEntriesDoNotCount()
    {
        QFETCH(QByteArray, line);
        QVERIFY(QDir().mkpath(KBXLaunchUtil::autostartDir()));
        // The existing entry differs from a working one only by the line taken from the data row.
        writeFile(KBXLaunchUtil::entryPath(), "[Desktop Entry]\nType=Application\nName=Korbex\nExec=korbex\n" + line);
        QVERIFY(!KBXLaunchUtil::isLaunchAtStartup());
        QVERIFY(!KBXLaunchUtil::toggleLaunchAtStartup());
        QVERIFY(KBXLaunchUtil::isLaunchAtStartup());
        // The toggle writes a whole new entry, so the switching-off line is gone.
        QVERIFY(!readFile(KBXLaunchUtil::entryPath()).contains(QString::fromLatin1(line)));
    }

    // A folder that cannot be written: an error that says so, and nothing changes.
    void unwritableFolderChangesNothing()
    {
        // A plain file where the folder should be cannot be written into, even as root.
        writeFile(KBXLaunchUtil::autostartDir(), "not a folder");
        // No entry can be created inside a plain file, so the toggle must return an error.
        const KBXOptError error = KBXLaunchUtil::toggleLaunchAtStartup();
        QVERIFY(error);
        QVERIFY2(error->description.contains(KBXLaunchUtil::autostartDir()), qPrintable(error->description));
        QVERIFY(!KBXLaunchUtil::isLaunchAtStartup());
        // The failed toggle left the plain file and its contents untouched.
        QCOMPARE(readFile(KBXLaunchUtil::autostartDir()), QStringLiteral("not a folder"));
    }
};

// Uses a core application object, so no display is needed.
QTEST_GUILESS_MAIN(TestLaunchUtil)
#include "test_launchutil.moc"
