// The refresh engine against korbex-sandbox: what a cycle stores, the status
// sequence it publishes, new sales, the error paths and the timer.

#include "test_itcmodule_rig.h"

#include "application/AESCrypt.h"
#include "util/KBXCalendarDay.h"

#include <QSignalSpy>

#include <sqlite3.h>

#include <QRegularExpression>
#include <QTimer>

#include <algorithm>

using namespace kbxaccounts;

namespace {
const QDateTime Sentinel = QDateTime(QDate(2001, 2, 3), QTime(4, 5, 6), Qt::UTC);

QStringList onSaleApps(const QJsonObject &expected)
{
    QStringList ids;
    for (const QJsonValue &app : expected.value(QLatin1String("apps")).toArray())
        if (app.toObject().value(QLatin1String("onSale")).toBool())
            ids << app.toObject().value(QLatin1String("adamId")).toString();
    return ids;
}

QString detail(const KBXOptError &error) { return error ? error->toString() : QString(); }
} // namespace

class TestITCModule : public QObject {
    Q_OBJECT

    std::unique_ptr<kbxtest::KBXSandboxProcess> m_sandbox;

    // Signs in and clears what the sign-in left in the logs; null when the sign-in failed.
    std::unique_ptr<Rig> signedInRig()
    {
        auto rig = std::make_unique<Rig>(m_sandbox.get());
        if (const KBXOptError error = rig->signIn()) {
            qWarning("sign-in failed: %s", qPrintable(error->toString()));
            return nullptr;
        }
        m_sandbox->clearRequestLog();
        rig->events->clear();
        return rig;
    }

    // Waits until a cycle that publishes `statuses` has finished.
    static bool waitForStatuses(Rig &rig, const QList<qint64> &statuses)
    {
        const bool reached = QTest::qWaitFor([&] { return rig.events->statuses.size() >= statuses.size(); }, 30000);
        if (!reached || rig.events->statuses != statuses) {
            qWarning() << "statuses" << rig.events->statuses << "expected" << statuses;
            return false;
        }
        return true;
    }

private Q_SLOTS:
    void initTestCase()
    {
        kbxtest::isolateXdg();
        m_sandbox = std::make_unique<kbxtest::KBXSandboxProcess>();
        QVERIFY2(m_sandbox->start({QStringLiteral("--apps"), QStringLiteral("5")}), qPrintable(m_sandbox->errorString()));
    }
    void init() { QVERIFY(m_sandbox->fresh()); }
    void cleanupTestCase() { QCOMPARE(m_sandbox->stop(), 0); }

    // A full cycle stores the team's ready apps, their purchases and one record per
    // owner and day, asks for the purchases from the end of the list, announces the
    // new sales and records the time; a second cycle finds nothing new.
    void fullCycleStoresTheTeamsData()
    {
        auto rig = signedInRig();
        QVERIFY(rig);
        QVERIFY(rig->auth()->isLogin());
        const KBMTeam team = *rig->auth()->currentTeam();
        const QJsonObject expected = rig->expected(team.providerId);
        QStringList apps = onSaleApps(expected);
        QVERIFY2(apps.size() >= 2, "the sandbox team should have two apps on sale");
        rig->settings->setDate(KBXSettingsKey::LastRefreshTime, Sentinel);

        const double before = QDateTime::currentDateTimeUtc().toSecsSinceEpoch() - 1;
        rig->itc()->refreshData();
        QVERIFY(waitForStatuses(*rig, fullCycleStatuses(apps.size())));
        QCOMPARE(rig->events->newSales, 1);
        QVERIFY(rig->settings->date(KBXSettingsKey::LastRefreshTime).toSecsSinceEpoch() >= before);
        QVERIFY(rig->itc()->waitForRefreshIAPAdamIDs().isEmpty());

        // Summary, sales, then one purchase request per app, lowest id first.
        std::sort(apps.begin(), apps.end(), [](const QString &a, const QString &b) { return a > b; });
        QStringList addons;
        for (auto it = apps.crbegin(); it != apps.crend(); ++it)
            addons << QStringLiteral("itc GET //WebObjects/iTunesConnect.woa/ra/apps/%1/addons").arg(*it);
        const QStringList sent = rig->sent();
        QCOMPARE(sent.first(), QStringLiteral("itc GET ") + SummaryPath);
        QCOMPARE(sent.mid(sent.size() - addons.size()), addons);
        QCOMPARE(rig->count(AddonsPart), apps.size());

        // The catalogue.
        QCOMPARE(rig->db()->appsOfTeam(team.id).size(), apps.size());
        int purchases = 0;
        for (const QJsonValue &value : expected.value(QLatin1String("apps")).toArray()) {
            const QJsonObject want = value.toObject();
            const std::optional<KBMApp> app = rig->db()->findAppByAdamID(want.value(QLatin1String("adamId")).toString());
            QCOMPARE(bool(app), want.value(QLatin1String("onSale")).toBool());
            if (!app)
                continue;
            QCOMPARE(app->name, want.value(QLatin1String("name")).toString());
            QCOMPARE(app->version, want.value(QLatin1String("version")).toString());
            QCOMPARE(app->belongTo, team.id);
            const QJsonArray wantIAPs = want.value(QLatin1String("purchases")).toArray();
            QCOMPARE(rig->db()->iapInfosOfApp(app->id).size(), wantIAPs.size());
            for (const QJsonValue &p : wantIAPs) {
                const std::optional<KBMIAPInfo> iap = rig->db()->findIAPInfoByAdamID(p.toObject().value(QLatin1String("adamId")).toString());
                QVERIFY(iap);
                QCOMPARE(iap->name, p.toObject().value(QLatin1String("title")).toString());
                QCOMPARE(iap->belongTo, app->id);
                ++purchases;
            }
        }
        QVERIFY(purchases > 0);

        // One record per owner and day, with the sandbox's units.
        int records = 0;
        for (const QJsonValue &value : expected.value(QLatin1String("figures")).toArray()) {
            const QJsonObject figure = value.toObject();
            const QString id = figure.value(QLatin1String("contentId")).toString();
            const bool isApp = figure.value(QLatin1String("kind")).toString() == QLatin1String("app");
            const KBMObjectId owner = isApp ? rig->db()->findAppByAdamID(id)->id : rig->db()->findIAPInfoByAdamID(id)->id;
            const QJsonArray days = figure.value(QLatin1String("days")).toArray();
            QCOMPARE((isApp ? rig->db()->saleRecordsOfApp(owner) : rig->db()->saleRecordsOfIAP(owner)).size(), days.size());
            for (const QJsonValue &d : days) {
                const double key = *KBXCalendarDay::dayKeyFromDayText(d.toObject().value(QLatin1String("day")).toString());
                const auto record = isApp ? rig->db()->saleRecordForApp(owner, key) : rig->db()->saleRecordForIAP(owner, key);
                QVERIFY(record);
                QCOMPARE(record->units.value_or(-1), qint64(d.toObject().value(QLatin1String("units")).toInteger()));
            }
            records += days.size();
        }
        QVERIFY(records > 0);
        QCOMPARE(rig->db()->count(KBMEntity::SaleRecord), qint64(records));

        // Again: nothing new, nothing added, but a full cycle records its time.
        rig->events->clear();
        rig->settings->setDate(KBXSettingsKey::LastRefreshTime, Sentinel);
        rig->itc()->refreshData();
        QVERIFY(waitForStatuses(*rig, fullCycleStatuses(apps.size())));
        QCOMPARE(rig->events->newSales, 0);
        QVERIFY(rig->settings->date(KBXSettingsKey::LastRefreshTime) != Sentinel);
        QCOMPARE(rig->db()->count(KBMEntity::SaleRecord), qint64(records));
        QCOMPARE(rig->db()->count(KBMEntity::IAPInfo), qint64(purchases));
    }

    // The sales-only cycle: nothing new keeps the refresh time; units that rise
    // announce new sales and record the time. No catalogue request either way.
    void salesOnlyCycleReportsRisingUnits()
    {
        auto rig = signedInRig();
        QVERIFY(rig);
        rig->itc()->refreshData();
        QVERIFY(waitForStatuses(*rig, fullCycleStatuses(onSaleApps(rig->expected()).size())));
        m_sandbox->clearRequestLog();
        rig->events->clear();
        rig->settings->setDate(KBXSettingsKey::LastRefreshTime, Sentinel);

        rig->itc()->forceRefreshData();
        QVERIFY(waitForStatuses(*rig, {3, 1}));
        QCOMPARE(rig->events->newSales, 0);
        QCOMPARE(rig->settings->date(KBXSettingsKey::LastRefreshTime), Sentinel);
        QCOMPARE(rig->sent(QStringLiteral("itc")), QStringList());

        // Lower the units of a record that has some: the next refresh raises them again.
        std::optional<KBMSaleRecord> lowered;
        rig->store->performWrite([&](KBXStoreContext &c) {
            for (const KBMApp &app : c.allApps())
                for (KBMSaleRecord r : c.saleRecordsOfApp(app.id))
                    if (!lowered && r.units.value_or(0) > 0) {
                        lowered = r;
                        r.units = 0;
                        c.update(r);
                    }
        });
        rig->store->waitForWrites();
        QVERIFY(lowered);
        rig->events->clear();
        rig->itc()->forceRefreshData();
        QVERIFY(waitForStatuses(*rig, {3, 1}));
        QCOMPARE(rig->events->newSales, 1);
        QVERIFY(rig->settings->date(KBXSettingsKey::LastRefreshTime) != Sentinel);
        QCOMPARE(rig->db()->saleRecord(lowered->id)->units, lowered->units);
    }

    // A failing summary or sales request ends the cycle at 1; the timer keeps running.
    void serverErrorOnlyEndsTheCycle_data()
    {
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("kind");
        QTest::newRow("summary 500") << "itc" << SummaryPath << "status";
        QTest::newRow("summary dropped") << "itc" << SummaryPath << "drop";
        QTest::newRow("sales 500") << "reporting" << "/gsf/salesTrendsApp/businessareas/*" << "status";
        QTest::newRow("sales not JSON") << "reporting" << "/gsf/salesTrendsApp/businessareas/*" << "notjson";
    }
    void serverErrorOnlyEndsTheCycle()
    {
        QFETCH(QString, service);
        QFETCH(QString, path);
        QFETCH(QString, kind);
        auto rig = signedInRig();
        QVERIFY(rig);
        rig->itc()->startRefreshTimer();
        rig->events->clear();
        // For every request: a dropped connection is tried again by the transport.
        QVERIFY(m_sandbox->setFault(service, path, kind, kind == QLatin1String("status") ? 500 : 0, -1));

        rig->itc()->refreshData();
        QVERIFY(waitForStatuses(*rig, {3, 1, 1}));
        QVERIFY(rig->itc()->isRefreshTimerActive());
        QCOMPARE(rig->count(QStringLiteral("signin")), 0);
        QCOMPARE(rig->count(AddonsPart), 0);
        QCOMPARE(rig->events->newSales, 0);
        QVERIFY(!rig->settings->date(KBXSettingsKey::LastRefreshTime).isValid());
    }

    // A 401 on the summary stops the timer, signs in again and starts anew.
    void unauthorizedSignsInAgain()
    {
        auto rig = signedInRig();
        QVERIFY(rig);
        rig->itc()->startRefreshTimer();
        rig->events->clear();
        QVERIFY(m_sandbox->setFault(QStringLiteral("itc"), SummaryPath, QStringLiteral("status"), 401));

        rig->itc()->refreshData();
        const int apps = onSaleApps(rig->expected()).size();
        // 3, 1 (error), 3 (signing in again), then a fresh full cycle.
        QVERIFY(waitForStatuses(*rig, QList<qint64>{3, 1, 3} + fullCycleStatuses(apps)));
        QCOMPARE(rig->events->timerActive.mid(0, 3), (QList<bool>{true, true, false}));
        QVERIFY(rig->itc()->isRefreshTimerActive());
        const QStringList sent = rig->sent();
        const qsizetype signin = sent.indexOf(QRegularExpression(QStringLiteral("identity POST /appleauth/auth/signin.*")));
        QVERIFY(signin > 0);
        QCOMPARE(sent.mid(0, signin).filter(SummaryPath).size(), 1);
        QCOMPARE(sent.mid(signin).filter(SummaryPath).size(), 1);
        QCOMPARE(rig->count(AddonsPart), apps);
    }

    // A session refused again right after signing in again: the cycle ends with the
    // 401 at idle, and each further attempt waits for a timer that backs off,
    // doubling up to the refresh interval, with one sign-in per attempt. A cycle
    // that gets through restores the period; refused credentials stop the timer.
    void unauthorizedAgainBacksOff()
    {
        using std::chrono::milliseconds;
        auto rig = signedInRig();
        QVERIFY(rig);
        rig->itc()->setRefreshInterval(milliseconds(200000));
        rig->itc()->setRetryBaseInterval(milliseconds(60000));
        QSignalSpy finished(rig->itc(), &KBXITCModule::refreshFinished);
        QVERIFY(m_sandbox->setFault(QStringLiteral("itc"), SummaryPath, QStringLiteral("status"), 401, -1));
        const QRegularExpression signIn(QStringLiteral("identity POST /appleauth/auth/signin(/complete|\\?).*"));

        const QList<milliseconds> waits{milliseconds(60000), milliseconds(120000), milliseconds(200000),
                                        milliseconds(200000)};
        for (int attempt = 1; attempt <= waits.size(); ++attempt) {
            rig->itc()->refreshData(); // the timer's tick
            QTRY_COMPARE_WITH_TIMEOUT(finished.size(), attempt, 20000);
            const KBXOptError error = finished.last().first().value<KBXOptError>();
            QVERIFY(error);
            QCOMPARE(error->httpStatus(), 401);
            QCOMPARE(rig->biz->status(), KBXAppStatus::Idle);
            QCOMPARE(rig->sent().filter(signIn).size(), attempt);
            QCOMPARE(rig->count(SummaryPath), 2 * attempt);
            QCOMPARE(rig->itc()->refreshTimerInterval(), waits[attempt - 1]);
            QCOMPARE(rig->itc()->unauthorizedFailures(), attempt);
        }
        QTest::qWait(100);
        QCOMPARE(finished.size(), waits.size()); // nothing runs on its own meanwhile

        QVERIFY(m_sandbox->clearFaults());
        rig->itc()->refreshData();
        QTRY_VERIFY_WITH_TIMEOUT(finished.size() > waits.size() && !finished.last().first().value<KBXOptError>()
                                     && rig->itc()->waitForRefreshIAPAdamIDs().isEmpty(), 30000);
        QCOMPARE(rig->itc()->unauthorizedFailures(), 0);
        QCOMPARE(rig->itc()->refreshTimerInterval(), milliseconds(200000));

        // The stored password no longer works: no timer tries it again and again.
        rig->secrets->setPassword(directAccount(), AESCrypt::encrypt(QStringLiteral("old"), KBXAuthModule::PassPhrase));
        QVERIFY(m_sandbox->setFault(QStringLiteral("itc"), SummaryPath, QStringLiteral("status"), 401, -1));
        finished.clear();
        m_sandbox->clearRequestLog();
        rig->itc()->refreshData();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
        QVERIFY(finished.first().first().value<KBXOptError>());
        QCOMPARE(rig->sent().filter(signIn).size(), 1);
        QVERIFY(!rig->itc()->isRefreshTimerActive());
        QCOMPARE(rig->biz->status(), KBXAppStatus::Idle);
    }

    // A failing purchase request ends the chain only; the ids stay for the next cycle.
    void purchaseErrorEndsTheChain()
    {
        auto rig = signedInRig();
        QVERIFY(rig);
        const int apps = onSaleApps(rig->expected()).size();
        QVERIFY(m_sandbox->setFault(QStringLiteral("itc"), QStringLiteral("//WebObjects/iTunesConnect.woa/ra/apps/*"),
                                    QStringLiteral("status"), 500));
        rig->itc()->refreshData();
        QVERIFY(waitForStatuses(*rig, {3, 4, 1, 1}));
        QCOMPARE(rig->count(AddonsPart), 1);
        QCOMPARE(rig->itc()->waitForRefreshIAPAdamIDs().size(), apps);
        QCOMPARE(rig->events->newSales, 1);
    }

    // A purchase request that fails after others succeeded ends the chain with its
    // error, and the apps whose lists had arrived before it keep their purchases.
    void purchaseErrorKeepsTheAppsBeforeIt()
    {
        auto rig = signedInRig();
        const QJsonObject expected = rig->expected();
        QStringList apps = onSaleApps(expected);
        QVERIFY(apps.size() >= 2);
        std::sort(apps.begin(), apps.end()); // the order of the requests
        const QString failing = apps.last();
        QVERIFY(m_sandbox->setFault(QStringLiteral("itc"),
                                    QStringLiteral("//WebObjects/iTunesConnect.woa/ra/apps/%1/addons").arg(failing),
                                    QStringLiteral("status"), 500));
        QSignalSpy finished(rig->itc(), &KBXITCModule::refreshFinished);
        rig->itc()->refreshData();
        QVERIFY(waitForStatuses(*rig, fullCycleStatuses(apps.size())));
        QCOMPARE(finished.size(), 1);
        const KBXOptError error = finished.first().first().value<KBXOptError>();
        QVERIFY(error);
        QCOMPARE(error->httpStatus(), 500);
        QCOMPARE(rig->itc()->waitForRefreshIAPAdamIDs(), QStringList{failing});

        for (const QJsonValue &value : expected.value(QLatin1String("apps")).toArray()) {
            const QJsonObject want = value.toObject();
            const QString id = want.value(QLatin1String("adamId")).toString();
            if (!apps.contains(id))
                continue;
            const std::optional<KBMApp> app = rig->db()->findAppByAdamID(id);
            QVERIFY(app);
            const qsizetype stored = rig->db()->iapInfosOfApp(app->id).size();
            QCOMPARE(stored, id == failing ? 0 : want.value(QLatin1String("purchases")).toArray().size());
        }
    }

    // The chain never waits for the store: with the store's write lock held by
    // another connection from the first purchase request on, every request still
    // goes out. The lists are written in batches once the lock is free, and only
    // then does the cycle end, with every purchase of a team larger than one batch.
    void purchaseRequestsDoNotWaitForTheStore()
    {
        kbxtest::KBXSandboxProcess large;
        QVERIFY2(large.start({QStringLiteral("--apps"), QString::number(KBXITCModule::IAPBatchApps * 2 + 20)}),
                 qPrintable(large.errorString()));
        Rig rig(&large);
        const KBXOptError signInError = rig.signIn();
        QVERIFY2(!signInError, qPrintable(detail(signInError)));
        const KBMTeam team = *rig.auth()->currentTeam();
        const QJsonObject expected = rig.expected(team.providerId);
        const int apps = int(onSaleApps(expected).size());
        QVERIFY(apps > KBXITCModule::IAPBatchApps);
        large.clearRequestLog();
        rig.events->clear();

        sqlite3 *blocker = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(rig.store->path()).constData(), &blocker), SQLITE_OK);
        bool locked = false;
        connect(rig.itc(), &KBXITCModule::refreshProgress, this, [&](KBXITCModule::RefreshStep step, int done, int) {
            if (step == KBXITCModule::RefreshStep::InAppPurchases && done == 0 && !locked)
                locked = sqlite3_exec(blocker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        });
        QSignalSpy finished(rig.itc(), &KBXITCModule::refreshFinished);
        rig.itc()->refreshData();
        // Every reply handled by the chain while the store is still locked.
        const bool allSent = QTest::qWaitFor(
            [&] { return locked && rig.count(AddonsPart) == apps && rig.itc()->waitForRefreshIAPAdamIDs().isEmpty(); },
            20000);
        const bool pending = finished.isEmpty() && rig.biz->status() == KBXAppStatus::RefreshingIAP;
        sqlite3_exec(blocker, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(blocker);
        QVERIFY(locked);
        QVERIFY2(allSent, qPrintable(QStringLiteral("%1 of %2 purchase requests sent").arg(rig.count(AddonsPart)).arg(apps)));
        QVERIFY2(pending, qPrintable(QStringLiteral("finished %1 status %2").arg(finished.size()).arg(rig.biz->status()))); // the last lists wait for the store

        QVERIFY(waitForStatuses(rig, fullCycleStatuses(apps)));
        QCOMPARE(finished.size(), 1);
        QVERIFY(!finished.first().first().value<KBXOptError>());
        qint64 purchases = 0;
        for (const QJsonValue &value : expected.value(QLatin1String("apps")).toArray()) {
            const QJsonObject want = value.toObject();
            const std::optional<KBMApp> app = rig.db()->findAppByAdamID(want.value(QLatin1String("adamId")).toString());
            if (!app)
                continue;
            QCOMPARE(rig.db()->iapInfosOfApp(app->id).size(), want.value(QLatin1String("purchases")).toArray().size());
            purchases += want.value(QLatin1String("purchases")).toArray().size();
        }
        QVERIFY(purchases > 0);
        QCOMPARE(rig.db()->count(KBMEntity::IAPInfo), purchases);
        QCOMPARE(large.stop(), 0);
    }

    // Large purchase replies (here padded to 200 kB) are not kept for their lists:
    // the entries are copied out of them, and the cycle stores every purchase as
    // from small ones.
    void largePurchaseRepliesStoreTheSamePurchases()
    {
        auto rig = signedInRig();
        QVERIFY(rig);
        const QJsonObject expected = rig->expected();
        const int apps = int(onSaleApps(expected).size());
        QVERIFY(m_sandbox->setFault(QStringLiteral("itc"), QStringLiteral("//WebObjects/iTunesConnect.woa/ra/apps/*"),
                                    QStringLiteral("pad"), 200000, -1));
        rig->itc()->refreshData();
        QVERIFY(waitForStatuses(*rig, fullCycleStatuses(apps)));
        QCOMPARE(rig->count(AddonsPart), apps);
        qsizetype purchases = 0;
        for (const QJsonValue &value : expected.value(QLatin1String("apps")).toArray()) {
            const QJsonObject want = value.toObject();
            const std::optional<KBMApp> app = rig->db()->findAppByAdamID(want.value(QLatin1String("adamId")).toString());
            if (!app)
                continue;
            const QJsonArray wanted = want.value(QLatin1String("purchases")).toArray();
            QCOMPARE(rig->db()->iapInfosOfApp(app->id).size(), wanted.size());
            for (const QJsonValue &p : wanted) {
                const std::optional<KBMIAPInfo> iap =
                    rig->db()->findIAPInfoByAdamID(p.toObject().value(QLatin1String("adamId")).toString());
                QVERIFY(iap);
                QCOMPARE(iap->name, p.toObject().value(QLatin1String("title")).toString());
                QCOMPARE(iap->belongTo, app->id);
            }
            purchases += wanted.size();
        }
        QVERIFY(purchases > 0);
    }

    // The purchase requests do not wait for the sales to be stored: with the store
    // locked from the sales request on, every app's request goes out (one after
    // another) while the cycle is still storing the sales; once the lock is free the
    // cycle runs with its usual statuses and sends no request twice.
    void purchaseRequestsDoNotWaitForTheSales()
    {
        auto rig = signedInRig();
        const int apps = int(onSaleApps(rig->expected()).size());
        sqlite3 *blocker = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(rig->store->path()).constData(), &blocker), SQLITE_OK);
        bool locked = false;
        connect(rig->itc(), &KBXITCModule::refreshProgress, this, [&](KBXITCModule::RefreshStep step, int, int) {
            if (step == KBXITCModule::RefreshStep::Sales && !locked)
                locked = sqlite3_exec(blocker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        });
        QSignalSpy finished(rig->itc(), &KBXITCModule::refreshFinished);
        rig->itc()->refreshData();
        const bool sent = QTest::qWaitFor([&] { return rig->count(AddonsPart) == apps; }, 10000);
        QTest::qWait(100);
        const int sentWhileLocked = rig->count(AddonsPart);
        const qint64 statusWhileLocked = rig->biz->status();
        sqlite3_exec(blocker, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(blocker);
        QVERIFY(locked);
        QVERIFY(sent);
        QCOMPARE(sentWhileLocked, apps);
        QCOMPARE(statusWhileLocked, KBXAppStatus::Refreshing);

        QVERIFY(waitForStatuses(*rig, fullCycleStatuses(apps)));
        QCOMPARE(finished.size(), 1);
        QVERIFY(!finished.first().first().value<KBXOptError>());
        QCOMPARE(rig->count(AddonsPart), apps);
        QVERIFY(rig->itc()->waitForRefreshIAPAdamIDs().isEmpty());
    }

    // A team without apps: no purchase request, straight from 3 to 1, nothing recorded.
    void teamWithoutAppsSendsNoPurchaseRequest()
    {
        kbxtest::KBXSandboxProcess empty;
        QVERIFY2(empty.start({QStringLiteral("--apps"), QStringLiteral("0")}), qPrintable(empty.errorString()));
        Rig rig(&empty);
        const KBXOptError signInError = rig.signIn();
        QVERIFY2(!signInError, qPrintable(detail(signInError)));
        empty.clearRequestLog();
        rig.events->clear();

        rig.itc()->refreshData();
        QVERIFY(waitForStatuses(rig, {3, 1}));
        QVERIFY(QTest::qWaitFor([&] { return rig.count(QStringLiteral("/rank")) == 1; }, 10000));
        QCOMPARE(rig.count(AddonsPart), 0);
        QCOMPARE(rig.count(QStringLiteral("/timeseries")), 0);
        QCOMPARE(rig.events->newSales, 0);
        QVERIFY(!rig.settings->date(KBXSettingsKey::LastRefreshTime).isValid());
        QCOMPARE(rig.db()->count(KBMEntity::App), qint64(0));
        QCOMPARE(empty.stop(), 0);
    }

    // Signed out, neither cycle sends anything or moves the status.
    void signedOutSendsNothing_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<bool>("withPasswordItem");
        QTest::newRow("no e-mail") << QString() << true;
        QTest::newRow("e-mail without a password item") << directAccount() << false;
    }
    void signedOutSendsNothing()
    {
        QFETCH(QString, email);
        QFETCH(bool, withPasswordItem);
        Rig rig(m_sandbox.get());
        if (!email.isEmpty())
            rig.settings->setString(KBXSettingsKey::LoginEmail, email);
        if (withPasswordItem)
            rig.secrets->setPassword(directAccount(), QStringLiteral("x"));
        QVERIFY(!rig.auth()->isLogin());

        rig.itc()->refreshData();
        rig.itc()->forceRefreshData();
        rig.itc()->startRefresh();
        QTRY_VERIFY(rig.itc()->isRefreshTimerActive());
        QCoreApplication::processEvents();
        QCOMPARE(rig.events->statuses, QList<qint64>());
        QCOMPARE(m_sandbox->requestLog(), QList<QJsonObject>());
        rig.itc()->stopRefresh();
        QVERIFY(!rig.itc()->isRefreshTimerActive());
    }

    // The timer refreshes on its own; starting it again replaces it.
    void timerRepeatsAndIsNeverDoubled()
    {
        auto rig = signedInRig();
        QVERIFY(rig);
        rig->itc()->setRefreshInterval(std::chrono::milliseconds(20));
        rig->itc()->startRefreshTimer();
        rig->itc()->startRefreshTimer();
        QTRY_COMPARE(rig->itc()->findChildren<QTimer *>().size(), 1);
        QVERIFY(rig->itc()->isRefreshTimerActive());
        QTRY_VERIFY_WITH_TIMEOUT(rig->count(SummaryPath) >= 1, 10000);
        rig->itc()->stopRefresh();
        QVERIFY(!rig->itc()->isRefreshTimerActive());
        QTRY_COMPARE(rig->itc()->findChildren<QTimer *>().size(), 0);
        // Let the cycles in flight end.
        QTRY_VERIFY_WITH_TIMEOUT(rig->events->statuses.last() == 1 && rig->itc()->waitForRefreshIAPAdamIDs().isEmpty(), 30000);
        QCOMPARE(rig->itc()->refreshInterval(), std::chrono::milliseconds(20));
        QCOMPARE(KBXITCModule::DefaultRefreshInterval, std::chrono::milliseconds(1800 * 1000));
    }
};

QTEST_GUILESS_MAIN(TestITCModule)
#include "test_itcmodule.moc"
