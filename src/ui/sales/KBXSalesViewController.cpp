/*
 * Builds the popup's sales content and keeps it in step with the application. Every read and
 * request goes through the KBXSalesViewSources functions, each checked for emptiness, so a missing
 * source yields defaults. updateData recomputes a KBXSalesSummary from the store context, fills
 * the header labels, list model and notes, then passes the height to applyContentHeight.
 * applyContentHeight resizes the widget and tells the coordinator and listeners, holding that
 * report back while the user drags the scroll bar. Status notifications drive appStatusChanged,
 * which switches the spinner and refresh button and reruns updateData.
 */
#include "ui/sales/KBXSalesViewController.h"

#include "application/AppDelegate.h"
#include "application/KBXAuthModule.h"
#include "application/KBXBizLayer.h"
#include "application/KBXITCModule.h"
#include "application/KBXUICoordinator.h"
#include "platform/KBXSettings.h"
#include "store/KBXEventBus.h"
#include "store/KBXStore.h"
#include "ui/sales/KBXArtwork.h"
#include "ui/sales/KBXIconCache.h"
#include "ui/sales/KBXSalesListModel.h"
#include "ui/sales/KBXSalesListView.h"
#include "ui/sales/KBXSalesRowDelegate.h"
#include "ui_KBXSalesViewController.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QScrollBar>

namespace {
const QColor kHeaderColour(92, 158, 237);
const QColor kSeparatorColour(234, 234, 234);
const QColor kStatusColour(155, 155, 155);
const QColor kHintColour(206, 216, 228);

// Setting both Window and Base colours plain widgets as well as item views, which fill with Base.
// Autofill makes the widget paint the colour itself.
void setBackground(QWidget *widget, const QColor &colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    palette.setColor(QPalette::Base, colour);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

// Text colour goes through the palette and the size is in pixels, so it does not follow the
// screen's point scaling.
void setText(QLabel *label, const QColor &colour, int pixelSize, bool bold = false)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    label->setFont(font);
}
} // namespace

KBXSalesViewSources KBXSalesViewSources::fromApplication()
{
    KBXSalesViewSources sources;
    // Falls back to the shared store when the delegate has none. Null when neither exists, which
    // updateData turns into an empty summary.
    sources.context = []() -> KBXStoreContext * {
        AppDelegate *app = AppDelegate::instance();
        KBXStore *store = app && app->store() ? app->store() : KBXStore::shared();
        return store ? store->mainContext() : nullptr;
    };
    sources.currentTeam = []() -> std::optional<KBMTeam> {
        AppDelegate *app = AppDelegate::instance();
        return app && app->authModule() ? app->authModule()->currentTeam() : std::nullopt;
    };
    sources.status = []() -> qint64 {
        AppDelegate *app = AppDelegate::instance();
        // Without a business layer, the status reads as not signed in.
        return app && app->bizLayer() ? app->bizLayer()->status() : KBXAppStatus::NotLoggedIn;
    };
    sources.lastRefresh = []() -> QDateTime {
        AppDelegate *app = AppDelegate::instance();
        // Without a delegate, the shared settings are read; an invalid date is used when there are
        // none.
        KBXSettings *settings = app ? app->settings() : KBXSettings::shared();
        return settings ? settings->date(KBXSettingsKey::LastRefreshTime) : QDateTime();
    };
    sources.isLogin = [] {
        AppDelegate *app = AppDelegate::instance();
        return app && app->authModule() && app->authModule()->isLogin();
    };
    sources.forceRefresh = [] {
        AppDelegate *app = AppDelegate::instance();
        if (app && app->itcModule())
            app->itcModule()->forceRefreshData();
    };
    sources.coordinator = []() -> KBXUICoordinator * {
        AppDelegate *app = AppDelegate::instance();
        return app ? app->uiLayer() : nullptr;
    };
    sources.settingsMenuState = [] {
        AppDelegate *app = AppDelegate::instance();
        // Without a delegate, the menu gets a default-constructed state.
        return app ? KBXSettingsMenuState::current(app->authModule(), app->store()) : KBXSettingsMenuState();
    };
    return sources;
}

// When no cache is passed, one is made with this widget as its parent.
KBXSalesViewController::KBXSalesViewController(KBXSalesViewSources sources, KBXIconCache *icons, QWidget *parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::KBXSalesViewController>()), m_sources(std::move(sources)),
      m_icons(icons ? icons : new KBXIconCache(KBXIconCache::defaultFolder(), nullptr, this)),
      m_model(new KBXSalesListModel(this))
{
    // Must run first: every m_ui member used below is created here.
    m_ui->setupUi(this);
    setFixedWidth(ContentWidth);
    // 337 is also the height sizeHint reports before any content height is applied.
    resize(ContentWidth, 337);

    // viewDidLoad
    m_ui->tableView->setSalesModel(m_model);
    m_ui->tableView->setItemDelegate(new KBXSalesRowDelegate(m_model, m_icons, m_ui->tableView));
    // Any icon arriving repaints the whole viewport, and the delegate then takes the drawn icon
    // from the cache.
    connect(m_icons, &KBXIconCache::iconReady, m_ui->tableView->viewport(), qOverload<>(&QWidget::update));
    applyColours();
    m_ui->settingButton->setIcon(KBXArtwork::icon(QStringLiteral("Settings")));
    m_ui->settingButton->setIconSize(QSize(18, 18));
    // The gear is white on the blue header: while the menu is open (the button
    // held down) the style's light pressed panel would hide it, so the pressed
    // state only tints the header.
    m_ui->settingButton->setStyleSheet(QStringLiteral(
        "QToolButton { border: none; background: transparent; padding: 3px; }"
        "QToolButton:hover, QToolButton:pressed { background: rgba(255, 255, 255, 60); border-radius: 4px; }"));
    m_ui->refreshButton->setIcon(KBXArtwork::icon(QStringLiteral("Refresh")));
    m_ui->refreshButton->setIconSize(QSize(14, 14));
    // The spinner stays hidden until a refreshing status arrives.
    m_ui->indicator->hide();
    m_ui->noteLabel->hide();

    connect(m_ui->refreshButton, &QToolButton::clicked, this, &KBXSalesViewController::refresh);
    connect(m_ui->loginButton, &QPushButton::clicked, this, &KBXSalesViewController::showLoginWindow);
    connect(m_ui->settingButton, &QToolButton::clicked, this, &KBXSalesViewController::showSettingMenu);
    // A live scroll is the user dragging the list's scroll bar.
    QScrollBar *bar = m_ui->tableView->verticalScrollBar();
    // Only slider drags set m_isScrolling; wheel scrolling never holds back the height report.
    connect(bar, &QScrollBar::sliderPressed, this, &KBXSalesViewController::scrollViewWillStartLiveScroll);
    connect(bar, &QScrollBar::sliderReleased, this, &KBXSalesViewController::scrollViewDidEndLiveScroll);

    // Ctrl+Q quits while the popup has the keyboard, as the menu's entry does.
    auto *quit = new QAction(this);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Active while the focus is anywhere inside this widget.
    quit->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    // Queued, so quitting happens after the shortcut's event handling has returned.
    connect(quit, &QAction::triggered, qApp, &QApplication::quit, Qt::QueuedConnection);
    addAction(quit);

    // Every status change from the event bus goes to appStatusChanged.
    kbxSubscribe(this, KBXAppStatusChangedNotification, &KBXSalesViewController::appStatusChanged);
}

KBXSalesViewController::~KBXSalesViewController() = default;

KBXSalesListView *KBXSalesViewController::listView() const { return m_ui->tableView; }

QSize KBXSalesViewController::sizeHint() const
{
    // A cached height of 0 means no content height has been applied yet.
    return QSize(ContentWidth, m_cachedHeight > 0 ? int(m_cachedHeight) : 337);
}

void KBXSalesViewController::applyColours()
{
    setBackground(m_ui->topView, kHeaderColour);
    setBackground(m_ui->separateLine, kSeparatorColour);
    setBackground(m_ui->bottomView, Qt::white);
    setBackground(m_ui->tableView->viewport(), Qt::white);
    setBackground(m_ui->tableView, Qt::white);
    setText(m_ui->statusLabel, kStatusColour, 11);
    setText(m_ui->dateLabel, Qt::white, 13);
    setText(m_ui->unitsLabel, Qt::white, 24, true);
    setText(m_ui->proceedsLabel, Qt::white, 24, true);
    setText(m_ui->unloginHintLabel, kHintColour, 11);
    setText(m_ui->noteLabel, kStatusColour, 11);
    setBackground(m_ui->noteLabel, Qt::white);
}

void KBXSalesViewController::viewWillAppear()
{
    updateSignInHint();
    updateData();
}

// The hint and the sign-in button show while nobody is signed in. A view that stays
// on screen (the window used when there is no tray) follows sign-in and sign-out
// through the status changes that come with them.
void KBXSalesViewController::updateSignInHint()
{
    // An empty isLogin counts as signed out, so the hint and button show.
    const bool signedIn = m_sources.isLogin && m_sources.isLogin();
    m_ui->unloginHintLabel->setVisible(!signedIn);
    m_ui->loginButton->setVisible(!signedIn);
}

void KBXSalesViewController::updateData()
{
    KBXStoreContext *context = m_sources.context ? m_sources.context() : nullptr;
    const std::optional<KBMTeam> team = m_sources.currentTeam ? m_sources.currentTeam() : std::nullopt;
    const qint64 status = m_sources.status ? m_sources.status() : KBXAppStatus::NotLoggedIn;
    const QDateTime lastRefresh = m_sources.lastRefresh ? m_sources.lastRefresh() : QDateTime();
    // With no store context, a default summary is used, giving empty rows and the summary's
    // default header strings.
    m_summary = context ? KBXSalesSummary::compute(*context, team, status, lastRefresh) : KBXSalesSummary();

    // Without a day, the date label keeps whatever text it had.
    if (m_summary.day)
        m_ui->dateLabel->setText(m_summary.dateLabel);
    m_ui->unitsLabel->setText(m_summary.units);
    m_ui->proceedsLabel->setText(m_summary.proceeds);
    m_model->setRows(m_summary.items.toList());
    m_ui->statusLabel->setText(KBXSalesSummary::lastUpdatedText(lastRefresh));
    // Under the status line: a day still waiting for its report, proceeds left out.
    m_ui->noteLabel->setText(m_summary.notes.join(QLatin1Char('\n')));
    m_ui->noteLabel->setVisible(!m_summary.notes.isEmpty());
    // Notes add to the summary's own height: two notes add 2 x 16 = 32.
    applyContentHeight(m_summary.contentHeight() + NoteLineHeight * double(m_summary.notes.size()));
}

void KBXSalesViewController::applyContentHeight(double height)
{
    // An unchanged height does nothing, so neither the coordinator nor listeners hear of it again.
    if (height == m_cachedHeight)
        return;
    m_cachedHeight = height;
    // The widget is resized even during a drag; only the report waits.
    resize(width(), int(height));
    if (m_isScrolling) {
        // The report is sent by scrollViewDidEndLiveScroll when the drag ends.
        m_shouldUpdate = true;
        return;
    }
    if (KBXUICoordinator *coordinator = m_sources.coordinator ? m_sources.coordinator() : nullptr)
        coordinator->updateStatusItemPopup();
    Q_EMIT contentHeightChanged(height);
}

void KBXSalesViewController::appStatusChanged()
{
    const qint64 status = m_sources.status ? m_sources.status() : KBXAppStatus::NotLoggedIn;
    updateSignInHint();
    switch (status) {
    case KBXAppStatus::NotLoggedIn:
        // Only the status line changes; the spinner and refresh button stay as they were.
        m_ui->statusLabel->setText(QStringLiteral("Not Login"));
        break;
    case KBXAppStatus::Idle:
        m_ui->indicator->stopAnimation();
        m_ui->indicator->hide();
        m_ui->refreshButton->show();
        // updateData also rewrites the status line with the last-update text.
        updateData();
        break;
    case KBXAppStatus::Refreshing:
        // Recomputed first because updateData overwrites the status line; the refreshing text is
        // set after it.
        updateData();
        m_ui->statusLabel->setText(QStringLiteral("Refreshing..."));
        m_ui->indicator->startAnimation();
        m_ui->indicator->show();
        m_ui->refreshButton->hide();
        break;
    case KBXAppStatus::RefreshingIAP:
        // The figures are not recomputed here; the following Idle status does that.
        m_ui->statusLabel->setText(QStringLiteral("Refreshing IAP data..."));
        m_ui->indicator->startAnimation();
        m_ui->indicator->show();
        m_ui->refreshButton->hide();
        break;
    default:
        break;
    }
}

void KBXSalesViewController::scrollViewWillStartLiveScroll() { m_isScrolling = true; }

// However many heights changed during the drag, one report is sent, carrying the last cached
// height.
void KBXSalesViewController::scrollViewDidEndLiveScroll()
{
    m_isScrolling = false;
    if (!m_shouldUpdate)
        return;
    m_shouldUpdate = false;
    if (KBXUICoordinator *coordinator = m_sources.coordinator ? m_sources.coordinator() : nullptr)
        coordinator->updateStatusItemPopup();
    Q_EMIT contentHeightChanged(m_cachedHeight);
}

void KBXSalesViewController::refresh()
{
    if (m_sources.forceRefresh)
        m_sources.forceRefresh();
}

void KBXSalesViewController::showLoginWindow()
{
    KBXUICoordinator *coordinator = m_sources.coordinator ? m_sources.coordinator() : nullptr;
    // Without a coordinator, the button does nothing.
    if (!coordinator)
        return;
    // The popup is hidden before the login window opens.
    coordinator->hidePopup();
    coordinator->showLoginWindow();
}

void KBXSalesViewController::showSettingMenu()
{
    const KBXSettingsMenuState state = m_sources.settingsMenuState ? m_sources.settingsMenuState() : KBXSettingsMenuState();
    // The menu is built from a fresh state on each press; the actions may be null.
    KBXSettingsMenu::popUp(m_ui->settingButton, state, m_settingsActions);
}

void KBXSalesViewController::logout()
{
    // Without settings actions, only the view is emptied and no account is signed out.
    if (m_settingsActions)
        m_settingsActions->logout();
    else
        clearForLogout();
}

void KBXSalesViewController::clearForLogout()
{
    m_model->setRows({});
    m_ui->unitsLabel->setText(QStringLiteral("0"));
    m_ui->proceedsLabel->setText(QStringLiteral("$0.00"));
    m_ui->dateLabel->setText(QStringLiteral("Sales for today"));
    m_ui->noteLabel->clear();
    m_ui->noteLabel->hide();
}
