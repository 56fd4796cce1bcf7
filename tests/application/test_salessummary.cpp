/*
 * Tests KBXSalesSummary, which reads one team's stored sale records and builds the content of a
 * sales popup. That content is the latest day with app sales, totals of units and proceeds as
 * text, one row per app with a seven-day chart, blocks for purchases ready for sale, a status line
 * and a content height. Each test fills a fresh store through Fixture with teams, apps, purchases
 * and sale records keyed by day, then calls compute or computeTotals and compares the text.
 * initTestCase fixes the locale and zone so the expected strings hold on any machine, and
 * LocalZone swaps the zone for one test.
 */
#include "application/KBXBizLayer.h"
#include "application/KBXSalesSummary.h"
#include "store/KBXStore.h"
#include "support/KBXTestEnv.h"
#include "util/KBXCalendarDay.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>
#include <ctime>

namespace {
// A small store written through the main context.
class Fixture
{
public:
    Fixture()
    {
        m_store.open(m_dir.filePath(QStringLiteral("sales.sqlite")));
    }
    KBXStoreContext &ctx() { return *m_store.mainContext(); }

    KBMTeam team(const QString &providerId)
    {
        return *ctx().findOrCreateTeam(providerId);
    }
    KBMApp app(const KBMTeam &team, const QString &adamID)
    {
        KBMApp a = *ctx().findOrCreateApp(adamID);
        // Name, icon URL and owning team are set and written back with update. The owning team
        // decides which summary the app appears in, and the icon URL is read back in a row.
        a.name = QStringLiteral("App ") + adamID;
        a.iconUrl = QStringLiteral("http://127.0.0.1/icon/") + adamID;
        a.belongTo = team.id;
        ctx().update(a);
        return a;
    }
    KBMIAPInfo iap(const KBMApp &app, const QString &adamID, const QString &status = QStringLiteral("readyForSale"))
    {
        KBMIAPInfo i = *ctx().findOrCreateIAPInfo(adamID);
        i.name = QStringLiteral("IAP ") + adamID;
        i.status = status;
        i.belongTo = app.id;
        ctx().update(i);
        return i;
    }
    void sale(const KBMSaleOwner &owner, const char *dayText, qint64 units, float proceeds)
    {
        // The record is keyed by the day key of the text, the same value compute reports as s.day.
        ctx().writeSaleRecord(owner, day(dayText), units, proceeds);
    }
    static double day(const char *dayText)
    {
        // Turns YYYY-MM-DD text into the numeric day key that records are stored under.
        return *KBXCalendarDay::dayKeyFromDayText(QString::fromLatin1(dayText));
    }
    KBXSalesSummary compute(const KBMTeam &team, qint64 status = KBXAppStatus::Idle)
    {
        // A null QDateTime stands for no last refresh, which leaves the idle status line empty.
        return KBXSalesSummary::compute(ctx(), team, status, QDateTime());
    }

private:
    // Declared before m_store, so the directory exists when the store opens and, since members are
    // destroyed in reverse order, is removed only after the store is gone.
    QTemporaryDir m_dir;
    KBXStore m_store;
};

QStringList adamIDs(const KBXSalesSummary &summary)
{
    QStringList ids;
    for (const KBXSalesSummaryRow &row : summary.items)
        ids.append(row.app.adamID);
    return ids;
}

class LocalZone
{
public:
    explicit LocalZone(const QByteArray &zone) : m_old(qgetenv("TZ"))
    {
        // tzset makes the C library's local time follow the new TZ at once; the destructor puts
        // back the value read into m_old.
        qputenv("TZ", zone);
        tzset();
    }
    ~LocalZone()
    {
        qputenv("TZ", m_old);
        tzset();
    }

private:
    QByteArray m_old;
};
} // namespace

class TestSalesSummary : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        kbxtest::isolateXdg();
        // US English gives the "$" sign, month abbreviations and AM/PM times in the expected
        // strings, and UTC fixes the day keys and times.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        qputenv("TZ", "UTC");
        tzset();
    }

    void withoutRecordsEverythingIsZero()
    {
        Fixture f;
        const KBMTeam team = f.team(QStringLiteral("1"));
        const KBMApp app = f.app(team, QStringLiteral("500"));
        // Records of another team and of a purchase alone do not make a day.
        const KBMTeam other = f.team(QStringLiteral("2"));
        f.sale(KBMSaleOwner::app(f.app(other, QStringLiteral("600")).id), "2024-03-05", 4, 1.0f);
        f.sale(KBMSaleOwner::iapInfo(f.iap(app, QStringLiteral("501")).id), "2024-03-05", 4, 1.0f);

        // Runs once for the team and once with no team at all.
        for (const std::optional<KBMTeam> &current : {std::optional<KBMTeam>(team), std::optional<KBMTeam>()}) {
            const KBXSalesSummary s = KBXSalesSummary::compute(f.ctx(), current, KBXAppStatus::Idle, QDateTime());
            QVERIFY(!s.day);
            QCOMPARE(s.dateLabel, QString());
            QCOMPARE(s.units, QStringLiteral("0"));
            QCOMPARE(s.proceeds, QStringLiteral("$0.00"));
            QVERIFY(s.items.isEmpty());
            // Even an empty summary reports a height of 337.
            QCOMPARE(s.contentHeight(), 337.0);
        }
    }

    // Proceeds, then units, then adamID as text, each descending; apps without a
    // record that day follow by adamID descending; other teams stay out.
    void rowsAreOrderedLikeThePopup()
    {
        Fixture f;
        const KBMTeam team = f.team(QStringLiteral("1"));
        const KBMTeam other = f.team(QStringLiteral("2"));
        auto sell = [&](const char *adamID, const char *dayText, qint64 units, float proceeds) {
            f.sale(KBMSaleOwner::app(f.app(team, QString::fromLatin1(adamID)).id), dayText, units, proceeds);
        };
        // On 03-05 app 1 leads with 9.50. Apps 2 and 10 tie on 5.00 and 7 units, so adamID decides
        // as text, where "2" sorts above "10". App 5 also has 5.00 but only 3 units.
        sell("5", "2024-03-05", 3, 5.0f);
        sell("10", "2024-03-05", 7, 5.0f);
        sell("2", "2024-03-05", 7, 5.0f);
        sell("1", "2024-03-05", 1, 9.5f);
        sell("8", "2024-03-04", 50, 80.0f); // an older day only
        f.app(team, QStringLiteral("300"));
        f.app(team, QStringLiteral("11"));
        f.app(team, QStringLiteral("9"));
        // A later day of another team must not move this team's latest day.
        f.sale(KBMSaleOwner::app(f.app(other, QStringLiteral("99")).id), "2024-03-06", 1, 1.0f);

        const KBXSalesSummary s = f.compute(team);
        QCOMPARE(s.day, std::optional<double>(Fixture::day("2024-03-05")));
        QCOMPARE(s.dateLabel, QStringLiteral("Sales for Mar 05, 2024"));
        // Apps without a record on 03-05 follow in text order, descending: "9", "8", "300", "11".
        QCOMPARE(adamIDs(s), (QStringList{"1", "2", "10", "5", "9", "8", "300", "11"}));
        // Units 1 + 7 + 7 + 3 = 18 and proceeds 9.5 + 3 × 5 = 24.50.
        QCOMPARE(s.units, QStringLiteral("18"));
        QCOMPARE(s.proceeds, QStringLiteral("$24.50"));
        QCOMPARE(s.items[0].figures.units, QStringLiteral("1"));
        QCOMPARE(s.items[0].figures.proceeds, QStringLiteral("$9.50"));
        QCOMPARE(s.items[0].app.iconUrl, QStringLiteral("http://127.0.0.1/icon/1"));
        // "8" sold only the day before: no figures of the day, but its chart shows it.
        QCOMPARE(s.items[5].figures.units, QStringLiteral("0"));
        QCOMPARE(s.items[5].figures.proceeds, QStringLiteral("$0.00"));
        // The chart spans 02-28 to 03-05, so 03-04 lands at index 5.
        QCOMPARE(s.items[5].figures.chart, (QList<qint64>{0, 0, 0, 0, 0, 50, 0}));
        QCOMPARE(s.contentHeight(), 580.0); // 102 + 8 * 79, lowered
    }

    // Every purchase's sales of the day count in the totals; only ready-for-sale
    // purchases get a block, under their app, with their own figures and chart.
    void purchasesCountInTotalsAndReadyOnesGetBlocks()
    {
        Fixture f;
        const KBMTeam team = f.team(QStringLiteral("1"));
        const KBMApp app = f.app(team, QStringLiteral("700"));
        const KBMApp quiet = f.app(team, QStringLiteral("800"));
        const KBMIAPInfo ready1 = f.iap(app, QStringLiteral("701"));
        const KBMIAPInfo retired = f.iap(app, QStringLiteral("702"), QStringLiteral("removedFromSale"));
        const KBMIAPInfo ready2 = f.iap(app, QStringLiteral("703"));
        const KBMIAPInfo ready3 = f.iap(quiet, QStringLiteral("801"));
        const KBMTeam other = f.team(QStringLiteral("2"));
        const KBMIAPInfo foreign = f.iap(f.app(other, QStringLiteral("900")), QStringLiteral("901"));

        f.sale(KBMSaleOwner::app(app.id), "2024-03-05", 10, 7.0f);
        f.sale(KBMSaleOwner::iapInfo(ready1.id), "2024-03-05", 3, 2.97f);
        f.sale(KBMSaleOwner::iapInfo(ready1.id), "2024-03-02", 6, 5.94f);
        f.sale(KBMSaleOwner::iapInfo(retired.id), "2024-03-05", 2, 1.0f);
        f.sale(KBMSaleOwner::iapInfo(ready3.id), "2024-03-05", 1, 0.99f);
        f.sale(KBMSaleOwner::iapInfo(foreign.id), "2024-03-05", 100, 100.0f);

        const KBXSalesSummary s = f.compute(team);
        // Units 10 + 3 + 2 + 1 = 16 and proceeds 7 + 2.97 + 1 + 0.99 = 11.96. The retired purchase
        // counts, while the other team's purchase and ready1's 03-02 sale do not.
        QCOMPARE(s.units, QStringLiteral("16"));
        QCOMPARE(s.proceeds, QStringLiteral("$11.96"));
        QCOMPARE(adamIDs(s), (QStringList{"700", "800"}));
        const KBXSalesSummaryRow &row = s.items[0];
        // 702 is removed from sale, so 700 shows blocks for 701 and 703 only.
        QCOMPARE(row.iaps.size(), 2);
        QCOMPARE(row.iaps[0].iap.adamID, QStringLiteral("701"));
        QCOMPARE(row.iaps[0].figures.units, QStringLiteral("3"));
        QCOMPARE(row.iaps[0].figures.proceeds, QStringLiteral("$2.97"));
        // In the window 02-28 to 03-05, 03-02 is index 3 and 03-05 is index 6.
        QCOMPARE(row.iaps[0].figures.chart, (QList<qint64>{0, 0, 0, 6, 0, 0, 3}));
        QCOMPARE(row.iaps[1].iap.adamID, QStringLiteral("703"));
        QCOMPARE(row.iaps[1].figures.units, QStringLiteral("0"));
        QCOMPARE(row.iaps[1].figures.proceeds, QStringLiteral("$0.00"));
        QCOMPARE(row.iaps[1].figures.chart, QList<qint64>(7, 0));
        QCOMPARE(s.items[1].iaps.size(), 1);
        // 800's own chart stays empty although its purchase 801 sold that day; a purchase's sales
        // go to its block and the totals, not the app's chart.
        QCOMPARE(s.items[1].figures.chart, QList<qint64>(7, 0));
        QCOMPARE(KBXSalesSummary::rowHeight(row), 79.0 + 2 * 76.0);
        // There are three purchase blocks in all, two under 700 and one under 800; 488 is below
        // 580, so it is not lowered.
        QCOMPARE(s.contentHeight(), 102.0 + 79.0 * 2 + 76.0 * 3);

        // The totals alone (a one-line report) are the same, without rows.
        const KBXSalesSummary totals = KBXSalesSummary::computeTotals(f.ctx(), team, KBXAppStatus::Idle, QDateTime());
        QCOMPARE(totals.day, s.day);
        QCOMPARE(totals.dateLabel, s.dateLabel);
        QCOMPARE(totals.units, s.units);
        QCOMPARE(totals.proceeds, s.proceeds);
        QVERIFY(totals.items.isEmpty());
    }

    void chartCoversSevenDaysEndingOnTheLatest()
    {
        Fixture f;
        const KBMTeam team = f.team(QStringLiteral("1"));
        const KBMApp app = f.app(team, QStringLiteral("1"));
        const KBMSaleOwner owner = KBMSaleOwner::app(app.id);
        f.sale(owner, "2024-02-27", 99, 1.0f); // eight days back: outside
        f.sale(owner, "2024-02-29", 4, 1.0f);
        f.sale(owner, "2024-03-03", 2, 1.0f);
        f.sale(owner, "2024-03-05", 9, 1.0f);
        // 2024 is a leap year, so the window ending 03-05 starts on 02-28 and 02-29 is index 1.
        QCOMPARE(f.compute(team).items[0].figures.chart, (QList<qint64>{0, 4, 0, 0, 2, 0, 9}));

        Fixture lone;
        const KBMTeam t = lone.team(QStringLiteral("1"));
        lone.sale(KBMSaleOwner::app(lone.app(t, QStringLiteral("1")).id), "2024-03-05", 5, 0.5f);
        // A single day of records still yields seven values, with the latest last.
        QCOMPARE(lone.compute(t).items[0].figures.chart, (QList<qint64>{0, 0, 0, 0, 0, 0, 5}));
    }

    // Stored keys are local midnights; the chart must find them on both sides of a
    // daylight-saving change (Berlin moved its clocks on 2024-03-31).
    void chartFollowsLocalDaysAcrossClockChange()
    {
        // Built before the Fixture, so the store is destroyed first and TZ is restored after it.
        LocalZone zone("Europe/Berlin");
        Fixture f;
        const KBMTeam team = f.team(QStringLiteral("1"));
        const KBMSaleOwner owner = KBMSaleOwner::app(f.app(team, QStringLiteral("1")).id);
        const char *days[] = {"2024-03-27", "2024-03-28", "2024-03-29", "2024-03-30",
                              "2024-03-31", "2024-04-01", "2024-04-02"};
        for (int i = 0; i < 7; ++i)
            f.sale(owner, days[i], i + 1, 1.0f);
        const KBXSalesSummary s = f.compute(team);
        QCOMPARE(s.dateLabel, QStringLiteral("Sales for Apr 02, 2024"));
        // Units i + 1 per day show where each day landed; the window 03-27 to 04-02 includes
        // 03-31, when the clocks changed.
        QCOMPARE(s.items[0].figures.chart, (QList<qint64>{1, 2, 3, 4, 5, 6, 7}));
    }

    void totalsAreFormatted_data()
    {
        QTest::addColumn<qint64>("appUnits");
        QTest::addColumn<qint64>("iapUnits");
        QTest::addColumn<float>("appProceeds");
        QTest::addColumn<float>("iapProceeds");
        QTest::addColumn<QString>("units");
        QTest::addColumn<QString>("proceeds");
        // 99990 + 9 = 99999 is still shown in full.
        QTest::newRow("below 100000") << qint64(99990) << qint64(9) << 0.1f << 0.2f << "99999" << "$0.30";
        // The purchase's one unit lifts the day to 100000, which switches to thousands with one
        // decimal; proceeds carry no thousands separator.
        QTest::newRow("100000 by a purchase") << qint64(99999) << qint64(1) << 1234.5f << 0.0f << "100.0K" << "$1234.50";
        // 1234567 units show as 1234.6K, with no larger unit, and 0.125 shows as $0.12.
        QTest::newRow("millions") << qint64(1234567) << qint64(0) << 0.125f << 0.0f << "1234.6K" << "$0.12";
        // Records with zero units still make the day, so items[0] exists below.
        QTest::newRow("zero day") << qint64(0) << qint64(0) << 0.0f << 0.0f << "0" << "$0.00";
    }
    void totalsAreFormatted()
    {
        QFETCH(qint64, appUnits);
        QFETCH(qint64, iapUnits);
        QFETCH(float, appProceeds);
        QFETCH(float, iapProceeds);
        Fixture f;
        const KBMTeam team = f.team(QStringLiteral("1"));
        const KBMApp app = f.app(team, QStringLiteral("1"));
        f.sale(KBMSaleOwner::app(app.id), "2024-03-05", appUnits, appProceeds);
        f.sale(KBMSaleOwner::iapInfo(f.iap(app, QStringLiteral("2")).id), "2024-03-05", iapUnits, iapProceeds);
        const KBXSalesSummary s = f.compute(team);
        QTEST(s.units, "units");
        QTEST(s.proceeds, "proceeds");
        // A row shows its own units in full, never shortened.
        QCOMPARE(s.items[0].figures.units, QString::number(appUnits));
    }

    void statusLine_data()
    {
        QTest::addColumn<qint64>("status");
        QTest::addColumn<QDateTime>("lastRefresh");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("busy");
        const QDateTime evening(QDate(2024, 3, 5), QTime(21, 5, 30), Qt::UTC);
        const QDateTime morning(QDate(2024, 3, 5), QTime(0, 7), Qt::UTC);
        // Seconds are dropped, and the 12-hour time with AM/PM follows the colon with no space.
        QTest::newRow("idle") << qint64(1) << evening << "Last updated:09:05 PM" << false;
        QTest::newRow("idle after midnight") << qint64(1) << morning << "Last updated:12:07 AM" << false;
        // An idle summary that was never refreshed gives an empty line.
        QTest::newRow("idle, never refreshed") << qint64(1) << QDateTime() << "" << false;
        QTest::newRow("signed out") << qint64(0) << evening << "Not Login" << false;
        // Only the two refreshing rows expect busy to be set.
        QTest::newRow("refreshing") << qint64(3) << evening << "Refreshing..." << true;
        QTest::newRow("purchases") << qint64(4) << evening << "Refreshing IAP data..." << true;
    }
    void statusLine()
    {
        QFETCH(qint64, status);
        QFETCH(QDateTime, lastRefresh);
        QFETCH(bool, busy);
        Fixture f;
        const KBXSalesSummary s = KBXSalesSummary::compute(f.ctx(), f.team(QStringLiteral("1")), status, lastRefresh);
        QTEST(s.statusLine, "line");
        QCOMPARE(s.busy, busy);
        // The status is handed back as given.
        QCOMPARE(s.status, status);
    }
};

QTEST_GUILESS_MAIN(TestSalesSummary)
#include "test_salessummary.moc"
