// API key accounts in the account module and the refresh engine, against a
// loopback server that plays the App Store Connect API, the lookup service and the
// rates file: adding the key (its checks and what is stored), the cycle's catalogue,
// reports per currency and pending days, and the failures that must lose nothing.

#include "application/test_apikey_rig.h"

#include "application/KBXAPIKeyRefresh.h"
#include "application/KBXExchangeRates.h"
#include "application/KBXSalesSummary.h"
#include "support/KBXTestEnv.h"

#include <QFile>

using namespace kbxapikey;

class TestAPIKeyAccount : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        kbxtest::isolateXdg();
        kbxtest::clearProxyEnvironment();
        fixTime();
    }
    void init() { QFile::remove(KBXExchangeRates::cacheFile()); }
    void cleanupTestCase() { KBXClock::setOverride({}); }

    // A refused key, a wrong field or an unusable key file stores nothing: no
    // secret, no account, no setting.
    void refusedKeyStoresNothing_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown vendor") << "vendor" << "99999999" << "No sales reports for this vendor number.";
        QTest::newRow("refused key") << "status" << "401"
                                     << "The key was refused: check the issuer ID, the key ID and that the key is still active.";
        QTest::newRow("no sales role") << "status" << "403"
                                       << "The key may not read sales reports: give it the Finance or Sales role.";
        QTest::newRow("not a key") << "key" << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" << "";
        QTest::newRow("no issuer") << "issuer" << "" << "";
    }
    void refusedKeyStoresNothing()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QString, message);
        Rig rig;
        KBXAPIKeyCredentials credentials = Rig::credentials();
        if (field == QLatin1String("vendor"))
            credentials.vendorNumber = value;
        else if (field == QLatin1String("key"))
            credentials.privateKey = value.toUtf8();
        else if (field == QLatin1String("issuer"))
            credentials.issuerID = value;
        else
            rig.service.server.setHandler([value](const KBXLoopbackRequest &) {
                const QByteArray code = value == QLatin1String("401") ? "NOT_AUTHORIZED" : "FORBIDDEN_ERROR";
                return KBXLoopbackReply::json(R"({"errors":[{"status":")" + value.toLatin1() + R"(","code":")" + code
                                                  + R"("}]})",
                                              value.toInt());
            });
        const KBXOptError error = rig.addKey(credentials);
        QVERIFY(error);
        if (!message.isEmpty())
            QCOMPARE(error->description, message);
        else
            QVERIFY(!error->description.isEmpty());
        QVERIFY(rig.secrets->items().isEmpty());
        QCOMPARE(rig.db()->count(KBMEntity::Account), qint64(0));
        QVERIFY(rig.auth()->username().isEmpty());
        QVERIFY(!rig.auth()->isLogin());
        // Checked fields never reach the service.
        if (field == QLatin1String("key") || field == QLatin1String("issuer"))
            QVERIFY(rig.service.server.requests().isEmpty());
    }

    // An accepted key: the encrypted key under "apikey:ISSUER:KEYID", the account
    // with its one team keyed by the vendor number, both current; sign-out removes
    // the key again and leaves nobody signed in.
    void acceptedKeyIsStoredAndRemovedAtSignOut()
    {
        Rig rig;
        KBX_VERIFY_NO_ERROR(rig.addKey(Rig::credentials()));
        const QString item = QStringLiteral("apikey:%1:%2").arg(Issuer, KeyID);
        QCOMPARE(rig.secrets->items().keys(), QStringList{item});
        QVERIFY(!rig.secrets->items().value(item).contains(QStringLiteral("PRIVATE KEY"))); // encrypted
        QCOMPARE(rig.auth()->apiKeyPrivateKey(*rig.auth()->currentAccount()), std::optional<QByteArray>(TestKey));
        QCOMPARE(rig.auth()->username(), QStringLiteral("Vendor 85012345"));
        QVERIFY(rig.auth()->isLogin() && rig.auth()->isAPIKeyAccount());
        const KBMAccount account = *rig.auth()->currentAccount();
        QCOMPARE(account.kind, QStringLiteral("apiKey"));
        QCOMPARE(account.issuerID, Issuer);
        QCOMPARE(account.vendorNumber, Vendor);
        const auto team = rig.auth()->currentTeam();
        QVERIFY(team);
        QCOMPARE(team->providerId, Vendor);
        QCOMPARE(team->name, QStringLiteral("Vendor 85012345"));
        QCOMPARE(team->belongTo, account.id);
        // The key check asked for one report: the day before yesterday (UTC).
        QCOMPARE(rig.service.reportDates(), QStringList{QStringLiteral("2026-03-08")});

        // The same account again is refused before anything is sent or stored.
        const KBXOptError again = rig.addKey(Rig::credentials());
        QVERIFY(again);
        QCOMPARE(again->code, KBXConnectAPIError::AlreadyStored);
        QCOMPARE(again->description, QString::fromLatin1(KBXAuthModule::AlreadyStoredMessage));
        QCOMPARE(rig.service.reportDates().size(), 1);
        QCOMPARE(rig.db()->count(KBMEntity::Account), qint64(1));

        bool done = false;
        rig.auth()->logout([&](bool switched, const KBXOptError &) {
            QVERIFY(!switched);
            done = true;
        });
        QTRY_VERIFY(done);
        QVERIFY(rig.secrets->items().isEmpty());
        QVERIFY(!rig.auth()->isLogin());
        QCOMPARE(rig.db()->count(KBMEntity::Account), qint64(0));
    }

    // The full cycle: apps with their SKUs and icons, every report day of the window
    // in order, records per owner and day with proceeds per currency in dollars,
    // updates left out, zeros for a sold owner on a day without sales, nothing on
    // the days not published (which the summary names), purchases one app after the
    // other with their state; a second cycle finds nothing new.
    void fullCycleStoresFiguresPerCurrency()
    {
        Rig rig;
        KBX_VERIFY_NO_ERROR(rig.addKey(Rig::credentials(QStringLiteral("My Team"))));
        rig.service.server.clearRequests();
        rig.statuses.clear();

        KBX_VERIFY_NO_ERROR(rig.refresh());
        QCOMPARE(rig.service.reportDates(),
                 (QStringList{"2026-03-03", "2026-03-04", "2026-03-05", "2026-03-06", "2026-03-07", "2026-03-08",
                              "2026-03-09", "2026-03-10"}));
        QCOMPARE(rig.statuses, (QList<qint64>{3, 4, 1, 1, 4, 1}));
        QCOMPARE(rig.newSales, 1);
        QVERIFY(rig.settings->date(KBXSettingsKey::LastRefreshTime).isValid());

        KBXStoreContext *db = rig.db();
        const KBMTeam team = *rig.auth()->currentTeam();
        const KBMApp alpha = *db->findAppByAdamID(QStringLiteral("1001"));
        QCOMPARE(alpha.name, QStringLiteral("Alpha"));
        QCOMPARE(alpha.vendorID, QStringLiteral("ALPHA"));
        QCOMPARE(alpha.belongTo, team.id);
        QCOMPARE(alpha.iconUrl, QStringLiteral("http://127.0.0.1:9/alpha512.png"));
        QCOMPARE(db->findAppByAdamID(QStringLiteral("1002"))->iconUrl, QStringLiteral("")); // the lookup service knows it not
        const KBMIAPInfo coins = *db->findIAPInfoByAdamID(QStringLiteral("2001"));
        QCOMPARE(coins.belongTo, alpha.id);
        QCOMPARE(coins.name, QStringLiteral("Coins"));
        QVERIFY(coins.isReadyForSale());
        QCOMPARE(rig.service.count("/inAppPurchasesV2"), 2);

        // 6 March: 3 × 0.70 USD and 2 × 0.65 EUR at 1.08 USD per EUR; the update row is no unit.
        const KBMSaleRecord sixth = *rig.appRecord(QStringLiteral("1001"), 6);
        QCOMPARE(sixth.units, qint64(5));
        QCOMPARE(*sixth.proceeds, float(2.10 + 1.30 * 1.08));
        const QList<KBMSaleAmount> amounts = db->saleAmounts(sixth.id);
        QCOMPARE(amounts.size(), 2);
        QCOMPARE(amounts[0].currency, QStringLiteral("EUR"));
        QCOMPARE(amounts[0].amount, 1.30);
        QVERIFY(qFuzzyCompare(*amounts[0].dollars, 1.30 * 1.08));
        QCOMPARE(amounts[1].currency, QStringLiteral("USD"));
        // The purchase in pounds and Beta in yen, through the euro.
        const KBMSaleRecord coinsSixth = *db->saleRecordForIAP(coins.id, key(6));
        QCOMPARE(coinsSixth.units, qint64(4));
        QCOMPARE(*coinsSixth.proceeds, float(5.60 / 0.85 * 1.08));
        QCOMPARE(*rig.appRecord(QStringLiteral("1002"), 6)->proceeds, float(100.0 / 160.0 * 1.08));
        // Saturday 7 March takes Friday's rates; 8 March sold nothing; 9 and 10 are pending.
        QCOMPARE(rig.appRecord(QStringLiteral("1001"), 7)->units, qint64(1));
        QCOMPARE(rig.appRecord(QStringLiteral("1001"), 8)->units, qint64(0));
        QVERIFY(!rig.appRecord(QStringLiteral("1001"), 9));
        QVERIFY(!rig.appRecord(QStringLiteral("1001"), 10));
        QCOMPARE(db->pendingDaysOfTeam(team.id), (QList<double>{key(9), key(10)}));
        QVERIFY(db->unconvertedCurrenciesOfTeamOnDay(team.id, key(6)).isEmpty());

        const KBXSalesSummary summary = KBXSalesSummary::compute(*db, team, 1, QDateTime());
        QCOMPARE(*summary.day, key(8));
        QCOMPARE(summary.notes, QStringList{QStringLiteral("Sales of Mar 09, 2026 to Mar 10, 2026 not yet reported")});

        // Nothing new the second time; a grown day is news again.
        const qint64 records = db->count(KBMEntity::SaleRecord);
        rig.newSales = 0;
        KBX_VERIFY_NO_ERROR(rig.refresh(true));
        QCOMPARE(rig.newSales, 0);
        QCOMPARE(db->count(KBMEntity::SaleRecord), records);
        rig.service.unitsOnSeventh = "3";
        KBX_VERIFY_NO_ERROR(rig.refresh(true));
        QCOMPARE(rig.newSales, 1);
        QCOMPARE(rig.appRecord(QStringLiteral("1001"), 7)->units, qint64(3));
    }

    // Without rates (no file, nothing cached) only dollars count, the other
    // currencies are kept per record without a dollar value, and the summary says
    // which were left out.
    void withoutRatesOtherCurrenciesAreLeftOut()
    {
        Rig rig;
        rig.service.ratesStatus = 503;
        KBX_VERIFY_NO_ERROR(rig.addKey(Rig::credentials()));
        KBX_VERIFY_NO_ERROR(rig.refresh());
        const KBMTeam team = *rig.auth()->currentTeam();
        const KBMSaleRecord sixth = *rig.appRecord(QStringLiteral("1001"), 6);
        QCOMPARE(*sixth.proceeds, 2.10f);
        QCOMPARE(rig.db()->saleAmounts(sixth.id).first(),
                 (KBMSaleAmount{QStringLiteral("EUR"), 1.30, std::nullopt}));
        QCOMPARE(*rig.appRecord(QStringLiteral("1002"), 6)->proceeds, 0.0f);
        QCOMPARE(rig.db()->unconvertedCurrenciesOfTeamOnDay(team.id, key(6)), (QStringList{"EUR", "GBP", "JPY"}));
        QCOMPARE(KBXSalesSummary::unconvertedNote({"EUR", "GBP", "JPY"}),
                 QStringLiteral("Proceeds in EUR, GBP, JPY left out: no exchange rates"));
    }

    // A failure in the middle ends the cycle with its error and changes nothing that
    // was stored; a refused key is not followed by a sign-in.
    void failureKeepsWhatWasStored_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<int>("status");
        QTest::newRow("report 500") << "report" << 500;
        QTest::newRow("key refused") << "report" << 401;
        QTest::newRow("apps 500") << "apps" << 500;
    }
    void failureKeepsWhatWasStored()
    {
        QFETCH(QString, what);
        QFETCH(int, status);
        Rig rig;
        KBX_VERIFY_NO_ERROR(rig.addKey(Rig::credentials()));
        KBX_VERIFY_NO_ERROR(rig.refresh());
        const float before = *rig.appRecord(QStringLiteral("1001"), 7)->proceeds;
        const qint64 records = rig.db()->count(KBMEntity::SaleRecord);

        rig.service.unitsOnSeventh = "9";
        if (what == QLatin1String("apps"))
            rig.service.appsStatus = status;
        else
            rig.service.failDay.insert(QStringLiteral("2026-03-08"), status);
        rig.statuses.clear();
        const KBXOptError error = rig.refresh();
        QVERIFY(error);
        if (status == 401)
            QCOMPARE(error->description, KBXConnectAPI::keyRefusedMessage());
        QCOMPARE(rig.statuses.last(), qint64(1));
        QVERIFY(!rig.statuses.contains(qint64(4)));
        QCOMPARE(rig.appRecord(QStringLiteral("1001"), 7)->units, qint64(1));
        QCOMPARE(*rig.appRecord(QStringLiteral("1001"), 7)->proceeds, before);
        QCOMPARE(rig.db()->count(KBMEntity::SaleRecord), records);
        QVERIFY(rig.auth()->isLogin());
    }
};

QTEST_GUILESS_MAIN(TestAPIKeyAccount)
#include "test_apikey_account.moc"
