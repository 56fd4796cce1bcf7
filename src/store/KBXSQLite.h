#pragma once

#include "util/KBXError.h"

#include <QString>

#include <optional>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

// A small wrapper over one SQLite connection with a per-connection cache of
// prepared statements. A connection is used by one thread at a time.
class KBXSQLiteConnection {
public:
    KBXSQLiteConnection() = default;
    ~KBXSQLiteConnection();
    KBXSQLiteConnection(const KBXSQLiteConnection &) = delete;
    KBXSQLiteConnection &operator=(const KBXSQLiteConnection &) = delete;

    KBXOptError open(const QString &path, bool create);
    void close();
    bool isOpen() const { return m_db != nullptr; }
    sqlite3 *handle() const { return m_db; }

    // Runs one or more statements without results.
    KBXOptError exec(const char *sql);
    // A single-value query ("PRAGMA user_version"); nullopt and an error on failure.
    std::optional<QString> queryText(const char *sql, KBXOptError *error = nullptr);

    // The cached statement of a SQL text (prepared on first use). The cache is keyed
    // by the text's address, so pass string literals. Null on failure (see error).
    sqlite3_stmt *cached(const char *sql, KBXOptError *error);

    qint64 totalChanges() const;
    KBXError errorFor(const QString &what, int rc) const;

private:
    sqlite3 *m_db = nullptr;
    std::unordered_map<const void *, sqlite3_stmt *> m_cache;
};

// Use of one cached statement: binds, steps, reads columns, and resets the
// statement when it goes out of scope so no read snapshot stays open.
class KBXSQLiteQuery {
public:
    KBXSQLiteQuery(KBXSQLiteConnection *connection, const char *sql, KBXOptError *error);
    ~KBXSQLiteQuery();
    KBXSQLiteQuery(const KBXSQLiteQuery &) = delete;
    KBXSQLiteQuery &operator=(const KBXSQLiteQuery &) = delete;

    bool isValid() const { return m_stmt != nullptr; }

    void bind(int index, const QString &text); // a null QString binds NULL
    void bind(int index, qint64 value);
    void bind(int index, double value);
    void bindId(int index, qint64 id); // 0 binds NULL
    void bind(int index, const std::optional<qint64> &value);
    void bind(int index, const std::optional<double> &value);
    void bind(int index, const std::optional<float> &value);

    // True while there is a row; false at the end or on error (recorded in the error).
    bool next();
    // Runs a statement without rows; false on error.
    bool run();

    bool isNull(int column) const;
    QString text(int column) const; // NULL gives a null QString, '' an empty one
    qint64 int64(int column) const;
    double real(int column) const;
    std::optional<qint64> optInt64(int column) const;
    std::optional<double> optReal(int column) const;
    std::optional<float> optFloat(int column) const;

private:
    KBXSQLiteConnection *m_connection;
    sqlite3_stmt *m_stmt = nullptr;
    KBXOptError *m_error;
};
