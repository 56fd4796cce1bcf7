/*
 * Tests the account module's parsers of summary, in-app purchase and sales replies against a fresh
 * store and settings made for each test. Helpers turn single-quoted JSON into values, run one
 * parse until its completion callback fires, and seed teams or apps through store writes that are
 * waited on before the test reads them. Each test feeds a reply and then checks the stored apps,
 * purchases and sale records through the store's main context. init must run before every test so
 * the module is rebuilt around the new store and settings.
 */
#include "application/KBXITCModule.h"
#include "platform/KBXSettings.h"
#include "store/KBXStore.h"
#include "support/KBXTestEnv.h"
#include "util/KBXCalendarDay.h"

#include <QJsonDocument>
#include <QtTest>

#include <memory>

namespace {
// JSON written with single quotes, which keeps the fixtures readable.
QJsonValue j(const char *text)
{
    QByteArray bytes(text);
    // Fixtures therefore cannot hold an apostrophe inside a string, since every single quote
    // becomes a double quote.
    bytes.replace('\'', '"');
    QJsonParseError error;
    // Wrapping the text in brackets lets a fixture be any JSON value, not just an object or array.
    // For example, "'summaries'" parses as ["summaries"], and the bare string is returned.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + bytes + "]", &error);
    // A bad fixture stops the whole run with qFatal instead of failing a single test.
    if (error.error != QJsonParseError::NoError)
        qFatal("bad fixture %s: %s", text, qPrintable(error.errorString()));
    return doc.array().first();
}

// The optional day key is dereferenced without a check, so only well-formed day texts may be
// passed.
double day(const char *text) { return *KBXCalendarDay::dayKeyFromDayText(QString::fromLatin1(text)); }
} // namespace

class TestParsers : public QObject {
    Q_OBJECT

    std::unique_ptr<KBXSettings> m_settings;
    std::unique_ptr<KBXStore> m_store;
    std::unique_ptr<KBXITCModule> m_itc;
    // Counts the tests, giving each one its own directory so no store or settings file carries
    // over.
    int m_round = 0;

    KBXStoreContext *db() const { return m_store->mainContext(); }

    void summary(const QJsonValue &json)
    {
        bool done = false;
        KBXOptError error;
        // The completion may come later from the event loop. QTRY_VERIFY spins the loop until
        // done, and the callback writes into locals captured by reference.
        m_itc->parseSummaryData(KBXJsonViewRef::of(json), [&](const KBXOptError &e) { done = true; error = e; });
        QTRY_VERIFY(done);
        QVERIFY(!error);
    }
    // Purchase entries, given to the parse as an array of entry dictionaries or, when
    // m_iapsInPlace, as the "addons" reply they come from, read in place as the
    // refresh chain reads it (the same items with the reply's key names).
    bool m_iapsInPlace = false;
    // On the in-place path, entry keys are renamed to the reply's names (title becomes
    // referenceName, category becomes addOnType, status becomes iTunesConnectStatus). Non-object
    // entries are kept unchanged so malformed items still reach the parser. For example, {'title':
    // 'Gold Pack'} becomes {'referenceName': 'Gold Pack'}.
    void iaps(const QJsonValue &list)
    {
        bool done = false;
        KBXOptError error;
        const auto finished = [&](const KBXOptError &e) { done = true; error = e; };
        if (!m_iapsInPlace) {
            m_itc->parseIAPData(list.toArray(), finished);
        } else {
            static const QHash<QString, QString> sourceKeys{{"title", "referenceName"},
                                                            {"category", "addOnType"},
                                                            {"status", "iTunesConnectStatus"}};
            QJsonArray items;
            for (const QJsonValue &entry : list.toArray()) {
                QJsonObject item;
                const QJsonObject object = entry.toObject();
                for (auto it = object.begin(); it != object.end(); ++it)
                    item.insert(sourceKeys.value(it.key(), it.key()), it.value());
                items.append(entry.isObject() ? QJsonValue(item) : entry);
            }
            // When the list is not an array, toArray() gives nothing, and the value itself is
            // passed as the reply so its wrong shape reaches the parser.
            const QJsonValue reply = list.isArray() ? QJsonValue(QJsonObject{{"data", items}}) : list;
            m_itc->parseIAPDataBatch({KBXIAPEntries::ofReply(KBXJsonViewRef::of(reply))}, finished);
        }
        QTRY_VERIFY(done);
        QVERIFY(!error);
    }
    // Returns the new-sales flag.
    bool sales(const QJsonValue &result)
    {
        bool done = false, flag = false;
        KBXOptError error;
        // The completion also reports whether the reply brought new sales.
        m_itc->parseSaleData(KBXJsonViewRef::of(result), [&](const KBXOptError &e, bool f) { done = true; error = e; flag = f; });
        // QTRY_VERIFY returns from the enclosing function on timeout, which a function returning
        // bool cannot do. The lambda absorbs that return, and sales() goes on with done still
        // false.
        [&] { QTRY_VERIFY(done); }();
        if (error)
            qWarning("save error: %s", qPrintable(error->toString()));
        // Yields true only when the parse completed, had no error and flagged new sales. A save
        // error is logged and counts as no new sales.
        return flag && done && !error;
    }
    // waitForWrites makes the team readable before the test continues. The optional is filled
    // inside the write lambda, so it is set once the wait returns.
    KBMTeam addTeam(const QString &providerId)
    {
        std::optional<KBMTeam> team;
        m_store->performWrite([&](KBXStoreContext &c) { team = c.findOrCreateTeam(providerId); });
        m_store->waitForWrites();
        return *team;
    }
    KBMApp addApp(const QString &adamID)
    {
        std::optional<KBMApp> app;
        m_store->performWrite([&](KBXStoreContext &c) { app = c.findOrCreateApp(adamID); });
        m_store->waitForWrites();
        return *app;
    }
    // Sums the five stored entity kinds, so any row added by a parse changes the total.
    qint64 totalCount()
    {
        qint64 n = 0;
        for (KBMEntity e : {KBMEntity::Account, KBMEntity::Team, KBMEntity::App, KBMEntity::IAPInfo,
                            KBMEntity::SaleRecord})
            n += db()->count(e);
        return n;
    }

private Q_SLOTS:
    void initTestCase() { kbxtest::isolateXdg(); }

    // A fresh store and settings for every test.
    void init()
    {
        // The round number names a new directory for this test.
        ++m_round;
        // Reset because data-driven rows set it, and the value would otherwise carry into the next
        // test.
        m_iapsInPlace = false;
        const QString dir = kbxtest::tempRoot() + QStringLiteral("/parsers%1").arg(m_round);
        QDir().mkpath(dir);
        // The module is destroyed first because its services point at the store and settings that
        // are about to be replaced.
        m_itc.reset();
        m_store = std::make_unique<KBXStore>();
        // open yields an empty optional error on success.
        QVERIFY(!m_store->open(dir + QStringLiteral("/Korbex_2.sqlite")));
        m_settings = std::make_unique<KBXSettings>(dir + QStringLiteral("/settings.conf"));
        KBXBizServices services;
        services.store = m_store.get();
        services.settings = m_settings.get();
        // Only the store and settings are filled in the services, and both leading arguments are
        // null, so these tests drive the parsers directly.
        m_itc = std::make_unique<KBXITCModule>(nullptr, nullptr, services);
    }

    // Ready version set, JSON null, numbers as text, owner team, update in place.
    void summaryStoresReadyAppsOfTheCurrentTeam()
    {
        const KBMTeam team = addTeam(QStringLiteral("900"));
        // Parsed apps take the team whose provider id is the current one in the settings.
        m_settings->setString(KBXSettingsKey::CurrentProviderId, QStringLiteral("900"));
        // App 11 lists null, text, prepareForUpload and then two readyForSale sets, so the first
        // ready set, 2.1, is stored. App 12 uses numbers for its id and type. App 13 has no ready
        // set and app 14 has no sets, so neither is stored, which leaves two apps.
        summary(j("{'data': {'summaries': ["
                  " {'adamId': '11', 'name': 'First', 'bundleId': 'a.b', 'type': 'iOS App', 'appType': 'ios',"
                  "  'vendorId': 'V1', 'iconUrl': 'http://127.0.0.1/i.png',"
                  "  'versionSets': [{'deliverableVersion': null}, {'deliverableVersion': 'x'},"
                  "   {'deliverableVersion': {'stateKey': 'prepareForUpload', 'version': '3.0'}},"
                  "   {'deliverableVersion': {'stateKey': 'readyForSale', 'version': '2.1'}},"
                  "   {'deliverableVersion': {'stateKey': 'readyForSale', 'version': '2.0'}}]},"
                  " {'adamId': 12, 'name': null, 'type': 7, 'versionSets': [{'deliverableVersion':"
                  "   {'stateKey': 'readyForSale', 'version': null}}]},"
                  " {'adamId': '13', 'name': 'Never live', 'versionSets': [{'deliverableVersion':"
                  "   {'stateKey': 'developerRemovedFromSale', 'version': '1.0'}}]},"
                  " {'adamId': '14', 'name': 'No sets'}]}}"));

        QCOMPARE(db()->count(KBMEntity::App), qint64(2));
        const KBMApp first = *db()->findAppByAdamID(QStringLiteral("11"));
        QCOMPARE(first.name, QStringLiteral("First"));
        QCOMPARE(first.bundleID, QStringLiteral("a.b"));
        QCOMPARE(first.type, QStringLiteral("iOS App"));
        QCOMPARE(first.appType, QStringLiteral("ios"));
        QCOMPARE(first.vendorID, QStringLiteral("V1"));
        QCOMPARE(first.iconUrl, QStringLiteral("http://127.0.0.1/i.png"));
        QCOMPARE(first.version, QStringLiteral("2.1")); // the first ready set wins
        QCOMPARE(first.belongTo, team.id);

        // The numeric adamId 12 is found through its text form "12".
        const KBMApp second = *db()->findAppByAdamID(QStringLiteral("12")); // number as its decimal text
        QVERIFY(!second.name.isNull());
        QCOMPARE(second.name, QStringLiteral(""));    // JSON null: the empty text
        QVERIFY(!second.version.isNull());
        QCOMPARE(second.version, QStringLiteral(""));
        // A missing key gives a null string, which is distinct from the empty text that JSON null
        // gives.
        QVERIFY(second.bundleID.isNull());     // missing key: none
        QCOMPARE(second.type, QStringLiteral("7"));
        QCOMPARE(second.belongTo, team.id);

        // The same app again: updated in place; without a current team it loses its owner.
        m_settings->setString(KBXSettingsKey::CurrentProviderId, QStringLiteral("901"));
        // Provider 901 has no stored team, so the app loses its owner. Its bundleID, absent from
        // this reply, is overwritten with none.
        summary(j("{'data': {'summaries': [{'adamId': '11', 'name': 'Renamed', 'versionSets':"
                  " [{'deliverableVersion': {'stateKey': 'readyForSale', 'version': '2.2'}}]}]}}"));
        QCOMPARE(db()->count(KBMEntity::App), qint64(2));
        const KBMApp renamed = *db()->findAppByAdamID(QStringLiteral("11"));
        QCOMPARE(renamed.id, first.id);
        QCOMPARE(renamed.name, QStringLiteral("Renamed"));
        QCOMPARE(renamed.version, QStringLiteral("2.2"));
        QVERIFY(renamed.bundleID.isNull());
        QCOMPARE(renamed.belongTo, KBMObjectId(0));
        // App 12 does not appear in this reply, so it is left untouched.
        QCOMPARE(db()->findAppByAdamID(QStringLiteral("12"))->belongTo, team.id); // not in the reply: kept
    }

    // Owning app found once from the first entry that names a stored app; ids as numbers.
    void iapsJoinTheOwningApp_data()
    {
        // Each row runs the same checks through one of the two entry paths of iaps().
        QTest::addColumn<bool>("inPlace");
        QTest::newRow("entries") << false;
        QTest::newRow("reply read in place") << true;
    }
    void iapsJoinTheOwningApp()
    {
        QFETCH(bool, inPlace);
        m_iapsInPlace = inPlace;
        const KBMApp app = addApp(QStringLiteral("456"));
        addApp(QStringLiteral("789"));
        // Entry p0 names 999, which is not stored, so it stays unowned. Entry 123 names the stored
        // app 456, which becomes the owner. Entry p2 names 789 but still gets 456. The entry
        // without an adamId and the one whose adamId is an object are dropped, leaving three
        // purchases.
        iaps(j("[{'adamId': 'p0', 'title': 'Orphan', 'purpleSoftwareAdamIds': ['999']},"
               " {'adamId': 123, 'title': 'Gold Pack', 'category': 'ITC.addons.type.consumable',"
               "  'status': 'readyForSale', 'purpleSoftwareAdamIds': [456]},"
               " {'adamId': 'p2', 'title': null, 'status': null, 'purpleSoftwareAdamIds': ['789']},"
               " {'title': 'No id', 'purpleSoftwareAdamIds': [456]},"
               " {'adamId': {'x': 1}, 'title': 'Bad id'}]"));

        QCOMPARE(db()->count(KBMEntity::IAPInfo), qint64(3)); // entries without a usable id are left out
        const KBMIAPInfo orphan = *db()->findIAPInfoByAdamID(QStringLiteral("p0"));
        QCOMPARE(orphan.belongTo, KBMObjectId(0));
        const KBMIAPInfo gold = *db()->findIAPInfoByAdamID(QStringLiteral("123"));
        QCOMPARE(gold.name, QStringLiteral("Gold Pack"));
        QCOMPARE(gold.category, QStringLiteral("ITC.addons.type.consumable"));
        QVERIFY(gold.isReadyForSale());
        QCOMPARE(gold.belongTo, app.id);
        const KBMIAPInfo later = *db()->findIAPInfoByAdamID(QStringLiteral("p2"));
        QCOMPARE(later.belongTo, app.id); // the owner is not looked up again
        QVERIFY(later.name.isNull());
        QVERIFY(later.status.isNull());

        // The list again with a changed status: no new purchases.
        iaps(j("[{'adamId': '123', 'title': 'Gold Pack', 'status': 'removedFromSale', 'purpleSoftwareAdamIds': ['456']}]"));
        QCOMPARE(db()->count(KBMEntity::IAPInfo), qint64(3));
        QCOMPARE(db()->findIAPInfoByAdamID(QStringLiteral("123"))->status, QStringLiteral("removedFromSale"));
        // The two purchases of app 456 are 123 and p2.
        QCOMPARE(db()->iapInfosOfApp(app.id).size(), 2);
    }

    // One record per owner and day; the new-sales flag; numbers as text; bare purchases.
    void salesRecordsAndNewSalesFlag()
    {
        const KBMApp app = addApp(QStringLiteral("123"));
        // Makes iap1 a purchase owned by app 123, so its sale series lands on the purchase.
        iaps(j("[{'adamId': 'iap1', 'purpleSoftwareAdamIds': ['123']}]"));
        // Each series is keyed by its first metadata key. The number 123 reaches the app, iap1
        // reaches the purchase, and the unknown 555 creates a bare purchase. The figures show that
        // 5.9 units is truncated to 5, '4.5' is read as text, and null units are stored as 0. That
        // gives four records: two app days, one for iap1 and one for 555.
        const QJsonValue first = j(
            "[{'metadata': [{'key': 123}], 'data': ["
            "  {'day': '2024-03-01', 'units_utc': 3, 'Royalty_utc': 2.1},"
            "  {'day': '2024-03-02', 'units_utc': 5.9, 'Royalty_utc': '4.5'}]},"
            " {'metadata': [{'key': 'iap1'}], 'data': [{'day': '2024-03-01', 'units_utc': '7', 'Royalty_utc': 0.99}]},"
            " {'metadata': [{'key': '555'}], 'data': [{'day': '2024-03-02', 'units_utc': null, 'Royalty_utc': null}]}]");
        QVERIFY(sales(first));
        QCOMPARE(db()->count(KBMEntity::SaleRecord), qint64(4));

        const auto d1 = db()->saleRecordForApp(app.id, day("2024-03-01"));
        QVERIFY(d1);
        QCOMPARE(d1->units, std::optional<qint64>(3));
        QCOMPARE(d1->proceeds, std::optional<float>(2.1f));
        QCOMPARE(db()->saleRecordForApp(app.id, day("2024-03-02"))->units, std::optional<qint64>(5)); // cut off
        QCOMPARE(db()->saleRecordForApp(app.id, day("2024-03-02"))->proceeds, std::optional<float>(4.5f));
        const KBMIAPInfo iap = *db()->findIAPInfoByAdamID(QStringLiteral("iap1"));
        QCOMPARE(db()->saleRecordForIAP(iap.id, day("2024-03-01"))->units, std::optional<qint64>(7));
        const KBMIAPInfo bare = *db()->findIAPInfoByAdamID(QStringLiteral("555"));
        QVERIFY(bare.name.isNull());
        QCOMPARE(bare.belongTo, KBMObjectId(0));
        QCOMPARE(db()->saleRecordForIAP(bare.id, day("2024-03-02"))->units, std::optional<qint64>(0));

        // The same result again: nothing new. The id as text reaches the same app.
        QVERIFY(!sales(first));
        QCOMPARE(db()->count(KBMEntity::SaleRecord), qint64(4));
        // The two purchases are iap1 and the bare 555, and no new purchase is created.
        QCOMPARE(db()->count(KBMEntity::IAPInfo), qint64(2));

        // Fewer units or other proceeds are no new sales; more units are.
        QVERIFY(!sales(j("[{'metadata': [{'key': '123'}], 'data': [{'day': '2024-03-02', 'units_utc': 3, 'Royalty_utc': 9}]}]")));
        QCOMPARE(db()->saleRecordForApp(app.id, day("2024-03-02"))->units, std::optional<qint64>(3));
        QCOMPARE(db()->saleRecordForApp(app.id, day("2024-03-02"))->proceeds, std::optional<float>(9.0f));
        // 5 units is more than the stored 3, so this counts as a new sale.
        QVERIFY(sales(j("[{'metadata': [{'key': '123'}], 'data': [{'day': '2024-03-02', 'units_utc': 5, 'Royalty_utc': 9}]}]")));
        QCOMPARE(db()->saleRecordForApp(app.id, day("2024-03-02"))->units, std::optional<qint64>(5));
        // A new day with no units is still a new record.
        QVERIFY(sales(j("[{'metadata': [{'key': '123'}], 'data': [{'day': '2024-03-03', 'units_utc': 0, 'Royalty_utc': 0}]}]")));
        QCOMPARE(db()->saleRecordsOfApp(app.id).size(), 3);
    }

    // A day named twice in one series, an owner named in two series and a purchase
    // new in this reply named twice: one record per owner and day, the last figures win.
    void salesRepeatedDaysAndOwners()
    {
        const KBMApp app = addApp(QStringLiteral("123"));
        // Day 03-01 appears twice in the first series, and the later figures (4, 3) replace (1,
        // 1). Day 03-02 from the third series, (6, 5), replaces (2, 2). The new purchase 'new' is
        // named in two series but is created once, and it keeps units 2.
        QVERIFY(sales(j("[{'metadata': [{'key': '123'}], 'data': ["
                        "  {'day': '2024-03-01', 'units_utc': 1, 'Royalty_utc': 1},"
                        "  {'day': '2024-03-02', 'units_utc': 2, 'Royalty_utc': 2},"
                        "  {'day': '2024-03-01', 'units_utc': 4, 'Royalty_utc': 3}]},"
                        " {'metadata': [{'key': 'new'}], 'data': [{'day': '2024-03-01', 'units_utc': 1}]},"
                        " {'metadata': [{'key': '123'}], 'data': [{'day': '2024-03-02', 'units_utc': 6, 'Royalty_utc': 5}]},"
                        " {'metadata': [{'key': 'new'}], 'data': [{'day': '2024-03-01', 'units_utc': 2}]}]")));
        const QList<KBMSaleRecord> records = db()->saleRecordsOfApp(app.id);
        // The records of one owner come back ordered by day, so index 0 is 03-01.
        QCOMPARE(records.size(), 2);
        QCOMPARE(records[0].units, std::optional<qint64>(4));
        QCOMPARE(records[0].proceeds, std::optional<float>(3.0f));
        QCOMPARE(records[1].units, std::optional<qint64>(6));
        QCOMPARE(records[1].proceeds, std::optional<float>(5.0f));
        QCOMPARE(db()->count(KBMEntity::IAPInfo), qint64(1));
        const KBMIAPInfo iap = *db()->findIAPInfoByAdamID(QStringLiteral("new"));
        QCOMPARE(db()->saleRecordsOfIAP(iap.id).size(), 1);
        QCOMPARE(db()->saleRecordForIAP(iap.id, day("2024-03-01"))->units, std::optional<qint64>(2));
    }

    // More new days of one owner than one insert takes, around a day already stored:
    // one record per day with its figures, the new ones made in the order the reply
    // names them. A stored day named twice, up and back again, is a new sale that
    // leaves the stored figures.
    void salesManyDaysOfOneOwner()
    {
        const KBMApp app = addApp(QStringLiteral("123"));
        // Stores day 03-05 first and keeps its id so the test can later check that the record is
        // reused and not remade.
        QVERIFY(sales(j("[{'metadata': [{'key': '123'}], 'data': [{'day': '2024-03-05', 'units_utc': 5, 'Royalty_utc': 1}]}]")));
        const KBMObjectId storedId = db()->saleRecordForApp(app.id, day("2024-03-05"))->id;
        QByteArray points;
        // Builds twelve points from day 12 down to day 1, with units d and proceeds d * 0.5. For
        // example, d = 3 gives {'day': '2024-03-03', 'units_utc': 3, 'Royalty_utc': 1.5}. A comma
        // goes before every point except the first.
        for (int d = 12; d >= 1; --d)
            points += QStringLiteral("%1{'day': '2024-03-%2', 'units_utc': %3, 'Royalty_utc': %4}")
                          .arg(points.isEmpty() ? "" : ",").arg(d, 2, 10, QLatin1Char('0')).arg(d).arg(d * 0.5)
                          .toLatin1();
        QVERIFY(sales(j(("[{'metadata': [{'key': '123'}], 'data': [" + points + "]}]").constData())));
        // Ordered by ascending day, so records[d - 1] holds day d.
        const QList<KBMSaleRecord> records = db()->saleRecordsOfApp(app.id); // by day
        QCOMPARE(records.size(), 12);
        for (int d = 1; d <= 12; ++d) {
            const KBMSaleRecord &record = records[d - 1];
            QCOMPARE(record.date, day(QStringLiteral("2024-03-%1").arg(d, 2, 10, QLatin1Char('0')).toLatin1().constData()));
            QCOMPARE(record.units, std::optional<qint64>(d));
            QCOMPARE(record.proceeds, std::optional<float>(float(d * 0.5)));
            // Day 5 keeps its stored record. Day 1 has no earlier day to compare with. Day 6 is
            // skipped because day 5's stored record is older than all the others.
            if (d == 5)
                QCOMPARE(record.id, storedId);
            else if (d > 1 && d != 6)
                QVERIFY(record.id < records[d - 2].id); // named later, made later
        }

        // Day 05 is named with 9 units and then with 5 units and 2.5 proceeds. The rise to 9 is
        // flagged as a new sale, but the last figures, which equal the stored ones, remain.
        QVERIFY(sales(j("[{'metadata': [{'key': '123'}], 'data': [{'day': '2024-03-05', 'units_utc': 9},"
                        " {'day': '2024-03-05', 'units_utc': 5, 'Royalty_utc': 2.5}]}]")));
        QCOMPARE(db()->saleRecordForApp(app.id, day("2024-03-05"))->units, std::optional<qint64>(5));
        QCOMPARE(db()->saleRecordForApp(app.id, day("2024-03-05"))->proceeds, std::optional<float>(2.5f));
        QCOMPARE(db()->count(KBMEntity::SaleRecord), qint64(12));
    }

    // Replies of the wrong shape store nothing and complete normally.
    void malformedRepliesStoreNothing_data()
    {
        QTest::addColumn<QString>("parser");
        QTest::addColumn<QByteArray>("json");
        // The parser column picks a helper, and "iaps in place" selects the reply path of iaps().
        const struct { const char *name, *parser, *json; } rows[] = {
            {"summary: array", "summary", "[1, 2]"},
            {"summary: text", "summary", "'summaries'"},
            {"summary: no data", "summary", "{'summaries': []}"},
            {"summary: summaries object", "summary", "{'data': {'summaries': {'adamId': '1'}}}"},
            {"summary: entries not objects", "summary", "{'data': {'summaries': [1, 'x', null, []]}}"},
            {"summary: versionSets object", "summary",
             "{'data': {'summaries': [{'adamId': '1', 'versionSets': {'deliverableVersion': {'stateKey': 'readyForSale'}}}]}}"},
            {"summary: ready app without id", "summary",
             "{'data': {'summaries': [{'adamId': null, 'versionSets': [{'deliverableVersion': {'stateKey': 'readyForSale'}}]},"
             " {'adamId': [1], 'versionSets': [{'deliverableVersion': {'stateKey': 'readyForSale'}}]}]}}"},
            {"iaps: object", "iaps", "{'adamId': '1'}"},
            {"iaps: entries not objects", "iaps", "[1, 'a', null, [{'adamId': '1'}]]"},
            {"iaps: ids unusable", "iaps", "[{'adamId': true}, {'adamId': ''}, {'adamId': null}]"},
            {"iaps in place: object", "iaps in place", "{'data': {'adamId': '1'}}"},
            {"iaps in place: entries not objects", "iaps in place", "[1, 'a', null, [{'adamId': '1'}]]"},
            {"iaps in place: ids unusable", "iaps in place", "[{'adamId': true}, {'adamId': ''}, {'adamId': null}]"},
            {"sales: null", "sales", "null"},
            {"sales: object", "sales", "{'metadata': [{'key': '1'}], 'data': [{'day': '2024-03-01', 'units_utc': 1}]}"},
            {"sales: no metadata", "sales", "[{'data': [{'day': '2024-03-01', 'units_utc': 1}]}]"},
            {"sales: empty metadata", "sales", "[{'metadata': [], 'data': [{'day': '2024-03-01', 'units_utc': 1}]}]"},
            {"sales: key object", "sales", "[{'metadata': [{'key': {'id': 1}}], 'data': [{'day': '2024-03-01', 'units_utc': 1}]}]"},
            {"sales: bad days", "sales",
             "[{'metadata': [{'key': '1'}], 'data': [{'day': '2024-13-45', 'units_utc': 1}, {'day': 20240301, 'units_utc': 1},"
             " {'units_utc': 1}, 'x', null]}]"},
            {"sales: bad units", "sales",
             "[{'metadata': [{'key': '1'}], 'data': [{'day': '2024-03-01', 'units_utc': 'many'},"
             " {'day': '2024-03-02', 'units_utc': {'n': 1}}, {'day': '2024-03-03'}]}]"},
        };
        for (const auto &row : rows)
            QTest::newRow(row.name) << QString::fromLatin1(row.parser) << QByteArray(row.json);
    }

    void malformedRepliesStoreNothing()
    {
        QFETCH(QString, parser);
        QFETCH(QByteArray, json);
        // A current team is set so that a summary parse that accepted a malformed app would store
        // it with an owner and be caught.
        addTeam(QStringLiteral("900"));
        m_settings->setString(KBXSettingsKey::CurrentProviderId, QStringLiteral("900"));
        const qint64 before = totalCount();
        const QJsonValue value = j(json.constData());
        if (parser == QLatin1String("summary"))
            summary(value);
        else if (parser.startsWith(QLatin1String("iaps"))) {
            m_iapsInPlace = parser.endsWith(QLatin1String("in place"));
            iaps(value);
        }
        else
            QVERIFY(!sales(value));
        // A series may leave a bare purchase for its id, but no record without a real day.
        QCOMPARE(db()->count(KBMEntity::SaleRecord), qint64(0));
        QCOMPARE(db()->count(KBMEntity::App), qint64(0));
        // Sales rows are left out of the total check because a series with a usable key, such as
        // '1', may create a bare purchase.
        if (parser != QLatin1String("sales"))
            QCOMPARE(totalCount(), before);
        // Guards the rows whose adamId is '', which must not produce a purchase.
        QVERIFY(!db()->findIAPInfoByAdamID(QStringLiteral(""))); // never a purchase with the empty id
    }
};

// Runs the tests without a GUI application. The moc include is needed because the Q_OBJECT class
// is declared in this source file.
QTEST_GUILESS_MAIN(TestParsers)
#include "test_parsers.moc"
