#pragma once

#include "store/KBMEntities.h"
#include "store/KBXStoreContext.h"
#include "util/KBXError.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

// The block of a write transaction; it runs on the store's writer thread and must
// do all its reading and writing through the context it is given.
using KBXWriteBlock = std::function<void(KBXStoreContext &context)>;
// Runs on the main thread: whether something was saved, and the error or none.
using KBXSaveCompletion = std::function<void(bool saved, const KBXOptError &error)>;

// When a write transaction's commit reaches the disk. Every commit survives a
// crash of the program at once (the write-ahead log holds it); against a power
// loss, Now syncs the log before the commit completes, which also makes every
// earlier commit durable, while AtCheckpoint leaves the sync to the log's next
// checkpoint or the next Now commit (SQLite's synchronous=NORMAL in WAL mode: a
// power loss may take such commits back, never damage the file). Long series of
// writes, such as a refresh's batches, commit AtCheckpoint and end with Now.
enum class KBXWriteSync { Now, AtCheckpoint };

// The local store: one SQLite file (WAL journal) holding accounts, teams, apps,
// in-app purchases and daily sale records.
//
// - open() creates or opens the file and upgrades an older schema. A file that is
//   corrupt or cannot be used is renamed aside (never deleted) with a logged error
//   and a fresh store takes its place. The file's integrity is checked when it is
//   created or upgraded, once a day, and after a transaction found it damaged
//   (see KBXStoreSchema), not on every open.
// - mainContext() is for reads on the main thread; it sees every committed write.
// - performWrite() queues a write transaction on the one writer thread: the block
//   runs inside BEGIN IMMEDIATE, so it holds SQLite's write lock before it reads,
//   and find-or-create inside it can never make two records for one key, not even
//   when two processes write the same file. Then it is committed, and the
//   completion runs on the main thread with (saved, error); a block that changed
//   nothing completes with (false, no error). A block that fails (or throws) is
//   rolled back as a whole.
class KBXStore : public QObject {
public:
    static const QString DefaultFileName; // "Korbex_2.sqlite"
    static QString defaultPath();         // in KBXPaths::dataDir()
    static int schemaVersion();

    explicit KBXStore(QObject *parent = nullptr);
    ~KBXStore() override; // finishes queued writes first

    // Sets up the store on a file (created when missing) with automatic migration.
    // On error the store stays closed: reads give nothing and writes complete with
    // the error, so the program keeps running.
    KBXOptError open(const QString &path = defaultPath());
    bool isOpen() const;
    QString path() const { return m_path; }
    // Where a damaged file was moved by the last open(), or empty.
    QString movedAsidePath() const { return m_movedAsidePath; }

    // The main thread's context (never null; without an open store it finds nothing).
    KBXStoreContext *mainContext() const { return m_mainContext.get(); }
    // The calling thread's context: the main context on the main thread, the
    // running transaction's context inside a write block; elsewhere a context
    // that finds nothing.
    KBXStoreContext *currentContext() const;

    void performWrite(KBXWriteBlock block, KBXSaveCompletion completion = {},
                      KBXWriteSync sync = KBXWriteSync::Now);
    // Writes of the main context are committed as they happen; this reports on the
    // main thread whether there were any since the last call. completion may be empty.
    void saveMainContext(KBXSaveCompletion completion = {});
    // Blocks until every queued write transaction has finished (its completion
    // is still delivered later through the event loop).
    void waitForWrites();

    // The process-wide store the application set up (may be null before start-up).
    static KBXStore *shared();
    static void setShared(KBXStore *store); // the caller keeps ownership

private:
    struct Writer;
    KBXOptError openFile(const QString &path, bool *unusable);
    void moveAside(const QString &path);
    // A transaction failed because the file is damaged: check it at the next open.
    void noteDamage(KBXStoreContext &context);
    void closeAll();

    QString m_path;
    QString m_movedAsidePath;
    std::unique_ptr<class KBXSQLiteConnection> m_mainConnection;
    std::unique_ptr<class KBXSQLiteConnection> m_writeConnection;
    std::unique_ptr<KBXStoreContext> m_mainContext;
    std::unique_ptr<KBXStoreContext> m_writeContext;
    std::unique_ptr<KBXStoreContext> m_nullContext;
    std::unique_ptr<Writer> m_writer;
    qint64 m_mainChangesSaved = 0;
    std::atomic<bool> m_damageSeen{false};
};
