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

// Accounts of either kind; an account made before kinds existed signed in with
// an Apple ID. An API key account's proceeds come per currency: each record keeps
// its amounts with their dollar values (none while no rate is known), and a team
// keeps the days whose reports the service has not published yet.
const char *const SchemaV3 =
    "ALTER TABLE account ADD COLUMN kind TEXT DEFAULT 'appleID';"
    "ALTER TABLE account ADD COLUMN issuerID TEXT;"
    "ALTER TABLE account ADD COLUMN keyID TEXT;"
    "ALTER TABLE account ADD COLUMN vendorNumber TEXT;"
    "UPDATE account SET kind = 'appleID' WHERE kind IS NULL;"
    "CREATE TABLE sale_amount (record INTEGER NOT NULL REFERENCES sale_record(id) ON DELETE CASCADE,"
    " currency TEXT NOT NULL, amount REAL NOT NULL, dollars REAL, PRIMARY KEY (record, currency));"
    "CREATE TABLE pending_day (team INTEGER NOT NULL REFERENCES team(id) ON DELETE CASCADE,"
    " date REAL NOT NULL, PRIMARY KEY (team, date));";

// Step i upgrades version i to version i + 1.
const char *const Steps[KBXStoreSchema::CurrentVersion] = {SchemaV1, SchemaV2, SchemaV3};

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

KBXOptError KBXStoreSchema::inspect(KBXSQLiteConnection &connection, OpenProblem *problem)
{
    *problem = OpenProblem::None;
    // An unreadable file fails here already (SQLITE_NOTADB, SQLITE_CORRUPT).
    KBXOptError error;
    const auto check = connection.queryText("PRAGMA quick_check", &error);
    if (!check) {
        *problem = classify(*error);
        return error;
    }
    if (*check != QLatin1String("ok")) {
        *problem = OpenProblem::Unusable;
        return unusable(QStringLiteral("The store failed its integrity check: %1")
                            .arg(check->section(QLatin1Char('\n'), 0, 1).simplified()));
    }
    int version = 0;
    return checkVersion(connection, &version, problem);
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
