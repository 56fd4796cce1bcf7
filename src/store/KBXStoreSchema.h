#pragma once

#include "util/KBXError.h"

#include <optional>

class KBXSQLiteConnection;

// The store's schema and its versions. The version lives in PRAGMA user_version;
// each step upgrades the schema by one version, and a new file runs every step,
// so a new store and an upgraded one are built the same way.
//
// Version 1: the five tables with their key and relationship indexes.
// Version 2: adds the app's `version` column and keys sale records by owner and
//            day with one index each for apps and purchases.
// Version 3: the store's own metadata (store_meta), a key-value table; it holds
//            when the file last passed its integrity check.
// Version 4: the account's kind and API key fields, proceeds per currency
//            (sale_amount) and the days still waiting for their report (pending_day).
// Version 5: each sale record has one owner, an app or a purchase, so each of the
//            two owner-and-day indexes holds only the records of its kind of owner
//            (a record no longer costs an entry in the other one).
//
// To add a version: append its SQL as one more step in KBXStoreSchema.cpp and raise
// CurrentVersion; the step runs inside the upgrade's transaction.
//
// Integrity: a full read of the file (PRAGMA quick_check) costs time in proportion
// to its size, so it is not run on every open. It runs when the file is created or
// upgraded, when the last check is a day old or more (or its time is unknown or in
// the future), and after a store operation met a damaged file.
namespace KBXStoreSchema {
inline constexpr int CurrentVersion = 5;
inline constexpr double IntegrityCheckInterval = 86400.0; // seconds

enum class OpenProblem {
    None,
    Transient,    // busy, disk full, out of memory, I/O trouble: leave the file alone
    Unusable,     // corrupt, not a database, unreadable, a foreign schema or a newer version
};

// Reads the file without changing it: its schema version, whether it is a store of
// ours and, when due (see above; forceCheck makes it due), its integrity. nowSeconds
// is the present time. Sets problem to tell a damaged file (move it aside) from a
// passing failure, and checked to whether the integrity check ran (and passed).
KBXOptError inspect(KBXSQLiteConnection &connection, double nowSeconds, bool forceCheck, OpenProblem *problem,
                    bool *checked);
// Whether the integrity check is due for a file last checked at lastCheck (none:
// never, or unknown).
bool integrityCheckDue(std::optional<double> lastCheck, double nowSeconds);
// Records a passed check at the given time; needs the current schema.
KBXOptError recordIntegrityCheck(KBXSQLiteConnection &connection, double nowSeconds);
// Forgets the last check, so that the next open checks the file again.
void forgetIntegrityCheck(KBXSQLiteConnection &connection);
// Whether an error says the file itself is damaged.
bool isDamage(const KBXError &error);
// Brings the schema of an open connection to CurrentVersion in one transaction.
KBXOptError migrate(KBXSQLiteConnection &connection, OpenProblem *problem);
// How a failure to open or read the file is to be treated.
OpenProblem classify(const KBXError &error);
} // namespace KBXStoreSchema
