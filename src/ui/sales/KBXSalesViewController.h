#pragma once

#include "application/KBXSalesSummary.h"
#include "ui/sales/KBXSettingsMenu.h"
#include "store/KBMEntities.h"

#include <QDateTime>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class KBXIconCache;
class KBXSalesListModel;
class KBXSalesListView;
class KBXStoreContext;
class KBXUICoordinator;
class QMenu;
namespace Ui {
class KBXSalesViewController;
}

// Where the sales view reads from and what it asks for. fromApplication() wires it
// to the application delegate's layers; tests pass their own.
struct KBXSalesViewSources {
    std::function<KBXStoreContext *()> context;
    std::function<std::optional<KBMTeam>()> currentTeam;
    std::function<qint64()> status;
    std::function<QDateTime()> lastRefresh;
    std::function<bool()> isLogin;
    std::function<void()> forceRefresh;
    std::function<KBXUICoordinator *()> coordinator;
    // What the settings menu shows (accounts, teams, signed in or not).
    std::function<KBXSettingsMenuState()> settingsMenuState;

    static KBXSalesViewSources fromApplication();
};

// The popup's content: the latest day's header (date, total units and proceeds),
// the status line with the spinner and the refresh button, the sign-in hint, the
// settings button and the list of apps. Everything is computed from the store each
// time; the controller keeps only the rows on display.
class KBXSalesViewController : public QWidget {
    Q_OBJECT
public:
    static constexpr int ContentWidth = 320;
    // The height of one note line under the status line (API key accounts).
    static constexpr double NoteLineHeight = 16;

    explicit KBXSalesViewController(KBXSalesViewSources sources = KBXSalesViewSources::fromApplication(),
                                    KBXIconCache *icons = nullptr, QWidget *parent = nullptr);
    ~KBXSalesViewController() override;

    // Before the view is shown: the sign-in hint for a signed-out user, then updateData().
    void viewWillAppear();
    // Recomputes header, totals, rows and status line, and applies the content height.
    void updateData();
    // Follows the application status (spinner, refresh button, status line).
    void appStatusChanged();

    // The content height the view last applied (0 before the first update).
    double cachedHeight() const { return m_cachedHeight; }
    bool isScrolling() const { return m_isScrolling; }
    bool shouldUpdate() const { return m_shouldUpdate; }
    // The user starts and stops dragging the list.
    void scrollViewWillStartLiveScroll();
    void scrollViewDidEndLiveScroll();

    // The settings button's menu, built afresh on every press; its entries go to
    // the settings actions (the coordinator sets them).
    void showSettingMenu();
    void setSettingsActions(KBXSettingsMenuActions *actions) { m_settingsActions = actions; }
    KBXSettingsMenuActions *settingsActions() const { return m_settingsActions; }
    // Signs the current account out through the settings actions, which empty the
    // view first.
    void logout();
    // The figures of nobody: no rows, "0", "$0.00", "Sales for today".
    void clearForLogout();

    const KBXSalesSummary &summary() const { return m_summary; }
    KBXSalesListModel *listModel() const { return m_model; }
    KBXSalesListView *listView() const;
    KBXIconCache *iconCache() const { return m_icons; }
    Ui::KBXSalesViewController *ui() const { return m_ui.get(); }

    QSize sizeHint() const override;

Q_SIGNALS:
    // The content height changed (after the popup was told).
    void contentHeightChanged(double height);

private:
    void updateSignInHint();
    void applyColours();
    void applyContentHeight(double height);
    void refresh();
    void showLoginWindow();

    std::unique_ptr<Ui::KBXSalesViewController> m_ui;
    KBXSalesViewSources m_sources;
    KBXIconCache *m_icons;
    KBXSalesListModel *m_model;
    KBXSalesSummary m_summary;
    double m_cachedHeight = 0;
    bool m_shouldUpdate = false;
    bool m_isScrolling = false;
    KBXSettingsMenuActions *m_settingsActions = nullptr;
};
