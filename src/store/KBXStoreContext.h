#pragma once

#include "store/KBMEntities.h"
#include "util/KBXError.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

class KBXSQLiteConnection;

// The columns the sales summary shows of an app or an in-app purchase.
struct KBMOwnerColumns {
    KBMObjectId id = 0;
    QString adamID;
    QString name;
    QString iconUrl;          // apps only
    KBMObjectId belongTo = 0; // an app's team, a purchase's app
};

// One sale record's figures: its owner (app or purchase), day, units and proceeds,
// with NULL units and proceeds read as 0.
struct KBMDayFigures {
    KBMObjectId owner = 0;
    double date = 0;
    qint64 units = 0;
    float proceeds = 0;
    KBMObjectId id = 0; // the record's

    // The order of a range: by owner, then date, then id.
    bool operator<(const KBMDayFigures &o) const
    {
        return owner != o.owner ? owner < o.owner : date != o.date ? date < o.date : id < o.id;
    }
};

// One day's figures of an owner, for a record to be inserted.
struct KBMSaleFigures {
    double day = 0;
    qint64 units = 0;
    float proceeds = 0;
};

// Result of writing one day's figures through the find-or-create path.
struct KBMSaleWrite {
    KBMSaleRecord record;
    bool created = false;   // no record of this owner and day existed
    bool unitsRose = false; // the stored units (0 when empty) were below the new units
    bool ok = false;        // false when the store failed (see KBXStoreContext::error())
};

// A working set over the store: typed reads and writes on one SQLite connection.
//
// There are two kinds. The main context (KBXStore::mainContext()) belongs to the
// main thread; its reads always see the latest committed transaction, and its few
// writes (deleting an account at sign-out) are committed at once. A write context
// exists only inside KBXStore::performWrite(): it runs on the store's writer thread
// inside one transaction and sees its own changes before they are committed.
//
// Objects are plain values keyed by their id, so an object of one context is
// brought into another by fetching it there by id (account(id), team(id), ...).
// A created object has its permanent id at once.
//
// Keys are compared as exact texts. "First" means the lowest id (oldest object).
// Operations never throw: on a store failure lookups give nothing, writes give
// false or nullopt, and error() holds the first failure of the transaction.
class KBXStoreContext {
public:
    explicit KBXStoreContext(KBXSQLiteConnection *connection, bool isMain);
    KBXStoreContext(const KBXStoreContext &) = delete;
    KBXStoreContext &operator=(const KBXStoreContext &) = delete;

    bool isMainContext() const { return m_isMain; }
    bool isValid() const;
    // The first failure since the transaction began (or since clearError()).
    const KBXOptError &error() const { return m_error; }
    void clearError() { m_error.reset(); }
    // Makes the surrounding write transaction fail: it is rolled back and its
    // completion receives this error. The first recorded error wins.
    void fail(const KBXError &error);

    qint64 count(KBMEntity entity);

    // ---- KBMAccount (key: email)
    std::optional<KBMAccount> account(KBMObjectId id);
    std::optional<KBMAccount> findAccountByEmail(const QString &email);
    std::optional<KBMAccount> firstAccount();
    QList<KBMAccount> allAccounts(); // in id order ("the order the store returns")
    std::optional<KBMAccount> createAccount();
    std::optional<KBMAccount> findOrCreateAccount(const QString &email); // sets email on creation
    bool update(const KBMAccount &account);
    // Deletes every account with this e-mail; the delete rules keep its teams and
    // everything under them for the other accounts. Returns how many went
    // (0 on failure, see error()).
    int deleteAccountsWithEmail(const QString &email);

    // ---- KBMTeam (key: providerId, across all accounts)
    std::optional<KBMTeam> team(KBMObjectId id);
    std::optional<KBMTeam> findTeamByProviderId(const QString &providerId);
    QList<KBMTeam> teamsOfAccount(KBMObjectId accountId); // id order
    std::optional<KBMTeam> createTeam();
    std::optional<KBMTeam> findOrCreateTeam(const QString &providerId); // sets providerId on creation
    bool update(const KBMTeam &team);

    // ---- KBMApp (key: adamID, across all teams)
    std::optional<KBMApp> app(KBMObjectId id);
    std::optional<KBMApp> findAppByAdamID(const QString &adamID);
    QList<KBMApp> appsOfTeam(KBMObjectId teamId); // sorted by adamID as text, descending
    QStringList adamIDsOfTeam(KBMObjectId teamId); // the adamIDs of appsOfTeam(), in its order
    QList<KBMApp> allApps();                      // id order
    std::optional<KBMApp> createApp();
    std::optional<KBMApp> findOrCreateApp(const QString &adamID); // sets adamID on creation
    // A new app with every field of `values` (its id is ignored) in one insert.
    std::optional<KBMApp> insertApp(const KBMApp &values);
    bool update(const KBMApp &app);
    // The id of findAppByAdamID(adamID) without reading the app's other columns.
    std::optional<KBMObjectId> findAppIdByAdamID(const QString &adamID);
    // Every app's id by its adamID (the first app of each adamID), in one query.
    QHash<QString, KBMObjectId> appIdsByAdamID();

    // ---- KBMIAPInfo (key: adamID, across all apps)
    std::optional<KBMIAPInfo> iapInfo(KBMObjectId id);
    std::optional<KBMIAPInfo> findIAPInfoByAdamID(const QString &adamID);
    QList<KBMIAPInfo> iapInfosOfApp(KBMObjectId appId); // id order
    // The app's purchases whose status is exactly "readyForSale" (id order).
    QList<KBMIAPInfo> readyForSaleIAPInfos(KBMObjectId appId);
    // The same for every app of a team in one query, ordered by app, then id.
    QList<KBMIAPInfo> readyForSaleIAPInfosOfTeam(KBMObjectId teamId);
    std::optional<KBMIAPInfo> createIAPInfo();
    std::optional<KBMIAPInfo> findOrCreateIAPInfo(const QString &adamID); // sets adamID on creation
    // A new purchase with every field of `values` (its id is ignored) in one insert.
    std::optional<KBMIAPInfo> insertIAPInfo(const KBMIAPInfo &values);
    bool update(const KBMIAPInfo &iapInfo);
    // Every purchase's id by its adamID (the first purchase of each adamID), in one query.
    QHash<QString, KBMObjectId> iapInfoIdsByAdamID();

    // ---- KBMSaleRecord (key: owner and date)
    std::optional<KBMSaleRecord> saleRecord(KBMObjectId id);
    // "belongTo = app AND date = day"
    std::optional<KBMSaleRecord> saleRecordForApp(KBMObjectId appId, double day);
    // "belongToIAP = purchase AND date = day"
    std::optional<KBMSaleRecord> saleRecordForIAP(KBMObjectId iapId, double day);
    std::optional<KBMSaleRecord> saleRecordForOwner(const KBMSaleOwner &owner, double day);
    QList<KBMSaleRecord> saleRecordsOfApp(KBMObjectId appId); // by date, ascending
    QList<KBMSaleRecord> saleRecordsOfIAP(KBMObjectId iapId); // by date, ascending
    // The owner's records with fromDay <= date <= toDay, in id order.
    QList<KBMSaleRecord> saleRecordsOfOwnerBetween(const KBMSaleOwner &owner, double fromDay, double toDay);

    // Team queries; purchases' records have no app, so the app queries never see them.
    // The app record with the greatest date among the team's apps ("belongTo.belongTo").
    std::optional<KBMSaleRecord> latestSaleRecordForTeam(KBMObjectId teamId);
    std::optional<double> latestDayForTeam(KBMObjectId teamId);
    // "date = day AND belongTo.belongTo = team", sorted by proceeds, units and the
    // app's adamID (as text), each descending.
    QList<KBMSaleRecord> appSaleRecordsOfTeamOnDay(KBMObjectId teamId, double day);
    // "date = day AND belongToIAP.belongTo.belongTo = team", by proceeds, then units, descending.
    QList<KBMSaleRecord> iapSaleRecordsOfTeamOnDay(KBMObjectId teamId, double day);
    // Every record of the team's apps with fromDay <= date <= toDay, by app then date.
    QList<KBMSaleRecord> appSaleRecordsOfTeamBetween(KBMObjectId teamId, double fromDay, double toDay);
    // Every record of the purchases of the team's apps in the range, by purchase then date.
    QList<KBMSaleRecord> iapSaleRecordsOfTeamBetween(KBMObjectId teamId, double fromDay, double toDay);
    // The same for the team's ready-for-sale purchases only (the ones the sales view
    // shows), by purchase then date.
    QList<KBMSaleRecord> readyForSaleIAPSaleRecordsOfTeamBetween(KBMObjectId teamId, double fromDay, double toDay);

    // The same team queries reading only the columns the sales summary shows, into
    // flat arrays (records without a date are left out).
    // appsOfTeam(): adamID descending.
    std::vector<KBMOwnerColumns> appColumnsOfTeam(KBMObjectId teamId);
    // readyForSaleIAPInfosOfTeam(): by app, then id.
    std::vector<KBMOwnerColumns> readyForSaleIAPColumnsOfTeam(KBMObjectId teamId);
    // appSaleRecordsOfTeamOnDay() and iapSaleRecordsOfTeamOnDay(), in their orders.
    std::vector<KBMDayFigures> appFiguresOfTeamOnDay(KBMObjectId teamId, double day);
    std::vector<KBMDayFigures> iapFiguresOfTeamOnDay(KBMObjectId teamId, double day);
    // appSaleRecordsOfTeamBetween() and readyForSaleIAPSaleRecordsOfTeamBetween(),
    // in the order of the store's scan (usually by owner, date and id already; sort
    // with KBMDayFigures::operator< to be sure).
    std::vector<KBMDayFigures> appFiguresOfTeamBetween(KBMObjectId teamId, double fromDay, double toDay);
    std::vector<KBMDayFigures> readyForSaleIAPFiguresOfTeamBetween(KBMObjectId teamId, double fromDay, double toDay);

    std::optional<KBMSaleRecord> createSaleRecord();
    // The owner's record of that day, created (with date and owner set) when none exists.
    std::optional<KBMSaleRecord> findOrCreateSaleRecord(const KBMSaleOwner &owner, double day,
                                                        bool *created = nullptr);
    // Find-or-create the owner's record of the day and set units and proceeds.
    KBMSaleWrite writeSaleRecord(const KBMSaleOwner &owner, double day, qint64 units, float proceeds);
    // The same when the caller has already looked the record up: `existing` is the
    // owner's first record of the day, or nothing when it has none.
    KBMSaleWrite writeSaleRecord(const KBMSaleOwner &owner, double day, qint64 units, float proceeds,
                                 const std::optional<KBMSaleRecord> &existing);
    bool update(const KBMSaleRecord &record);
    // Inserts a new record for each of the days (which the owner has no record of),
    // several to a statement, in the order given; false when the store failed.
    bool insertSaleRecords(const KBMSaleOwner &owner, const KBMSaleFigures *days, qsizetype count);

    // ---- Proceeds per currency of a record (key: record and currency)
    // Replaces the record's amounts with these (an empty list removes them).
    bool setSaleAmounts(KBMObjectId recordId, const QList<KBMSaleAmount> &amounts);
    QList<KBMSaleAmount> saleAmounts(KBMObjectId recordId); // by currency
    // The amounts of every record of the team's apps and purchases on that day, by record id.
    QHash<KBMObjectId, QList<KBMSaleAmount>> saleAmountsOfTeamOnDay(KBMObjectId teamId, double day);
    // The currencies of the team's records of that day (apps and purchases) that
    // have no dollar value, sorted.
    QStringList unconvertedCurrenciesOfTeamOnDay(KBMObjectId teamId, double day);

    // ---- Days whose report the service has not published yet, per team
    bool setPendingDays(KBMObjectId teamId, const QList<double> &days);
    QList<double> pendingDaysOfTeam(KBMObjectId teamId); // ascending

private:
    friend class KBXStore;
    // Write transaction control, used by KBXStore.
    bool begin();
    bool commit();
    void rollback();
    bool inTransaction() const { return m_inTransaction; }
    qint64 changeCount() const;

    // Runs a write of the main context in a transaction of its own.
    template <typename Fn>
    auto autoCommit(Fn &&fn) -> decltype(fn());

    // Typed reads and writes shared by the entities (defined in the .cpp, which
    // alone uses them). sql must be a string literal: statements are cached by address.
    template <typename T, typename... Args>
    std::optional<T> selectOne(const char *sql, const Args &...args);
    template <typename T, typename... Args>
    QList<T> selectAll(const char *sql, const Args &...args);
    template <typename T, typename... Args>
    std::vector<T> selectFlat(const char *sql, const Args &...args);
    template <typename T, typename Bind>
    std::optional<T> insertRow(const char *sql, T values, Bind &&bind);
    template <typename T>
    std::optional<T> insertEmpty(const char *sql);
    template <typename T>
    std::optional<T> findOrCreateByKey(const QString &key, QString T::*keyField,
                                       std::optional<T> (KBXStoreContext::*find)(const QString &),
                                       std::optional<T> (KBXStoreContext::*create)());

    KBXSQLiteConnection *m_connection;
    bool m_isMain;
    bool m_inTransaction = false;
    KBXOptError m_error;
};
