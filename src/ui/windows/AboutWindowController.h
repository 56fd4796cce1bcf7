#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

class QLabel;
class QTextBrowser;
namespace Ui {
class AboutWindowController;
}

// The About window: the application's name, its version and build, and links to
// the project's web page, its source code, its issue page and the licences of
// the libraries it uses (shown in a window of their own).
class AboutWindowController : public QWidget {
    Q_OBJECT
public:
    struct Info {
        QString name;
        QString version; // the project version
        QString build;   // the build number
        static Info ofThisBuild();
    };

    explicit AboutWindowController(QWidget *parent = nullptr);
    AboutWindowController(const Info &info, QWidget *parent = nullptr);
    ~AboutWindowController() override;

    QLabel *appNameLabel() const;
    QLabel *versionLabel() const;
    static QString versionText(const QString &version, const QString &build);
    // The licences text shipped with the program.
    static QString acknowledgementsText();
    // The window that shows it (created on first use).
    QWidget *acknowledgementsWindow() const { return m_acknowledgements; }

public Q_SLOTS:
    void openHomepage();
    void openSourceCode();
    void openIssues();
    void openAcknowledgements();

private:
    std::unique_ptr<Ui::AboutWindowController> m_ui;
    QPointer<QWidget> m_acknowledgements;
};
