/*
 * Checks KBXCalendarDay's conversions between instants, local calendar days and their text forms
 * under several local time zones, which are switched for each test through the TZ variable.
 * Instants are seconds since the epoch held as doubles and built from UTC text by utc(). A day key
 * is the instant at which the local day begins. Each data function pairs a zone with inputs and
 * expected UTC results, and each test installs the zone through a LocalZone on the stack so TZ is
 * restored when the test returns. reportingWindow also pins the current time with
 * KBXClock::setOverride, and cleanup clears that override after every test.
 */
#include "support/KBXTestEnv.h"
#include "util/KBXCalendarDay.h"
#include "util/KBXClock.h"

#include <QTimeZone>
#include <QtTest>

#include <cstdlib>
#include <ctime>


namespace {
// Switches the process's local time zone for one test and restores it afterwards.
class LocalZone
{
public:
    // Whether TZ was set is recorded apart from its value, so the destructor can tell an unset
    // variable from one set to an empty value.
    explicit LocalZone(const QByteArray &zone)
        : m_had(qEnvironmentVariableIsSet("TZ")), m_old(qgetenv("TZ"))
    {
        qputenv("TZ", zone);
        // tzset makes the C library read TZ again; without it, local-time conversions would keep
        // using the previous zone.
        tzset();
    }
    ~LocalZone()
    {
        // The variable is put back exactly as it was found: its old value if it had one, otherwise
        // unset.
        if (m_had)
            qputenv("TZ", m_old);
        else
            qunsetenv("TZ");
        // The zone is re-read once more so that later tests see the restored zone.
        tzset();
    }

private:
    bool m_had;
    QByteArray m_old;
};

// Parses ISO text, with optional milliseconds, that must name a UTC instant, and returns seconds
// with their fraction: "2024-05-17T23:59:59.999Z" gives 1715990399.999.
double utc(const char *iso)
{
    const QDateTime dt = QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs);
    Q_ASSERT(dt.isValid() && dt.timeSpec() == Qt::UTC);
    return double(dt.toMSecsSinceEpoch()) / 1000.0;
}
} // namespace

class TestCalendarDay : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    // Runs after every test function, so a time pinned in reportingWindow never reaches a later
    // test.
    void cleanup() { KBXClock::setOverride({}); }
    void zoneSwitchIsSeen_data();
    void zoneSwitchIsSeen();
    void beginningOfDay_data();
    void beginningOfDay();
    void dayKeyFromDayText_data();
    void dayKeyFromDayText();
    void queryDateText_data();
    void queryDateText();
    void displayDayKey_data();
    void displayDayKey();
    void reportingWindow_data();
    void reportingWindow();
    void dayKeyBefore_data();
    void dayKeyBefore();
};

void TestCalendarDay::initTestCase()
{
    kbxtest::isolateXdg();
    // A fixed English (US) locale gives month names such as "Mar" in the displayDayKey rows.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

void TestCalendarDay::zoneSwitchIsSeen_data()
{
    QTest::addColumn<QByteArray>("zone");
    // January is used because none of these zones observes daylight saving then, so New York gives
    // exactly -5 h, which is -18000 s.
    QTest::addColumn<int>("offsetInJanuary");
    QTest::newRow("UTC") << QByteArray("UTC") << 0;
    QTest::newRow("Shanghai") << QByteArray("Asia/Shanghai") << 8 * 3600;
    QTest::newRow("New York") << QByteArray("America/New_York") << -5 * 3600;
}

void TestCalendarDay::zoneSwitchIsSeen()
{
    QFETCH(QByteArray, zone);
    QFETCH(int, offsetInJanuary);
    LocalZone local(zone);
    // Qt must see the switch: its system zone id has to equal the value just placed in TZ.
    QCOMPARE(QTimeZone::systemTimeZoneId(), zone);
    const QDateTime january = QDateTime::fromString(QStringLiteral("2024-01-15T12:00:00Z"), Qt::ISODate);
    QCOMPARE(january.toLocalTime().offsetFromUtc(), offsetInJanuary);
}

void TestCalendarDay::beginningOfDay_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<double>("instant");
    QTest::addColumn<double>("start");
    // Each row gives an instant and the UTC start of its local day; in Shanghai, 15:59:59Z is
    // 23:59:59 on the 17th, so that day began at 16:00Z on the 16th.
    QTest::newRow("UTC last ms") << QByteArray("UTC") << utc("2024-05-17T23:59:59.999Z") << utc("2024-05-17T00:00:00Z");
    QTest::newRow("UTC midnight") << QByteArray("UTC") << utc("2024-05-17T00:00:00Z") << utc("2024-05-17T00:00:00Z");
    QTest::newRow("Shanghai 23:59:59") << QByteArray("Asia/Shanghai") << utc("2024-05-17T15:59:59Z") << utc("2024-05-16T16:00:00Z");
    QTest::newRow("Shanghai midnight") << QByteArray("Asia/Shanghai") << utc("2024-05-17T16:00:00Z") << utc("2024-05-17T16:00:00Z");
    // An instant 0.0001 s before Shanghai midnight must stay in the earlier day and must not be
    // rounded up into the next one.
    QTest::newRow("Shanghai fraction before midnight") << QByteArray("Asia/Shanghai") << utc("2024-05-17T16:00:00Z") - 0.0001 << utc("2024-05-16T16:00:00Z");
    // On 10 March 2024, New York midnight was still EST (05:00Z), although 20:00Z that day falls
    // in EDT; on 3 November, midnight was still EDT (04:00Z).
    QTest::newRow("New York spring-forward day") << QByteArray("America/New_York") << utc("2024-03-10T20:00:00Z") << utc("2024-03-10T05:00:00Z");
    QTest::newRow("New York fall-back day") << QByteArray("America/New_York") << utc("2024-11-03T20:00:00Z") << utc("2024-11-03T04:00:00Z");
    QTest::newRow("New York 23:59:59 EDT") << QByteArray("America/New_York") << utc("2024-07-02T03:59:59Z") << utc("2024-07-01T04:00:00Z");
    // Midnight skipped by daylight saving: the day starts at 01:00 local.
    QTest::newRow("Sao Paulo midnight gap") << QByteArray("America/Sao_Paulo") << utc("2018-11-04T15:00:00Z") << utc("2018-11-04T03:00:00Z");
}

void TestCalendarDay::beginningOfDay()
{
    QFETCH(QByteArray, zone);
    QFETCH(double, instant);
    QFETCH(double, start);
    LocalZone local(zone);
    // beginningOfDay and dayKeyForInstant must agree, and a key is a fixed point: the key of a
    // day's start is that start itself.
    QCOMPARE(KBXCalendarDay::beginningOfDay(instant), start);
    QCOMPARE(KBXCalendarDay::dayKeyForInstant(instant), start);
    QCOMPARE(KBXCalendarDay::dayKeyForInstant(start), start);
    const QDateTime dt = QDateTime::fromMSecsSinceEpoch(qint64(instant * 1000), Qt::UTC);
    // The QDateTime overload works in whole milliseconds; the 0.0001 s row truncates to
    // 1715961599999 ms, which is still in the earlier day.
    QCOMPARE(KBXCalendarDay::beginningOfDay(dt).toMSecsSinceEpoch(), qint64(start * 1000));
    // The parser's key for the same local date is the same key.
    const QString dayText = QDateTime::fromMSecsSinceEpoch(qint64(start * 1000)).toString(QStringLiteral("yyyy-MM-dd"));
    QCOMPARE(KBXCalendarDay::dayKeyFromDayText(dayText), std::optional<double>(start));
}

void TestCalendarDay::dayKeyFromDayText_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("key"); // NaN: none
    // A double column cannot hold an empty optional, so NaN marks the rows that must not parse;
    // qIsNaN is used because NaN never compares equal to itself.
    const double none = qQNaN();
    QTest::newRow("UTC") << QByteArray("UTC") << QStringLiteral("2024-01-05") << utc("2024-01-05T00:00:00Z");
    // Shanghai is UTC+8, so local midnight of 5 January is 16:00Z on 4 January.
    QTest::newRow("UTC+8: 16:00 UTC the day before") << QByteArray("Asia/Shanghai") << QStringLiteral("2024-01-05") << utc("2024-01-04T16:00:00Z");
    // 10 March began under EST and so starts at 05:00Z; 11 March began under EDT and starts at
    // 04:00Z.
    QTest::newRow("New York winter") << QByteArray("America/New_York") << QStringLiteral("2024-03-10") << utc("2024-03-10T05:00:00Z");
    QTest::newRow("New York summer") << QByteArray("America/New_York") << QStringLiteral("2024-03-11") << utc("2024-03-11T04:00:00Z");
    QTest::newRow("leap day") << QByteArray("UTC") << QStringLiteral("2024-02-29") << utc("2024-02-29T00:00:00Z");
    // Rows from here on must all fail: a date that does not exist, month 13, and any form other
    // than a four-digit year with two-digit month and day joined by dashes and nothing after them.
    QTest::newRow("no such day") << QByteArray("UTC") << QStringLiteral("2023-02-29") << none;
    QTest::newRow("month 13") << QByteArray("UTC") << QStringLiteral("2024-13-01") << none;
    QTest::newRow("short year") << QByteArray("UTC") << QStringLiteral("24-01-05") << none;
    QTest::newRow("one-digit month") << QByteArray("UTC") << QStringLiteral("2024-1-05") << none;
    QTest::newRow("slashes") << QByteArray("UTC") << QStringLiteral("2024/01/05") << none;
    QTest::newRow("with time") << QByteArray("UTC") << QStringLiteral("2024-01-05T00:00:00") << none;
    QTest::newRow("signed") << QByteArray("UTC") << QStringLiteral("+202-01-05") << none;
    QTest::newRow("empty") << QByteArray("UTC") << QString() << none;
}

void TestCalendarDay::dayKeyFromDayText()
{
    QFETCH(QByteArray, zone);
    QFETCH(QString, text);
    QFETCH(double, key);
    LocalZone local(zone);
    const auto got = KBXCalendarDay::dayKeyFromDayText(text);
    if (qIsNaN(key)) {
        QCOMPARE(got, std::nullopt);
    } else {
        QVERIFY(got.has_value());
        QCOMPARE(*got, key);
        // A key holds whole seconds, so converting it to an integer and back gives the same value.
        QVERIFY(*got == double(qint64(*got))); // whole seconds: equal to the integer key
    }
}

void TestCalendarDay::queryDateText_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<double>("instant");
    QTest::addColumn<QString>("text");
    // 16:30Z on 17 May is 00:30 on 18 May in Shanghai, so there the same instant falls on a later
    // local date than in UTC.
    const double earlyMorningShanghai = utc("2024-05-17T16:30:00Z");
    QTest::newRow("UTC") << QByteArray("UTC") << earlyMorningShanghai << QStringLiteral("2024-05-17T00:00:00.000Z");
    QTest::newRow("east of UTC: local date") << QByteArray("Asia/Shanghai") << earlyMorningShanghai << QStringLiteral("2024-05-18T00:00:00.000Z");
    // 02:00Z on 18 May is 22:00 EDT on 17 May, so the text names 17 May: it is the local date
    // written as UTC midnight with milliseconds.
    QTest::newRow("west of UTC") << QByteArray("America/New_York") << utc("2024-05-18T02:00:00Z") << QStringLiteral("2024-05-17T00:00:00.000Z");
}

void TestCalendarDay::queryDateText()
{
    QFETCH(QByteArray, zone);
    QFETCH(double, instant);
    QFETCH(QString, text);
    LocalZone local(zone);
    QCOMPARE(KBXCalendarDay::queryDateText(instant), text);
    // The start of a day must give the same text as any instant inside that day.
    QCOMPARE(KBXCalendarDay::queryDateText(KBXCalendarDay::beginningOfDay(instant)), text);
}

void TestCalendarDay::displayDayKey_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QString>("dayText");
    QTest::addColumn<QString>("display");
    // Each key is shown as abbreviated month, two-digit day and four-digit year, whatever the
    // zone, including the day of a DST change.
    QTest::newRow("UTC") << QByteArray("UTC") << QStringLiteral("2024-03-05") << QStringLiteral("Mar 05, 2024");
    QTest::newRow("Shanghai") << QByteArray("Asia/Shanghai") << QStringLiteral("2024-12-31") << QStringLiteral("Dec 31, 2024");
    QTest::newRow("New York DST day") << QByteArray("America/New_York") << QStringLiteral("2024-03-10") << QStringLiteral("Mar 10, 2024");
}

void TestCalendarDay::displayDayKey()
{
    QFETCH(QByteArray, zone);
    QFETCH(QString, dayText);
    QFETCH(QString, display);
    LocalZone local(zone);
    const auto key = KBXCalendarDay::dayKeyFromDayText(dayText);
    QVERIFY(key);
    QCOMPARE(KBXCalendarDay::displayDayKey(*key), display);
    QCOMPARE(KBXCalendarDay::displayDayKey(*key - 86400 + 86400), display);
}

void TestCalendarDay::reportingWindow_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<double>("now");
    QTest::addColumn<double>("end");
    QTest::addColumn<QString>("startText");
    QTest::addColumn<QString>("endText");
    // At 10:00Z on 17 May the window ends at that day's UTC midnight, and its start text falls
    // seven days earlier, on 10 May.
    QTest::newRow("UTC") << QByteArray("UTC") << utc("2024-05-17T10:00:00Z") << utc("2024-05-17T00:00:00Z")
                         << QStringLiteral("2024-05-10T00:00:00.000Z") << QStringLiteral("2024-05-17T00:00:00.000Z");
    // 20:00Z on 17 May is 04:00 on 18 May in Shanghai, so the window ends at that local midnight
    // (16:00Z on the 17th) and its texts name 11 to 18 May.
    QTest::newRow("Shanghai after local midnight") << QByteArray("Asia/Shanghai") << utc("2024-05-17T20:00:00Z") << utc("2024-05-17T16:00:00Z")
                                                   << QStringLiteral("2024-05-11T00:00:00.000Z") << QStringLiteral("2024-05-18T00:00:00.000Z");
    // Spring forward inside the window: seven times 86400 s before local midnight is
    // 23:00 of the evening before, so the window starts a calendar day earlier.
    QTest::newRow("New York, spring forward in window") << QByteArray("America/New_York") << utc("2024-03-12T14:00:00Z") << utc("2024-03-12T04:00:00Z")
                                                        << QStringLiteral("2024-03-04T00:00:00.000Z") << QStringLiteral("2024-03-12T00:00:00.000Z");
    // The end is 05:00Z, EST midnight of 5 November; 604800 s earlier is 05:00Z on 29 October,
    // which is 01:00 EDT on that day, so the start text names 29 October.
    QTest::newRow("New York, fall back in window") << QByteArray("America/New_York") << utc("2024-11-05T14:00:00Z") << utc("2024-11-05T05:00:00Z")
                                                   << QStringLiteral("2024-10-29T00:00:00.000Z") << QStringLiteral("2024-11-05T00:00:00.000Z");
}

void TestCalendarDay::reportingWindow()
{
    QFETCH(QByteArray, zone);
    QFETCH(double, now);
    QFETCH(double, end);
    QFETCH(QString, startText);
    QFETCH(QString, endText);
    LocalZone local(zone);
    // KBXClock now reports the row's instant, converted to milliseconds.
    KBXClock::setOverride([now] { return QDateTime::fromMSecsSinceEpoch(qint64(now * 1000)); });
    const auto window = KBXCalendarDay::reportingWindow();
    QCOMPARE(window.end, end);
    // The start is always exactly 604800 s (7 × 86400) before the end, even when that instant is
    // not a local midnight.
    QCOMPARE(window.start, end - 604800);
    QCOMPARE(window.startText, startText);
    QCOMPARE(window.endText, endText);
}

void TestCalendarDay::dayKeyBefore_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QString>("day");
    QTest::addColumn<int>("days");
    QTest::addColumn<QString>("expectedDay");
    // Each row steps a day key back by a number of days; a negative count steps forward.
    QTest::newRow("UTC week") << QByteArray("UTC") << QStringLiteral("2024-03-01") << 6 << QStringLiteral("2024-02-24");
    QTest::newRow("Shanghai") << QByteArray("Asia/Shanghai") << QStringLiteral("2024-01-01") << 1 << QStringLiteral("2023-12-31");
    QTest::newRow("across spring forward") << QByteArray("America/New_York") << QStringLiteral("2024-03-12") << 6 << QStringLiteral("2024-03-06");
    QTest::newRow("across fall back") << QByteArray("America/New_York") << QStringLiteral("2024-11-05") << 3 << QStringLiteral("2024-11-02");
    QTest::newRow("forward") << QByteArray("America/New_York") << QStringLiteral("2024-03-09") << -2 << QStringLiteral("2024-03-11");
}

void TestCalendarDay::dayKeyBefore()
{
    QFETCH(QByteArray, zone);
    QFETCH(QString, day);
    QFETCH(int, days);
    QFETCH(QString, expectedDay);
    LocalZone local(zone);
    const auto key = KBXCalendarDay::dayKeyFromDayText(day);
    const auto expected = KBXCalendarDay::dayKeyFromDayText(expectedDay);
    QVERIFY(key && expected);
    // Always the key the parser stores for that day, even across a DST change.
    QCOMPARE(KBXCalendarDay::dayKeyBefore(*key, days), *expected);
    // Only the New York rows cross a DST change; there, 2024-03-12 minus 6 × 86400 s is 04:00Z on
    // 6 March, which is 23:00 EST on the 5th, so plain subtraction matches only in the other
    // zones.
    if (zone != "America/New_York")
        QCOMPARE(KBXCalendarDay::dayKeyBefore(*key, days), *key - 86400.0 * days);
}

QTEST_GUILESS_MAIN(TestCalendarDay)
#include "test_calendarday.moc"
