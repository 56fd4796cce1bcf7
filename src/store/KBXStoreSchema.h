#pragma once

#include "util/KBXError.h"

class KBXSQLiteConnection;

// The store's schema and its versions. The version lives in PRAGMA user_version;
// each step upgrades the schema by one version, and a new file runs every step,
// so a new store and an upgraded one are built the same way.
//
// Version 1: the five tables with their key and relationship indexes.
// Version 2: adds the app's `version` column and keys sale records by owner and
//            day with one index each for apps and purchases.
// Version 3: the account's kind and API key fields, proceeds per currency
//            (sale_amount) and the days still waiting for their report (pending_day).
namespace KBXStoreSchema {
inline constexpr int CurrentVersion = 3;

enum class OpenProblem {
    None,
    Transient,    // busy, disk full, out of memory, I/O trouble: leave the file alone
    Unusable,     // corrupt, not a database, unreadable, a foreign schema or a newer version
};

// Reads the file without changing it: integrity, schema version, whether it is
// a store of ours. Sets problem to tell a damaged file (move it aside) from a
// passing failure.
KBXOptError inspect(KBXSQLiteConnection &connection, OpenProblem *problem);
// Brings the schema of an open connection to CurrentVersion in one transaction.
KBXOptError migrate(KBXSQLiteConnection &connection, OpenProblem *problem);
// How a failure to open or read the file is to be treated.
OpenProblem classify(const KBXError &error);
} // namespace KBXStoreSchema
