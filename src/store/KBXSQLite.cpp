/*
 * Wraps SQLite for the store. KBXSQLiteConnection owns one database handle and a cache of prepared
 * statements keyed by their SQL text. KBXSQLiteQuery borrows a cached statement for a single use:
 * it binds parameters, steps through rows, reads columns, and resets the statement when destroyed
 * so the next query with the same SQL starts clean. Failures are reported through an optional
 * KBXOptError slot in which the first error wins.
 */
#include "store/KBXSQLite.h"

#include <sqlite3.h>

namespace {
// Waits this long for another connection or process to release the write lock.
constexpr int BusyTimeoutMs = 30000;

// A null slot means the caller ignores errors; a filled slot keeps the first failure, so later
// errors from the same operation do not hide its cause.
void setError(KBXOptError *slot, KBXError error)
{
    if (slot && !*slot)
        *slot = std::move(error);
}
} // namespace

KBXSQLiteConnection::~KBXSQLiteConnection() { close(); }

KBXOptError KBXSQLiteConnection::open(const QString &path, bool create)
{
    // Opening again first finalizes the cached statements and closes the earlier handle.
    close();
    // With NOMUTEX SQLite does no locking on this connection, so it must be used by one thread at
    // a time.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (create)
        flags |= SQLITE_OPEN_CREATE;
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &m_db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The error is built before close() because errorFor() reads the message from the
        // still-open handle.
        KBXError error = errorFor(QStringLiteral("Could not open the store %1").arg(path), rc);
        close();
        return error;
    }
    // Extended codes let callers tell apart, for example, the kinds of constraint or busy failure.
    sqlite3_extended_result_codes(m_db, 1);
    sqlite3_busy_timeout(m_db, BusyTimeoutMs);
    return std::nullopt;
}

void KBXSQLiteConnection::close()
{
    // Statements must be finalized before the handle is closed, or sqlite3_close_v2 keeps the
    // database open until they are.
    for (auto &entry : m_cache)
        sqlite3_finalize(entry.second);
    m_cache.clear();
    if (m_db) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

KBXOptError KBXSQLiteConnection::exec(const char *sql)
{
    if (!m_db)
        return KBXError(QString::fromLatin1(KBXErrorDomain::Store), SQLITE_MISUSE,
                        QStringLiteral("The store is not open"));
    char *message = nullptr;
    // sqlite3_exec runs every statement in sql in turn and stops at the first failure.
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &message);
    if (rc == SQLITE_OK)
        return std::nullopt;
    KBXError error(QString::fromLatin1(KBXErrorDomain::Store), rc,
                   message ? QString::fromUtf8(message) : QString::fromUtf8(sqlite3_errstr(rc)));
    error.failureReason = QString::fromUtf8(sql);
    sqlite3_free(message);
    return error;
}

std::optional<QString> KBXSQLiteConnection::queryText(const char *sql, KBXOptError *error)
{
    if (!m_db) {
        setError(error, KBXError(QString::fromLatin1(KBXErrorDomain::Store), SQLITE_MISUSE,
                                 QStringLiteral("The store is not open")));
        return std::nullopt;
    }
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        setError(error, errorFor(QString::fromUtf8(sql), rc));
        return std::nullopt;
    }
    // A row yields its first column, no row yields a null QString, and a failure leaves the result
    // empty with the error set.
    std::optional<QString> result;
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        result = QString::fromUtf8(data ? data : "");
    } else if (rc == SQLITE_DONE) {
        result = QString();
    } else {
        setError(error, errorFor(QString::fromUtf8(sql), rc));
    }
    sqlite3_finalize(stmt);
    return result;
}

sqlite3_stmt *KBXSQLiteConnection::cached(const char *sql, KBXOptError *error)
{
    if (!m_db) {
        setError(error, KBXError(QString::fromLatin1(KBXErrorDomain::Store), SQLITE_MISUSE,
                                 QStringLiteral("The store is not open")));
        return nullptr;
    }
    auto it = m_cache.find(sql);
    if (it != m_cache.end())
        return it->second;
    sqlite3_stmt *stmt = nullptr;
    // The persistent hint fits statements that stay cached until close().
    const int rc = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        setError(error, errorFor(QString::fromUtf8(sql), rc));
        // On failure stmt is null or partial; finalizing it releases whatever was allocated.
        sqlite3_finalize(stmt);
        return nullptr;
    }
    m_cache.emplace(sql, stmt);
    return stmt;
}

qint64 KBXSQLiteConnection::totalChanges() const { return m_db ? sqlite3_total_changes64(m_db) : 0; }

KBXError KBXSQLiteConnection::errorFor(const QString &what, int rc) const
{
    // With no open handle there is no connection message, so the generic text for the code is
    // used.
    const QString message = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QString::fromUtf8(sqlite3_errstr(rc));
    KBXError error(QString::fromLatin1(KBXErrorDomain::Store), rc, message);
    error.failureReason = what;
    return error;
}

KBXSQLiteQuery::KBXSQLiteQuery(KBXSQLiteConnection *connection, const char *sql, KBXOptError *error)
    : m_connection(connection), m_error(error)
{
    // A null connection or a failed prepare leaves m_stmt null; every bind then does nothing and
    // next() and run() return false.
    if (connection)
        m_stmt = connection->cached(sql, error);
}

KBXSQLiteQuery::~KBXSQLiteQuery()
{
    if (m_stmt) {
        // Reset ends any unfinished row walk and clear_bindings sets every parameter back to NULL,
        // so the cached statement carries nothing into its next use.
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
}

void KBXSQLiteQuery::bind(int index, const QString &text)
{
    if (!m_stmt)
        return;
    if (text.isNull()) {
        sqlite3_bind_null(m_stmt, index);
        return;
    }
    // Most stored text (ids, names, types) is ASCII: it is narrowed on the stack
    // rather than converted into a new array. SQLite keeps its own copy either way.
    const qsizetype size = text.size();
    // For example "Sales" (5 chars, all below 0x80) is copied into ascii and bound; "Café" stops
    // at the é and falls back to UTF-8, as does any text longer than 256 characters.
    if (size <= 256) {
        char ascii[256];
        const QChar *chars = text.constData();
        qsizetype i = 0;
        for (; i < size && chars[i].unicode() < 0x80; ++i)
            ascii[i] = char(chars[i].unicode());
        if (i == size) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes before ascii goes out of scope.
            sqlite3_bind_text(m_stmt, index, ascii, int(size), SQLITE_TRANSIENT);
            return;
        }
    }
    const QByteArray utf8 = text.toUtf8();
    sqlite3_bind_text(m_stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

void KBXSQLiteQuery::bind(int index, qint64 value)
{
    if (m_stmt)
        sqlite3_bind_int64(m_stmt, index, value);
}

void KBXSQLiteQuery::bind(int index, double value)
{
    if (m_stmt)
        sqlite3_bind_double(m_stmt, index, value);
}

void KBXSQLiteQuery::bindId(int index, qint64 id)
{
    if (!m_stmt)
        return;
    // Id 0 means no related object and is stored as SQL NULL.
    if (id == 0)
        sqlite3_bind_null(m_stmt, index);
    else
        sqlite3_bind_int64(m_stmt, index, id);
}

void KBXSQLiteQuery::bind(int index, const std::optional<qint64> &value)
{
    if (!m_stmt)
        return;
    if (value)
        sqlite3_bind_int64(m_stmt, index, *value);
    else
        sqlite3_bind_null(m_stmt, index);
}

void KBXSQLiteQuery::bind(int index, const std::optional<double> &value)
{
    if (!m_stmt)
        return;
    if (value)
        sqlite3_bind_double(m_stmt, index, *value);
    else
        sqlite3_bind_null(m_stmt, index);
}

void KBXSQLiteQuery::bind(int index, const std::optional<float> &value)
{
    if (!value) {
        if (m_stmt)
            sqlite3_bind_null(m_stmt, index);
        return;
    }
    // The float is widened to double, so 0.1f is stored as 0.100000001490116…, not 0.1.
    bind(index, double(*value));
}

bool KBXSQLiteQuery::next()
{
    if (!m_stmt)
        return false;
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    // Both the end of rows and a failure return false; callers tell them apart through the error
    // slot.
    if (rc != SQLITE_DONE)
        setError(m_error, m_connection->errorFor(QString::fromUtf8(sqlite3_sql(m_stmt)), rc));
    return false;
}

bool KBXSQLiteQuery::run()
{
    if (!m_stmt)
        return false;
    const int rc = sqlite3_step(m_stmt);
    // ROW also counts as success, so a statement that returns rows is stepped once only.
    if (rc == SQLITE_DONE || rc == SQLITE_ROW)
        return true;
    setError(m_error, m_connection->errorFor(QString::fromUtf8(sqlite3_sql(m_stmt)), rc));
    return false;
}

// The column readers assume next() has just returned true; without a current row SQLite reports no
// usable value.
bool KBXSQLiteQuery::isNull(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }

QString KBXSQLiteQuery::text(int column) const
{
    if (isNull(column))
        return QString();
    const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, column));
    const int size = sqlite3_column_bytes(m_stmt, column);
    // A non-null column with no bytes is the empty text, kept distinct from none.
    if (!data || size == 0)
        return QStringLiteral(""); // the empty text, not none
    return QString::fromUtf8(data, size);
}

qint64 KBXSQLiteQuery::int64(int column) const { return sqlite3_column_int64(m_stmt, column); }

double KBXSQLiteQuery::real(int column) const { return sqlite3_column_double(m_stmt, column); }

std::optional<qint64> KBXSQLiteQuery::optInt64(int column) const
{
    if (isNull(column))
        return std::nullopt;
    return sqlite3_column_int64(m_stmt, column);
}

std::optional<double> KBXSQLiteQuery::optReal(int column) const
{
    if (isNull(column))
        return std::nullopt;
    return sqlite3_column_double(m_stmt, column);
}

std::optional<float> KBXSQLiteQuery::optFloat(int column) const
{
    if (isNull(column))
        return std::nullopt;
    // Narrowed back to float, the reverse of the optional<float> bind.
    return float(sqlite3_column_double(m_stmt, column));
}
