/*
 * Exercises a SQLite-backed store class: where and how it opens its file, the permissions it gives
 * the file, write transactions queued through performWrite with a completion callback, rollback,
 * migration from older schema versions, moving unusable files aside, and the daily integrity
 * check. The helpers in the anonymous namespace wrap a write so a test can wait on its outcome,
 * write a week of sales records the way a report import would, and read the file through a
 * separate raw sqlite3 connection for counts and query plans. Two tests start this same executable
 * again with a mode argument, which main checks before running QTest. In those runs it acts as a
 * child writer that is killed mid-transaction, or as one of two writers sharing one file.
 */
#include "store/KBXStore.h"
#include "support/KBXTestEnv.h"
#include "util/KBXClock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

namespace {
// Tests only add whole multiples of DaySeconds to this, so each offset names a different day key.
constexpr double Day0 = 1700000000.0; // any day key
// Day0 + d * DaySeconds is the d-th following day, e.g. d = 2 gives 1700172800.0.
constexpr double DaySeconds = 86400.0;

// Filled in by the completion callback of one performWrite; the other fields mean nothing until
// done is true.
struct WriteOutcome {
    bool done = false;
    bool saved = false;
    // Whether the callback ran on the QCoreApplication's thread; the round-trip and
    // unchanged-write tests require it to be true.
    bool onMainThread = false;
    KBXOptError error;
};

// Queues the block and returns at once; the caller waits with waitFor or its own event loop. The
// outcome is shared with the callback so it stays alive even if the callback runs after this
// function has returned.
std::shared_ptr<WriteOutcome> write(KBXStore &store, KBXWriteBlock block)
{
    auto outcome = std::make_shared<WriteOutcome>();
    store.performWrite(std::move(block), [outcome](bool saved, const KBXOptError &error) {
        outcome->done = true;
        outcome->saved = saved;
        outcome->error = error;
        outcome->onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
    });
    return outcome;
}

// A seven-day report for a few apps and purchases, written the way the report
// parser writes it: owners by key, records by find-or-create.
struct ReportResult {
    int created = 0;
    bool newSales = false;
};

// For each of `apps` apps keyed "app0", "app1"... and `iaps` purchases keyed "iap0"..., finds or
// creates the owner and writes seven daily records. One call therefore writes 7 * (apps + iaps)
// records, e.g. 3 apps and 2 purchases give 35. Because the values depend only on `units` and the
// day, a second call with the same arguments finds every record already holding them.
ReportResult writeReport(KBXStoreContext &ctx, int apps, int iaps, qint64 units)
{
    ReportResult result;
    auto writeDays = [&](const KBMSaleOwner &owner) {
        for (int d = 0; d < 7; ++d) {
            // Day d gets units + d (units 4 gives 4..10) and the same proceeds on every day, units
            // * 0.7.
            const KBMSaleWrite w = ctx.writeSaleRecord(owner, Day0 + d * DaySeconds, units + d, float(units) * 0.7f);
            result.created += w.created ? 1 : 0;
            // Sticky: once any record is created or any units rise, the report counts as having
            // new sales.
            result.newSales = result.newSales || w.created || w.unitsRose;
        }
    };
    for (int a = 0; a < apps; ++a) {
        auto app = ctx.findOrCreateApp(QStringLiteral("app%1").arg(a));
        writeDays(KBMSaleOwner::app(app->id));
    }
    for (int i = 0; i < iaps; ++i) {
        auto iap = ctx.findOrCreateIAPInfo(QStringLiteral("iap%1").arg(i));
        writeDays(KBMSaleOwner::iapInfo(iap->id));
    }
    return result;
}

// Spins the event loop for up to 60 s until the callback has run; false on timeout.
bool waitFor(const std::shared_ptr<WriteOutcome> &outcome)
{
    return QTest::qWaitFor([&]() { return outcome->done; }, 60000);
}

// Reads the first column of the first row through its own read-only connection, so it sees only
// what the store has committed. Returns -1 when the open, prepare or first step fails, e.g. for a
// table that does not exist.
qint64 rawCount(const QString &path, const char *sql)
{
    sqlite3 *db = nullptr;
    qint64 n = -1;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        // When prepare fails st stays null, and finalizing a null statement does nothing.
        sqlite3_finalize(st);
    }
    // Closes even after a failed open, since sqlite3_open_v2 can still hand back a connection that
    // needs closing.
    sqlite3_close(db);
    return n;
}

// Runs SQL scripts on a store file directly, in order, as an older build (or
// another program) would; false when one fails.
bool runOnFile(const QString &path, std::initializer_list<const char *> scripts)
{
    sqlite3 *db = nullptr;
    // sqlite3_open creates the file when it is missing, so this builds an old-style store from
    // nothing.
    bool written = sqlite3_open(path.toUtf8().constData(), &db) == SQLITE_OK;
    for (const char *script : scripts)
        written = written && sqlite3_exec(db, script, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return written;
}

// The plan of a statement, its lines joined with "; ".
QString queryPlan(const QString &path, const QByteArray &sql)
{
    sqlite3 *db = nullptr;
    QStringList lines;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        // EXPLAIN QUERY PLAN yields one row per plan step, and column 3 holds its readable text,
        // which names any index used or a SCAN.
        if (sqlite3_prepare_v2(db, "EXPLAIN QUERY PLAN " + sql, -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                lines << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(st, 3)));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return lines.join(QStringLiteral("; "));
}

// The first version of the schema, as an older build wrote it.
const char *const SchemaVersion1 =
    "CREATE TABLE account (id INTEGER PRIMARY KEY, email TEXT);"
    "CREATE TABLE team (id INTEGER PRIMARY KEY, providerId TEXT, name TEXT, subType TEXT,"
    " belongTo INTEGER REFERENCES account(id) ON DELETE SET NULL);"
    "CREATE TABLE app (id INTEGER PRIMARY KEY, adamID TEXT, name TEXT, bundleID TEXT, type TEXT,"
    " appType TEXT, vendorID TEXT, iconUrl TEXT, belongTo INTEGER REFERENCES team(id) ON DELETE SET NULL);"
    "CREATE TABLE iap_info (id INTEGER PRIMARY KEY, adamID TEXT, name TEXT, category TEXT, status TEXT,"
    " belongTo INTEGER REFERENCES app(id) ON DELETE SET NULL);"
    "CREATE TABLE sale_record (id INTEGER PRIMARY KEY, date REAL, units INTEGER, proceeds REAL,"
    " belongTo INTEGER REFERENCES app(id) ON DELETE CASCADE,"
    " belongToIAP INTEGER REFERENCES iap_info(id) ON DELETE CASCADE);"
    "CREATE INDEX account_email ON account(email);"
    "CREATE INDEX team_providerId ON team(providerId);"
    "CREATE INDEX team_belongTo ON team(belongTo);"
    "CREATE INDEX app_adamID ON app(adamID);"
    "CREATE INDEX app_belongTo ON app(belongTo);"
    "CREATE INDEX iap_info_adamID ON iap_info(adamID);"
    "CREATE INDEX iap_info_belongTo ON iap_info(belongTo);"
    "CREATE INDEX sale_record_belongTo ON sale_record(belongTo);"
    "CREATE INDEX sale_record_belongToIAP ON sale_record(belongToIAP);"
    "INSERT INTO account (id, email) VALUES (1, 'old@example.com');"
    "INSERT INTO team (id, providerId, name, belongTo) VALUES (1, '118', 'Old Team', 1);"
    "INSERT INTO app (id, adamID, name, iconUrl, belongTo) VALUES (1, '900', 'Old App', '', 1);"
    "INSERT INTO iap_info (id, adamID, name, status, belongTo) VALUES (1, '901', 'Coins', 'readyForSale', 1);"
    "INSERT INTO sale_record (date, units, proceeds, belongTo) VALUES (1700000000.0, 4, 2.5, 1);"
    "INSERT INTO sale_record (date, units, proceeds, belongToIAP) VALUES (1700000000.0, 2, 1.25, 1);"
    "PRAGMA user_version = 1;";

// What the second version added, applied over the first (the store of the
// version before API key accounts).
const char *const SchemaVersion2Step =
    "ALTER TABLE app ADD COLUMN version TEXT;"
    "DROP INDEX sale_record_belongTo;"
    "DROP INDEX sale_record_belongToIAP;"
    "CREATE INDEX sale_record_app_day ON sale_record(belongTo, date);"
    "CREATE INDEX sale_record_iap_day ON sale_record(belongToIAP, date);"
    "UPDATE app SET version = '1.4';"
    "PRAGMA user_version = 2;";

// ---- child processes (the test executable started again with a mode argument)

int childKilledWriter(const QString &path)
{
    // open reports an error value on failure and nothing on success; exit code 2 tells the parent
    // the child could not open the file.
    KBXStore store;
    if (store.open(path))
        return 2;
    // Three small transactions, each awaited before the next, so their commits are on disk before
    // the long transaction starts. There is no test object here, so the loop processes events
    // itself instead of using waitFor.
    for (int n = 0; n < 3; ++n) {
        auto outcome = write(store, [n](KBXStoreContext &ctx) {
            auto app = ctx.findOrCreateApp(QStringLiteral("committed%1").arg(n));
            ctx.writeSaleRecord(KBMSaleOwner::app(app->id), Day0, n + 1, 1.0f);
        });
        while (!outcome->done)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // Exit code 3 if any of the three did not commit; the parent would then see fewer than
        // three apps.
        if (!outcome->saved)
            return 3;
    }
    // A large transaction that spills into the journal, then waits to be killed.
    store.performWrite([](KBXStoreContext &ctx) {
        // The parent checks that this app is absent after the kill, proving the transaction never
        // committed.
        auto app = ctx.findOrCreateApp(QStringLiteral("uncommitted"));
        // 150000 records, enough that the parent finds more than 2 MiB in the -wal file before
        // killing.
        for (int d = 0; d < 150000; ++d)
            ctx.writeSaleRecord(KBMSaleOwner::app(app->id), Day0 + d * DaySeconds, d, 1.0f);
        // The parent reads stdout for "inside"; flushing is needed so the word is not held in the
        // buffer while the block blocks.
        fputs("inside\n", stdout);
        fflush(stdout);
        // Blocks for good inside the open transaction, so only the parent's kill ends it.
        for (;;)
            pause();
    });
    // Keeps the process running until it is killed; the function never returns.
    for (;;)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Writes the same report of 20 apps and 10 purchases five times; two such children run at once on
// one file. Exit code 3 on any failed write, 0 when all five complete.
int childReportWriter(const QString &path)
{
    KBXStore store;
    if (store.open(path))
        return 2;
    for (int round = 0; round < 5; ++round) {
        auto outcome = write(store, [](KBXStoreContext &ctx) { writeReport(ctx, 20, 10, 3); });
        while (!outcome->done)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (outcome->error)
            return 3;
    }
    return 0;
}
} // namespace

class TestStore : public QObject {
    Q_OBJECT

private:
    // Empties and recreates stores/<name> under the temporary root and returns the store file's
    // path inside it, without creating the file. Each data row calls it again, so every row starts
    // with no store.
    QString freshPath(const char *name)
    {
        const QString dir = kbxtest::tempRoot() + QStringLiteral("/stores/") + QString::fromLatin1(name);
        QDir(dir).removeRecursively();
        QDir().mkpath(dir);
        return dir + QStringLiteral("/Korbex_2.sqlite");
    }

private Q_SLOTS:
    // Runs before any store opens, so the default data path resolves under kbxtest::tempRoot, as
    // the next test checks.
    void initTestCase() { kbxtest::isolateXdg(); }

    // Opening with no path puts the store in the default data directory; the check of journal_mode
    // through a second connection works because WAL mode is recorded in the file itself.
    void opensInDataDirWithWalAndCurrentSchema()
    {
        KBXStore store;
        // open returns an error only on failure, so a falsy result means success.
        QVERIFY(!store.open());
        QVERIFY(store.isOpen());
        QCOMPARE(store.path(), kbxtest::tempRoot() + QStringLiteral("/data/Korbex/Korbex_2.sqlite"));
        QVERIFY(QFileInfo::exists(store.path()));
        // A new store is stamped with the current schema version in user_version.
        QCOMPARE(rawCount(store.path(), "PRAGMA user_version"), qint64(KBXStore::schemaVersion()));
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(store.path().toUtf8().constData(), &db), SQLITE_OK);
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
        QCOMPARE(sqlite3_step(st), SQLITE_ROW);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(st, 0))), QByteArray("wal"));
        sqlite3_finalize(st);
        sqlite3_close(db);
    }

    // The store and its journal files are the user's alone, also under a permissive
    // umask, and a store an earlier version left 0644 is narrowed when opened.
    void storeFilesArePrivate()
    {
        // Under umask 022 new files would default to 0644 and directories to 0755, so seeing 0600
        // and 0700 proves the store sets modes itself.
        const mode_t oldMask = ::umask(022);
        const auto modeOf = [](const QString &path) {
            struct stat st;
            // Keeps the permission and special bits only; -1 when the path does not exist.
            return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
        };
        // Neither the directory nor the file exists yet, so the store creates both.
        const QString fresh = kbxtest::tempRoot() + QStringLiteral("/private/new/Korbex_2.sqlite");
        {
            KBXStore store;
            QVERIFY(!store.open(fresh));
            KBMApp app;
            // The write makes sure the -wal and -shm files exist while the store is still open.
            QVERIFY(waitFor(write(store, [&](KBXStoreContext &ctx) {
                app = *ctx.createApp();
                ctx.writeSaleRecord(KBMSaleOwner::app(app.id), Day0, 1, 1.0f);
            })));
            QCOMPARE(modeOf(QFileInfo(fresh).absolutePath()), 0700);
            for (const char *suffix : {"", "-wal", "-shm"})
                QCOMPARE(modeOf(fresh + QLatin1String(suffix)), 0600);
        }

        // Second case: a store created normally and closed, then widened to 0644 by hand.
        const QString old = freshPath("loose");
        {
            KBXStore store;
            QVERIFY(!store.open(old));
        }
        QVERIFY(::chmod(QFile::encodeName(old).constData(), 0644) == 0);
        KBXStore store;
        QVERIFY(!store.open(old));
        QCOMPARE(modeOf(old), 0600);
        // The journal files are checked only when present, since closing the last connection can
        // remove them.
        for (const char *suffix : {"-wal", "-shm"})
            if (QFileInfo::exists(old + QLatin1String(suffix)))
                QCOMPARE(modeOf(old + QLatin1String(suffix)), 0600);
        ::umask(oldMask);
    }

    // Every entity and attribute survives a transaction and is seen by the main context;
    // none (null) and the empty text stay apart.
    void entitiesRoundTripThroughTransaction()
    {
        // The block also checks from inside that it runs in a non-main context which
        // currentContext reports while the block runs.
        KBXStore store;
        QVERIFY(!store.open(freshPath("roundtrip")));
        KBMAccount account;
        KBMTeam team;
        KBMApp app;
        KBMIAPInfo iap;
        KBMSaleRecord appRecord, iapRecord;
        auto outcome = write(store, [&](KBXStoreContext &ctx) {
            QVERIFY(!ctx.isMainContext());
            QCOMPARE(store.currentContext(), &ctx);
            // Each find-or-create returns the stored row; copies are kept so the main context's
            // reads can be compared field by field afterwards.
            account = *ctx.findOrCreateAccount(QStringLiteral("dev@example.com"));
            team = *ctx.findOrCreateTeam(QStringLiteral("118"));
            team.name = QStringLiteral("Team Ü");
            team.belongTo = account.id;
            // update writes the changed fields back; later lookups return these values.
            ctx.update(team);
            app = *ctx.createApp();
            app.adamID = QStringLiteral("900");
            app.name = QStringLiteral("App \"quoted\"");
            app.bundleID = QStringLiteral("");  // JSON null from the service: the empty text
            app.iconUrl = QString();            // missing key: none
            app.version = QStringLiteral("1.2");
            // 300 characters, to cover text stored on a longer path than short values.
            app.appType = QString(300, QLatin1Char('t')); // longer than the short-text path
            app.belongTo = team.id;
            ctx.update(app);
            iap = *ctx.findOrCreateIAPInfo(QStringLiteral("901"));
            iap.name = QStringLiteral("Coins");
            iap.category = QStringLiteral("Pi\u00e8ces d\u2019or"); // ASCII first, then not
            iap.status = QStringLiteral("readyForSale");
            iap.belongTo = app.id;
            ctx.update(iap);
            // writeSaleRecord returns a KBMSaleWrite; its record is what is compared after the
            // commit.
            appRecord = ctx.writeSaleRecord(KBMSaleOwner::app(app.id), Day0, 5, 3.49f).record;
            // A record made by find-or-create has no units or proceeds and no app owner, which the
            // reads after the commit check.
            iapRecord = *ctx.findOrCreateSaleRecord(KBMSaleOwner::iapInfo(iap.id), Day0);
            // Seen inside the transaction before the commit, not yet by the main context.
            QCOMPARE(ctx.findAppByAdamID(QStringLiteral("900")), std::optional<KBMApp>(app));
            QCOMPARE(store.mainContext()->count(KBMEntity::App), qint64(0));
        });
        QVERIFY(waitFor(outcome));
        QVERIFY(outcome->saved);
        QVERIFY(!outcome->error);
        // The completion callback runs on the main thread, so a caller can touch its own objects
        // from it.
        QVERIFY(outcome->onMainThread);

        KBXStoreContext *main = store.mainContext();
        // Once the block has finished, the current context is the main one again.
        QCOMPARE(store.currentContext(), main);
        QCOMPARE(main->account(account.id), std::optional<KBMAccount>(account));
        QCOMPARE(main->team(team.id), std::optional<KBMTeam>(team));
        const auto storedApp = main->app(app.id);
        QCOMPARE(storedApp, std::optional<KBMApp>(app));
        QVERIFY(!storedApp->bundleID.isNull() && storedApp->bundleID.isEmpty());
        QVERIFY(storedApp->iconUrl.isNull());
        QVERIFY(storedApp->type.isNull());
        QCOMPARE(main->iapInfo(iap.id), std::optional<KBMIAPInfo>(iap));
        const auto rec = main->saleRecordForApp(app.id, Day0);
        QCOMPARE(rec, std::optional<KBMSaleRecord>(appRecord));
        QCOMPARE(*rec->proceeds, 3.49f); // single precision comes back exactly
        const auto bare = main->saleRecordForIAP(iap.id, Day0);
        QCOMPARE(bare, std::optional<KBMSaleRecord>(iapRecord));
        // Units and proceeds are empty optionals and belongTo is 0, since the record belongs only
        // to the purchase.
        QVERIFY(!bare->units && !bare->proceeds && bare->belongTo == 0);
        // Lists the teams whose belongTo is the account; only the one team set above.
        QCOMPARE(main->teamsOfAccount(account.id), QList<KBMTeam>{team});
    }

    // Three blocks that change nothing: each must complete with saved false and no error.
    void unchangedTransactionCompletesWithFalse_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("empty block") << 0;
        QTest::newRow("reads only") << 1;
        QTest::newRow("same values written again") << 2;
    }

    void unchangedTransactionCompletesWithFalse()
    {
        QFETCH(int, kind);
        KBXStore store;
        QVERIFY(!store.open(freshPath("unchanged")));
        // Seeds 2 apps and 1 purchase, 21 records with units 4..10.
        auto first = write(store, [](KBXStoreContext &ctx) { writeReport(ctx, 2, 1, 4); });
        QVERIFY(waitFor(first));
        QVERIFY(first->saved);

        auto outcome = write(store, [kind](KBXStoreContext &ctx) {
            if (kind == 1) {
                ctx.findAppByAdamID(QStringLiteral("app0"));
                ctx.allAccounts();
            } else if (kind == 2) {
                // The same report again: every record already holds these units, so none is
                // created and no units rise.
                const ReportResult again = writeReport(ctx, 2, 1, 4);
                QCOMPARE(again.created, 0);
                QVERIFY(!again.newSales);
                auto app = ctx.findAppByAdamID(QStringLiteral("app1"));
                // update of an unchanged app still reports success; it is the commit that reports
                // saved false.
                QVERIFY(ctx.update(*app));
            }
        });
        QVERIFY(waitFor(outcome));
        QVERIFY(!outcome->saved);
        QVERIFY(!outcome->error);
        QVERIFY(outcome->onMainThread);
    }

    // A block that fails is rolled back whole; what was committed before stays.
    void failedTransactionRollsBack_data()
    {
        // Three ways a block fails: an exception, an explicit fail, and an update the store
        // refuses.
        QTest::addColumn<int>("kind");
        QTest::newRow("throws") << 0;
        QTest::newRow("fails on purpose") << 1;
        QTest::newRow("store rejects a dangling owner") << 2;
    }

    void failedTransactionRollsBack()
    {
        QFETCH(int, kind);
        KBXStore store;
        QVERIFY(!store.open(freshPath("rollback")));
        // Seeds app0 with seven records, the day-0 one holding 1 unit.
        QVERIFY(waitFor(write(store, [](KBXStoreContext &ctx) { writeReport(ctx, 1, 0, 1); })));

        auto outcome = write(store, [kind](KBXStoreContext &ctx) {
            // Would add app1, app2, two purchases and 28 records, and change app0's day-0 units
            // from 1 to 9; the counts below prove all of it was undone.
            writeReport(ctx, 3, 2, 9);
            if (kind == 0)
                throw std::runtime_error("parser bug");
            if (kind == 1)
                ctx.fail(KBXError(QStringLiteral("test"), 7));
            if (kind == 2) {
                auto app = ctx.findAppByAdamID(QStringLiteral("app2"));
                // The team id does not exist; update reports false and the whole transaction
                // fails.
                app->belongTo = 424242; // no such team
                QVERIFY(!ctx.update(*app));
            }
        });
        QVERIFY(waitFor(outcome));
        QVERIFY(!outcome->saved);
        QVERIFY(outcome->error);
        KBXStoreContext *main = store.mainContext();
        // Back to the seed: one app, no purchases and its seven records.
        QCOMPARE(main->count(KBMEntity::App), qint64(1));
        QCOMPARE(main->count(KBMEntity::IAPInfo), qint64(0));
        QCOMPARE(main->count(KBMEntity::SaleRecord), qint64(7));
        // app0's day-0 record keeps its committed 1 unit, not the rolled-back 9.
        QCOMPARE(main->saleRecordForApp(main->findAppByAdamID(QStringLiteral("app0"))->id, Day0)->units, qint64(1));

        // The writer goes on working after a failure.
        auto next = write(store, [](KBXStoreContext &ctx) { ctx.findOrCreateAccount(QStringLiteral("x@y.z")); });
        // A later write on the same store still commits after the failure.
        QVERIFY(waitFor(next));
        QVERIFY(next->saved);
    }

    // Two refreshes queued at once over the same report: one record per owner and day,
    // and only the first reports new sales.
    void overlappingWritesKeepOneRecordPerOwnerAndDay()
    {
        KBXStore store;
        QVERIFY(!store.open(freshPath("overlap")));
        // Both blocks append in the order they ran, so index 0 is whichever ran first.
        auto results = std::make_shared<QList<ReportResult>>();
        auto a = write(store, [results](KBXStoreContext &ctx) { results->append(writeReport(ctx, 5, 3, 2)); });
        // Both are queued before either runs; the second runs after the first commits and finds
        // every owner and record, so it changes nothing.
        auto b = write(store, [results](KBXStoreContext &ctx) { results->append(writeReport(ctx, 5, 3, 2)); });
        QVERIFY(waitFor(a) && waitFor(b));
        QVERIFY(a->saved);
        // Finding nothing to change is not an error: saved false, error empty.
        QVERIFY(!b->saved && !b->error);
        QCOMPARE(results->size(), 2);
        // 56 = 7 days * (5 apps + 3 purchases).
        QCOMPARE(results->at(0).created, 56);
        QVERIFY(results->at(0).newSales);
        QCOMPARE(results->at(1).created, 0);
        QVERIFY(!results->at(1).newSales);
        QCOMPARE(store.mainContext()->count(KBMEntity::SaleRecord), qint64(56));
        // Counts owner-and-day groups with more than one row straight from the file; any duplicate
        // would make this nonzero.
        QCOMPARE(rawCount(store.path(),
                          "SELECT count(*) FROM (SELECT 1 FROM sale_record GROUP BY belongTo, belongToIAP, date"
                          " HAVING count(*) > 1)"),
                 qint64(0));
    }

    // unitsRose is set only when the new units exceed the old: 3 to 5 yes, 5 to 3 and 4 to 4 no.
    void unitsChangeFlags_data()
    {
        QTest::addColumn<qint64>("before");
        QTest::addColumn<qint64>("after");
        QTest::addColumn<bool>("rose");
        QTest::newRow("rise 3 to 5") << qint64(3) << qint64(5) << true;
        QTest::newRow("fall 5 to 3") << qint64(5) << qint64(3) << false;
        QTest::newRow("same") << qint64(4) << qint64(4) << false;
    }

    void unitsChangeFlags()
    {
        QFETCH(qint64, before);
        QFETCH(qint64, after);
        QFETCH(bool, rose);
        KBXStore store;
        QVERIFY(!store.open(freshPath("units")));
        KBMSaleWrite second;
        // Both writes are in one transaction; the second finds the record the first created.
        auto outcome = write(store, [&](KBXStoreContext &ctx) {
            auto app = ctx.findOrCreateApp(QStringLiteral("1"));
            const KBMSaleWrite first = ctx.writeSaleRecord(KBMSaleOwner::app(app->id), Day0, before, 1.0f);
            QVERIFY(first.created && first.ok);
            second = ctx.writeSaleRecord(KBMSaleOwner::app(app->id), Day0, after, 2.0f);
        });
        QVERIFY(waitFor(outcome));
        QVERIFY(second.ok);
        QVERIFY(!second.created);
        QCOMPARE(second.unitsRose, rose);
        // The second write updated the same record rather than adding one.
        QCOMPARE(second.record.id, store.mainContext()->saleRecordForApp(second.record.belongTo, Day0)->id);
        // The new units are stored even when they are lower than before.
        QCOMPARE(store.mainContext()->saleRecordForApp(second.record.belongTo, Day0)->units, after);
    }

    // Only the exact text counts as ready: case, trailing blanks, empty and none all do not.
    void readyForSaleIsExact_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("ready");
        QTest::newRow("readyForSale") << QStringLiteral("readyForSale") << true;
        QTest::newRow("other case") << QStringLiteral("ReadyForSale") << false;
        QTest::newRow("trailing blank") << QStringLiteral("readyForSale ") << false;
        QTest::newRow("other status") << QStringLiteral("developerRemovedFromSale") << false;
        QTest::newRow("empty") << QStringLiteral("") << false;
        QTest::newRow("none") << QString() << false;
    }

    void readyForSaleIsExact()
    {
        QFETCH(QString, status);
        QFETCH(bool, ready);
        KBXStore store;
        QVERIFY(!store.open(freshPath("ready")));
        // Filled in by the block and read after the write completes.
        KBMObjectId appId = 0, teamId = 0;
        QVERIFY(waitFor(write(store, [&](KBXStoreContext &ctx) {
            auto team = ctx.findOrCreateTeam(QStringLiteral("1"));
            auto app = ctx.findOrCreateApp(QStringLiteral("10"));
            app->belongTo = teamId = team->id;
            ctx.update(*app);
            appId = app->id;
            // One purchase with the tested status and one known to be ready, so the ready counts
            // are 2 or 1.
            for (const QString &s : {status, QStringLiteral("readyForSale")}) {
                auto iap = ctx.createIAPInfo();
                iap->status = s;
                iap->belongTo = app->id;
                ctx.update(*iap);
            }
        })));
        KBXStoreContext *main = store.mainContext();
        QCOMPARE(main->iapInfosOfApp(appId).size(), 2);
        QCOMPARE(main->readyForSaleIAPInfos(appId).size(), ready ? 2 : 1);
        QCOMPARE(main->readyForSaleIAPInfosOfTeam(teamId).size(), ready ? 2 : 1);
        // The tested purchase is created first and is expected first in iapInfosOfApp's order.
        QCOMPARE(main->iapInfosOfApp(appId).first().isReadyForSale(), ready);
    }

    // The lookups of the sales summary over two teams, apps and purchases.
    void teamQueries()
    {
        KBXStore store;
        QVERIFY(!store.open(freshPath("team")));
        // The main day, the day before and the day after.
        const double day = Day0, before = Day0 - DaySeconds, later = Day0 + DaySeconds;
        // Value-initialized so every id starts at 0 before the block fills it.
        struct Ids { KBMObjectId team, other, a9, a10, a2, b, iapReady, iapOther; } ids{};
        QVERIFY(waitFor(write(store, [&](KBXStoreContext &ctx) {
            ids.team = ctx.findOrCreateTeam(QStringLiteral("1"))->id;
            ids.other = ctx.findOrCreateTeam(QStringLiteral("2"))->id;
            auto makeApp = [&](const char *adamID, KBMObjectId team) {
                auto app = ctx.findOrCreateApp(QString::fromLatin1(adamID));
                app->belongTo = team;
                ctx.update(*app);
                return app->id;
            };
            ids.a9 = makeApp("9", ids.team);
            ids.a10 = makeApp("10", ids.team);
            ids.a2 = makeApp("2", ids.team);
            ids.b = makeApp("5", ids.other);
            // Both purchases belong to app "9" of the first team.
            auto makeIAP = [&](const char *adamID, const char *status) {
                auto iap = ctx.findOrCreateIAPInfo(QString::fromLatin1(adamID));
                iap->belongTo = ids.a9;
                iap->status = QString::fromLatin1(status);
                ctx.update(*iap);
                return iap->id;
            };
            ids.iapReady = makeIAP("91", "readyForSale");
            ids.iapOther = makeIAP("92", "removed");
            // Same proceeds: more units first; same units too: greater adamID as text ("9" > "10").
            ctx.writeSaleRecord(KBMSaleOwner::app(ids.a10), day, 7, 5.0f);
            ctx.writeSaleRecord(KBMSaleOwner::app(ids.a9), day, 7, 5.0f);
            ctx.writeSaleRecord(KBMSaleOwner::app(ids.a2), day, 3, 5.0f);
            ctx.writeSaleRecord(KBMSaleOwner::app(ids.a2), before, 1, 0.5f);
            ctx.writeSaleRecord(KBMSaleOwner::app(ids.b), later, 100, 50.0f); // other team, later day
            // A purchase's record on a later day does not move the team's latest day.
            ctx.writeSaleRecord(KBMSaleOwner::iapInfo(ids.iapOther), later, 2, 1.0f);
            ctx.writeSaleRecord(KBMSaleOwner::iapInfo(ids.iapReady), day, 4, 2.0f);
            ctx.writeSaleRecord(KBMSaleOwner::iapInfo(ids.iapOther), day, 1, 9.0f);
        })));

        KBXStoreContext *main = store.mainContext();
        // Only app records set the team's latest day; the purchase record on the later day does
        // not.
        QCOMPARE(main->latestDayForTeam(ids.team), std::optional<double>(day));
        QCOMPARE(main->latestSaleRecordForTeam(ids.team)->date, std::optional<double>(day));
        QCOMPARE(main->latestDayForTeam(ids.other), std::optional<double>(later));
        // An unknown team has no latest day.
        QVERIFY(!main->latestDayForTeam(424242));

        // Maps records to their app or purchase owner ids so the order of results can be compared.
        auto owners = [](const QList<KBMSaleRecord> &records, bool iap) {
            QList<KBMObjectId> out;
            for (const auto &r : records)
                out << (iap ? r.belongToIAP : r.belongTo);
            return out;
        };
        // All three records have proceeds 5.0; a2 has only 3 units so it is last; a9 and a10 both
        // have 7, and "9" sorts after "10" as text, so a9 comes first.
        QCOMPARE(owners(main->appSaleRecordsOfTeamOnDay(ids.team, day), false),
                 (QList<KBMObjectId>{ids.a9, ids.a10, ids.a2}));
        // iapOther's record with proceeds 9.0 comes before iapReady's with 2.0.
        QCOMPARE(owners(main->iapSaleRecordsOfTeamOnDay(ids.team, day), true),
                 (QList<KBMObjectId>{ids.iapOther, ids.iapReady}));
        // The other team has a record only on the later day.
        QVERIFY(main->appSaleRecordsOfTeamOnDay(ids.other, day).isEmpty());

        QList<KBMApp> apps = main->appsOfTeam(ids.team);
        QStringList adamIDs;
        for (const auto &a : apps)
            adamIDs << a.adamID;
        // Ordered by adamID as text, greatest first: "9" > "2" > "10".
        QCOMPARE(adamIDs, (QStringList{QStringLiteral("9"), QStringLiteral("2"), QStringLiteral("10")}));
        QCOMPARE(main->adamIDsOfTeam(ids.team), adamIDs);

        // The six days before the main day through it: three app records on the day plus a2's on
        // the day before; the other team's is excluded.
        const auto week = main->appSaleRecordsOfTeamBetween(ids.team, day - 6 * DaySeconds, day);
        QCOMPARE(week.size(), 4);
        // The window reaches the later day, so iapOther's later record is included, making three.
        QCOMPARE(owners(main->iapSaleRecordsOfTeamBetween(ids.team, day - 6 * DaySeconds, later), true),
                 (QList<KBMObjectId>{ids.iapReady, ids.iapOther, ids.iapOther}));
        QCOMPARE(main->saleRecordsOfApp(ids.a2).size(), 2);
        // a2's records come earliest date first, so the day before leads.
        QCOMPARE(main->saleRecordsOfApp(ids.a2).first().date, std::optional<double>(before));
    }

    // Signing one account out keeps everything another account may show.
    void deletingAccountKeepsTeamsAndFigures()
    {
        KBXStore store;
        QVERIFY(!store.open(freshPath("delete")));
        KBMObjectId teamA = 0, appA = 0, accountB = 0;
        QVERIFY(waitFor(write(store, [&](KBXStoreContext &ctx) {
            auto a = ctx.findOrCreateAccount(QStringLiteral("a@example.com"));
            auto b = ctx.findOrCreateAccount(QStringLiteral("b@example.com"));
            accountB = b->id;
            auto team = ctx.findOrCreateTeam(QStringLiteral("1"));
            team->belongTo = a->id;
            ctx.update(*team);
            teamA = team->id;
            auto teamB = ctx.findOrCreateTeam(QStringLiteral("2"));
            teamB->belongTo = b->id;
            ctx.update(*teamB);
            auto app = ctx.findOrCreateApp(QStringLiteral("77"));
            app->belongTo = team->id;
            ctx.update(*app);
            appA = app->id;
            ctx.writeSaleRecord(KBMSaleOwner::app(app->id), Day0, 3, 1.0f);
        })));

        KBXStoreContext *main = store.mainContext();
        // Changes made directly on the main context; returns how many accounts matched.
        QCOMPARE(main->deleteAccountsWithEmail(QStringLiteral("a@example.com")), 1);
        QVERIFY(!main->error());
        QCOMPARE(main->allAccounts().size(), 1);
        QCOMPARE(main->firstAccount()->id, accountB);
        // The team stays, with no owner, read back as belongTo 0.
        QCOMPARE(main->team(teamA)->belongTo, KBMObjectId(0));
        QCOMPARE(main->app(appA)->belongTo, teamA);
        QVERIFY(main->saleRecordForApp(appA, Day0));
        QCOMPARE(main->teamsOfAccount(accountB).size(), 1);
        // No account with that email: zero deleted, no error.
        QCOMPARE(main->deleteAccountsWithEmail(QStringLiteral("nobody@example.com")), 0);

        // saveMainContext commits the main context's direct changes and reports through its own
        // callback.
        bool done = false, saved = false;
        store.saveMainContext([&](bool s, const KBXOptError &e) {
            done = true;
            saved = s && !e;
        });
        QTRY_VERIFY(done);
        QVERIFY(saved);
        // Seen by a write transaction as well.
        auto check = write(store, [&](KBXStoreContext &ctx) { QCOMPARE(ctx.count(KBMEntity::Account), qint64(1)); });
        QVERIFY(waitFor(check));
    }

    // A store made by the first schema version opens, keeps its data and takes new fields.
    void migratesFirstSchemaVersion()
    {
        // Builds a first-version store by raw SQL: one row in each table, an app record and a
        // purchase record, user_version 1.
        const QString path = freshPath("migrate");
        QVERIFY(runOnFile(path, {SchemaVersion1}));

        KBXStore store;
        QVERIFY(!store.open(path));
        // An empty movedAsidePath means the file was migrated in place, not replaced.
        QVERIFY(store.movedAsidePath().isEmpty());
        QCOMPARE(rawCount(path, "PRAGMA user_version"), qint64(KBXStore::schemaVersion()));
        KBXStoreContext *main = store.mainContext();
        const auto account = main->findAccountByEmail(QStringLiteral("old@example.com"));
        QVERIFY(account);
        const auto team = main->findTeamByProviderId(QStringLiteral("118"));
        QCOMPARE(team->belongTo, account->id);
        auto app = main->findAppByAdamID(QStringLiteral("900"));
        QCOMPARE(app->name, QStringLiteral("Old App"));
        // The column added by migration is none for rows that existed before.
        QVERIFY(app->version.isNull());
        QCOMPARE(main->saleRecordForApp(app->id, Day0)->units, qint64(4));
        QCOMPARE(main->readyForSaleIAPInfos(app->id).size(), 1);
        // The purchase record reaches team "118" through purchase 1, app 1 and team 1.
        QCOMPARE(main->iapSaleRecordsOfTeamOnDay(team->id, Day0).size(), 1);

        auto outcome = write(store, [](KBXStoreContext &ctx) {
            auto app = ctx.findAppByAdamID(QStringLiteral("900"));
            app->version = QStringLiteral("2.0");
            ctx.update(*app);
            // Same app and day as the old record, so it is updated, and the count stays at 2.
            ctx.writeSaleRecord(KBMSaleOwner::app(app->id), Day0, 6, 3.0f);
        });
        QVERIFY(waitFor(outcome));
        QVERIFY(outcome->saved);
        QCOMPARE(main->app(app->id)->version, QStringLiteral("2.0"));
        QCOMPARE(main->count(KBMEntity::SaleRecord), qint64(2));
    }

    // A day record has one owner, so each owner-and-day index holds only its kind of
    // record; lookups by owner, by team and day and the owner's removal still go
    // through them, in a new store and in one upgraded from the first version.
    void dayRecordLookupsUseTheOwnerIndexes_data()
    {
        // Each row is a lookup the store runs and the owner-and-day index whose name its plan must
        // show.
        QTest::addColumn<QByteArray>("sql");
        QTest::addColumn<QString>("index");
        QTest::newRow("app, day") << QByteArray("SELECT units FROM sale_record WHERE belongTo = ?1 AND date = ?2")
                                  << "sale_record_app_day";
        QTest::newRow("purchase, days")
            << QByteArray("SELECT units FROM sale_record WHERE belongToIAP = ?1 AND date BETWEEN ?2 AND ?3")
            << "sale_record_iap_day";
        QTest::newRow("team's apps")
            << QByteArray("SELECT r.units FROM sale_record r JOIN app a ON r.belongTo = a.id"
                          " WHERE a.belongTo = ?1 AND r.date = ?2")
            << "sale_record_app_day";
        QTest::newRow("team's purchases")
            << QByteArray("SELECT r.units FROM sale_record r JOIN iap_info i ON r.belongToIAP = i.id"
                          " JOIN app a ON i.belongTo = a.id WHERE a.belongTo = ?1 AND r.date BETWEEN ?2 AND ?3")
            << "sale_record_iap_day";
    }
    // Checks both a new store and one migrated from the first version, which started with only
    // single-column owner indexes.
    void dayRecordLookupsUseTheOwnerIndexes()
    {
        QFETCH(QByteArray, sql);
        QFETCH(QString, index);
        const QString fresh = freshPath("plans-new");
        const QString upgraded = freshPath("plans-upgraded");
        QVERIFY(runOnFile(upgraded, {SchemaVersion1}));
        for (const QString &path : {fresh, upgraded}) {
            {
                // Opening and closing creates or migrates the schema; the plan is then read by a
                // separate connection.
                KBXStore store;
                QVERIFY(!store.open(path));
            }
            // The CREATE text kept in sqlite_master shows both day indexes are partial, with a
            // WHERE clause on IS NOT NULL.
            QCOMPARE(rawCount(path, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'sale_record_%_day'"
                                    " AND sql LIKE '%WHERE % IS NOT NULL'"),
                     qint64(2));
            const QString plan = queryPlan(path, sql);
            // The plan must name the expected index and contain no SCAN of any table.
            QVERIFY2(plan.contains(index) && !plan.contains(QLatin1String("SCAN")), qPrintable(plan));
        }

        // Removing an app or a purchase still takes its records with it.
        KBXStore store;
        // The migrated store gets one app and one purchase, each with one record.
        QVERIFY(!store.open(upgraded));
        auto outcome = write(store, [](KBXStoreContext &ctx) {
            const auto app = ctx.findOrCreateApp(QStringLiteral("7001"));
            auto iap = ctx.findOrCreateIAPInfo(QStringLiteral("7002"));
            iap->belongTo = app->id;
            ctx.update(*iap);
            ctx.writeSaleRecord(KBMSaleOwner::app(app->id), Day0, 3, 1.0f);
            ctx.writeSaleRecord(KBMSaleOwner::iapInfo(iap->id), Day0, 2, 1.0f);
        });
        QVERIFY(waitFor(outcome));
        const qint64 before = store.mainContext()->count(KBMEntity::SaleRecord);
        // No record has both owners, which is what lets each partial index serve one kind of
        // record.
        QCOMPARE(rawCount(upgraded, "SELECT count(*) FROM sale_record WHERE belongTo IS NOT NULL AND belongToIAP IS NOT NULL"),
                 qint64(0));
        // SQLite enforces foreign keys only when a connection turns them on, so this raw
        // connection must do so for the cascades to run.
        QVERIFY(runOnFile(upgraded, {"PRAGMA foreign_keys = ON;"
                                     "DELETE FROM iap_info WHERE adamID = '7002'; DELETE FROM app WHERE adamID = '7001';"}));
        // Deleting the purchase and the app removed their two records.
        QCOMPARE(rawCount(upgraded, "SELECT count(*) FROM sale_record"), before - 2);
    }

    // A store of the version before API key accounts opens with its accounts as Apple
    // IDs and its figures as they were; API key accounts, proceeds per currency and
    // pending days then round-trip, and go with their record or team.
    void migratesToAPIKeyAccounts()
    {
        const QString path = freshPath("migrate-v2");
        // The first version, then the second's changes over it, giving a user_version 2 file.
        QVERIFY(runOnFile(path, {SchemaVersion1, SchemaVersion2Step}));

        KBXStore store;
        QVERIFY(!store.open(path));
        QVERIFY(store.movedAsidePath().isEmpty());
        QCOMPARE(rawCount(path, "PRAGMA user_version"), qint64(KBXStore::schemaVersion()));
        KBXStoreContext *main = store.mainContext();
        const auto old = main->findAccountByEmail(QStringLiteral("old@example.com"));
        QVERIFY(old);
        // Accounts from before the migration get the default kind and no API key fields.
        QCOMPARE(old->kind, QStringLiteral("appleID"));
        QVERIFY(!old->isAPIKey());
        QVERIFY(old->issuerID.isNull() && old->keyID.isNull() && old->vendorNumber.isNull());
        const auto oldApp = main->findAppByAdamID(QStringLiteral("900"));
        QCOMPARE(oldApp->version, QStringLiteral("1.4"));
        const auto oldRecord = main->saleRecordForApp(oldApp->id, Day0);
        QCOMPARE(oldRecord->units, qint64(4));
        // An old record has no per-currency amounts.
        QVERIFY(main->saleAmounts(oldRecord->id).isEmpty());

        KBMObjectId teamId = 0, recordId = 0, iapRecordId = 0;
        auto outcome = write(store, [&](KBXStoreContext &ctx) {
            auto account = ctx.createAccount();
            // A new row gets the same default kind as migrated ones.
            QCOMPARE(account->kind, QStringLiteral("appleID")); // a new row's default
            account->email = QStringLiteral("Vendor 85012345");
            account->kind = QString::fromLatin1(KBMAccount::APIKeyKind);
            account->issuerID = QStringLiteral("69a6de70-03db-47e3-e053-5b8c7c11a4d1");
            account->keyID = QStringLiteral("KBX2SANDBX");
            account->vendorNumber = QStringLiteral("85012345");
            QVERIFY(ctx.update(*account));
            auto team = ctx.findOrCreateTeam(QStringLiteral("85012345"));
            team->belongTo = account->id;
            ctx.update(*team);
            teamId = team->id;
            auto app = ctx.findOrCreateApp(QStringLiteral("7001"));
            app->belongTo = team->id;
            ctx.update(*app);
            auto iap = ctx.findOrCreateIAPInfo(QStringLiteral("7002"));
            iap->belongTo = app->id;
            ctx.update(*iap);
            recordId = ctx.writeSaleRecord(KBMSaleOwner::app(app->id), Day0, 5, 3.5f).record.id;
            iapRecordId = ctx.writeSaleRecord(KBMSaleOwner::iapInfo(iap->id), Day0, 1, 0.0f).record.id;
            // Three amounts; the third field is optional, and JPY has none.
            QVERIFY(ctx.setSaleAmounts(recordId, {{QStringLiteral("USD"), 2.0, 2.0},
                                                  {QStringLiteral("EUR"), 1.4, 1.5},
                                                  {QStringLiteral("JPY"), 150.0, std::nullopt}}));
            // Replaced, not added to.
            QVERIFY(ctx.setSaleAmounts(iapRecordId, {{QStringLiteral("GBP"), 9.0, std::nullopt}}));
            QVERIFY(ctx.setSaleAmounts(iapRecordId, {{QStringLiteral("GBP"), 0.8, std::nullopt}}));
            // Days given out of order come back ascending.
            QVERIFY(ctx.setPendingDays(team->id, {Day0 + 2 * DaySeconds, Day0 + DaySeconds}));
        });
        QVERIFY(waitFor(outcome));
        QVERIFY2(outcome->saved, qPrintable(outcome->error ? outcome->error->toString() : QString()));

        const auto account = main->findAccountByEmail(QStringLiteral("Vendor 85012345"));
        QVERIFY(account && account->isAPIKey());
        QCOMPARE(account->keyID, QStringLiteral("KBX2SANDBX"));
        QCOMPARE(account->vendorNumber, QStringLiteral("85012345"));
        // Amounts come back sorted by currency code: EUR, JPY, USD.
        QCOMPARE(main->saleAmounts(recordId),
                 (QList<KBMSaleAmount>{{QStringLiteral("EUR"), 1.4, 1.5},
                                       {QStringLiteral("JPY"), 150.0, std::nullopt},
                                       {QStringLiteral("USD"), 2.0, 2.0}}));
        QCOMPARE(main->saleAmounts(iapRecordId), (QList<KBMSaleAmount>{{QStringLiteral("GBP"), 0.8, std::nullopt}}));
        // Both the app's and the purchase's records count; another day has none.
        QCOMPARE(main->unconvertedCurrenciesOfTeamOnDay(teamId, Day0), (QStringList{"GBP", "JPY"}));
        QVERIFY(main->unconvertedCurrenciesOfTeamOnDay(teamId, Day0 + DaySeconds).isEmpty());
        QCOMPARE(main->pendingDaysOfTeam(teamId), (QList<double>{Day0 + DaySeconds, Day0 + 2 * DaySeconds}));

        // Replacing the pending days with none, and a record's amounts go with it.
        auto cleared = write(store, [&](KBXStoreContext &ctx) {
            // An empty list removes the team's pending days.
            QVERIFY(ctx.setPendingDays(teamId, {}));
        });
        QVERIFY(waitFor(cleared));
        QVERIFY(main->pendingDaysOfTeam(teamId).isEmpty());
        // 3 amounts for the app record plus 1 for the purchase's, since the second set replaced
        // the first.
        QCOMPARE(rawCount(path, "SELECT count(*) FROM sale_amount"), qint64(4));
        {
            // A raw connection with a 5 s busy timeout, since the store still has the file open.
            sqlite3 *raw = nullptr;
            QCOMPARE(sqlite3_open(path.toUtf8().constData(), &raw), SQLITE_OK);
            sqlite3_busy_timeout(raw, 5000);
            // Deleting the app cascades to its record and that record's three amounts.
            QCOMPARE(sqlite3_exec(raw, "PRAGMA foreign_keys=ON; DELETE FROM app WHERE adamID = '7001';", nullptr,
                                  nullptr, nullptr),
                     SQLITE_OK);
            sqlite3_close(raw);
        }
        // The purchase's record and its one GBP amount remain.
        QCOMPARE(rawCount(path, "SELECT count(*) FROM sale_amount"), qint64(1)); // the purchase's
    }

    // A file that cannot be used is moved aside unchanged and a fresh store takes its place.
    void unusableFileIsMovedAside_data()
    {
        // Five files the store cannot use: not a database, a folder, another program's schema, a
        // newer schema version, and damaged pages.
        QTest::addColumn<int>("kind");
        QTest::newRow("garbage") << 0;
        QTest::newRow("folder in its place") << 1;
        QTest::newRow("foreign database") << 2;
        QTest::newRow("newer schema") << 3;
        QTest::newRow("damaged pages") << 4;
    }

    void unusableFileIsMovedAside()
    {
        QFETCH(int, kind);
        const QString path = freshPath("damaged");
        QByteArray original;
        if (kind == 0) {
            // About 6 KB of plain text, not a SQLite header.
            original = QByteArray("this is not a database at all\n").repeated(200);
        } else if (kind == 1) {
            QVERIFY(QDir().mkpath(path));
        } else {
            sqlite3 *db = nullptr;
            QCOMPARE(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
            // Kind 2 has no table of the store's schema; kinds 3 and 4 have an account table with
            // user_version 99.
            const char *sql = kind == 2 ? "CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url TEXT);"
                                        : "CREATE TABLE account (id INTEGER PRIMARY KEY, email TEXT);"
                                          "PRAGMA user_version = 99;";
            QCOMPARE(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
            if (kind == 4) {
                // Kind 4 lowers user_version to a known one and adds a filler table, so only its
                // damaged pages make it unusable.
                QCOMPARE(sqlite3_exec(db, "CREATE TABLE filler (x TEXT); PRAGMA user_version = 2;",
                                      nullptr, nullptr, nullptr), SQLITE_OK);
                sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
                // 200 rows of 400 hex characters, about 80 KB, so bytes 5000 to 25000 are inside
                // the file.
                for (int i = 0; i < 200; ++i)
                    sqlite3_exec(db, "INSERT INTO filler VALUES (hex(randomblob(200)))", nullptr, nullptr, nullptr);
                sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            }
            sqlite3_close(db);
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            original = f.readAll();
            if (kind == 4) // scribble over the pages after the header page
                original.replace(5000, 20000, QByteArray(20000, '\x5a'));
        }
        // Only kinds 0 and 4 write `original` to disk; kinds 2 and 3 keep the file SQLite wrote,
        // which `original` already holds.
        if (kind != 1 && kind != 2 && kind != 3) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(original);
        }

        KBXStore store;
        // open still succeeds, on a new empty store created in the unusable file's place.
        QVERIFY(!store.open(path));
        QVERIFY(store.isOpen());
        const QString aside = store.movedAsidePath();
        QVERIFY(!aside.isEmpty());
        // The moved file keeps the store's name plus a ".damaged-" suffix.
        QVERIFY(aside.startsWith(path + QStringLiteral(".damaged-")));
        if (kind == 1) {
            QVERIFY(QFileInfo(aside).isDir());
        } else {
            QFile f(aside);
            QVERIFY(f.open(QIODevice::ReadOnly));
            // Byte-for-byte the same content that was there before.
            QCOMPARE(f.readAll(), original);
        }
        QCOMPARE(store.mainContext()->count(KBMEntity::Account), qint64(0));
        auto outcome = write(store, [](KBXStoreContext &ctx) { writeReport(ctx, 1, 1, 1); });
        QVERIFY(waitFor(outcome));
        QVERIFY(outcome->saved);
        // 14 = 7 days * (1 app + 1 purchase): the new store works.
        QCOMPARE(store.mainContext()->count(KBMEntity::SaleRecord), qint64(14));
    }

    // A store is not checked on every open: damage in its data pages is found by the
    // daily check, or sooner when a transaction has run into it, and the file is
    // then moved aside as found.
    void damageFoundByDailyCheck_data()
    {
        // Hours between the store's creation and the reopen, and whether a write hits the damage
        // first.
        QTest::addColumn<double>("hoursLater");
        QTest::addColumn<bool>("writeMeetsDamage");
        QTest::addColumn<bool>("movedAside");
        QTest::newRow("same day") << 1.0 << false << false;
        QTest::newRow("next day") << 24.0 << false << true;
        // A clock that moved back also counts as due for a check.
        QTest::newRow("clock set back") << -2.0 << false << true;
        QTest::newRow("same day, after a failed write") << 1.0 << true << true;
    }

    void damageFoundByDailyCheck()
    {
        QFETCH(double, hoursLater);
        QFETCH(bool, writeMeetsDamage);
        QFETCH(bool, movedAside);
        // The store's clock is fixed to the creation time; the guard clears the override on any
        // exit, including a failing QVERIFY.
        const QDateTime created = QDateTime::currentDateTimeUtc();
        KBXClock::setOverride([created] { return created; });
        const auto restoreClock = qScopeGuard([] { KBXClock::setOverride({}); });
        const QString path = freshPath("daily");
        {
            KBXStore store;
            QVERIFY(!store.open(path));
            // 600 owners * 7 days = 4200 records, enough for the file to exceed 40 pages.
            auto outcome = write(store, [](KBXStoreContext &ctx) { writeReport(ctx, 300, 300, 2); });
            QVERIFY(waitFor(outcome));
            QVERIFY(outcome->saved);
        }
        // Scribble over a few data pages in the middle of the file.
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QByteArray bytes = f.readAll();
        constexpr int Page = 4096;
        QVERIFY(bytes.size() > 40 * Page);
        // Half the file size rounded down to a page boundary, e.g. 400000 bytes gives 200000 /
        // 4096 = 48 pages, offset 196608.
        const qsizetype at = bytes.size() / 2 / Page * Page;
        bytes.replace(at, 6 * Page, QByteArray(6 * Page, '\x5a'));
        QVERIFY(f.seek(0));
        QCOMPARE(f.write(bytes), bytes.size());
        f.close();

        // This open does no check, because it is the same day; the write reads every app's records
        // and purchases 1 to 300, so it runs into the damaged pages.
        if (writeMeetsDamage) {
            KBXStore store;
            QVERIFY(!store.open(path));
            QVERIFY(store.movedAsidePath().isEmpty());
            auto outcome = write(store, [](KBXStoreContext &ctx) {
                for (const KBMApp &app : ctx.allApps()) {
                    ctx.saleRecordsOfApp(app.id);
                    ctx.writeSaleRecord(KBMSaleOwner::app(app.id), Day0 + 30 * DaySeconds, 1, 1.0f);
                }
                for (qint64 id = 1; id <= 300; ++id)
                    ctx.saleRecordsOfIAP(id);
            });
            QVERIFY(waitFor(outcome));
            // The write fails; the next open is then expected to check early.
            QVERIFY(outcome->error);
        }

        // The reopen sees the clock moved by the row's hours.
        KBXClock::setOverride([created, hoursLater] { return created.addSecs(qint64(hoursLater * 3600)); });
        KBXStore store;
        QVERIFY(!store.open(path));
        QVERIFY(store.isOpen());
        QCOMPARE(!store.movedAsidePath().isEmpty(), movedAside);
        if (movedAside) {
            QFile aside(store.movedAsidePath());
            QVERIFY(aside.open(QIODevice::ReadOnly));
            // Compared only when no write has touched the file since it was damaged.
            if (!writeMeetsDamage)
                QCOMPARE(aside.readAll(), bytes);
            QCOMPARE(store.mainContext()->count(KBMEntity::App), qint64(0));
            // The fresh store is checked and noted: the next open does not check again.
            QCOMPARE(rawCount(path, "SELECT count(*) FROM store_meta WHERE key = 'integrityCheckedAt'"), qint64(1));
        }
    }

    // With no usable store at all the program still runs: nothing found, writes report errors.
    void closedStoreFailsSoftly()
    {
        // Never opened: reads find nothing and writes fail with an error instead of crashing.
        KBXStore store;
        QVERIFY(!store.isOpen());
        QVERIFY(!store.mainContext()->findAccountByEmail(QStringLiteral("a@b.c")));
        QVERIFY(store.mainContext()->allAccounts().isEmpty());
        QCOMPARE(store.mainContext()->deleteAccountsWithEmail(QStringLiteral("a@b.c")), 0);
        auto outcome = write(store, [](KBXStoreContext &ctx) { ctx.findOrCreateAccount(QStringLiteral("a@b.c")); });
        QVERIFY(waitFor(outcome));
        QVERIFY(!outcome->saved);
        QVERIFY(outcome->error);
    }

    // A writer killed inside a transaction leaves every earlier commit intact.
    void killedWriterKeepsCommittedData()
    {
        const QString path = freshPath("killed");
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Starts this executable in child mode; its stderr is passed through to this run.
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child-killed-writer"), path});
        QVERIFY(child.waitForStarted());
        QByteArray out;
        // Gathers stdout until the child prints that it is inside the long transaction, for up to
        // 60 s.
        QTRY_VERIFY_WITH_TIMEOUT((out += child.readAllStandardOutput()).contains("inside"), 60000);
        // QProcess::kill ends the child at once, with no chance to roll back or close the store.
        child.kill();
        QVERIFY(child.waitForFinished());
        // The unfinished transaction reached the journal file before the kill.
        QVERIFY(QFileInfo(path + QStringLiteral("-wal")).size() > 2 * 1024 * 1024);

        KBXStore store;
        // Reopening recovers from the journal without treating the file as unusable.
        QVERIFY(!store.open(path));
        QVERIFY(store.movedAsidePath().isEmpty());
        KBXStoreContext *main = store.mainContext();
        // Only the three committed transactions survive: three apps with one record each.
        QCOMPARE(main->count(KBMEntity::App), qint64(3));
        QCOMPARE(main->count(KBMEntity::SaleRecord), qint64(3));
        QVERIFY(!main->findAppByAdamID(QStringLiteral("uncommitted")));
        for (int n = 0; n < 3; ++n) {
            const auto app = main->findAppByAdamID(QStringLiteral("committed%1").arg(n));
            QVERIFY(app);
            QCOMPARE(main->saleRecordForApp(app->id, Day0)->units, qint64(n + 1));
        }
        // quick_check returns a single row 'ok' when it finds no problem.
        QCOMPARE(rawCount(path, "SELECT count(*) FROM pragma_quick_check WHERE quick_check = 'ok'"), qint64(1));
    }

    // Two processes writing the same report into one file at once.
    void twoProcessesKeepOneRecordPerOwnerAndDay()
    {
        const QString path = freshPath("twoprocs");
        { // create the schema first so both children start from the same file
            // The store is created before either child starts, so neither child creates the schema
            // at the same time as the other.
            KBXStore store;
            QVERIFY(!store.open(path));
        }
        QProcess a, b;
        for (QProcess *p : {&a, &b}) {
            p->setProcessChannelMode(QProcess::ForwardedChannels);
            p->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child-report-writer"), path});
        }
        for (QProcess *p : {&a, &b}) {
            // Up to 100 s each; both must exit normally with code 0.
            QVERIFY(p->waitForFinished(100000));
            QCOMPARE(p->exitStatus(), QProcess::NormalExit);
            QCOMPARE(p->exitCode(), 0);
        }
        KBXStore store;
        QVERIFY(!store.open(path));
        QCOMPARE(store.mainContext()->count(KBMEntity::App), qint64(20));
        QCOMPARE(store.mainContext()->count(KBMEntity::IAPInfo), qint64(10));
        // 30 owners * 7 days: each process wrote the same owners and days five times, and none was
        // duplicated.
        QCOMPARE(store.mainContext()->count(KBMEntity::SaleRecord), qint64(30 * 7));
    }
};

int main(int argc, char *argv[])
{
    // Child mode is chosen before QTest runs, so a child never runs the tests; it gets its own
    // application object and the same isolated paths as the tests.
    if (argc == 3 && (qstrcmp(argv[1], "--child-killed-writer") == 0 || qstrcmp(argv[1], "--child-report-writer") == 0)) {
        QCoreApplication app(argc, argv);
        kbxtest::isolateXdg();
        const QString path = QString::fromLocal8Bit(argv[2]);
        return qstrcmp(argv[1], "--child-killed-writer") == 0 ? childKilledWriter(path) : childReportWriter(path);
    }
    // Otherwise runs every slot of TestStore.
    QCoreApplication app(argc, argv);
    TestStore test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_store.moc"
