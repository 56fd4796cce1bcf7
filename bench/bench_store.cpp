// Writing a seven-day report (500 apps, 2,000 in-app purchases, 17,500 records)
// through the store's find-or-create path, compared with inserting the same rows
// with one bare prepared statement: once into an empty store (every record created)
// and once more with every record's units grown (every record found and updated).
// The three writes alternate in each run; prints the ratios of their medians
// (lower is better; goal for the rewrite: at most 2) and the medians in ms.

#include "KBXBenchStats.h"
#include "store/KBXStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <cstdio>
#include <vector>

namespace {
constexpr int Apps = 500;
constexpr int IAPs = 2000;
constexpr int Days = 7;
const int Runs = kbxBenchRuns(9);
constexpr double Day0 = 1700000000.0;

QString contentId(int n) { return QString::number(1000000000LL + n); }
qint64 unitsFor(int n, int d) { return (n * 7 + d * 3) % 50; }
float proceedsFor(int n, int d) { return float((n + d) % 40) * 0.7f; }

void runWrite(KBXStore &store, const KBXWriteBlock &block)
{
    QEventLoop loop;
    store.performWrite(block, [&loop](bool, const KBXOptError &error) {
        if (error)
            std::fprintf(stderr, "write failed: %s\n", qPrintable(error->toString()));
        loop.quit();
    });
    loop.exec();
}

// The catalogue, as stored before the sales parse runs.
void createOwners(KBXStore &store)
{
    runWrite(store, [](KBXStoreContext &ctx) {
        for (int n = 0; n < Apps; ++n)
            ctx.findOrCreateApp(contentId(n));
        for (int n = Apps; n < Apps + IAPs; ++n)
            ctx.findOrCreateIAPInfo(contentId(n));
    });
}

// The report, the way the sales parser stores it: the owner by its id text (an
// app, else a purchase), then one find-or-create per day. `grown` is added to
// every record's units.
void writeReport(KBXStoreContext &ctx, qint64 grown)
{
    for (int n = 0; n < Apps + IAPs; ++n) {
        const QString id = contentId(n);
        KBMSaleOwner owner;
        if (auto app = ctx.findAppByAdamID(id))
            owner = KBMSaleOwner::app(app->id);
        else if (auto iap = ctx.findIAPInfoByAdamID(id))
            owner = KBMSaleOwner::iapInfo(iap->id);
        else
            continue;
        for (int d = 0; d < Days; ++d)
            ctx.writeSaleRecord(owner, Day0 + d * 86400.0, unitsFor(n, d) + grown, proceedsFor(n, d));
    }
}

double timeStoreWrite(KBXStore &store, qint64 grown)
{
    QElapsedTimer timer;
    timer.start();
    runWrite(store, [grown](KBXStoreContext &ctx) { writeReport(ctx, grown); });
    return double(timer.nsecsElapsed()) / 1e6;
}

// The number of records and the sum of their units, read with a connection of its own.
bool countRecords(const QString &path, qint64 *records, qint64 *units)
{
    sqlite3 *db = nullptr;
    sqlite3_stmt *st = nullptr;
    bool ok = sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db, "SELECT COUNT(*), TOTAL(units) FROM sale_record", -1, &st, nullptr) == SQLITE_OK
        && sqlite3_step(st) == SQLITE_ROW;
    if (ok) {
        *records = sqlite3_column_int64(st, 0);
        *units = qint64(sqlite3_column_double(st, 1));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ok;
}

qint64 reportUnits(qint64 grown)
{
    qint64 sum = 0;
    for (int n = 0; n < Apps + IAPs; ++n)
        for (int d = 0; d < Days; ++d)
            sum += unitsFor(n, d) + grown;
    return sum;
}

double timeBulkInsert(const QString &path)
{
    sqlite3 *db = nullptr;
    sqlite3_open(path.toUtf8().constData(), &db);
    // Owner ids as the store gave them: apps 1..Apps, purchases 1..IAPs.
    QElapsedTimer timer;
    timer.start();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO sale_record (date, units, proceeds, belongTo, belongToIAP) VALUES (?1, ?2, ?3, ?4, ?5)",
                       -1, &st, nullptr);
    for (int n = 0; n < Apps + IAPs; ++n) {
        for (int d = 0; d < Days; ++d) {
            sqlite3_bind_double(st, 1, Day0 + d * 86400.0);
            sqlite3_bind_int64(st, 2, unitsFor(n, d));
            sqlite3_bind_double(st, 3, double(proceedsFor(n, d)));
            if (n < Apps) {
                sqlite3_bind_int64(st, 4, n + 1);
                sqlite3_bind_null(st, 5);
            } else {
                sqlite3_bind_null(st, 4);
                sqlite3_bind_int64(st, 5, n - Apps + 1);
            }
            sqlite3_step(st);
            sqlite3_reset(st);
        }
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    const double elapsed = double(timer.nsecsElapsed()) / 1e6;
    sqlite3_close(db);
    return elapsed;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    std::vector<double> first, rewrite, bulk;

    for (int run = 0; run < Runs; ++run) {
        const QString path = dir.filePath(QStringLiteral("find-or-create-%1.sqlite").arg(run));
        {
            KBXStore store;
            store.open(path);
            createOwners(store);
            first.push_back(timeStoreWrite(store, 0));
            rewrite.push_back(timeStoreWrite(store, 1));
        }
        // The rewrite is only a rewrite when it changed every record, and added none.
        qint64 records = 0, units = 0;
        if (!countRecords(path, &records, &units) || records != Apps * Days + IAPs * Days
            || units != reportUnits(1)) {
            std::fprintf(stderr, "unexpected records after the rewrite: %lld, units %lld\n", records, units);
            return 1;
        }
        const QString bulkPath = dir.filePath(QStringLiteral("bulk-%1.sqlite").arg(run));
        {
            KBXStore store;
            store.open(bulkPath);
            createOwners(store);
        }
        bulk.push_back(timeBulkInsert(bulkPath));
    }

    const double firstMs = kbxBenchMedian(first), rewriteMs = kbxBenchMedian(rewrite), bulkMs = kbxBenchMedian(bulk);
    std::printf("store_first_write_vs_bulk_insert: %.2f\n", firstMs / bulkMs);
    std::printf("store_rewrite_vs_bulk_insert: %.2f\n", rewriteMs / bulkMs);
    std::printf("store_first_write_ms: %.1f\n", firstMs);
    std::printf("store_rewrite_ms: %.1f\n", rewriteMs);
    std::printf("store_bulk_insert_ms: %.1f\n", bulkMs);
    return 0;
}
