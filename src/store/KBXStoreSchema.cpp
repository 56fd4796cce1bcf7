#include "store/KBXStoreSchema.h"

#include "store/KBXSQLite.h"

#include <sqlite3.h>

namespace {
// Delete rules (what goes when an account is removed at sign-out):
// - account -> teams: SET NULL. A team can be shared by several Apple IDs and the
//   current team is found by provider id across accounts, so removing one account
//   must not take away the teams, apps and figures another account still shows.
//   Its teams simply lose their owner until a sign-in lists them again.
// - team -> apps, app -> purchases: SET NULL, for the same reason (nothing but
//   sign-out deletes, and that only deletes accounts).
// - app -> records, purchase -> records: CASCADE; a record without its owner is
//   never shown and could never be found again.
const char *const SchemaV1 =
    "CREATE TABLE account (id INTEGER PRIMARY KEY, email TEXT);"
    "CREATE TABLE team (id INTEGER PRIMARY KEY, providerId TEXT, name TEXT, subType TEXT,"
    " belongTo INTEGER REFERENCES account(id) ON DELETE SET NULL);"
    "CREATE TABLE app (id INTEGER PRIMARY KEY, adamID TEXT, name TEXT, bundleID TEXT, type TEXT,"
    " appType TEXT, vendorID TEXT, iconUrl TEXT,"
    " belongTo INTEGER REFERENCES team(id) ON DELETE SET NULL);"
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
    "CREATE INDEX sale_record_belongToIAP ON sale_record(belongToIAP);";

const char *const SchemaV2 =
    "ALTER TABLE app ADD COLUMN version TEXT;"
    "DROP INDEX sale_record_belongTo;"
    "DROP INDEX sale_record_belongToIAP;"
    "CREATE INDEX sale_record_app_day ON sale_record(belongTo, date);"
    "CREATE INDEX sale_record_iap_day ON sale_record(belongToIAP, date);";

const char *const SchemaV3 = "CREATE TABLE store_meta (key TEXT PRIMARY KEY, value) WITHOUT ROWID;";

// Accounts of either kind; an account made before kinds existed signed in with
// an Apple ID. An API key account's proceeds come per currency: each record keeps
// its amounts with their dollar values (none while no rate is known), and a team
// keeps the days whose reports the service has not published yet.
const char *const SchemaV4 =
    "ALTER TABLE account ADD COLUMN kind TEXT DEFAULT 'appleID';"
    "ALTER TABLE account ADD COLUMN issuerID TEXT;"
    "ALTER TABLE account ADD COLUMN keyID TEXT;"
    "ALTER TABLE account ADD COLUMN vendorNumber TEXT;"
    "UPDATE account SET kind = 'appleID' WHERE kind IS NULL;"
    "CREATE TABLE sale_amount (record INTEGER NOT NULL REFERENCES sale_record(id) ON DELETE CASCADE,"
    " currency TEXT NOT NULL, amount REAL NOT NULL, dollars REAL, PRIMARY KEY (record, currency));"
    "CREATE TABLE pending_day (team INTEGER NOT NULL REFERENCES team(id) ON DELETE CASCADE,"
    " date REAL NOT NULL, PRIMARY KEY (team, date));";

const char *const SchemaV5 =
    "DROP INDEX sale_record_app_day;"
    "DROP INDEX sale_record_iap_day;"
    "CREATE INDEX sale_record_app_day ON sale_record(belongTo, date) WHERE belongTo IS NOT NULL;"
    "CREATE INDEX sale_record_iap_day ON sale_record(belongToIAP, date) WHERE belongToIAP IS NOT NULL;";

// Step i upgrades version i to version i + 1.
const char *const Steps[KBXStoreSchema::CurrentVersion] = {SchemaV1, SchemaV2, SchemaV3, SchemaV4, SchemaV5};

// The store_meta key of the time (seconds since 1970) of the last passed integrity check.
const char *const IntegrityCheckedAtSql = "SELECT value FROM store_meta WHERE key = 'integrityCheckedAt'";

KBXError unusable(const QString &message)
{
    return KBXError(QString::fromLatin1(KBXErrorDomain::Store), SQLITE_NOTADB, message);
}
} // namespace

KBXStoreSchema::OpenProblem KBXStoreSchema::classify(const KBXError &error)
{
    switch (int(error.code & 0xff)) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_NOMEM:
    case SQLITE_IOERR:
    case SQLITE_INTERRUPT:
        return OpenProblem::Transient;
    default:
        return OpenProblem::Unusable;
    }
}

namespace {
// Checks the version and the tables of a file; runs inside or outside a transaction.
KBXOptError checkVersion(KBXSQLiteConnection &connection, int *version, KBXStoreSchema::OpenProblem *problem)
{
    KBXOptError error;
    const auto versionText = connection.queryText("PRAGMA user_version", &error);
    const auto tableCount = connection.queryText("SELECT count(*) FROM sqlite_master", &error);
    if (!versionText || !tableCount) {
        *problem = KBXStoreSchema::classify(*error);
        return error;
    }
    *version = versionText->toInt();
    if (*version > KBXStoreSchema::CurrentVersion) {
        *problem = KBXStoreSchema::OpenProblem::Unusable;
        return unusable(QStringLiteral("The store was written by a newer version (schema %1)").arg(*version));
    }
    if (*version == 0 && tableCount->toInt() != 0) {
        *problem = KBXStoreSchema::OpenProblem::Unusable;
        return unusable(QStringLiteral("The file is not a Korbex store"));
    }
    return std::nullopt;
}
} // namespace

bool KBXStoreSchema::isDamage(const KBXError &error)
{
    const int primary = int(error.code & 0xff);
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool KBXStoreSchema::integrityCheckDue(std::optional<double> lastCheck, double nowSeconds)
{
    // A time ahead of the clock (the clock was set back) proves nothing.
    return !lastCheck || *lastCheck > nowSeconds || nowSeconds - *lastCheck >= IntegrityCheckInterval;
}

namespace {
std::optional<double> lastIntegrityCheck(KBXSQLiteConnection &connection)
{
    KBXOptError error;
    const auto text = connection.queryText(IntegrityCheckedAtSql, &error);
    bool ok = false;
    const double value = text ? text->toDouble(&ok) : 0.0;
    return ok ? std::optional<double>(value) : std::nullopt;
}

KBXOptError quickCheck(KBXSQLiteConnection &connection, KBXStoreSchema::OpenProblem *problem)
{
    // An unreadable file fails here already (SQLITE_NOTADB, SQLITE_CORRUPT).
    KBXOptError error;
    const auto check = connection.queryText("PRAGMA quick_check", &error);
    if (!check) {
        *problem = KBXStoreSchema::classify(*error);
        return error;
    }
    if (*check != QLatin1String("ok")) {
        *problem = KBXStoreSchema::OpenProblem::Unusable;
        return unusable(QStringLiteral("The store failed its integrity check: %1")
                            .arg(check->section(QLatin1Char('\n'), 0, 1).simplified()));
    }
    return std::nullopt;
}
} // namespace

KBXOptError KBXStoreSchema::inspect(KBXSQLiteConnection &connection, double nowSeconds, bool forceCheck,
                                    OpenProblem *problem, bool *checked)
{
    *problem = OpenProblem::None;
    *checked = false;
    int version = 0;
    if (auto e = checkVersion(connection, &version, problem))
        return e;
    // A new file, an upgrade and a file that met trouble are checked before anything
    // is changed, so that a damaged file is moved aside as it was; the others once a day.
    const bool due = forceCheck || version < CurrentVersion || integrityCheckDue(lastIntegrityCheck(connection), nowSeconds);
    if (!due)
        return std::nullopt;
    if (auto e = quickCheck(connection, problem))
        return e;
    *checked = true;
    return std::nullopt;
}

KBXOptError KBXStoreSchema::recordIntegrityCheck(KBXSQLiteConnection &connection, double nowSeconds)
{
    KBXOptError error;
    KBXSQLiteQuery query(&connection, "INSERT OR REPLACE INTO store_meta (key, value) VALUES ('integrityCheckedAt', ?1)",
                         &error);
    query.bind(1, nowSeconds);
    query.run();
    return error;
}

void KBXStoreSchema::forgetIntegrityCheck(KBXSQLiteConnection &connection)
{
    // Best effort: a file too damaged to take this write is checked anyway, since
    // its next open fails to read the time as well.
    connection.exec("DELETE FROM store_meta WHERE key = 'integrityCheckedAt'");
}

KBXOptError KBXStoreSchema::migrate(KBXSQLiteConnection &connection, OpenProblem *problem)
{
    *problem = OpenProblem::None;
    auto fail = [&](KBXError error, OpenProblem kind) -> KBXOptError {
        connection.exec("ROLLBACK");
        *problem = kind;
        return error;
    };

    if (auto e = connection.exec("BEGIN IMMEDIATE"))
        return fail(*e, classify(*e));
    // Read the version under the write lock: another process may have just
    // created or upgraded the same file.
    int version = 0;
    if (auto e = checkVersion(connection, &version, problem))
        return fail(*e, *problem);
    for (int step = version; step < CurrentVersion; ++step) {
        if (auto e = connection.exec(Steps[step]))
            return fail(*e, classify(*e));
    }
    if (version != CurrentVersion) {
        const QByteArray pragma = "PRAGMA user_version = " + QByteArray::number(CurrentVersion);
        if (auto e = connection.exec(pragma.constData()))
            return fail(*e, classify(*e));
    }
    if (auto e = connection.exec("COMMIT"))
        return fail(*e, classify(*e));
    return std::nullopt;
}
