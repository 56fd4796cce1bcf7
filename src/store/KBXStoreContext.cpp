#include "store/KBXStoreContext.h"

#include "store/KBXSQLite.h"

#include <sqlite3.h>

#define KBX_ACCOUNT_COLS "id, email"
#define KBX_TEAM_COLS "id, providerId, name, subType, belongTo"
#define KBX_APP_COLS "id, adamID, name, bundleID, type, appType, vendorID, iconUrl, version, belongTo"
#define KBX_APP_COLS_A "a.id, a.adamID, a.name, a.bundleID, a.type, a.appType, a.vendorID, a.iconUrl, a.version, a.belongTo"
#define KBX_IAP_COLS "id, adamID, name, category, status, belongTo"
#define KBX_IAP_COLS_I "i.id, i.adamID, i.name, i.category, i.status, i.belongTo"
#define KBX_RECORD_COLS "id, date, units, proceeds, belongTo, belongToIAP"
#define KBX_RECORD_COLS_R "r.id, r.date, r.units, r.proceeds, r.belongTo, r.belongToIAP"

namespace {
KBMAccount readAccount(const KBXSQLiteQuery &q)
{
    KBMAccount a;
    a.id = q.int64(0);
    a.email = q.text(1);
    return a;
}

KBMTeam readTeam(const KBXSQLiteQuery &q)
{
    KBMTeam t;
    t.id = q.int64(0);
    t.providerId = q.text(1);
    t.name = q.text(2);
    t.subType = q.text(3);
    t.belongTo = q.int64(4);
    return t;
}

KBMApp readApp(const KBXSQLiteQuery &q)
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

KBMIAPInfo readIAP(const KBXSQLiteQuery &q)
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

KBMSaleRecord readRecord(const KBXSQLiteQuery &q)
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

template <typename T, typename Reader>
std::optional<T> first(KBXSQLiteQuery &q, Reader read)
{
    if (q.next())
        return read(q);
    return std::nullopt;
}

template <typename T, typename Reader>
QList<T> all(KBXSQLiteQuery &q, Reader read)
{
    QList<T> result;
    while (q.next())
        result.append(read(q));
    return result;
}
} // namespace

KBXStoreContext::KBXStoreContext(KBXSQLiteConnection *connection, bool isMain)
    : m_connection(connection), m_isMain(isMain)
{
}

bool KBXStoreContext::isValid() const { return m_connection && m_connection->isOpen(); }

void KBXStoreContext::fail(const KBXError &error)
{
    if (!m_error)
        m_error = error;
}

qint64 KBXStoreContext::changeCount() const { return m_connection ? m_connection->totalChanges() : 0; }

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

void KBXStoreContext::rollback()
{
    if (!m_inTransaction)
        return;
    m_connection->exec("ROLLBACK");
    m_inTransaction = false;
}

template <typename Fn>
auto KBXStoreContext::autoCommit(Fn &&fn) -> decltype(fn())
{
    using Result = decltype(fn());
    if (!m_isMain || m_inTransaction)
        return fn();
    // The main context's error() tells about its latest write.
    m_error.reset();
    if (!begin())
        return Result();
    Result result = fn();
    if (m_error) {
        rollback();
        return Result();
    }
    if (!commit())
        return Result();
    return result;
}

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
    KBXSQLiteQuery q(m_connection, "SELECT " KBX_ACCOUNT_COLS " FROM account WHERE id = ?1", &m_error);
    q.bind(1, id);
    return first<KBMAccount>(q, readAccount);
}

std::optional<KBMAccount> KBXStoreContext::findAccountByEmail(const QString &email)
{
    if (email.isNull())
        return std::nullopt;
    KBXSQLiteQuery q(m_connection, "SELECT " KBX_ACCOUNT_COLS " FROM account WHERE email = ?1 ORDER BY id LIMIT 1",
                     &m_error);
    q.bind(1, email);
    return first<KBMAccount>(q, readAccount);
}

std::optional<KBMAccount> KBXStoreContext::firstAccount()
{
    KBXSQLiteQuery q(m_connection, "SELECT " KBX_ACCOUNT_COLS " FROM account ORDER BY id LIMIT 1", &m_error);
    return first<KBMAccount>(q, readAccount);
}

QList<KBMAccount> KBXStoreContext::allAccounts()
{
    KBXSQLiteQuery q(m_connection, "SELECT " KBX_ACCOUNT_COLS " FROM account ORDER BY id", &m_error);
    return all<KBMAccount>(q, readAccount);
}

std::optional<KBMAccount> KBXStoreContext::createAccount()
{
    return autoCommit([&]() -> std::optional<KBMAccount> {
        KBXSQLiteQuery q(m_connection, "INSERT INTO account DEFAULT VALUES", &m_error);
        if (!q.run())
            return std::nullopt;
        KBMAccount a;
        a.id = sqlite3_last_insert_rowid(m_connection->handle());
        return a;
    });
}

std::optional<KBMAccount> KBXStoreContext::findOrCreateAccount(const QString &email)
{
    return autoCommit([&]() -> std::optional<KBMAccount> {
        if (auto found = findAccountByEmail(email))
            return found;
        auto created = createAccount();
        if (!created)
            return std::nullopt;
        created->email = email;
        if (!update(*created))
            return std::nullopt;
        return created;
    });
}

bool KBXStoreContext::update(const KBMAccount &account)
{
    return autoCommit([&]() {
        KBXSQLiteQuery q(m_connection, "UPDATE account SET email = ?2 WHERE id = ?1 AND email IS NOT ?2", &m_error);
        q.bind(1, account.id);
        q.bind(2, account.email);
        return q.run();
    });
}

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
    KBXSQLiteQuery q(m_connection, "SELECT " KBX_TEAM_COLS " FROM team WHERE id = ?1", &m_error);
    q.bind(1, id);
    return first<KBMTeam>(q, readTeam);
}

std::optional<KBMTeam> KBXStoreContext::findTeamByProviderId(const QString &providerId)
{
    if (providerId.isNull())
        return std::nullopt;
    KBXSQLiteQuery q(m_connection, "SELECT " KBX_TEAM_COLS " FROM team WHERE providerId = ?1 ORDER BY id LIMIT 1",
                     &m_error);
    q.bind(1, providerId);
    return first<KBMTeam>(q, readTeam);
}

QList<KBMTeam> KBXStoreContext::teamsOfAccount(KBMObjectId accountId)
{
    KBXSQLiteQuery q(m_connection, "SELECT " KBX_TEAM_COLS " FROM team WHERE belongTo = ?1 ORDER BY id", &m_error);
    q.bind(1, accountId);
    return all<KBMTeam>(q, readTeam);
}

std::optional<KBMTeam> KBXStoreContext::createTeam()
{
    return autoCommit([&]() -> std::optional<KBMTeam> {
        KBXSQLiteQuery q(m_connection, "INSERT INTO team DEFAULT VALUES", &m_error);
        if (!q.run())
            return std::nullopt;
        KBMTeam t;
        t.id = sqlite3_last_insert_rowid(m_connection->handle());
        return t;
    });
}

std::optional<KBMTeam> KBXStoreContext::findOrCreateTeam(const QString &providerId)
{
    return autoCommit([&]() -> std::optional<KBMTeam> {
        if (auto found = findTeamByProviderId(providerId))
            return found;
        auto created = createTeam();
        if (!created)
            return std::nullopt;
        created->providerId = providerId;
        if (!update(*created))
            return std::nullopt;
        return created;
    });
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
        q.bindId(5, team.belongTo);
        return q.run();
    });
}

// ---- KBMApp

std::optional<KBMApp> KBXStoreContext::app(KBMObjectId id)
{
    KBXSQLiteQuery q(m_connection, "SELECT " KBX_APP_COLS " FROM app WHERE id = ?1", &m_error);
    q.bind(1, id);
    return first<KBMApp>(q, readApp);
}

std::optional<KBMApp> KBXStoreContext::findAppByAdamID(const QString &adamID)
{
    if (adamID.isNull())
        return std::nullopt;
    KBXSQLiteQuery q(m_connection, "SELECT " KBX_APP_COLS " FROM app WHERE adamID = ?1 ORDER BY id LIMIT 1", &m_error);
    q.bind(1, adamID);
    return first<KBMApp>(q, readApp);
}

QList<KBMApp> KBXStoreContext::appsOfTeam(KBMObjectId teamId)
{
    KBXSQLiteQuery q(m_connection, "SELECT " KBX_APP_COLS " FROM app WHERE belongTo = ?1 ORDER BY adamID DESC, id",
                     &m_error);
    q.bind(1, teamId);
    return all<KBMApp>(q, readApp);
}

QList<KBMApp> KBXStoreContext::allApps()
{
    KBXSQLiteQuery q(m_connection, "SELECT " KBX_APP_COLS " FROM app ORDER BY id", &m_error);
    return all<KBMApp>(q, readApp);
}

std::optional<KBMApp> KBXStoreContext::createApp()
{
    return autoCommit([&]() -> std::optional<KBMApp> {
        KBXSQLiteQuery q(m_connection, "INSERT INTO app DEFAULT VALUES", &m_error);
        if (!q.run())
            return std::nullopt;
        KBMApp a;
        a.id = sqlite3_last_insert_rowid(m_connection->handle());
        return a;
    });
}

std::optional<KBMApp> KBXStoreContext::findOrCreateApp(const QString &adamID)
{
    return autoCommit([&]() -> std::optional<KBMApp> {
        if (auto found = findAppByAdamID(adamID))
            return found;
        auto created = createApp();
        if (!created)
            return std::nullopt;
        created->adamID = adamID;
        if (!update(*created))
            return std::nullopt;
        return created;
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

// ---- KBMIAPInfo

std::optional<KBMIAPInfo> KBXStoreContext::iapInfo(KBMObjectId id)
{
    KBXSQLiteQuery q(m_connection, "SELECT " KBX_IAP_COLS " FROM iap_info WHERE id = ?1", &m_error);
    q.bind(1, id);
    return first<KBMIAPInfo>(q, readIAP);
}

std::optional<KBMIAPInfo> KBXStoreContext::findIAPInfoByAdamID(const QString &adamID)
{
    if (adamID.isNull())
        return std::nullopt;
    KBXSQLiteQuery q(m_connection, "SELECT " KBX_IAP_COLS " FROM iap_info WHERE adamID = ?1 ORDER BY id LIMIT 1",
                     &m_error);
    q.bind(1, adamID);
    return first<KBMIAPInfo>(q, readIAP);
}

QList<KBMIAPInfo> KBXStoreContext::iapInfosOfApp(KBMObjectId appId)
{
    KBXSQLiteQuery q(m_connection, "SELECT " KBX_IAP_COLS " FROM iap_info WHERE belongTo = ?1 ORDER BY id", &m_error);
    q.bind(1, appId);
    return all<KBMIAPInfo>(q, readIAP);
}

QList<KBMIAPInfo> KBXStoreContext::readyForSaleIAPInfos(KBMObjectId appId)
{
    // '=' on text compares bytes: case and blanks matter.
    KBXSQLiteQuery q(m_connection,
                     "SELECT " KBX_IAP_COLS " FROM iap_info WHERE belongTo = ?1 AND status = 'readyForSale' ORDER BY id",
                     &m_error);
    q.bind(1, appId);
    return all<KBMIAPInfo>(q, readIAP);
}

QList<KBMIAPInfo> KBXStoreContext::readyForSaleIAPInfosOfTeam(KBMObjectId teamId)
{
    KBXSQLiteQuery q(m_connection,
                     "SELECT " KBX_IAP_COLS_I " FROM iap_info i JOIN app a ON i.belongTo = a.id"
                     " WHERE a.belongTo = ?1 AND i.status = 'readyForSale' ORDER BY i.belongTo, i.id",
                     &m_error);
    q.bind(1, teamId);
    return all<KBMIAPInfo>(q, readIAP);
}

std::optional<KBMIAPInfo> KBXStoreContext::createIAPInfo()
{
    return autoCommit([&]() -> std::optional<KBMIAPInfo> {
        KBXSQLiteQuery q(m_connection, "INSERT INTO iap_info DEFAULT VALUES", &m_error);
        if (!q.run())
            return std::nullopt;
        KBMIAPInfo i;
        i.id = sqlite3_last_insert_rowid(m_connection->handle());
        return i;
    });
}

std::optional<KBMIAPInfo> KBXStoreContext::findOrCreateIAPInfo(const QString &adamID)
{
    return autoCommit([&]() -> std::optional<KBMIAPInfo> {
        if (auto found = findIAPInfoByAdamID(adamID))
            return found;
        auto created = createIAPInfo();
        if (!created)
            return std::nullopt;
        created->adamID = adamID;
        if (!update(*created))
            return std::nullopt;
        return created;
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

// ---- KBMSaleRecord

std::optional<KBMSaleRecord> KBXStoreContext::saleRecord(KBMObjectId id)
{
    KBXSQLiteQuery q(m_connection, "SELECT " KBX_RECORD_COLS " FROM sale_record WHERE id = ?1", &m_error);
    q.bind(1, id);
    return first<KBMSaleRecord>(q, readRecord);
}

std::optional<KBMSaleRecord> KBXStoreContext::saleRecordForApp(KBMObjectId appId, double day)
{
    KBXSQLiteQuery q(m_connection,
                     "SELECT " KBX_RECORD_COLS " FROM sale_record WHERE belongTo = ?1 AND date = ?2 ORDER BY id LIMIT 1",
                     &m_error);
    q.bind(1, appId);
    q.bind(2, day);
    return first<KBMSaleRecord>(q, readRecord);
}

std::optional<KBMSaleRecord> KBXStoreContext::saleRecordForIAP(KBMObjectId iapId, double day)
{
    KBXSQLiteQuery q(m_connection,
                     "SELECT " KBX_RECORD_COLS " FROM sale_record WHERE belongToIAP = ?1 AND date = ?2"
                     " ORDER BY id LIMIT 1",
                     &m_error);
    q.bind(1, iapId);
    q.bind(2, day);
    return first<KBMSaleRecord>(q, readRecord);
}

std::optional<KBMSaleRecord> KBXStoreContext::saleRecordForOwner(const KBMSaleOwner &owner, double day)
{
    return owner.isApp() ? saleRecordForApp(owner.id, day) : saleRecordForIAP(owner.id, day);
}

QList<KBMSaleRecord> KBXStoreContext::saleRecordsOfApp(KBMObjectId appId)
{
    KBXSQLiteQuery q(m_connection, "SELECT " KBX_RECORD_COLS " FROM sale_record WHERE belongTo = ?1 ORDER BY date, id",
                     &m_error);
    q.bind(1, appId);
    return all<KBMSaleRecord>(q, readRecord);
}

QList<KBMSaleRecord> KBXStoreContext::saleRecordsOfIAP(KBMObjectId iapId)
{
    KBXSQLiteQuery q(m_connection,
                     "SELECT " KBX_RECORD_COLS " FROM sale_record WHERE belongToIAP = ?1 ORDER BY date, id", &m_error);
    q.bind(1, iapId);
    return all<KBMSaleRecord>(q, readRecord);
}

std::optional<KBMSaleRecord> KBXStoreContext::latestSaleRecordForTeam(KBMObjectId teamId)
{
    KBXSQLiteQuery q(m_connection,
                     "SELECT " KBX_RECORD_COLS_R " FROM sale_record r JOIN app a ON r.belongTo = a.id"
                     " WHERE a.belongTo = ?1 ORDER BY r.date DESC, r.id LIMIT 1",
                     &m_error);
    q.bind(1, teamId);
    return first<KBMSaleRecord>(q, readRecord);
}

std::optional<double> KBXStoreContext::latestDayForTeam(KBMObjectId teamId)
{
    const auto record = latestSaleRecordForTeam(teamId);
    if (!record)
        return std::nullopt;
    return record->date.value_or(0.0);
}

QList<KBMSaleRecord> KBXStoreContext::appSaleRecordsOfTeamOnDay(KBMObjectId teamId, double day)
{
    KBXSQLiteQuery q(m_connection,
                     "SELECT " KBX_RECORD_COLS_R " FROM sale_record r JOIN app a ON r.belongTo = a.id"
                     " WHERE a.belongTo = ?1 AND r.date = ?2"
                     " ORDER BY r.proceeds DESC, r.units DESC, a.adamID DESC, r.id",
                     &m_error);
    q.bind(1, teamId);
    q.bind(2, day);
    return all<KBMSaleRecord>(q, readRecord);
}

QList<KBMSaleRecord> KBXStoreContext::iapSaleRecordsOfTeamOnDay(KBMObjectId teamId, double day)
{
    KBXSQLiteQuery q(m_connection,
                     "SELECT " KBX_RECORD_COLS_R " FROM sale_record r JOIN iap_info i ON r.belongToIAP = i.id"
                     " JOIN app a ON i.belongTo = a.id WHERE a.belongTo = ?1 AND r.date = ?2"
                     " ORDER BY r.proceeds DESC, r.units DESC, r.id",
                     &m_error);
    q.bind(1, teamId);
    q.bind(2, day);
    return all<KBMSaleRecord>(q, readRecord);
}

QList<KBMSaleRecord> KBXStoreContext::appSaleRecordsOfTeamBetween(KBMObjectId teamId, double fromDay, double toDay)
{
    KBXSQLiteQuery q(m_connection,
                     "SELECT " KBX_RECORD_COLS_R " FROM sale_record r JOIN app a ON r.belongTo = a.id"
                     " WHERE a.belongTo = ?1 AND r.date >= ?2 AND r.date <= ?3 ORDER BY r.belongTo, r.date, r.id",
                     &m_error);
    q.bind(1, teamId);
    q.bind(2, fromDay);
    q.bind(3, toDay);
    return all<KBMSaleRecord>(q, readRecord);
}

QList<KBMSaleRecord> KBXStoreContext::iapSaleRecordsOfTeamBetween(KBMObjectId teamId, double fromDay, double toDay)
{
    KBXSQLiteQuery q(m_connection,
                     "SELECT " KBX_RECORD_COLS_R " FROM sale_record r JOIN iap_info i ON r.belongToIAP = i.id"
                     " JOIN app a ON i.belongTo = a.id WHERE a.belongTo = ?1 AND r.date >= ?2 AND r.date <= ?3"
                     " ORDER BY r.belongToIAP, r.date, r.id",
                     &m_error);
    q.bind(1, teamId);
    q.bind(2, fromDay);
    q.bind(3, toDay);
    return all<KBMSaleRecord>(q, readRecord);
}

QList<KBMSaleRecord> KBXStoreContext::readyForSaleIAPSaleRecordsOfTeamBetween(KBMObjectId teamId, double fromDay,
                                                                             double toDay)
{
    KBXSQLiteQuery q(m_connection,
                     "SELECT " KBX_RECORD_COLS_R " FROM sale_record r JOIN iap_info i ON r.belongToIAP = i.id"
                     " JOIN app a ON i.belongTo = a.id WHERE a.belongTo = ?1 AND i.status = 'readyForSale'"
                     " AND r.date >= ?2 AND r.date <= ?3 ORDER BY r.belongToIAP, r.date, r.id",
                     &m_error);
    q.bind(1, teamId);
    q.bind(2, fromDay);
    q.bind(3, toDay);
    return all<KBMSaleRecord>(q, readRecord);
}

std::optional<KBMSaleRecord> KBXStoreContext::createSaleRecord()
{
    return autoCommit([&]() -> std::optional<KBMSaleRecord> {
        KBXSQLiteQuery q(m_connection, "INSERT INTO sale_record DEFAULT VALUES", &m_error);
        if (!q.run())
            return std::nullopt;
        KBMSaleRecord r;
        r.id = sqlite3_last_insert_rowid(m_connection->handle());
        return r;
    });
}

std::optional<KBMSaleRecord> KBXStoreContext::findOrCreateSaleRecord(const KBMSaleOwner &owner, double day,
                                                                     bool *created)
{
    if (created)
        *created = false;
    return autoCommit([&]() -> std::optional<KBMSaleRecord> {
        if (auto found = saleRecordForOwner(owner, day))
            return found;
        KBXSQLiteQuery q(m_connection, "INSERT INTO sale_record (date, belongTo, belongToIAP) VALUES (?1, ?2, ?3)",
                         &m_error);
        q.bind(1, day);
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
    return autoCommit([&]() -> KBMSaleWrite {
        KBMSaleWrite result;
        if (auto found = saleRecordForOwner(owner, day)) {
            result.record = *found;
            result.unitsRose = found->units.value_or(0) < units;
            if (found->units == units && found->proceeds == proceeds) {
                result.ok = true;
                return result;
            }
            KBXSQLiteQuery q(m_connection, "UPDATE sale_record SET units = ?2, proceeds = ?3 WHERE id = ?1",
                             &m_error);
            q.bind(1, found->id);
            q.bind(2, units);
            q.bind(3, double(proceeds));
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
            result.unitsRose = 0 < units;
        }
        result.record.units = units;
        result.record.proceeds = proceeds;
        result.ok = true;
        return result;
    });
}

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
