// Writing a seven-day report (500 apps, 2,000 in-app purchases, 17,500 records)
// through the store's find-or-create path, compared with inserting the same rows
// with one bare prepared statement. Prints ratios (lower is better).

#include "store/KBXStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>

namespace {
constexpr int Apps = 500;
constexpr int IAPs = 2000;
constexpr int Days = 7;
constexpr int Runs = 5;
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
// app, else a purchase), then one find-or-create per day.
void writeReport(KBXStoreContext &ctx)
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
            ctx.writeSaleRecord(owner, Day0 + d * 86400.0, unitsFor(n, d), proceedsFor(n, d));
    }
}

qint64 timeStoreWrite(KBXStore &store)
{
    QElapsedTimer timer;
    timer.start();
    runWrite(store, writeReport);
    return timer.nsecsElapsed();
}

qint64 timeBulkInsert(const QString &path)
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
    const qint64 elapsed = timer.nsecsElapsed();
    sqlite3_close(db);
    return elapsed;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    qint64 first = -1, rewrite = -1, bulk = -1;
    auto keepBest = [](qint64 &best, qint64 value) { best = best < 0 ? value : std::min(best, value); };

    for (int run = 0; run < Runs; ++run) {
        {
            KBXStore store;
            store.open(dir.filePath(QStringLiteral("find-or-create-%1.sqlite").arg(run)));
            createOwners(store);
            keepBest(first, timeStoreWrite(store));
            keepBest(rewrite, timeStoreWrite(store));
            if (store.mainContext()->count(KBMEntity::SaleRecord) != Apps * Days + IAPs * Days) {
                std::fprintf(stderr, "unexpected record count\n");
                return 1;
            }
        }
        const QString bulkPath = dir.filePath(QStringLiteral("bulk-%1.sqlite").arg(run));
        {
            KBXStore store;
            store.open(bulkPath);
            createOwners(store);
        }
        keepBest(bulk, timeBulkInsert(bulkPath));
    }

    std::printf("store_first_write_vs_bulk_insert: %.2f\n", double(first) / double(bulk));
    std::printf("store_rewrite_vs_bulk_insert: %.2f\n", double(rewrite) / double(bulk));
    std::printf("store_first_write_ms: %.1f\n", double(first) / 1e6);
    std::printf("store_rewrite_ms: %.1f\n", double(rewrite) / 1e6);
    std::printf("store_bulk_insert_ms: %.1f\n", double(bulk) / 1e6);
    return 0;
}
