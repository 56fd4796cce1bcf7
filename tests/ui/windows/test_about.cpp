/*
 * Checks the about window built by AboutWindowController: its name and version labels from given
 * or built-in values, its white filled background, and the buttons that open project addresses or
 * the acknowledgements window. initTestCase swaps the KBXProjectLinks opener for one that records
 * each address and reports success, so clicks are checked without opening anything.
 */
#include "KBXBuildInfo.h"
#include "support/KBXTestEnv.h"
#include "ui/sales/KBXProjectLinks.h"
#include "ui/windows/AboutWindowController.h"

#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QtTest>

class TestAbout : public QObject {
    Q_OBJECT

    QList<QUrl> m_opened;

private Q_SLOTS:
    void initTestCase()
    {
        kbxtest::isolateXdg();
        // The opener stays in place for all tests; links clears m_opened first so earlier clicks
        // don't count.
        KBXProjectLinks::setOpener([this](const QUrl &url) {
            m_opened.append(url);
            return true;
        });
    }

    void versionText()
    {
        // The three values are name, version and build; the label joins the last two as "Version
        // 2.1 (Build 57)".
        AboutWindowController about({QStringLiteral("Korbex"), QStringLiteral("2.1"), QStringLiteral("57")});
        QCOMPARE(about.appNameLabel()->text(), QStringLiteral("Korbex"));
        QCOMPARE(about.versionLabel()->text(), QStringLiteral("Version 2.1 (Build 57)"));
        QCOMPARE(about.palette().color(QPalette::Window), QColor(Qt::white));
        QVERIFY(about.autoFillBackground());
    }

    // The build's own values: the project version and the recorded build number.
    void versionOfThisBuild()
    {
        AboutWindowController about;
        const QString text = about.versionLabel()->text();
        // The pattern requires a three-part version and a numeric build; the label text is printed
        // on failure.
        QVERIFY2(QRegularExpression(QStringLiteral(R"(^Version \d+\.\d+\.\d+ \(Build \d+\)$)")).match(text).hasMatch(),
                 qPrintable(text));
        QVERIFY(text.contains(QString::fromLatin1(KBXBuildInfo::Version)));
    }

    // The four links: web page, source code, issues, and the licences shipped with
    // the program, shown in a window of their own.
    void links()
    {
        m_opened.clear();
        AboutWindowController about;
        about.findChild<QPushButton *>(QStringLiteral("homepageButton"))->click();
        about.findChild<QPushButton *>(QStringLiteral("sourceButton"))->click();
        about.findChild<QPushButton *>(QStringLiteral("issuesButton"))->click();
        // The addresses the build was configured with (by default the project's own).
        QCOMPARE(m_opened, (QList<QUrl>{QUrl(QString::fromUtf8(KBXBuildInfo::HomepageUrl)),
                                         QUrl(QString::fromUtf8(KBXBuildInfo::SourceUrl)),
                                         QUrl(QString::fromUtf8(KBXBuildInfo::IssuesUrl))}));
        for (const QUrl &url : std::as_const(m_opened))
            QVERIFY2(url.isValid() && url.scheme() == QLatin1String("https"), qPrintable(url.toString()));

        about.findChild<QPushButton *>(QStringLiteral("acknowledgementsButton"))->click();
        // Still three: the acknowledgements open in a window of the program, not through the
        // opener.
        QCOMPARE(m_opened.size(), 3);
        QWidget *window = about.acknowledgementsWindow();
        QVERIFY(window && window->isVisible());
        const QString text = window->findChild<QTextBrowser *>()->toPlainText();
        for (const char *name : {"Qt 6", "LGPLv3", "SQLite", "public domain", "libcurl", "OpenSSL", "Apache License",
                                 "libsecret", "libxcb", "MIT"})
            QVERIFY2(text.contains(QString::fromLatin1(name)), name);
        // Asked again: the same window.
        about.openAcknowledgements();
        // Asking again reuses the existing window instead of making a second one.
        QCOMPARE(about.acknowledgementsWindow(), window);
    }
};

QTEST_MAIN(TestAbout)
#include "test_about.moc"
