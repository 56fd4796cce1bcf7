/*
 * Implements the store's typed reads and writes over one SQLite connection. Each read binds its
 * arguments to ?1, ?2 and so on through bindAll, steps a cached statement, and turns rows into
 * entity structs with readRow, whose column indices follow the KBX_*_COLS lists. Each write goes
 * through autoCommit. On the main context outside a transaction, it resets the error and wraps the
 * write in its own BEGIN IMMEDIATE and COMMIT. On the writer context, or inside an open
 * transaction, it just runs the write, so it joins the running transaction. Query failures land in
 * m_error, and the first error is kept.
 */
#include "store/KBXStoreContext.h"

#include "store/KBXSQLite.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>

// Each list's order must match the column indices of its readRow specialization. The prefixed
// forms serve joins where the bare names would be ambiguous.
#define KBX_ACCOUNT_COLS "id, email, kind, issuerID, keyID, vendorNumber"
#define KBX_TEAM_COLS "id, providerId, name, subType, belongTo"
#define KBX_APP_COLS "id, adamID, name, bundleID, type, appType, vendorID, iconUrl, version, belongTo"
#define KBX_APP_COLS_A "a.id, a.adamID, a.name, a.bundleID, a.type, a.appType, a.vendorID, a.iconUrl, a.version, a.belongTo"
#define KBX_IAP_COLS "id, adamID, name, category, status, belongTo"
#define KBX_IAP_COLS_I "i.id, i.adamID, i.name, i.category, i.status, i.belongTo"
#define KBX_RECORD_COLS "id, date, units, proceeds, belongTo, belongToIAP"
#define KBX_RECORD_COLS_R "r.id, r.date, r.units, r.proceeds, r.belongTo, r.belongToIAP"

namespace {
// Reads the current row of a query that selects the entity's columns in order.
template <typename T>
T readRow(const KBXSQLiteQuery &q);

// Indices 0 to 5 follow KBX_ACCOUNT_COLS.
template <>
KBMAccount readRow<KBMAccount>(const KBXSQLiteQuery &q)
{
    KBMAccount a;
    a.id = q.int64(0);
    a.email = q.text(1);
    a.kind = q.text(2);
    a.issuerID = q.text(3);
    a.keyID = q.text(4);
    a.vendorNumber = q.text(5);
    return a;
}

template <>
KBMTeam readRow<KBMTeam>(const KBXSQLiteQuery &q)
{
    KBMTeam t;
    t.id = q.int64(0);
    t.providerId = q.text(1);
    t.name = q.text(2);
    t.subType = q.text(3);
    t.belongTo = q.int64(4);
    return t;
}

template <>
KBMApp readRow<KBMApp>(const KBXSQLiteQuery &q)
{
    KBMApp a;
    a.id = q.int64(0);
    a.adamID = q.text(1);
    a.name = q.text(2);
    a.bundleID = q.text(3);
    a.type = q.text(4);
    a.appType = q.text(5);
    a.vendorID = q.text(6);
    a.iconUrl = q.text(7);
    a.version = q.text(8);
    a.belongTo = q.int64(9);
    return a;
}

template <>
KBMIAPInfo readRow<KBMIAPInfo>(const KBXSQLiteQuery &q)
{
    KBMIAPInfo i;
    i.id = q.int64(0);
    i.adamID = q.text(1);
    i.name = q.text(2);
    i.category = q.text(3);
    i.status = q.text(4);
    i.belongTo = q.int64(5);
    return i;
}

// Five columns: id, adamID, name, iconUrl and belongTo. The IAP query selects NULL in the iconUrl
// position to keep the same layout.
template <>
KBMOwnerColumns readRow<KBMOwnerColumns>(const KBXSQLiteQuery &q)
{
    KBMOwnerColumns o;
    o.id = q.int64(0);
    o.adamID = q.text(1);
    o.name = q.text(2);
    o.iconUrl = q.text(3);
    o.belongTo = q.int64(4);
    return o;
}

// Unlike the entity lists, the owner comes first and the id last, matching the select lists of the
// figures queries. Proceeds are read as double and narrowed to float.
template <>
KBMDayFigures readRow<KBMDayFigures>(const KBXSQLiteQuery &q)
{
    KBMDayFigures f;
    f.owner = q.int64(0);
    f.date = q.real(1);
    f.units = q.int64(2);
    f.proceeds = float(q.real(3));
    f.id = q.int64(4);
    return f;
}

// Date, units and proceeds are read as optionals, so a NULL stays distinct from zero.
template <>
KBMSaleRecord readRow<KBMSaleRecord>(const KBXSQLiteQuery &q)
{
    KBMSaleRecord r;
    r.id = q.int64(0);
    r.date = q.optReal(1);
    r.units = q.optInt64(2);
    r.proceeds = q.optFloat(3);
    r.belongTo = q.int64(4);
    r.belongToIAP = q.int64(5);
    return r;
}

// Binds the arguments to ?1, ?2, ... in order.
template <typename... Args>
void bindAll(KBXSQLiteQuery &q, const Args &...args)
{
    // Unused when no arguments are given and the fold is empty. For example, bindAll(q, id, day)
    // binds ?1 to id and ?2 to day.
    [[maybe_unused]] int index = 1;
    (q.bind(index++, args), ...);
}
} // namespace

// isMain decides autoCommit's behaviour. A null connection, as in the store's null context, makes
// isValid() false and makes begin() fail.
KBXStoreContext::KBXStoreContext(KBXSQLiteConnection *connection, bool isMain)
    : m_connection(connection), m_isMain(isMain)
{
}

bool KBXStoreContext::isValid() const { return m_connection && m_connection->isOpen(); }

// The first error wins, so later failures in the same transaction do not hide the cause. Only
// clearError() or autoCommit's reset removes it.
void KBXStoreContext::fail(const KBXError &error)
{
    if (!m_error)
        m_error = error;
}

// The connection's running total of changed rows. Callers compare two readings; without a
// connection it is always 0.
qint64 KBXStoreContext::changeCount() const { return m_connection ? m_connection->totalChanges() : 0; }

// BEGIN IMMEDIATE takes SQLite's write lock at once. Reads inside the transaction therefore see
// data that no other writer changes before the commit.
bool KBXStoreContext::begin()
{
    if (!m_connection) {
        fail(KBXError(QString::fromLatin1(KBXErrorDomain::Store), SQLITE_MISUSE, QStringLiteral("The store is not open")));
        return false;
    }
    if (auto e = m_connection->exec("BEGIN IMMEDIATE")) {
        fail(*e);
        return false;
    }
    m_inTransaction = true;
    return true;
}

// A failed COMMIT is rolled back so the connection is not left inside an open transaction. The
// COMMIT error stays as the recorded error.
bool KBXStoreContext::commit()
{
    if (!m_inTransaction)
        return false;
    if (auto e = m_connection->exec("COMMIT")) {
        fail(*e);
        rollback();
        return false;
    }
    m_inTransaction = false;
    return true;
}

// The ROLLBACK result is ignored, and the flag is cleared either way.
void KBXStoreContext::rollback()
{
    if (!m_inTransaction)
        return;
    m_connection->exec("ROLLBACK");
    m_inTransaction = false;
}

// For example, update() on the main context outside a transaction runs: reset error, BEGIN
// IMMEDIATE, UPDATE, COMMIT, then returns the result. The same call inside a write block, or
// nested in another autoCommit, just runs fn.
template <typename Fn>
auto KBXStoreContext::autoCommit(Fn &&fn) -> decltype(fn())
{
    using Result = decltype(fn());
    if (!m_isMain || m_inTransaction)
        return fn();
    // The main context's error() tells about its latest write.
    m_error.reset();
    // Result() is the failure value: false, 0, nullopt or a default KBMSaleWrite.
    if (!begin())
        return Result();
    Result result = fn();
    // Tests m_error rather than the result, because every query records its failures there.
    if (m_error) {
        rollback();
        return Result();
    }
    if (!commit())
        return Result();
    return result;
}

// The first row of a cached query (sql must be a string literal), or nothing.
template <typename T, typename... Args>
std::optional<T> KBXStoreContext::selectOne(const char *sql, const Args &...args)
{
    // The query resets its statement when it goes out of scope, after readRow has copied the row.
    KBXSQLiteQuery q(m_connection, sql, &m_error);
    bindAll(q, args...);
    if (q.next())
        return readRow<T>(q);
    return std::nullopt;
}

// Every row of a cached query (sql must be a string literal).
template <typename T, typename... Args>
QList<T> KBXStoreContext::selectAll(const char *sql, const Args &...args)
{
    KBXSQLiteQuery q(m_connection, sql, &m_error);
    bindAll(q, args...);
    QList<T> result;
    while (q.next())
        result.append(readRow<T>(q));
    return result;
}

// The same into a std::vector.
template <typename T, typename... Args>
std::vector<T> KBXStoreContext::selectFlat(const char *sql, const Args &...args)
{
    KBXSQLiteQuery q(m_connection, sql, &m_error);
    bindAll(q, args...);
    std::vector<T> result;
    while (q.next())
        result.push_back(readRow<T>(q));
    return result;
}

// Inserts a row, its values bound by `bind`, and gives `values` with the new id.
template <typename T, typename Bind>
std::optional<T> KBXStoreContext::insertRow(const char *sql, T values, Bind &&bind)
{
    // last_insert_rowid is read right after run() on the same connection, before any other insert
    // could change it. values is a copy that receives the new id.
    return autoCommit([&]() -> std::optional<T> {
        KBXSQLiteQuery q(m_connection, sql, &m_error);
        bind(q);
        if (!q.run())
            return std::nullopt;
        values.id = sqlite3_last_insert_rowid(m_connection->handle());
        return values;
    });
}

// Inserts an empty row and gives the object with its new id.
template <typename T>
std::optional<T> KBXStoreContext::insertEmpty(const char *sql)
{
    // DEFAULT VALUES takes no parameters, so the bind step does nothing.
    return insertRow(sql, T(), [](KBXSQLiteQuery &) {});
}

// The first object whose key field equals key, or a new one with the key set.
template <typename T>
std::optional<T> KBXStoreContext::findOrCreateByKey(const QString &key, QString T::*keyField,
                                                    std::optional<T> (KBXStoreContext::*find)(const QString &),
                                                    std::optional<T> (KBXStoreContext::*create)())
{
    // find and create share one transaction, so the write lock taken by BEGIN IMMEDIATE keeps
    // another writer from inserting the same key between them. Any failure returns nullopt, and on
    // the main context the empty row is rolled back.
    return autoCommit([&]() -> std::optional<T> {
        if (auto found = (this->*find)(key))
            return found;
        auto created = (this->*create)();
        if (!created)
            return std::nullopt;
        (*created).*keyField = key;
        // The key is written by update(), because the row was inserted with DEFAULT VALUES.
        // update's own autoCommit just runs, since a transaction is open.
        if (!update(*created))
            return std::nullopt;
        return created;
    });
}

// A failed query records its error and gives 0.
qint64 KBXStoreContext::count(KBMEntity entity)
{
    const char *sql = nullptr;
    switch (entity) {
    case KBMEntity::Account: sql = "SELECT count(*) FROM account"; break;
    case KBMEntity::Team: sql = "SELECT count(*) FROM team"; break;
    case KBMEntity::App: sql = "SELECT count(*) FROM app"; break;
    case KBMEntity::IAPInfo: sql = "SELECT count(*) FROM iap_info"; break;
    case KBMEntity::SaleRecord: sql = "SELECT count(*) FROM sale_record"; break;
    }
    KBXSQLiteQuery q(m_connection, sql, &m_error);
    return q.next() ? q.int64(0) : 0;
}

// ---- KBMAccount

std::optional<KBMAccount> KBXStoreContext::account(KBMObjectId id)
{
    return selectOne<KBMAccount>("SELECT " KBX_ACCOUNT_COLS " FROM account WHERE id = ?1", id);
}

std::optional<KBMAccount> KBXStoreContext::findAccountByEmail(const QString &email)
{
    // With a null email the query would bind NULL, and "=" matches nothing against NULL, so the
    // query is skipped.
    if (email.isNull())
        return std::nullopt;
    // When several rows share an email, the lowest id wins.
    return selectOne<KBMAccount>("SELECT " KBX_ACCOUNT_COLS " FROM account WHERE email = ?1 ORDER BY id LIMIT 1",
                                 email);
}

std::optional<KBMAccount> KBXStoreContext::firstAccount()
{
    return selectOne<KBMAccount>("SELECT " KBX_ACCOUNT_COLS " FROM account ORDER BY id LIMIT 1");
}

QList<KBMAccount> KBXStoreContext::allAccounts()
{
    return selectAll<KBMAccount>("SELECT " KBX_ACCOUNT_COLS " FROM account ORDER BY id");
}

std::optional<KBMAccount> KBXStoreContext::createAccount()
{
    return insertEmpty<KBMAccount>("INSERT INTO account DEFAULT VALUES");
}

std::optional<KBMAccount> KBXStoreContext::findOrCreateAccount(const QString &email)
{
    return findOrCreateByKey(email, &KBMAccount::email, &KBXStoreContext::findAccountByEmail,
                             &KBXStoreContext::createAccount);
}

// IS NOT compares NULLs as values. The row changes only when some column differs, so identical
// writes add no changes. run() still succeeds when no row matched.
bool KBXStoreContext::update(const KBMAccount &account)
{
    return autoCommit([&]() {
        KBXSQLiteQuery q(m_connection,
                         "UPDATE account SET email = ?2, kind = ?3, issuerID = ?4, keyID = ?5, vendorNumber = ?6"
                         " WHERE id = ?1 AND (email IS NOT ?2 OR kind IS NOT ?3 OR issuerID IS NOT ?4"
                         " OR keyID IS NOT ?5 OR vendorNumber IS NOT ?6)",
                         &m_error);
        q.bind(1, account.id);
        q.bind(2, account.email);
        q.bind(3, account.kind);
        q.bind(4, account.issuerID);
        q.bind(5, account.keyID);
        q.bind(6, account.vendorNumber);
        return q.run();
    });
}

// Returns the number of rows the DELETE removed. A null email binds NULL and matches nothing, and
// a failure gives 0.
int KBXStoreContext::deleteAccountsWithEmail(const QString &email)
{
    return autoCommit([&]() -> int {
        KBXSQLiteQuery q(m_connection, "DELETE FROM account WHERE email = ?1", &m_error);
        q.bind(1, email);
        if (!q.run())
            return 0;
        return int(sqlite3_changes(m_connection->handle()));
    });
}

// ---- KBMTeam

std::optional<KBMTeam> KBXStoreContext::team(KBMObjectId id)
{
    return selectOne<KBMTeam>("SELECT " KBX_TEAM_COLS " FROM team WHERE id = ?1", id);
}

std::optional<KBMTeam> KBXStoreContext::findTeamByProviderId(const QString &providerId)
{
    if (providerId.isNull())
        return std::nullopt;
    // As for accounts, duplicates resolve to the lowest id.
    return selectOne<KBMTeam>("SELECT " KBX_TEAM_COLS " FROM team WHERE providerId = ?1 ORDER BY id LIMIT 1",
                              providerId);
}

QList<KBMTeam> KBXStoreContext::teamsOfAccount(KBMObjectId accountId)
{
    // Ordered by id, so the list is stable across calls.
    return selectAll<KBMTeam>("SELECT " KBX_TEAM_COLS " FROM team WHERE belongTo = ?1 ORDER BY id", accountId);
}

std::optional<KBMTeam> KBXStoreContext::createTeam()
{
    return insertEmpty<KBMTeam>("INSERT INTO team DEFAULT VALUES");
}

std::optional<KBMTeam> KBXStoreContext::findOrCreateTeam(const QString &providerId)
{
    return findOrCreateByKey(providerId, &KBMTeam::providerId, &KBXStoreContext::findTeamByProviderId,
                             &KBXStoreContext::createTeam);
}

bool KBXStoreContext::update(const KBMTeam &team)
{
    return autoCommit([&]() {
        KBXSQLiteQuery q(m_connection,
                         "UPDATE team SET providerId = ?2, name = ?3, subType = ?4, belongTo = ?5 WHERE id = ?1"
                         " AND (providerId IS NOT ?2 OR name IS NOT ?3 OR subType IS NOT ?4 OR belongTo IS NOT ?5)",
                         &m_error);
        q.bind(1, team.id);
        q.bind(2, team.providerId);
        q.bind(3, team.name);
        q.bind(4, team.subType);
        // bindId stores an owner of 0 as NULL.
        q.bindId(5, team.belongTo);
        return q.run();
    });
}

// ---- KBMApp

std::optional<KBMApp> KBXStoreContext::app(KBMObjectId id)
{
    return selectOne<KBMApp>("SELECT " KBX_APP_COLS " FROM app WHERE id = ?1", id);
}

std::optional<KBMApp> KBXStoreContext::findAppByAdamID(const QString &adamID)
{
    if (adamID.isNull())
        return std::nullopt;
    return selectOne<KBMApp>("SELECT " KBX_APP_COLS " FROM app WHERE adamID = ?1 ORDER BY id LIMIT 1", adamID);
}

QList<KBMApp> KBXStoreContext::appsOfTeam(KBMObjectId teamId)
{
    // adamID descending, with id breaking ties between equal adamIDs.
    return selectAll<KBMApp>("SELECT " KBX_APP_COLS " FROM app WHERE belongTo = ?1 ORDER BY adamID DESC, id", teamId);
}

// Uses the same order as appsOfTeam(), so the two lists line up entry by entry.
QStringList KBXStoreContext::adamIDsOfTeam(KBMObjectId teamId)
{
    KBXSQLiteQuery q(m_connection, "SELECT adamID FROM app WHERE belongTo = ?1 ORDER BY adamID DESC, id", &m_error);
    q.bind(1, teamId);
    QStringList result;
    while (q.next())
        result << q.text(0);
    return result;
}

QList<KBMApp> KBXStoreContext::allApps()
{
    return selectAll<KBMApp>("SELECT " KBX_APP_COLS " FROM app ORDER BY id");
}

std::optional<KBMApp> KBXStoreContext::createApp()
{
    return insertEmpty<KBMApp>("INSERT INTO app DEFAULT VALUES");
}

std::optional<KBMApp> KBXStoreContext::findOrCreateApp(const QString &adamID)
{
    return findOrCreateByKey(adamID, &KBMApp::adamID, &KBXStoreContext::findAppByAdamID,
                             &KBXStoreContext::createApp);
}

std::optional<KBMApp> KBXStoreContext::insertApp(const KBMApp &values)
{
    // Writes every column in one INSERT. findOrCreateApp() instead inserts an empty row and then
    // updates it.
    return insertRow("INSERT INTO app (adamID, name, bundleID, type, appType, vendorID, iconUrl, version, belongTo)"
                     " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                     values, [&values](KBXSQLiteQuery &q) {
                         q.bind(1, values.adamID);
                         q.bind(2, values.name);
                         q.bind(3, values.bundleID);
                         q.bind(4, values.type);
                         q.bind(5, values.appType);
                         q.bind(6, values.vendorID);
                         q.bind(7, values.iconUrl);
                         q.bind(8, values.version);
                         q.bindId(9, values.belongTo);
                     });
}

bool KBXStoreContext::update(const KBMApp &app)
{
    return autoCommit([&]() {
        KBXSQLiteQuery q(m_connection,
                         "UPDATE app SET adamID = ?2, name = ?3, bundleID = ?4, type = ?5, appType = ?6,"
                         " vendorID = ?7, iconUrl = ?8, version = ?9, belongTo = ?10 WHERE id = ?1"
                         " AND (adamID IS NOT ?2 OR name IS NOT ?3 OR bundleID IS NOT ?4 OR type IS NOT ?5"
                         " OR appType IS NOT ?6 OR vendorID IS NOT ?7 OR iconUrl IS NOT ?8 OR version IS NOT ?9"
                         " OR belongTo IS NOT ?10)",
                         &m_error);
        q.bind(1, app.id);
        q.bind(2, app.adamID);
        q.bind(3, app.name);
        q.bind(4, app.bundleID);
        q.bind(5, app.type);
        q.bind(6, app.appType);
        q.bind(7, app.vendorID);
        q.bind(8, app.iconUrl);
        q.bind(9, app.version);
        q.bindId(10, app.belongTo);
        return q.run();
    });
}

std::optional<KBMObjectId> KBXStoreContext::findAppIdByAdamID(const QString &adamID)
{
    if (adamID.isNull())
        return std::nullopt;
    // Like findAppByAdamID() but reads only the id, with the same lowest-id rule.
    KBXSQLiteQuery q(m_connection, "SELECT id FROM app WHERE adamID = ?1 ORDER BY id LIMIT 1", &m_error);
    q.bind(1, adamID);
    if (q.next())
        return q.int64(0);
    return std::nullopt;
}

QHash<QString, KBMObjectId> KBXStoreContext::appIdsByAdamID()
{
    // Rows without an adamID are left out. Ordering by id and inserting only unseen keys keeps the
    // same choice as findAppIdByAdamID().
    KBXSQLiteQuery q(m_connection, "SELECT adamID, id FROM app WHERE adamID IS NOT NULL ORDER BY id", &m_error);
    QHash<QString, KBMObjectId> ids;
    while (q.next()) {
        const QString adamID = q.text(0);
        if (!ids.contains(adamID)) // the lowest id wins
            ids.insert(adamID, q.int64(1));
    }
    return ids;
}

// ---- KBMIAPInfo

std::optional<KBMIAPInfo> KBXStoreContext::iapInfo(KBMObjectId id)
{
    return selectOne<KBMIAPInfo>("SELECT " KBX_IAP_COLS " FROM iap_info WHERE id = ?1", id);
}

std::optional<KBMIAPInfo> KBXStoreContext::findIAPInfoByAdamID(const QString &adamID)
{
    if (adamID.isNull())
        return std::nullopt;
    // Duplicates resolve to the lowest id.
    return selectOne<KBMIAPInfo>("SELECT " KBX_IAP_COLS " FROM iap_info WHERE adamID = ?1 ORDER BY id LIMIT 1", adamID);
}

QList<KBMIAPInfo> KBXStoreContext::iapInfosOfApp(KBMObjectId appId)
{
    return selectAll<KBMIAPInfo>("SELECT " KBX_IAP_COLS " FROM iap_info WHERE belongTo = ?1 ORDER BY id", appId);
}

QList<KBMIAPInfo> KBXStoreContext::readyForSaleIAPInfos(KBMObjectId appId)
{
    // '=' on text compares bytes: case and blanks matter.
    return selectAll<KBMIAPInfo>(
        "SELECT " KBX_IAP_COLS " FROM iap_info WHERE belongTo = ?1 AND status = 'readyForSale' ORDER BY id", appId);
}

QList<KBMIAPInfo> KBXStoreContext::readyForSaleIAPInfosOfTeam(KBMObjectId teamId)
{
    // The join keeps only IAPs whose app belongs to the team. Rows are ordered by app, then by IAP
    // id.
    return selectAll<KBMIAPInfo>("SELECT " KBX_IAP_COLS_I " FROM iap_info i JOIN app a ON i.belongTo = a.id"
                                 " WHERE a.belongTo = ?1 AND i.status = 'readyForSale' ORDER BY i.belongTo, i.id",
                                 teamId);
}

std::optional<KBMIAPInfo> KBXStoreContext::createIAPInfo()
{
    return insertEmpty<KBMIAPInfo>("INSERT INTO iap_info DEFAULT VALUES");
}

std::optional<KBMIAPInfo> KBXStoreContext::findOrCreateIAPInfo(const QString &adamID)
{
    return findOrCreateByKey(adamID, &KBMIAPInfo::adamID, &KBXStoreContext::findIAPInfoByAdamID,
                             &KBXStoreContext::createIAPInfo);
}

std::optional<KBMIAPInfo> KBXStoreContext::insertIAPInfo(const KBMIAPInfo &values)
{
    return insertRow("INSERT INTO iap_info (adamID, name, category, status, belongTo) VALUES (?1, ?2, ?3, ?4, ?5)",
                     values, [&values](KBXSQLiteQuery &q) {
                         q.bind(1, values.adamID);
                         q.bind(2, values.name);
                         q.bind(3, values.category);
                         q.bind(4, values.status);
                         q.bindId(5, values.belongTo);
                     });
}

bool KBXStoreContext::update(const KBMIAPInfo &iap)
{
    return autoCommit([&]() {
        KBXSQLiteQuery q(m_connection,
                         "UPDATE iap_info SET adamID = ?2, name = ?3, category = ?4, status = ?5, belongTo = ?6"
                         " WHERE id = ?1 AND (adamID IS NOT ?2 OR name IS NOT ?3 OR category IS NOT ?4"
                         " OR status IS NOT ?5 OR belongTo IS NOT ?6)",
                         &m_error);
        q.bind(1, iap.id);
        q.bind(2, iap.adamID);
        q.bind(3, iap.name);
        q.bind(4, iap.category);
        q.bind(5, iap.status);
        q.bindId(6, iap.belongTo);
        return q.run();
    });
}

QHash<QString, KBMObjectId> KBXStoreContext::iapInfoIdsByAdamID()
{
    // Same rule as appIdsByAdamID(): only rows with an adamID, and the lowest id per key.
    KBXSQLiteQuery q(m_connection, "SELECT adamID, id FROM iap_info WHERE adamID IS NOT NULL ORDER BY id", &m_error);
    QHash<QString, KBMObjectId> ids;
    while (q.next()) {
        const QString adamID = q.text(0);
        if (!ids.contains(adamID)) // the lowest id wins
            ids.insert(adamID, q.int64(1));
    }
    return ids;
}

// ---- KBMSaleRecord

std::optional<KBMSaleRecord> KBXStoreContext::saleRecord(KBMObjectId id)
{
    return selectOne<KBMSaleRecord>("SELECT " KBX_RECORD_COLS " FROM sale_record WHERE id = ?1", id);
}

std::optional<KBMSaleRecord> KBXStoreContext::saleRecordForApp(KBMObjectId appId, double day)
{
    // date must equal the stored double exactly.
    return selectOne<KBMSaleRecord>(
        "SELECT " KBX_RECORD_COLS " FROM sale_record WHERE belongTo = ?1 AND date = ?2 ORDER BY id LIMIT 1",
        appId, day);
}

std::optional<KBMSaleRecord> KBXStoreContext::saleRecordForIAP(KBMObjectId iapId, double day)
{
    return selectOne<KBMSaleRecord>("SELECT " KBX_RECORD_COLS " FROM sale_record WHERE belongToIAP = ?1 AND date = ?2"
                                    " ORDER BY id LIMIT 1",
                                    iapId, day);
}

std::optional<KBMSaleRecord> KBXStoreContext::saleRecordForOwner(const KBMSaleOwner &owner, double day)
{
    // The owner's kind selects the belongTo or the belongToIAP column.
    return owner.isApp() ? saleRecordForApp(owner.id, day) : saleRecordForIAP(owner.id, day);
}

QList<KBMSaleRecord> KBXStoreContext::saleRecordsOfApp(KBMObjectId appId)
{
    // Ordered by day, with id breaking ties between records of the same day.
    return selectAll<KBMSaleRecord>("SELECT " KBX_RECORD_COLS " FROM sale_record WHERE belongTo = ?1 ORDER BY date, id",
                                    appId);
}

QList<KBMSaleRecord> KBXStoreContext::saleRecordsOfIAP(KBMObjectId iapId)
{
    return selectAll<KBMSaleRecord>(
        "SELECT " KBX_RECORD_COLS " FROM sale_record WHERE belongToIAP = ?1 ORDER BY date, id", iapId);
}

// BETWEEN includes both ends. For example, days 10 to 12 give the records of 10, 11 and 12, while
// fromDay greater than toDay gives none. The result is ordered by id, not by date.
QList<KBMSaleRecord> KBXStoreContext::saleRecordsOfOwnerBetween(const KBMSaleOwner &owner, double fromDay,
                                                                double toDay)
{
    // The few rows come in index order; sorting them here spares the query a sorter.
    QList<KBMSaleRecord> records =
        owner.isApp() ? selectAll<KBMSaleRecord>("SELECT " KBX_RECORD_COLS " FROM sale_record"
                                                 " WHERE belongTo = ?1 AND date BETWEEN ?2 AND ?3",
                                                 owner.id, fromDay, toDay)
                      : selectAll<KBMSaleRecord>("SELECT " KBX_RECORD_COLS " FROM sale_record"
                                                 " WHERE belongToIAP = ?1 AND date BETWEEN ?2 AND ?3",
                                                 owner.id, fromDay, toDay);
    std::sort(records.begin(), records.end(),
              [](const KBMSaleRecord &a, const KBMSaleRecord &b) { return a.id < b.id; });
    return records;
}

std::optional<KBMSaleRecord> KBXStoreContext::latestSaleRecordForTeam(KBMObjectId teamId)
{
    // Only app records are joined, so IAP records never count. SQLite sorts NULL dates last under
    // DESC, so a dated record is preferred, and equal dates go to the lowest id.
    return selectOne<KBMSaleRecord>("SELECT " KBX_RECORD_COLS_R " FROM sale_record r JOIN app a ON r.belongTo = a.id"
                                    " WHERE a.belongTo = ?1 ORDER BY r.date DESC, r.id LIMIT 1",
                                    teamId);
}

std::optional<double> KBXStoreContext::latestDayForTeam(KBMObjectId teamId)
{
    // The date of latestSaleRecordForTeam() without sorting the team's records: the
    // greatest date, 0 when every record lacks one, none without records.
    KBXSQLiteQuery q(m_connection,
                     "SELECT count(*), max(r.date) FROM sale_record r JOIN app a ON r.belongTo = a.id WHERE a.belongTo = ?1",
                     &m_error);
    bindAll(q, teamId);
    // An aggregate query returns one row even when nothing matches, so the count tells an empty
    // team from records without dates.
    if (!q.next() || q.int64(0) == 0)
        return std::nullopt;
    return q.optReal(1).value_or(0.0);
}

QList<KBMSaleRecord> KBXStoreContext::appSaleRecordsOfTeamOnDay(KBMObjectId teamId, double day)
{
    // Largest proceeds first, then units. The app's adamID and then the record id break ties,
    // which keeps the order stable.
    return selectAll<KBMSaleRecord>("SELECT " KBX_RECORD_COLS_R " FROM sale_record r JOIN app a ON r.belongTo = a.id"
                                    " WHERE a.belongTo = ?1 AND r.date = ?2"
                                    " ORDER BY r.proceeds DESC, r.units DESC, a.adamID DESC, r.id",
                                    teamId, day);
}

QList<KBMSaleRecord> KBXStoreContext::iapSaleRecordsOfTeamOnDay(KBMObjectId teamId, double day)
{
    // IAP records reach the team through their IAP's app. There is no adamID tie-break here, so
    // ties fall back to the record id.
    return selectAll<KBMSaleRecord>(
        "SELECT " KBX_RECORD_COLS_R " FROM sale_record r JOIN iap_info i ON r.belongToIAP = i.id"
        " JOIN app a ON i.belongTo = a.id WHERE a.belongTo = ?1 AND r.date = ?2"
        " ORDER BY r.proceeds DESC, r.units DESC, r.id",
        teamId, day);
}

QList<KBMSaleRecord> KBXStoreContext::appSaleRecordsOfTeamBetween(KBMObjectId teamId, double fromDay, double toDay)
{
    // Both ends are included. Rows are grouped by app and ordered by day within each app.
    return selectAll<KBMSaleRecord>(
        "SELECT " KBX_RECORD_COLS_R " FROM sale_record r JOIN app a ON r.belongTo = a.id"
        " WHERE a.belongTo = ?1 AND r.date >= ?2 AND r.date <= ?3 ORDER BY r.belongTo, r.date, r.id",
        teamId, fromDay, toDay);
}

QList<KBMSaleRecord> KBXStoreContext::iapSaleRecordsOfTeamBetween(KBMObjectId teamId, double fromDay, double toDay)
{
    // Grouped by IAP, then ordered by day and id.
    return selectAll<KBMSaleRecord>(
        "SELECT " KBX_RECORD_COLS_R " FROM sale_record r JOIN iap_info i ON r.belongToIAP = i.id"
        " JOIN app a ON i.belongTo = a.id WHERE a.belongTo = ?1 AND r.date >= ?2 AND r.date <= ?3"
        " ORDER BY r.belongToIAP, r.date, r.id",
        teamId, fromDay, toDay);
}

QList<KBMSaleRecord> KBXStoreContext::readyForSaleIAPSaleRecordsOfTeamBetween(KBMObjectId teamId, double fromDay,
                                                                             double toDay)
{
    // Like iapSaleRecordsOfTeamBetween(), limited to IAPs whose status is exactly 'readyForSale'.
    return selectAll<KBMSaleRecord>(
        "SELECT " KBX_RECORD_COLS_R " FROM sale_record r JOIN iap_info i ON r.belongToIAP = i.id"
        " JOIN app a ON i.belongTo = a.id WHERE a.belongTo = ?1 AND i.status = 'readyForSale'"
        " AND r.date >= ?2 AND r.date <= ?3 ORDER BY r.belongToIAP, r.date, r.id",
        teamId, fromDay, toDay);
}

std::vector<KBMOwnerColumns> KBXStoreContext::appColumnsOfTeam(KBMObjectId teamId)
{
    // Uses the same order as appsOfTeam() but reads only the five columns that KBMOwnerColumns
    // needs.
    return selectFlat<KBMOwnerColumns>(
        "SELECT id, adamID, name, iconUrl, belongTo FROM app WHERE belongTo = ?1 ORDER BY adamID DESC, id", teamId);
}

std::vector<KBMOwnerColumns> KBXStoreContext::readyForSaleIAPColumnsOfTeam(KBMObjectId teamId)
{
    // NULL sits in the iconUrl position so readRow<KBMOwnerColumns> reads the same layout. IAP
    // entries therefore get a null iconUrl.
    return selectFlat<KBMOwnerColumns>("SELECT i.id, i.adamID, i.name, NULL, i.belongTo FROM iap_info i"
                                       " JOIN app a ON i.belongTo = a.id"
                                       " WHERE a.belongTo = ?1 AND i.status = 'readyForSale' ORDER BY i.belongTo, i.id",
                                       teamId);
}

std::vector<KBMDayFigures> KBXStoreContext::appFiguresOfTeamOnDay(KBMObjectId teamId, double day)
{
    // The owner column is the record's app. The ordering matches appSaleRecordsOfTeamOnDay().
    return selectFlat<KBMDayFigures>("SELECT r.belongTo, r.date, r.units, r.proceeds, r.id FROM sale_record r"
                                     " JOIN app a ON r.belongTo = a.id WHERE a.belongTo = ?1 AND r.date = ?2"
                                     " ORDER BY r.proceeds DESC, r.units DESC, a.adamID DESC, r.id",
                                     teamId, day);
}

std::vector<KBMDayFigures> KBXStoreContext::iapFiguresOfTeamOnDay(KBMObjectId teamId, double day)
{
    return selectFlat<KBMDayFigures>("SELECT r.belongToIAP, r.date, r.units, r.proceeds, r.id FROM sale_record r"
                                     " JOIN iap_info i ON r.belongToIAP = i.id"
                                     " JOIN app a ON i.belongTo = a.id WHERE a.belongTo = ?1 AND r.date = ?2"
                                     " ORDER BY r.proceeds DESC, r.units DESC, r.id",
                                     teamId, day);
}

std::vector<KBMDayFigures> KBXStoreContext::appFiguresOfTeamBetween(KBMObjectId teamId, double fromDay, double toDay)
{
    // No ORDER BY, so the rows come in whatever order SQLite produces.
    return selectFlat<KBMDayFigures>("SELECT r.belongTo, r.date, r.units, r.proceeds, r.id FROM sale_record r"
                                     " JOIN app a ON r.belongTo = a.id"
                                     " WHERE a.belongTo = ?1 AND r.date >= ?2 AND r.date <= ?3",
                                     teamId, fromDay, toDay);
}

std::vector<KBMDayFigures> KBXStoreContext::readyForSaleIAPFiguresOfTeamBetween(KBMObjectId teamId, double fromDay,
                                                                              double toDay)
{
    // Also unordered. The owner column is the IAP.
    return selectFlat<KBMDayFigures>("SELECT r.belongToIAP, r.date, r.units, r.proceeds, r.id FROM sale_record r"
                                     " JOIN iap_info i ON r.belongToIAP = i.id"
                                     " JOIN app a ON i.belongTo = a.id WHERE a.belongTo = ?1"
                                     " AND i.status = 'readyForSale' AND r.date >= ?2 AND r.date <= ?3",
                                     teamId, fromDay, toDay);
}

std::optional<KBMSaleRecord> KBXStoreContext::createSaleRecord()
{
    return insertEmpty<KBMSaleRecord>("INSERT INTO sale_record DEFAULT VALUES");
}

std::optional<KBMSaleRecord> KBXStoreContext::findOrCreateSaleRecord(const KBMSaleOwner &owner, double day,
                                                                     bool *created)
{
    // Reset first, so it stays false when a record is found or the insert fails.
    if (created)
        *created = false;
    return autoCommit([&]() -> std::optional<KBMSaleRecord> {
        if (auto found = saleRecordForOwner(owner, day))
            return found;
        // Only the date and the owner are written. Units and proceeds take the column defaults,
        // and the returned record leaves them unset.
        KBXSQLiteQuery q(m_connection, "INSERT INTO sale_record (date, belongTo, belongToIAP) VALUES (?1, ?2, ?3)",
                         &m_error);
        q.bind(1, day);
        // bindId binds 0 as NULL, so only the owner's column gets a value.
        q.bindId(2, owner.isApp() ? owner.id : 0);
        q.bindId(3, owner.isApp() ? 0 : owner.id);
        if (!q.run())
            return std::nullopt;
        KBMSaleRecord r;
        r.id = sqlite3_last_insert_rowid(m_connection->handle());
        r.date = day;
        (owner.isApp() ? r.belongTo : r.belongToIAP) = owner.id;
        if (created)
            *created = true;
        return r;
    });
}

KBMSaleWrite KBXStoreContext::writeSaleRecord(const KBMSaleOwner &owner, double day, qint64 units, float proceeds)
{
    // The lookup and the write run in one transaction on the main context. The inner autoCommit
    // then just runs.
    return autoCommit([&]() -> KBMSaleWrite {
        return writeSaleRecord(owner, day, units, proceeds, saleRecordForOwner(owner, day));
    });
}

// found is used as is, without another lookup. It must be the owner's record for day, or empty.
KBMSaleWrite KBXStoreContext::writeSaleRecord(const KBMSaleOwner &owner, double day, qint64 units, float proceeds,
                                              const std::optional<KBMSaleRecord> &found)
{
    return autoCommit([&]() -> KBMSaleWrite {
        KBMSaleWrite result;
        if (found) {
            result.record = *found;
            // A missing count counts as 0. For example, found units 3 and new units 5 give true,
            // while found NULL and new units 0 give false.
            result.unitsRose = found->units.value_or(0) < units;
            // With identical values no statement runs, so no change is counted and a write block
            // made only of these saves nothing.
            if (found->units == units && found->proceeds == proceeds) {
                result.ok = true;
                return result;
            }
            KBXSQLiteQuery q(m_connection, "UPDATE sale_record SET units = ?2, proceeds = ?3 WHERE id = ?1",
                             &m_error);
            q.bind(1, found->id);
            q.bind(2, units);
            q.bind(3, double(proceeds));
            // On failure, result is returned before ok is set to true. The error is in m_error.
            if (!q.run())
                return result;
        } else {
            KBXSQLiteQuery q(m_connection,
                             "INSERT INTO sale_record (date, units, proceeds, belongTo, belongToIAP)"
                             " VALUES (?1, ?2, ?3, ?4, ?5)",
                             &m_error);
            q.bind(1, day);
            q.bind(2, units);
            q.bind(3, double(proceeds));
            q.bindId(4, owner.isApp() ? owner.id : 0);
            q.bindId(5, owner.isApp() ? 0 : owner.id);
            if (!q.run())
                return result;
            result.record.id = sqlite3_last_insert_rowid(m_connection->handle());
            result.record.date = day;
            (owner.isApp() ? result.record.belongTo : result.record.belongToIAP) = owner.id;
            result.created = true;
            // A new record counts as risen only when its units are above 0.
            result.unitsRose = 0 < units;
        }
        // The returned record carries the values just written.
        result.record.units = units;
        result.record.proceeds = proceeds;
        result.ok = true;
        return result;
    });
}

namespace {
// The insert of n records of one owner (1 <= n <= MaxSaleRowsPerInsert): the owner
// is ?1 and ?2, each row's day, units and proceeds follow. One text per n, made
// once, so that each keeps its prepared statement.
constexpr int MaxSaleRowsPerInsert = 8;

// The texts are built once, on the first call. Their buffers live for the whole process, so each
// address stays the same cache key. For n = 1 the text ends with "(?3, ?4, ?5, ?1, ?2)", and for n
// = 2 ", (?6, ?7, ?8, ?1, ?2)" follows.
const char *insertSaleRecordsSql(int n)
{
    static const std::array<QByteArray, MaxSaleRowsPerInsert> texts = [] {
        std::array<QByteArray, MaxSaleRowsPerInsert> out;
        QByteArray sql("INSERT INTO sale_record (date, units, proceeds, belongTo, belongToIAP) VALUES ");
        for (int i = 0; i < MaxSaleRowsPerInsert; ++i) {
            // Row i takes ?3+3i to ?5+3i. The eighth row ends at ?26.
            const int first = 3 + 3 * i;
            sql += (i ? ", (?" : "(?") + QByteArray::number(first) + ", ?" + QByteArray::number(first + 1) + ", ?"
                + QByteArray::number(first + 2) + ", ?1, ?2)";
            // Each entry holds the text so far, so entry i has i + 1 rows.
            out[size_t(i)] = sql;
        }
        return out;
    }();
    // n must lie between 1 and MaxSaleRowsPerInsert, because it indexes entry n - 1.
    return texts[size_t(n - 1)].constData();
}
} // namespace

// For example, 10 days go in as batches of 8 and 2. A count of 0 inserts nothing and returns true.
// A failed batch returns false, and on the main context all earlier batches roll back with it.
bool KBXStoreContext::insertSaleRecords(const KBMSaleOwner &owner, const KBMSaleFigures *days, qsizetype count)
{
    return autoCommit([&]() {
        for (qsizetype done = 0; done < count;) {
            // The last batch takes whatever remains, using the text prepared for that row count.
            const int n = int(std::min<qsizetype>(count - done, MaxSaleRowsPerInsert));
            KBXSQLiteQuery q(m_connection, insertSaleRecordsSql(n), &m_error);
            q.bindId(1, owner.isApp() ? owner.id : 0);
            q.bindId(2, owner.isApp() ? 0 : owner.id);
            for (int i = 0; i < n; ++i) {
                const KBMSaleFigures &figures = days[done + i];
                q.bind(3 + 3 * i, figures.day);
                q.bind(4 + 3 * i, figures.units);
                q.bind(5 + 3 * i, double(figures.proceeds));
            }
            if (!q.run())
                return false;
            done += n;
        }
        return true;
    });
}

// As with the other updates, identical values change no row. bindId stores an owner of 0 as NULL.
bool KBXStoreContext::update(const KBMSaleRecord &record)
{
    return autoCommit([&]() {
        KBXSQLiteQuery q(m_connection,
                         "UPDATE sale_record SET date = ?2, units = ?3, proceeds = ?4, belongTo = ?5,"
                         " belongToIAP = ?6 WHERE id = ?1 AND (date IS NOT ?2 OR units IS NOT ?3"
                         " OR proceeds IS NOT ?4 OR belongTo IS NOT ?5 OR belongToIAP IS NOT ?6)",
                         &m_error);
        q.bind(1, record.id);
        q.bind(2, record.date);
        q.bind(3, record.units);
        q.bind(4, record.proceeds);
        q.bindId(5, record.belongTo);
        q.bindId(6, record.belongToIAP);
        return q.run();
    });
}

// ---- Proceeds per currency

bool KBXStoreContext::setSaleAmounts(KBMObjectId recordId, const QList<KBMSaleAmount> &amounts)
{
    // Replaces every amount of the record: an empty list clears them all. A failed delete or
    // insert rolls the whole set back on the main context.
    return autoCommit([&]() {
        KBXSQLiteQuery clear(m_connection, "DELETE FROM sale_amount WHERE record = ?1", &m_error);
        clear.bind(1, recordId);
        if (!clear.run())
            return false;
        for (const KBMSaleAmount &amount : amounts) {
            // On a uniqueness conflict, the later row replaces the earlier one instead of failing
            // the set.
            KBXSQLiteQuery q(m_connection,
                             "INSERT OR REPLACE INTO sale_amount (record, currency, amount, dollars)"
                             " VALUES (?1, ?2, ?3, ?4)",
                             &m_error);
            q.bind(1, recordId);
            q.bind(2, amount.currency);
            q.bind(3, amount.amount);
            q.bind(4, amount.dollars);
            if (!q.run())
                return false;
        }
        return true;
    });
}

QList<KBMSaleAmount> KBXStoreContext::saleAmounts(KBMObjectId recordId)
{
    KBXSQLiteQuery q(m_connection, "SELECT currency, amount, dollars FROM sale_amount WHERE record = ?1 ORDER BY currency",
                     &m_error);
    q.bind(1, recordId);
    QList<KBMSaleAmount> result;
    while (q.next())
        result.append(KBMSaleAmount{q.text(0), q.optReal(1).value_or(0.0), q.optReal(2)});
    return result;
}

QHash<KBMObjectId, QList<KBMSaleAmount>> KBXStoreContext::saleAmountsOfTeamOnDay(KBMObjectId teamId, double day)
{
    // App records carry belongTo, while IAP records reach their app through the left-joined IAP.
    // coalesce picks whichever applies, so both kinds are matched to the team.
    KBXSQLiteQuery q(m_connection,
                     "SELECT s.record, s.currency, s.amount, s.dollars FROM sale_amount s"
                     " JOIN sale_record r ON s.record = r.id LEFT JOIN iap_info i ON r.belongToIAP = i.id"
                     " JOIN app a ON a.id = coalesce(r.belongTo, i.belongTo)"
                     " WHERE a.belongTo = ?1 AND r.date = ?2 ORDER BY s.record, s.currency",
                     &m_error);
    q.bind(1, teamId);
    q.bind(2, day);
    QHash<KBMObjectId, QList<KBMSaleAmount>> result;
    // operator[] creates each record's list on first use. The ORDER BY keeps currencies sorted
    // within each list.
    while (q.next())
        result[q.int64(0)].append(KBMSaleAmount{q.text(1), q.optReal(2).value_or(0.0), q.optReal(3)});
    return result;
}

QStringList KBXStoreContext::unconvertedCurrenciesOfTeamOnDay(KBMObjectId teamId, double day)
{
    // A currency without a dollar value is listed once, however many records of that day use it.
    KBXSQLiteQuery q(m_connection,
                     "SELECT DISTINCT s.currency FROM sale_amount s JOIN sale_record r ON s.record = r.id"
                     " LEFT JOIN iap_info i ON r.belongToIAP = i.id"
                     " JOIN app a ON a.id = coalesce(r.belongTo, i.belongTo)"
                     " WHERE a.belongTo = ?1 AND r.date = ?2 AND s.dollars IS NULL ORDER BY s.currency",
                     &m_error);
    q.bind(1, teamId);
    q.bind(2, day);
    QStringList result;
    while (q.next())
        result << q.text(0);
    return result;
}

// ---- Pending days

bool KBXStoreContext::setPendingDays(KBMObjectId teamId, const QList<double> &days)
{
    // Replaces the team's pending days as a whole: an empty list clears them. Any failure rolls
    // back on the main context.
    return autoCommit([&]() {
        KBXSQLiteQuery clear(m_connection, "DELETE FROM pending_day WHERE team = ?1", &m_error);
        clear.bind(1, teamId);
        if (!clear.run())
            return false;
        for (double day : days) {
            // A day that hits a uniqueness constraint is skipped instead of failing the call.
            KBXSQLiteQuery q(m_connection, "INSERT OR IGNORE INTO pending_day (team, date) VALUES (?1, ?2)", &m_error);
            q.bind(1, teamId);
            q.bind(2, day);
            if (!q.run())
                return false;
        }
        return true;
    });
}

QList<double> KBXStoreContext::pendingDaysOfTeam(KBMObjectId teamId)
{
    KBXSQLiteQuery q(m_connection, "SELECT date FROM pending_day WHERE team = ?1 ORDER BY date", &m_error);
    q.bind(1, teamId);
    QList<double> result;
    // A NULL date reads as 0.
    while (q.next())
        result << q.optReal(0).value_or(0.0);
    return result;
}
