/*
 * Keeps one SQLite file open through two connections: one serves reads on the main thread, the
 * other is used only by a single Writer thread that runs queued write transactions one after
 * another. open() first waits for the writer to go idle, then opens and inspects the file, and
 * moves an unusable file aside before retrying once. performWrite() queues a task that sets the
 * sync level, begins the transaction and runs the block with t_writeContext set so
 * currentContext() finds it, then commits or rolls back. Each completion is posted back to the
 * main thread and dropped if the store is gone by then. The destructor drains the queue before
 * closing the connections.
 */
#include "store/KBXStore.h"

#include "platform/KBXPaths.h"
#include "store/KBXSQLite.h"
#include "store/KBXStoreSchema.h"
#include "util/KBXClock.h"
#include "util/KBXLog.h"
#include "util/KBXMainThread.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace {
// A plain pointer set by setShared(); the destructor clears it only when it still points at the
// store being destroyed.
KBXStore *g_shared = nullptr;
// The context of the write transaction running on this thread, if any.
thread_local KBXStoreContext *t_writeContext = nullptr;

KBXError storeError(int code, const QString &message)
{
    return KBXError(QString::fromLatin1(KBXErrorDomain::Store), code, message);
}

// Returns at once for an empty completion. Otherwise it posts to the main thread and checks the
// guard there, so a completion whose store was destroyed in the meantime never runs. The error is
// moved into the posted lambda.
void deliver(const QPointer<KBXStore> &guard, const KBXSaveCompletion &completion, bool saved, KBXOptError error)
{
    if (!completion)
        return;
    kbxRunOnMain([guard, completion, saved, error = std::move(error)]() {
        if (guard)
            completion(saved, error);
    });
}
} // namespace

// The one serial writer: runs queued transactions one after another on its thread.
struct KBXStore::Writer {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> queue;
    // Set only by the destructor; run() still drains the queue after it is set.
    bool stopping = false;
    // Set under the same lock as the pop, so waitIdle() can never see an empty queue while a task
    // that was taken is still running.
    bool busy = false;
    // The write connection's synchronous setting (writer thread only; -1 unknown).
    int syncLevel = -1;

    Writer() { thread = std::thread([this]() { run(); }); }

    // run() returns only once the queue is empty, even after stopping is set, so join() waits
    // until every queued write has run.
    ~Writer()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        thread.join();
    }

    void enqueue(std::function<void()> task)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(std::move(task));
        }
        wake.notify_one();
    }

    // Returns when nothing is queued and no task runs. For example, with one task running and two
    // queued, it wakes after the third task finishes.
    void waitIdle()
    {
        std::unique_lock<std::mutex> lock(mutex);
        idle.wait(lock, [this]() { return queue.empty() && !busy; });
    }

    void run()
    {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex);
                // Wakes for new work or for stopping. A stop with work still queued keeps looping
                // until the queue is empty.
                wake.wait(lock, [this]() { return stopping || !queue.empty(); });
                if (queue.empty())
                    return; // stopping, and every queued write is done
                task = std::move(queue.front());
                queue.pop_front();
                busy = true;
            }
            // Runs outside the lock, so enqueue() and waitIdle() callers do not block while a
            // transaction runs.
            task();
            {
                std::lock_guard<std::mutex> lock(mutex);
                busy = false;
            }
            idle.notify_all();
        }
    }
};

const QString KBXStore::DefaultFileName = QStringLiteral("Korbex_2.sqlite");

QString KBXStore::defaultPath() { return KBXPaths::storeFile(DefaultFileName); }

int KBXStore::schemaVersion() { return KBXStoreSchema::CurrentVersion; }

KBXStore::KBXStore(QObject *parent)
    : QObject(parent),
      m_mainConnection(std::make_unique<KBXSQLiteConnection>()),
      m_writeConnection(std::make_unique<KBXSQLiteConnection>()),
      m_mainContext(std::make_unique<KBXStoreContext>(m_mainConnection.get(), true)),
      m_writeContext(std::make_unique<KBXStoreContext>(m_writeConnection.get(), false)),
      m_nullContext(std::make_unique<KBXStoreContext>(nullptr, false)),
      m_writer(std::make_unique<Writer>())
{
}

KBXStore::~KBXStore()
{
    // The writer must stop before closeAll(), so that no task is still using the write connection
    // when it is closed.
    m_writer.reset(); // runs what is queued, then stops
    closeAll();
    if (g_shared == this)
        g_shared = nullptr;
}

bool KBXStore::isOpen() const { return m_mainConnection->isOpen() && m_writeConnection->isOpen(); }

KBXStoreContext *KBXStore::currentContext() const
{
    if (kbxIsMainThread())
        return m_mainContext.get();
    // On other threads, only the writer thread inside this store's block has t_writeContext set to
    // this store's write context.
    if (t_writeContext == m_writeContext.get())
        return t_writeContext;
    return m_nullContext.get();
}

void KBXStore::closeAll()
{
    m_mainConnection->close();
    m_writeConnection->close();
    // openFile() sets the baseline again from the newly opened connection.
    m_mainChangesSaved = 0;
}

KBXOptError KBXStore::open(const QString &path)
{
    // Waits so that no task is using the write connection while closeAll() closes it.
    m_writer->waitIdle();
    closeAll();
    m_path = path;
    m_movedAsidePath.clear();
    // The store holds the user's sales: its folder and files are the user's alone.
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo::exists(folder))
        KBXPaths::makePrivateDir(folder);

    bool unusable = false;
    KBXOptError error = openFile(path, &unusable);
    // Only an unusable file is moved aside, and it is retried once. If the move failed,
    // m_movedAsidePath stays empty and the first error is returned.
    if (error && unusable) {
        closeAll();
        moveAside(path);
        if (!m_movedAsidePath.isEmpty()) {
            KBXLogError(QStringLiteral("The store %1 could not be used (%2); it was moved to %3 and a new store was created")
                            .arg(path, error->toString(), m_movedAsidePath));
            error = openFile(path, &unusable);
        }
    }
    // On any remaining error both connections are closed, so isOpen() is false and queued writes
    // complete with "not open".
    if (error) {
        KBXLogError(QStringLiteral("The store %1 could not be opened: %2").arg(path, error->toString()));
        closeAll();
    }
    return error;
}

KBXOptError KBXStore::openFile(const QString &path, bool *unusable)
{
    *unusable = false;
    // Marks the file unusable when the schema code classifies the error that way, then returns
    // that error.
    auto failed = [&](const KBXError &e) -> KBXOptError {
        *unusable = KBXStoreSchema::classify(e) == KBXStoreSchema::OpenProblem::Unusable;
        return e;
    };

    if (QFileInfo(path).isDir()) {
        *unusable = true;
        return storeError(SQLITE_CANTOPEN, QStringLiteral("The store path is a folder"));
    }
    // SQLite gives the journal files the mode of the database file, so a store
    // created 0600 keeps its -wal and -shm private too.
    KBXPaths::makePrivateFile(path);
    // The main connection creates a missing file. The write connection opens later with create
    // false, because the file exists by then.
    if (auto e = m_mainConnection->open(path, true))
        return failed(*e);

    KBXStoreSchema::OpenProblem problem = KBXStoreSchema::OpenProblem::None;
    // Look before changing anything, so that a file moved aside stays as it was.
    const double now = KBXClock::nowSeconds();
    bool checked = false;
    // m_damageSeen forces a check after a transaction saw damage. checked reports whether an
    // integrity check actually ran, so it can be recorded after migration.
    if (auto e = KBXStoreSchema::inspect(*m_mainConnection, now, m_damageSeen.load(), &problem, &checked)) {
        *unusable = problem == KBXStoreSchema::OpenProblem::Unusable;
        return e;
    }
    KBXOptError error;
    // A mode other than wal is only logged; the store still opens.
    const auto mode = m_mainConnection->queryText("PRAGMA journal_mode=WAL", &error);
    if (!mode)
        return failed(*error);
    if (mode->compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0)
        KBXLogWarning(QStringLiteral("The store %1 runs without a write-ahead log (%2)").arg(path, *mode));
    // Runs after the WAL switch so that any journal files it created are covered.
    for (const char *suffix : {"-wal", "-shm", "-journal"})
        KBXPaths::tightenFile(path + QLatin1String(suffix));
    if (auto e = m_mainConnection->exec("PRAGMA foreign_keys=ON"))
        return failed(*e);

    if (auto e = KBXStoreSchema::migrate(*m_mainConnection, &problem)) {
        *unusable = problem == KBXStoreSchema::OpenProblem::Unusable;
        return e;
    }
    // Recorded only after migration succeeded. m_damageSeen is cleared only when a check really
    // ran.
    if (checked) {
        m_damageSeen = false;
        // Not recording it only means checking again next time.
        if (auto e = KBXStoreSchema::recordIntegrityCheck(*m_mainConnection, now))
            KBXLogWarning(QStringLiteral("The store %1 could not note its integrity check: %2").arg(path, e->toString()));
    }

    if (auto e = m_writeConnection->open(path, false))
        return failed(*e);
    if (auto e = m_writeConnection->exec("PRAGMA foreign_keys=ON"))
        return failed(*e);
    m_writer->syncLevel = -1; // set by the first transaction
    // A baseline, so that migration and the integrity record done while opening are not reported
    // by the first saveMainContext().
    m_mainChangesSaved = m_mainConnection->totalChanges();
    return std::nullopt;
}

void KBXStore::moveAside(const QString &path)
{
    // The stamp has the form yyyyMMdd-HHmmss. If that target exists, -2, -3 and so on are appended
    // until the name is free.
    const QString stamp = KBXClock::now().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = path + QStringLiteral(".damaged-") + stamp;
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = path + QStringLiteral(".damaged-") + stamp + QLatin1Char('-') + QString::number(n);

    // When renaming the main file fails, it returns before setting m_movedAsidePath, so open()
    // does not retry. A missing main file skips the rename but still moves the journals.
    if (QFileInfo::exists(path) && !QDir().rename(path, target)) {
        KBXLogError(QStringLiteral("Could not move the damaged store %1 aside").arg(path));
        return;
    }
    // The journal files belong to the moved file and go along with it.
    for (const char *suffix : {"-wal", "-shm"}) {
        const QString from = path + QLatin1String(suffix);
        if (QFileInfo::exists(from) && !QDir().rename(from, target + QLatin1String(suffix)))
            KBXLogError(QStringLiteral("Could not move %1 aside").arg(from));
    }
    m_movedAsidePath = target;
}

void KBXStore::performWrite(KBXWriteBlock block, KBXSaveCompletion completion, KBXWriteSync sync)
{
    // The raw pointers stay valid for the task, because the destructor drains the queue before the
    // connections and contexts are destroyed.
    QPointer<KBXStore> guard(this);
    KBXStoreContext *context = m_writeContext.get();
    KBXSQLiteConnection *connection = m_writeConnection.get();
    Writer *writer = m_writer.get();
    m_writer->enqueue([guard, context, connection, writer, sync, block = std::move(block),
                       completion = std::move(completion)]() {
        bool saved = false;
        // A closed store completes with an error and saved false, without touching the connection.
        if (!context->isValid()) {
            deliver(guard, completion, false, storeError(SQLITE_MISUSE, QStringLiteral("The store is not open")));
            return;
        }
        context->clearError();
        // SQLite takes the setting only outside a transaction; FULL syncs the log
        // at every commit, NORMAL at checkpoints.
        const int level = sync == KBXWriteSync::Now ? 2 : 1;
        if (writer->syncLevel != level) {
            const KBXOptError e = connection->exec(level == 2 ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
            writer->syncLevel = e ? -1 : level;
        }
        // A failed BEGIN has already recorded its error in the context and falls through to
        // delivery.
        if (context->begin()) {
            const qint64 before = context->changeCount();
            // Set only while the block runs, so currentContext() on this thread returns the write
            // context only inside the block.
            t_writeContext = context;
            // A throw becomes the context's error through fail(), which keeps an earlier failure
            // of the block as the cause.
            try {
                if (block)
                    block(*context);
            } catch (const std::exception &e) {
                context->fail(storeError(SQLITE_ABORT, QStringLiteral("A write transaction failed: %1")
                                                           .arg(QString::fromLocal8Bit(e.what()))));
            } catch (...) {
                context->fail(storeError(SQLITE_ABORT, QStringLiteral("A write transaction failed")));
            }
            t_writeContext = nullptr;
            if (context->error()) {
                context->rollback();
            } else if (context->changeCount() == before) {
                context->rollback(); // nothing to save
            } else {
                // A failed COMMIT records its error and rolls back inside commit().
                saved = context->commit();
            }
        }
        KBXOptError error = context->error();
        if (error)
            KBXLogError(QStringLiteral("A store transaction was not saved: %1").arg(error->toString()));
        // Only errors that the schema code classifies as damage mark the file for checking. The
        // guard is checked because the store may be gone.
        if (error && guard && KBXStoreSchema::isDamage(*error))
            guard->noteDamage(*context);
        // saved is true only after a successful commit with no recorded error.
        deliver(guard, completion, saved && !error, std::move(error));
    });
}

void KBXStore::noteDamage(KBXStoreContext &context)
{
    // The next open of the file, by this process or another, checks it first.
    m_damageSeen = true;
    // The null context has no connection, so there is nothing to forget.
    if (context.m_connection)
        KBXStoreSchema::forgetIntegrityCheck(*context.m_connection);
}

void KBXStore::saveMainContext(KBXSaveCompletion completion)
{
    // The total counts every change made on the main connection since it was opened. For example,
    // with a baseline of 10 and a total of 13 it reports true and moves the baseline to 13; a
    // second call then reports false. It never reports an error.
    const qint64 total = m_mainConnection->totalChanges();
    const bool saved = total != m_mainChangesSaved;
    m_mainChangesSaved = total;
    deliver(QPointer<KBXStore>(this), completion, saved, std::nullopt);
}

// Completions of the finished writes still arrive later through the main thread's event loop.
void KBXStore::waitForWrites() { m_writer->waitIdle(); }

KBXStore *KBXStore::shared() { return g_shared; }

void KBXStore::setShared(KBXStore *store) { g_shared = store; }
