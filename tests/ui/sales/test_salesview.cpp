// The sales view over a store seeded here: header texts and colours, the status
// table, content heights and when the popup is asked to follow them, rows painted
// by the delegate, the bar chart's bars and hover label.

#include "application/KBXBizLayer.h"
#include "application/KBXUICoordinator.h"
#include "store/KBXEventBus.h"
#include "store/KBXStore.h"
#include "support/KBXTestEnv.h"
#include "ui/sales/KBXBarChart.h"
#include "ui/sales/KBXIconCache.h"
#include "ui/sales/KBXSalesListModel.h"
#include "ui/sales/KBXSalesListView.h"
#include "ui/sales/KBXSalesRowDelegate.h"
#include "ui/sales/KBXSalesViewController.h"
#include "ui/sales/KBXSpinner.h"
#include "util/KBXCalendarDay.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

namespace {
// Stands in for the UI coordinator. It counts only sign-in, popup-hide and popup-update requests,
// and the other calls do nothing.
class CountingCoordinator : public KBXUICoordinator {
public:
    void showLoginWindow() override { ++logins; }
    void showTwoStepWindowWithEmail(const QString &, const QString &, uint, const std::optional<QJsonArray> &) override {}
    void showPopup() override {}
    void hidePopup() override { ++hides; }
    void logout() override {}
    void updateStatusItemPopup() override { ++updates; }
    int updates = 0;
    int logins = 0;
    int hides = 0;
};

// A store with one team, written through the main context.
class Fixture {
public:
    // Opens a SQLite store in the fixture's own temporary folder and creates the single team
    // 118000001 that every app below belongs to.
    Fixture()
    {
        m_store.open(m_dir.filePath(QStringLiteral("sales.sqlite")));
        m_team = *ctx().findOrCreateTeam(QStringLiteral("118000001"));
    }
    // Every read and write in the fixture goes through the store's main context.
    KBXStoreContext &ctx() { return *m_store.mainContext(); }
    const KBMTeam &team() const { return m_team; }

    // The app is written back with update() so that its name, icon URL and team are stored, not
    // only returned.
    KBMApp app(const QString &adamID, const QString &iconUrl = QString())
    {
        KBMApp a = *ctx().findOrCreateApp(adamID);
        a.name = QStringLiteral("App ") + adamID;
        a.iconUrl = iconUrl;
        a.belongTo = m_team.id;
        ctx().update(a);
        return a;
    }
    // Purchases default to readyForSale; another status can be passed to show that totals ignore
    // it.
    KBMIAPInfo iap(const KBMApp &app, const QString &adamID, const QString &status = QStringLiteral("readyForSale"))
    {
        KBMIAPInfo i = *ctx().findOrCreateIAPInfo(adamID);
        i.name = QStringLiteral("IAP ") + adamID;
        i.status = status;
        i.belongTo = app.id;
        ctx().update(i);
        return i;
    }
    // The day is given as text such as "2024-03-05" and turned into a day key before the record is
    // written.
    void sale(const KBMSaleOwner &owner, const char *dayText, qint64 units, float proceeds)
    {
        ctx().writeSaleRecord(owner, *KBXCalendarDay::dayKeyFromDayText(QString::fromLatin1(dayText)), units,
                              proceeds);
    }

    // Each source is a lambda that reads the fixture's fields at call time, so a test can change
    // status, lastRefresh or signedIn after building the view and then notify it. The lambdas keep
    // this and coordinator, so both must outlive the controller.
    KBXSalesViewSources sources(CountingCoordinator *coordinator)
    {
        KBXSalesViewSources s;
        s.context = [this] { return &ctx(); };
        s.currentTeam = [this] { return std::optional<KBMTeam>(m_team); };
        s.status = [this] { return status; };
        s.lastRefresh = [this] { return lastRefresh; };
        s.isLogin = [this] { return signedIn; };
        s.forceRefresh = [this] { ++refreshes; };
        s.coordinator = [coordinator] { return coordinator; };
        return s;
    }

    QString iconFolder() const { return m_dir.filePath(QStringLiteral("thumbnail")); }

    // Read through sources(): idle, signed in and no last refresh by default.
    qint64 status = KBXAppStatus::Idle;
    QDateTime lastRefresh;
    bool signedIn = true;
    int refreshes = 0;

private:
    // Declared before m_store, so the folder exists when the store opens its file and is removed
    // only after the store is destroyed.
    QTemporaryDir m_dir;
    KBXStore m_store;
    KBMTeam m_team;
};

struct View {
    // Members are built in declaration order, so coordinator and icons exist before vc, which is
    // given pointers to both. The icon cache gets no downloader.
    View(Fixture &f)
        : icons(f.iconFolder(), nullptr), vc(f.sources(&coordinator), &icons)
    {
    }
    CountingCoordinator coordinator;
    KBXIconCache icons;
    KBXSalesViewController vc;
};

// The view's widgets, by their names in the layout.
struct Widgets {
    // Looked up by object name; a name not in the view gives a null pointer.
    explicit Widgets(QWidget *view)
        : topView(view->findChild<QWidget *>(QStringLiteral("topView"))),
          separateLine(view->findChild<QWidget *>(QStringLiteral("separateLine"))),
          bottomView(view->findChild<QWidget *>(QStringLiteral("bottomView"))),
          tableView(view->findChild<KBXSalesListView *>(QStringLiteral("tableView"))),
          dateLabel(view->findChild<QLabel *>(QStringLiteral("dateLabel"))),
          unitsLabel(view->findChild<QLabel *>(QStringLiteral("unitsLabel"))),
          proceedsLabel(view->findChild<QLabel *>(QStringLiteral("proceedsLabel"))),
          statusLabel(view->findChild<QLabel *>(QStringLiteral("statusLabel"))),
          unloginHintLabel(view->findChild<QLabel *>(QStringLiteral("unloginHintLabel"))),
          loginButton(view->findChild<QPushButton *>(QStringLiteral("loginButton"))),
          refreshButton(view->findChild<QToolButton *>(QStringLiteral("refreshButton"))),
          indicator(view->findChild<KBXSpinner *>(QStringLiteral("indicator")))
    {
    }
    QWidget *topView, *separateLine, *bottomView;
    KBXSalesListView *tableView;
    QLabel *dateLabel, *unitsLabel, *proceedsLabel, *statusLabel, *unloginHintLabel;
    QPushButton *loginButton;
    QToolButton *refreshButton;
    KBXSpinner *indicator;
};

QColor pixelAt(QWidget *widget, const QPoint &at)
{
    // grab() renders at the device pixel ratio, so a logical point is scaled to reach the same
    // pixel on high-density screens.
    return widget->grab().toImage().pixelColor(at * widget->devicePixelRatioF());
}
} // namespace

// Each function builds its own Fixture and View, so the store and the controller start fresh;
// initTestCase points HOME and the XDG folders at a temporary root.
class TestSalesView : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { kbxtest::isolateXdg(); }

    void headerShowsTheLatestDayAndTotals()
    {
        Fixture f;
        const KBMApp a = f.app(QStringLiteral("100"));
        const KBMApp b = f.app(QStringLiteral("200"));
        const KBMIAPInfo removed = f.iap(a, QStringLiteral("900"), QStringLiteral("removedFromSale"));
        // App 100 sells only on Mar 4. The latest day is Mar 5, so its 3 units stay out of the
        // header.
        f.sale(KBMSaleOwner::app(a.id), "2024-03-04", 3, 1.5f);
        f.sale(KBMSaleOwner::app(b.id), "2024-03-05", 99990, 2.25f);
        f.sale(KBMSaleOwner::iapInfo(removed.id), "2024-03-05", 10, 0.99f);
        f.lastRefresh = QDateTime(QDate(2024, 3, 5), QTime(21, 5));
        View v(f);
        v.vc.viewWillAppear();

        Widgets ui(&v.vc);
        QCOMPARE(ui.dateLabel->text(), QStringLiteral("Sales for Mar 05, 2024"));
        // Purchases count in the totals whatever their status: 99990 + 10.
        QCOMPARE(ui.unitsLabel->text(), QStringLiteral("100.0K"));
        // Proceeds of Mar 5: 2.25 + 0.99 = 3.24.
        QCOMPARE(ui.proceedsLabel->text(), QStringLiteral("$3.24"));
        // lastRefresh in 12-hour form: 21:05 is shown as 09:05 PM, with no space after the colon.
        QCOMPARE(ui.statusLabel->text(), QStringLiteral("Last updated:09:05 PM"));
        QVERIFY(ui.unloginHintLabel->isHidden());
        QVERIFY(ui.loginButton->isHidden());
        // Rows: the app with a record that day first, then the others by adamID.
        QCOMPARE(v.vc.listModel()->rowCount(), 2);
        QCOMPARE(v.vc.listModel()->rowAt(0)->app.adamID, QStringLiteral("200"));
        QCOMPARE(v.vc.listModel()->rowAt(1)->app.adamID, QStringLiteral("100"));
    }

    void coloursAreThoseOfTheDesign()
    {
        Fixture f;
        f.signedIn = false;
        View v(f);
        v.vc.viewWillAppear();
        // Resized to the content height first, so that the grabbed areas have their final layout.
        v.vc.resize(v.vc.width(), int(v.vc.cachedHeight()));
        Widgets ui(&v.vc);
        QCOMPARE(pixelAt(ui.topView, QPoint(2, 2)), QColor(92, 158, 237));
        QCOMPARE(pixelAt(ui.separateLine, QPoint(2, 0)), QColor(234, 234, 234));
        QCOMPARE(pixelAt(ui.bottomView, QPoint(2, 2)), QColor(Qt::white));
        QCOMPARE(pixelAt(ui.tableView->viewport(), QPoint(5, 5)), QColor(Qt::white));
        QCOMPARE(ui.statusLabel->palette().color(QPalette::WindowText), QColor(155, 155, 155));
        QCOMPARE(ui.dateLabel->palette().color(QPalette::WindowText), QColor(Qt::white));
        QCOMPARE(ui.unloginHintLabel->palette().color(QPalette::WindowText), QColor(206, 216, 228));
        // Signed out: the hint and the sign-in button, which hides the popup first.
        QVERIFY(!ui.unloginHintLabel->isHidden());
        QVERIFY(!ui.loginButton->isHidden());
        // click() emits clicked at once, so the counts can be checked straight after.
        ui.loginButton->click();
        QCOMPARE(v.coordinator.hides, 1);
        QCOMPARE(v.coordinator.logins, 1);
    }

    // A view that stays on screen (the window used without a tray) follows sign-in
    // and sign-out through the status changes, not only when it is shown again.
    void signInHintFollowsTheStatus()
    {
        Fixture f;
        f.signedIn = false;
        f.status = KBXAppStatus::NotLoggedIn;
        View v(f);
        v.vc.viewWillAppear();
        Widgets ui(&v.vc);
        QVERIFY(!ui.unloginHintLabel->isHidden());

        f.signedIn = true;
        f.status = KBXAppStatus::Refreshing;
        // Called directly, without viewWillAppear; the controller reads the new fields through its
        // sources.
        v.vc.appStatusChanged();
        QVERIFY(ui.unloginHintLabel->isHidden());
        QVERIFY(ui.loginButton->isHidden());

        f.signedIn = false;
        f.status = KBXAppStatus::NotLoggedIn;
        v.vc.appStatusChanged();
        QVERIFY(!ui.unloginHintLabel->isHidden());
        QVERIFY(!ui.loginButton->isHidden());
    }

    void emptyStoreShowsZeros()
    {
        Fixture f;
        View v(f);
        // The widgets exist before viewWillAppear, so a date text can be preset; it stays when the
        // store has no sale to give a latest day.
        Widgets(&v.vc).dateLabel->setText(QStringLiteral("Sales for Jan 01, 2024"));
        v.vc.viewWillAppear();
        QCOMPARE(Widgets(&v.vc).unitsLabel->text(), QStringLiteral("0"));
        QCOMPARE(Widgets(&v.vc).proceedsLabel->text(), QStringLiteral("$0.00"));
        QCOMPARE(Widgets(&v.vc).dateLabel->text(), QStringLiteral("Sales for Jan 01, 2024"));
        // lastRefresh is a null QDateTime by default, which leaves the status line empty.
        QCOMPARE(Widgets(&v.vc).statusLabel->text(), QString());
        QCOMPARE(v.vc.listModel()->rowCount(), 0);
        // With no rows the height is the 337 minimum, and the widget is resized to it.
        QCOMPARE(v.vc.cachedHeight(), 337.0);
        QCOMPARE(v.vc.height(), 337);
    }

    void statusTable()
    {
        Fixture f;
        f.lastRefresh = QDateTime(QDate(2024, 3, 5), QTime(9, 5));
        View v(f);
        Widgets ui(&v.vc);
        v.vc.viewWillAppear();
        // Shown so that isVisible() can be true for the indicator.
        v.vc.show();

        f.status = KBXAppStatus::Refreshing;
        // Published with no sender; on this notification the controller reads f.status again
        // through its sources.
        kbxPublish(nullptr, KBXAppStatusChangedNotification);
        QCOMPARE(ui.statusLabel->text(), QStringLiteral("Refreshing..."));
        QVERIFY(ui.indicator->isVisible() && ui.indicator->isAnimating());
        QVERIFY(ui.refreshButton->isHidden());

        f.status = KBXAppStatus::RefreshingIAP;
        kbxPublish(nullptr, KBXAppStatusChangedNotification);
        QCOMPARE(ui.statusLabel->text(), QStringLiteral("Refreshing IAP data..."));
        QVERIFY(ui.indicator->isVisible());

        f.status = KBXAppStatus::Idle;
        kbxPublish(nullptr, KBXAppStatusChangedNotification);
        QCOMPARE(ui.statusLabel->text(), QStringLiteral("Last updated:09:05 AM"));
        QVERIFY(ui.indicator->isHidden() && !ui.indicator->isAnimating());
        QVERIFY(!ui.refreshButton->isHidden());

        f.status = KBXAppStatus::NotLoggedIn;
        kbxPublish(nullptr, KBXAppStatusChangedNotification);
        QCOMPARE(ui.statusLabel->text(), QStringLiteral("Not Login"));

        // An unknown value changes nothing.
        f.status = 2;
        kbxPublish(nullptr, KBXAppStatusChangedNotification);
        QCOMPARE(ui.statusLabel->text(), QStringLiteral("Not Login"));

        // Each click calls the forceRefresh source once.
        ui.refreshButton->click();
        QCOMPARE(f.refreshes, 1);
    }

    // Height is 102 plus the rows, each row 79 plus 76 per purchase, kept between 337 and 580. One
    // plain app gives 181, raised to 337. One app with three purchases gives 102 + 79 + 228 = 409.
    // Seven apps give 102 + 553 = 655, lowered to 580.
    void contentHeight_data()
    {
        QTest::addColumn<int>("apps");
        QTest::addColumn<int>("purchasesOfFirst");
        QTest::addColumn<double>("height");
        QTest::newRow("one plain app: raised to 337") << 1 << 0 << 337.0;
        QTest::newRow("three purchases: 102 + 307") << 1 << 3 << 409.0;
        QTest::newRow("seven apps: lowered to 580") << 7 << 0 << 580.0;
    }
    void contentHeight()
    {
        QFETCH(int, apps);
        QFETCH(int, purchasesOfFirst);
        QFETCH(double, height);
        Fixture f;
        for (int a = 0; a < apps; ++a) {
            const KBMApp app = f.app(QString::number(100 + a));
            // App number a sells a units, so app 100 sells 0 and sorts last among the rows.
            f.sale(KBMSaleOwner::app(app.id), "2024-03-05", a, 1.0f);
            if (a == 0)
                for (int i = 0; i < purchasesOfFirst; ++i)
                    f.iap(app, QString::number(900 + i));
        }
        View v(f);
        v.vc.viewWillAppear();
        QCOMPARE(v.vc.cachedHeight(), height);
        QCOMPARE(v.vc.height(), int(height));
        if (purchasesOfFirst) {
            const int first = v.vc.listModel()->rowCount() - 1; // no units: last
            // 79 for the app plus 76 per purchase block, e.g. 307 with three.
            QCOMPARE(v.vc.listView()->visualRect(v.vc.listModel()->index(first)).height(), 79 + 76 * purchasesOfFirst);
        }
        // One request to follow the height; none when it did not change.
        QCOMPARE(v.coordinator.updates, 1);
        // Recomputing unchanged data gives the same height, so no second request is sent.
        v.vc.updateData();
        QCOMPARE(v.coordinator.updates, 1);
    }

    void resizeDuringADragWaitsForItsEnd()
    {
        Fixture f;
        const KBMApp app = f.app(QStringLiteral("100"));
        f.sale(KBMSaleOwner::app(app.id), "2024-03-05", 1, 1.0f);
        View v(f);
        v.vc.viewWillAppear();
        QCOMPARE(v.coordinator.updates, 1);

        QScrollBar *bar = v.vc.listView()->verticalScrollBar();
        bar->setSliderDown(true); // the user grabs the list's scroll bar
        QVERIFY(v.vc.isScrolling());
        for (int i = 0; i < 3; ++i)
            f.iap(app, QString::number(900 + i));
        v.vc.updateData();
        // The height is recomputed at once during the drag, but the request to follow it is held
        // back.
        QCOMPARE(v.vc.cachedHeight(), 409.0);
        QCOMPARE(v.coordinator.updates, 1);
        // shouldUpdate marks the held request, which is sent when the slider is released.
        QVERIFY(v.vc.shouldUpdate());
        bar->setSliderDown(false);
        QVERIFY(!v.vc.isScrolling());
        // Releasing the slider sends the one held request.
        QCOMPARE(v.coordinator.updates, 2);
        // A drag without a change asks nothing.
        bar->setSliderDown(true);
        bar->setSliderDown(false);
        QCOMPARE(v.coordinator.updates, 2);
    }

    // With 50 as the chart height, the largest value gets 30 and the others scale with it, e.g. 1
    // of 10 gives 3 and 1 of 3 gives 10. Zeros beside a sale get 0. With no sale at all every bar
    // gets 2, and an empty list still gives seven bars.
    void barHeights_data()
    {
        QTest::addColumn<QList<qint64>>("values");
        QTest::addColumn<QList<double>>("heights");
        QTest::newRow("all zero") << QList<qint64>{0, 0, 0, 0, 0, 0, 0} << QList<double>{2, 2, 2, 2, 2, 2, 2};
        QTest::newRow("empty") << QList<qint64>{} << QList<double>{2, 2, 2, 2, 2, 2, 2};
        QTest::newRow("rising") << QList<qint64>{1, 2, 3, 4, 5, 6, 10} << QList<double>{3, 6, 9, 12, 15, 18, 30};
        QTest::newRow("latest only") << QList<qint64>{0, 0, 0, 0, 0, 0, 7} << QList<double>{0, 0, 0, 0, 0, 0, 30};
        QTest::newRow("rounded up") << QList<qint64>{1, 0, 0, 0, 0, 0, 3} << QList<double>{10, 0, 0, 0, 0, 0, 30};
    }
    void barHeights()
    {
        QFETCH(QList<qint64>, values);
        QFETCH(QList<double>, heights);
        QCOMPARE(KBXBarChart::barHeights(values, 50.0), heights);
    }

    void barsArePaintedOnTheBottomEdge()
    {
        // Seven bars across 60 points, the last two at x 45 and 54, each 6 wide. The latest is
        // orange and the rest grey; 10 gives 30 rows (20..49) and 5 gives 15 rows (35..49).
        QImage image(60, 50, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        KBXBarChart::paint(painter, QRectF(0, 0, 60, 50), {0, 0, 0, 0, 0, 5, 10});
        painter.end();
        QCOMPARE(image.pixelColor(54 + 2, 49), QColor(250, 177, 84)); // the latest bar, x 54
        QCOMPARE(image.pixelColor(54 + 2, 20), QColor(250, 177, 84)); // 30 high: rows 20..49
        QCOMPARE(image.pixelColor(54 + 2, 19), QColor(Qt::white));
        QCOMPARE(image.pixelColor(45 + 2, 49), QColor(233, 233, 233)); // grey, 15 high
        QCOMPARE(image.pixelColor(45 + 2, 34), QColor(Qt::white));
        QCOMPARE(image.pixelColor(45 + 7, 49), QColor(Qt::white)); // 6 wide
        QCOMPARE(image.pixelColor(2, 49), QColor(Qt::white));      // a zero bar has no height
    }

    // indexAt clamps past the chart to the last bar (80 gives 6) and gives -1 with no bars. labelX
    // centres the label on x and keeps it within 0..60 minus its width: 4 - 10 = -6 becomes 0, 30
    // - 10 = 20, 59.5 - 10 = 49.5 becomes 40, and 80 - 17 = 63 becomes 26.
    void hoverIndexAndLabelPlacement_data()
    {
        QTest::addColumn<double>("x");
        QTest::addColumn<int>("index");
        QTest::addColumn<double>("labelWidth");
        QTest::addColumn<double>("labelX");
        QTest::newRow("first bar, kept at the left edge") << 4.0 << 0 << 20.0 << 0.0;
        QTest::newRow("middle, centred") << 30.0 << 3 << 20.0 << 20.0;
        QTest::newRow("59.5 is the seventh, kept at the right edge") << 59.5 << 6 << 20.0 << 40.0;
        QTest::newRow("beyond the last bar") << 80.0 << 6 << 34.0 << 26.0;
    }
    void hoverIndexAndLabelPlacement()
    {
        QFETCH(double, x);
        QFETCH(int, index);
        QFETCH(double, labelWidth);
        QFETCH(double, labelX);
        QCOMPARE(KBXBarChart::indexAt(x, 7), index);
        QCOMPARE(KBXBarChart::labelX(x, labelWidth, 60.0), labelX);
        QCOMPARE(KBXBarChart::indexAt(x, 0), -1);
    }

    void hoverLabelFollowsThePointerOverACharts()
    {
        Fixture f;
        const KBMApp app = f.app(QStringLiteral("100"));
        const KBMIAPInfo iap = f.iap(app, QStringLiteral("900"));
        for (int d = 0; d < 7; ++d) {
            // Mar 01 to Mar 07, zero-padded: the app sells 10 to 70 units and its purchase 1000 to
            // 1006.
            const QByteArray day = QStringLiteral("2024-03-%1").arg(d + 1, 2, 10, QLatin1Char('0')).toLatin1();
            f.sale(KBMSaleOwner::app(app.id), day.constData(), 10 * (d + 1), 1.0f);
            f.sale(KBMSaleOwner::iapInfo(iap.id), day.constData(), 1000 + d, 1.0f);
        }
        View v(f);
        v.vc.viewWillAppear();
        v.vc.show();
        KBXSalesListView *list = v.vc.listView();
        list->setAnimated(false);
        const QRect row = list->visualRect(v.vc.listModel()->index(0));
        // Block 0 is the app's chart; chartRect with 1 gives the first purchase's block.
        const QRect chart = KBXSalesRowDelegate::chartRect(row, 0);

        auto moveTo = [list](const QPoint &p) {
            // A move with no button pressed, sent straight to the viewport, stands for hovering.
            QMouseEvent move(QEvent::MouseMove, QPointF(p), list->viewport()->mapToGlobal(QPointF(p)), Qt::NoButton,
                             Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(list->viewport(), &move);
        };
        moveTo(chart.topLeft() + QPoint(30, 20)); // bar 3 of the app: 40
        QVERIFY(list->isHoverLabelShown());
        QCOMPARE(list->hoverLabel()->text(), QStringLiteral("40"));
        const double width40 = KBXBarChart::labelWidth(QStringLiteral("40"));
        // Centred on x 30, at the chart's top, 15 high and as wide as its text, rounded.
        QCOMPARE(list->hoverLabelTarget(),
                 QRect(chart.left() + qRound(30 - width40 / 2), chart.top(), qRound(width40), 15));

        moveTo(chart.topLeft() + QPoint(59, 40)); // the latest day, kept inside the chart
        QCOMPARE(list->hoverLabel()->text(), QStringLiteral("70"));
        // Clamped, so the label's right edge is column 59, the last of the 60-wide chart.
        QCOMPARE(list->hoverLabelTarget().right(), chart.left() + 59);
        QCOMPARE(list->hoverLabelTarget().width(), qRound(KBXBarChart::labelWidth(QStringLiteral("70"))));

        // The purchase's block, 76 points lower.
        const QRect iapChart = KBXSalesRowDelegate::chartRect(row, 1);
        QCOMPARE(iapChart.top(), chart.top() + 76);
        // x 1 falls on the first bar, the purchase's 1000, and the label is held at the chart's
        // left edge.
        moveTo(iapChart.topLeft() + QPoint(1, 30));
        QCOMPARE(list->hoverLabel()->text(), QStringLiteral("1000"));
        QCOMPARE(list->hoverLabelTarget().left(), iapChart.left());

        moveTo(chart.topLeft() - QPoint(40, 0)); // over the title: no label
        QVERIFY(!list->isHoverLabelShown());
        QVERIFY(list->hoverLabel()->isHidden());
    }

    void rowsArePaintedWithTheirFigures()
    {
        Fixture f;
        const KBMApp app = f.app(QStringLiteral("100"));
        f.sale(KBMSaleOwner::app(app.id), "2024-03-05", 7, 2.5f);
        View v(f);
        v.vc.viewWillAppear();
        v.vc.show();
        const KBXSalesSummaryRow *row = v.vc.listModel()->rowAt(0);
        QCOMPARE(row->figures.units, QStringLiteral("7"));
        QCOMPARE(row->figures.proceeds, QStringLiteral("$2.50"));
        // The chart covers the seven days that end on the latest day, Mar 5, so the one sale is
        // the last entry.
        QCOMPARE(row->figures.chart, (QList<qint64>{0, 0, 0, 0, 0, 0, 7}));
        const QImage image = v.vc.listView()->viewport()->grab().toImage();
        // Logical points are scaled by the grab's device pixel ratio to find pixels.
        const qreal dpr = image.devicePixelRatio();
        const QRect rowRect = v.vc.listView()->visualRect(v.vc.listModel()->index(0));
        const QRect chart = KBXSalesRowDelegate::chartRect(rowRect, 0);
        // The latest bar stands on the chart's bottom edge, 30 high.
        QCOMPARE(image.pixelColor(QPoint(chart.left() + 56, chart.bottom() - 1) * dpr), QColor(250, 177, 84));
        // The separator on the row's top edge and the default icon in place.
        QVERIFY(image.pixelColor(QPoint(100, rowRect.top()) * dpr) != QColor(Qt::white));
        // 24 points in from the icon's top-left must be painted, and no app here has an icon URL.
        QVERIFY(image.pixelColor(QPoint(KBXSalesRowDelegate::IconX + 24, KBXSalesRowDelegate::IconY + 24) * dpr) !=
                QColor(Qt::white));
    }
};

QTEST_MAIN(TestSalesView)
#include "test_salesview.moc"
