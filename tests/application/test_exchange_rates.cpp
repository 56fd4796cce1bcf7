/*
 * Tests parsing of exchange-rate XML, rate lookup with fallback to earlier working days,
 * conversion and totals in US dollars, and the daily download with its cache. Every test parses
 * the same four-day fixture afresh through fixture(). initTestCase installs a clock override that
 * returns m_now while it is valid, so the download test can move between days and then reset m_now
 * to restore real time. The download test serves queued replies from a loopback server and counts
 * the requests that arrive.
 */
#include "api/KBXConnectAPI.h"
#include "application/KBXExchangeRates.h"
#include "support/KBXTestEnv.h"
#include "util/KBXClock.h"

#include "KBXLoopbackServer.h"

#include <QFile>
#include <QTest>

#include <cmath>

namespace {

// Four working days around a weekend, newest first as the ECB writes them. On
// Friday 27 February there is no GBP rate; one entry is malformed.
const QByteArray Rates =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<gesmes:Envelope xmlns:gesmes='http://www.gesmes.org/xml/2002-08-01' xmlns='http://www.ecb.int/vocabulary/2002-08-01/eurofxref'>\n"
    "  <gesmes:subject>Reference rates</gesmes:subject>\n"
    "  <gesmes:Sender><gesmes:name>European Central Bank</gesmes:name></gesmes:Sender>\n"
    "  <Cube>\n"
    "    <Cube time='2026-03-03'>\n"
    "      <Cube currency='USD' rate='1.0900'/><Cube currency='JPY' rate='160.00'/><Cube currency='GBP' rate='0.8600'/>\n"
    "    </Cube>\n"
    "    <Cube time='2026-03-02'>\n"
    "      <Cube currency='USD' rate='1.0800'/><Cube currency='JPY' rate='162.50'/><Cube currency='GBP' rate='0.8500'/>\n"
    "      <Cube currency='CHF' rate='not a number'/>\n"
    "    </Cube>\n"
    "    <Cube time='2026-02-27'>\n"
    "      <Cube currency='USD' rate='1.0750'/><Cube currency='JPY' rate='161.00'/>\n"
    "    </Cube>\n"
    "    <Cube time='2026-02-26'>\n"
    "      <Cube currency='USD' rate='1.0700'/><Cube currency='JPY' rate='161.20'/><Cube currency='GBP' rate='0.8400'/>\n"
    "    </Cube>\n"
    "  </Cube>\n"
    "</gesmes:Envelope>\n";

// A parse error (alternative 1) yields an empty rates object instead of a std::get failure, so a
// broken fixture shows up as a failed isEmpty check.
KBXExchangeRates fixture()
{
    auto parsed = KBXExchangeRates::parse(Rates);
    return parsed.index() == 0 ? std::get<0>(parsed) : KBXExchangeRates();
}

} // namespace

class TestExchangeRates : public QObject {
    Q_OBJECT
    QDateTime m_now;

private Q_SLOTS:
    void initTestCase()
    {
        kbxtest::isolateXdg();
        kbxtest::clearProxyEnvironment();
        KBXClock::setOverride([this] { return m_now.isValid() ? m_now : QDateTime::currentDateTime(); });
    }
    void cleanupTestCase() { KBXClock::setOverride({}); }

    void parsesTheDays()
    {
        const KBXExchangeRates rates = fixture();
        QVERIFY(!rates.isEmpty());
        // The file lists days newest first, yet firstDay is the oldest day and lastDay the newest.
        QCOMPARE(rates.firstDay(), QDate(2026, 2, 26));
        QCOMPARE(rates.lastDay(), QDate(2026, 3, 3));
        // 'not a number' yields no rate even on its own day, and it does not keep the other
        // entries of that day from loading.
        QCOMPARE(rates.rate("CHF", QDate(2026, 3, 2)), std::nullopt); // the malformed entry
    }

    // The rate of the day, or of the last working day before it that has the currency.
    void rateOfTheDayOrTheLastBefore_data()
    {
        QTest::addColumn<QString>("currency");
        QTest::addColumn<QDate>("day");
        QTest::addColumn<double>("rate"); // 0: none
        QTest::newRow("that day") << "JPY" << QDate(2026, 3, 2) << 162.5;
        // 1 March 2026 is a Sunday with no entry, so the lookup steps back to Friday 27 February,
        // giving USD 1.0750.
        QTest::newRow("Sunday takes Friday") << "USD" << QDate(2026, 3, 1) << 1.075;
        QTest::newRow("Saturday takes Friday") << "JPY" << QDate(2026, 2, 28) << 161.0;
        // The fallback is per currency: Friday has no GBP, so the lookup goes on to Thursday's
        // 0.8400.
        QTest::newRow("missing on Friday, Thursday's") << "GBP" << QDate(2026, 2, 28) << 0.84;
        // A day after the newest entry takes that entry's rate.
        QTest::newRow("after the last day") << "GBP" << QDate(2026, 3, 10) << 0.86;
        QTest::newRow("before the first day") << "USD" << QDate(2026, 2, 25) << 0.0;
        QTest::newRow("unknown currency") << "XYZ" << QDate(2026, 3, 2) << 0.0;
        // The euro is the base currency and gives 1.0 although the file never lists it.
        QTest::newRow("the euro itself") << "EUR" << QDate(2026, 3, 2) << 1.0;
    }
    void rateOfTheDayOrTheLastBefore()
    {
        QFETCH(QString, currency);
        QFETCH(QDate, day);
        QFETCH(double, rate);
        const std::optional<double> found = fixture().rate(currency, day);
        if (rate == 0)
            QCOMPARE(found, std::nullopt);
        else
            QCOMPARE(found, std::optional<double>(rate));
    }

    // Hand-computed: an amount in C is amount / rate(C) euros, times rate(USD) dollars.
    void conversionToDollars_data()
    {
        QTest::addColumn<double>("amount");
        QTest::addColumn<QString>("currency");
        QTest::addColumn<QDate>("day");
        // The column is a double, so a missing result is marked with NaN and checked with
        // std::isnan.
        QTest::addColumn<double>("usd"); // NaN: none
        QTest::newRow("dollars stay") << 12.34 << "USD" << QDate(2026, 3, 2) << 12.34;
        // Dollars pass through unchanged even on a day before every rate.
        QTest::newRow("dollars without a rate") << 5.0 << "USD" << QDate(2020, 1, 1) << 5.0;
        QTest::newRow("euros") << 100.0 << "EUR" << QDate(2026, 3, 2) << 108.0;
        QTest::newRow("pounds") << 85.0 << "GBP" << QDate(2026, 3, 2) << 108.0;   // 85 / 0.85 * 1.08
        QTest::newRow("yen") << 16250.0 << "JPY" << QDate(2026, 3, 2) << 108.0;   // 16250 / 162.5 * 1.08
        QTest::newRow("yen on Sunday") << 1610.0 << "JPY" << QDate(2026, 3, 1) << 10.75; // Friday: 1610 / 161 * 1.075
        // Negative amounts convert the same way: -3.49 / 0.86 * 1.09, using 3 March's rates.
        QTest::newRow("pound refund") << -3.49 << "GBP" << QDate(2026, 3, 3) << -3.49 / 0.86 * 1.09;
        QTest::newRow("unknown currency") << 1.0 << "XYZ" << QDate(2026, 3, 2) << qQNaN();
        // No USD rate exists on 1 February, so even euros cannot be converted.
        QTest::newRow("before the rates") << 1.0 << "EUR" << QDate(2026, 2, 1) << qQNaN();
    }
    void conversionToDollars()
    {
        QFETCH(double, amount);
        QFETCH(QString, currency);
        QFETCH(QDate, day);
        QFETCH(double, usd);
        const std::optional<double> converted = fixture().toUSD(amount, currency, day);
        if (std::isnan(usd)) {
            QCOMPARE(converted, std::nullopt);
        } else {
            QVERIFY(converted);
            QVERIFY2(std::fabs(*converted - usd) < 1e-9, qPrintable(QString::number(*converted, 'g', 17)));
        }
    }

    void totalsLeaveOutCurrenciesWithoutRates()
    {
        const QMap<QString, double> amounts{{"USD", 1.5}, {"EUR", 10.0}, {"JPY", 1625.0}, {"XYZ", 3.0}};
        const KBXExchangeRates::Total total = fixture().totalInUSD(amounts, QDate(2026, 3, 2));
        // On 2 March: USD 1.5 stays; EUR 10 * 1.08 = 10.8; JPY 1625 / 162.5 * 1.08 = 10.8; XYZ has
        // no rate and is left out.
        QVERIFY(std::fabs(total.usd - (1.5 + 10.8 + 10.8)) < 1e-9);
        QCOMPARE(total.leftOut, QStringList{"XYZ"});
        // No rates at all: only the dollars count.
        const KBXExchangeRates::Total none = KBXExchangeRates::totalWithoutRates(amounts);
        QCOMPARE(none.usd, 1.5);
        // Without rates only USD counts; the others are listed in the map's key order: EUR, JPY,
        // XYZ.
        QCOMPARE(none.leftOut, (QStringList{"EUR", "JPY", "XYZ"}));
    }

    void filesThatHoldNoRates_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty") << QByteArray() << "not well-formed";
        QTest::newRow("an error page") << QByteArray("<html><body>Service unavailable</body>") << "not well-formed";
        QTest::newRow("cut off") << Rates.left(Rates.size() / 2) << "not well-formed";
        // Well-formed XML with no dated cube gives "holds no rates" instead of "not well-formed".
        QTest::newRow("no cubes") << QByteArray("<Envelope><Cube></Cube></Envelope>") << "holds no rates";
        QTest::newRow("rates without a day") << QByteArray("<Cube><Cube currency='USD' rate='1.1'/></Cube>")
                                             << "holds no rates";
    }
    void filesThatHoldNoRates()
    {
        QFETCH(QByteArray, xml);
        QFETCH(QString, message);
        const auto parsed = KBXExchangeRates::parse(xml);
        QCOMPARE(parsed.index(), size_t(1));
        QVERIFY2(std::get<1>(parsed).contains(message), qPrintable(std::get<1>(parsed)));
    }

    // The file is downloaded at most once a day; a failed download falls back on
    // the rates cached before, and without them there are no rates.
    void downloadedOnceADayAndCached()
    {
        KBXLoopbackServer server;
        QVERIFY(server.listen());
        KBXEndpoints endpoints;
        endpoints.rates = server.baseUrl();
        KBXConnectAPI api(endpoints);
        QFile::remove(KBXExchangeRates::cacheFile());

        // Starts an asynchronous obtain and waits up to 20 s for its callback; the wait's result
        // is ignored, so a timeout returns an empty optional.
        const auto obtain = [&api] {
            std::optional<KBXExchangeRates> rates;
            int calls = 0;
            KBXExchangeRates::obtain(&api, [&](const std::optional<KBXExchangeRates> &r) {
                ++calls;
                rates = r;
            });
            (void)QTest::qWaitFor([&] { return calls > 0; }, 20000);
            return rates;
        };
        const auto lastDay = [](const std::optional<KBXExchangeRates> &rates) {
            return rates ? rates->lastDay() : QDate();
        };
        // Renaming the newest day to 1 March makes 2 March the newest, which tells this download
        // apart from the full file.
        const QByteArray older = QByteArray(Rates).replace("2026-03-03", "2026-03-01");

        m_now = QDateTime(QDate(2026, 3, 3), QTime(9, 0));
        // No cache and the host down (a reply that is no rates file): none.
        server.enqueue(KBXLoopbackReply::text("<html>", "text/html", 503));
        QCOMPARE(lastDay(obtain()), QDate());
        server.enqueue(KBXLoopbackReply::text("<html>not xml", "text/html"));
        QCOMPARE(lastDay(obtain()), QDate());
        // Failed or unparsable replies write no cache.
        QVERIFY(!QFile::exists(KBXExchangeRates::cacheFile()));

        server.enqueue(KBXLoopbackReply::text(older, "text/xml"));
        QCOMPARE(lastDay(obtain()), QDate(2026, 3, 2));
        // Each of the three obtains sent a request, so a failure does not count as the day's
        // download.
        QCOMPARE(server.requests().size(), 3);
        // Later the same day: the cache, no request.
        m_now = QDateTime(QDate(2026, 3, 3), QTime(23, 59));
        // Same day, later on: served from the cache without a request.
        QCOMPARE(lastDay(obtain()), QDate(2026, 3, 2));
        QCOMPARE(server.requests().size(), 3);
        // The next day: downloaded again; a failure keeps yesterday's rates.
        m_now = QDateTime(QDate(2026, 3, 4), QTime(8, 0));
        server.enqueue(KBXLoopbackReply::text("busy", "text/plain", 503));
        // A new day triggers a download; the 503 falls back on yesterday's cached rates.
        QCOMPARE(lastDay(obtain()), QDate(2026, 3, 2));
        QCOMPARE(server.requests().size(), 4);
        server.enqueue(KBXLoopbackReply::text(Rates, "text/xml"));
        QCOMPARE(lastDay(obtain()), QDate(2026, 3, 3));
        QCOMPARE(server.requests().size(), 5);
        // The successful download replaced the cache, which now ends on 3 March.
        QCOMPARE(lastDay(KBXExchangeRates::cached()), QDate(2026, 3, 3));

        // A damaged cache is not used.
        QFile file(KBXExchangeRates::cacheFile());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("garbage");
        file.close();
        QCOMPARE(lastDay(KBXExchangeRates::cached(true)), QDate());
        // An invalid m_now makes the override return real time again for the tests that follow.
        m_now = QDateTime();
    }
};

QTEST_GUILESS_MAIN(TestExchangeRates)
#include "test_exchange_rates.moc"
