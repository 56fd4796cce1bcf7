#pragma once

// An in-memory store for the report parser targets: the current schema, one team
// ("fuzz-team") and one app ("1410000000", the first app of the sandbox's replies),
// committed once. Each input is parsed inside a transaction that is rolled back
// afterwards, so every input meets the same store.

#include "KBXFuzz.h"

#include "store/KBXSQLite.h"
#include "store/KBXStoreContext.h"
#include "store/KBXStoreSchema.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace KBXFuzz {

struct Store {
    KBXSQLiteConnection connection;
    std::unique_ptr<KBXStoreContext> context;
    KBMObjectId teamId = 0;
    KBMObjectId appId = 0;

    Store()
    {
        KBX_FUZZ_CHECK(!connection.open(QStringLiteral(":memory:"), true));
        KBXStoreSchema::OpenProblem problem = KBXStoreSchema::OpenProblem::None;
        KBX_FUZZ_CHECK(!KBXStoreSchema::migrate(connection, &problem));
        context = std::make_unique<KBXStoreContext>(&connection, false);
        KBX_FUZZ_CHECK(!connection.exec("BEGIN"));
        const auto team = context->findOrCreateTeam(QStringLiteral("fuzz-team"));
        auto app = context->findOrCreateApp(QStringLiteral("1410000000"));
        KBX_FUZZ_CHECK(team && app);
        app->belongTo = team->id;
        KBX_FUZZ_CHECK(context->update(*app));
        KBX_FUZZ_CHECK(!connection.exec("COMMIT"));
        teamId = team->id;
        appId = app->id;
    }

    // Runs fn in a transaction that is rolled back afterwards; the store must not fail.
    template <typename Fn>
    void rolledBack(Fn &&fn)
    {
        KBX_FUZZ_CHECK(!connection.exec("BEGIN"));
        fn(*context);
        KBX_FUZZ_CHECK(!context->error());
        KBX_FUZZ_CHECK(!connection.exec("ROLLBACK"));
        context->clearError();
    }
};

inline Store &store()
{
    static Store shared;
    return shared;
}

// The input as JSON; undefined when it is not a JSON document.
inline QJsonValue json(const uint8_t *data, size_t size)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes(data, size), &error);
    if (error.error != QJsonParseError::NoError)
        return QJsonValue(QJsonValue::Undefined);
    if (doc.isArray())
        return doc.array();
    return doc.object();
}

// An array as the input holds it, or the array under `key` of an object (the reply).
inline QJsonArray listOf(const QJsonValue &value, QLatin1String key)
{
    return value.isArray() ? value.toArray() : value.toObject().value(key).toArray();
}

} // namespace KBXFuzz
