/*
 * Builds the About window from build info, gives it a fixed white palette and font sizes, and
 * wires its buttons to the project links. The acknowledgements window is created on the first
 * request and parented to this window. It is kept through a QPointer and reused while it exists.
 * Its text comes from a licence file in a Qt resource that is registered once, on the first read.
 */
#include "ui/windows/AboutWindowController.h"

#include "KBXBuildInfo.h"
#include "ui/sales/KBXProjectLinks.h"
#include "ui_AboutWindowController.h"

#include <QFile>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

// The licences are a resource of this static library: registered on first use.
static void initLicenceResource() { Q_INIT_RESOURCE(about_licenses); }

// The three fields are compile-time strings from the build info, decoded as UTF-8.
AboutWindowController::Info AboutWindowController::Info::ofThisBuild()
{
    return {QString::fromUtf8(KBXBuildInfo::ApplicationName), QString::fromUtf8(KBXBuildInfo::Version),
            QString::fromUtf8(KBXBuildInfo::BuildNumber)};
}

AboutWindowController::AboutWindowController(QWidget *parent) : AboutWindowController(Info::ofThisBuild(), parent) {}

AboutWindowController::AboutWindowController(const Info &info, QWidget *parent)
    : QWidget(parent, Qt::Window), m_ui(std::make_unique<Ui::AboutWindowController>())
{
    m_ui->setupUi(this);
    // Closing this window never ends the application, even when it is the last one open.
    setAttribute(Qt::WA_QuitOnClose, false);

    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    white.setColor(QPalette::WindowText, QColor(0x20, 0x20, 0x20));
    white.setColor(QPalette::ButtonText, QColor(0x1a, 0x5f, 0xb4));
    white.setColor(QPalette::Button, Qt::white);
    setPalette(white);
    setAutoFillBackground(true);

    QFont nameFont = m_ui->appNameLabel->font();
    nameFont.setPixelSize(22);
    nameFont.setBold(true);
    m_ui->appNameLabel->setFont(nameFont);
    QFont small = m_ui->taglineLabel->font();
    small.setPixelSize(12);
    m_ui->taglineLabel->setFont(small);
    m_ui->versionLabel->setFont(small);

    m_ui->appNameLabel->setText(info.name);
    m_ui->versionLabel->setText(versionText(info.version, info.build));
    setWindowTitle(QStringLiteral("About %1").arg(info.name));

    connect(m_ui->homepageButton, &QPushButton::clicked, this, &AboutWindowController::openHomepage);
    connect(m_ui->sourceButton, &QPushButton::clicked, this, &AboutWindowController::openSourceCode);
    connect(m_ui->issuesButton, &QPushButton::clicked, this, &AboutWindowController::openIssues);
    connect(m_ui->acknowledgementsButton, &QPushButton::clicked, this, &AboutWindowController::openAcknowledgements);
    m_ui->homepageButton->setToolTip(KBXProjectLinks::homepage().toString());
    m_ui->sourceButton->setToolTip(KBXProjectLinks::sourceCode().toString());
    m_ui->issuesButton->setToolTip(KBXProjectLinks::issues().toString());
    // The size is fixed only after the texts and fonts are set, so it fits the final content and
    // the user cannot resize the window.
    setFixedSize(sizeHint());
}

AboutWindowController::~AboutWindowController() = default;

QLabel *AboutWindowController::appNameLabel() const { return m_ui->appNameLabel; }
QLabel *AboutWindowController::versionLabel() const { return m_ui->versionLabel; }

QString AboutWindowController::versionText(const QString &version, const QString &build)
{
    // For example, version "1.2" and build "45" give "Version 1.2 (Build 45)".
    return QStringLiteral("Version %1 (Build %2)").arg(version, build);
}

QString AboutWindowController::acknowledgementsText()
{
    // The function-local static runs the resource registration exactly once, before the first
    // attempt to open the file.
    static const bool registered = (initLicenceResource(), true);
    Q_UNUSED(registered);
    QFile file(QStringLiteral(":/korbex/licenses.txt"));
    // A missing or unreadable resource yields an empty string, which the acknowledgements window
    // then shows as empty text.
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

void AboutWindowController::openHomepage() { KBXProjectLinks::open(KBXProjectLinks::homepage()); }
void AboutWindowController::openSourceCode() { KBXProjectLinks::open(KBXProjectLinks::sourceCode()); }
void AboutWindowController::openIssues() { KBXProjectLinks::open(KBXProjectLinks::issues()); }

void AboutWindowController::openAcknowledgements()
{
    // Because the QPointer turns null when the window is destroyed, the next call builds a fresh
    // window. Otherwise the existing one is reused.
    if (!m_acknowledgements) {
        auto *window = new QWidget(this, Qt::Window);
        window->setWindowTitle(QStringLiteral("Acknowledgements"));
        window->setAttribute(Qt::WA_QuitOnClose, false);
        auto *layout = new QVBoxLayout(window);
        auto *text = new QTextBrowser(window);
        text->setObjectName(QStringLiteral("acknowledgementsText"));
        text->setOpenExternalLinks(true);
        text->setPlainText(acknowledgementsText());
        layout->addWidget(text);
        window->resize(560, 460);
        m_acknowledgements = window;
    }
    // Showing, raising and activating bring back a window that was hidden or buried behind others.
    m_acknowledgements->show();
    m_acknowledgements->raise();
    m_acknowledgements->activateWindow();
}
