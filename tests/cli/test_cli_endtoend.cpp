/*
 * Runs the korbex-cli binary through KBXCliRunner against a sandbox process that serves identity,
 * catalogue and reporting endpoints. Each test feeds answers on standard input and checks the exit
 * code, stdout, stderr, the sandbox's request log and the state the CLI leaves behind. The helpers
 * in the anonymous namespace rebuild what `show --json` must print from the sandbox's expected
 * data, then put purchases in a fixed order so both sides can be compared with QCOMPARE.
 * initTestCase starts one sandbox for the whole run, and init resets it and empties its request
 * log before every test. Tests that count requests clear the log again just before the command
 * they measure.
 */
#include "KBXCliRunner.h"
#include "support/KBXSandboxProcess.h"

#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <cstdio>

using namespace kbxtest;

namespace {
// The password followed by a newline, the first line a login prompt reads; verification answers
// are appended after it.
const QByteArray kPasswordLine = QByteArray(sandbox::kPassword) + '\n';

// Yields an empty object when stdout is not a JSON object, because a failed parse gives a null
// document; a broken `show` then fails a comparison instead of aborting.
QJsonObject parseJson(const KBXCliResult &result)
{
    return QJsonDocument::fromJson(result.out.toUtf8()).object();
}

// Two decimals with a leading dollar sign, for example 3.5 becomes "$3.50".
QString proceedsText(double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "$%.2f", value);
    return QString::fromLatin1(buffer);
}

// Widens to double before rounding to whole cents: 1.99f is about 1.9900000095 as a double, times
// 100 is 199.00000095, which rounds to 199 and gives 1.99.
double cents(float proceeds) { return std::round(double(proceeds) * 100.0) / 100.0; }

// Plain below 100000, thousands with one decimal from there on: 99999 stays "99999" and 123456
// becomes "123.5K".
QString unitsText(qint64 total)
{
    return total < 100000 ? QString::number(total) : QString::asprintf("%.1fK", double(total) / 1000.0);
}

// One day's figure for one content id; proceeds stays a float, so the comparisons and sums below
// see float-rounded values.
struct Figure {
    qint64 units = 0;
    float proceeds = 0;
};

// What `show --json` must print for a team, worked out independently from the
// sandbox's own catalogue and figures: apps and purchases on sale are stored, the
// latest day is the last day of the window, rows go by proceeds, units and adamID.
QJsonObject expectedSummary(const QJsonObject &expected)
{
    QHash<QString, QHash<QString, Figure>> figures; // content id -> day -> figure
    QHash<QString, QString> appOf;                  // purchase id -> its app's id
    // Day strings are yyyy-MM-dd, so comparing them as strings orders them by date and std::max
    // keeps the latest; the empty start loses to any day.
    QString lastDay;
    for (const QJsonValue &item : expected.value("figures").toArray()) {
        const QJsonObject f = item.toObject();
        for (const QJsonValue &day : f.value("days").toArray()) {
            const QJsonObject d = day.toObject();
            // A second entry for the same content id and day overwrites the first.
            figures[f.value("contentId").toString()][d.value("day").toString()] =
                Figure{d.value("units").toInteger(), float(d.value("proceeds").toDouble())};
            lastDay = std::max(lastDay, d.value("day").toString());
        }
        // Only purchase figures are linked to an app; app figures are found directly by the app's
        // adamId.
        if (f.value("kind").toString() == QLatin1String("iap"))
            appOf.insert(f.value("contentId").toString(), f.value("appAdamId").toString());
    }
    // With no days at all, lastDay stays empty and latest is an invalid QDate.
    const QDate latest = QDate::fromString(lastDay, QStringLiteral("yyyy-MM-dd"));
    // Seven unit counts, oldest first, from latest minus six days to latest; a day with no figure
    // gives 0 through the default Figure.
    auto chart = [&](const QString &id) {
        QJsonArray values;
        for (int k = 6; k >= 0; --k)
            values.append(figures.value(id).value(latest.addDays(-k).toString(QStringLiteral("yyyy-MM-dd"))).units);
        return values;
    };

    // sold is true only when the app has a figure on lastDay; day then holds that figure,
    // otherwise zeros.
    struct Row {
        QJsonObject app;
        bool sold = false;
        Figure day;
    };
    QList<Row> rows;
    QSet<QString> storedApps;
    for (const QJsonValue &value : expected.value("apps").toArray()) {
        const QJsonObject app = value.toObject();
        // An app off sale gets no row, and its purchases are also left out of the totals because
        // it never enters storedApps.
        if (!app.value("onSale").toBool())
            continue;
        const QString id = app.value("adamId").toString();
        storedApps.insert(id);
        const auto days = figures.constFind(id);
        Row row{app, days != figures.constEnd() && days->contains(lastDay), {}};
        row.day = row.sold ? days->value(lastDay) : Figure{};
        rows.append(row);
    }
    // Sold rows come first, ordered by higher proceeds, then more units. The remaining ties, and
    // all unsold rows, go by adamId compared as strings in descending order, so "20" comes before
    // "100".
    std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
        if (a.sold != b.sold)
            return a.sold;
        if (a.sold && a.day.proceeds != b.day.proceeds)
            return a.day.proceeds > b.day.proceeds;
        if (a.sold && a.day.units != b.day.units)
            return a.day.units > b.day.units;
        return a.app.value("adamId").toString() > b.app.value("adamId").toString();
    });

    // Totals: the apps' figures in row order, then the purchases' by proceeds and units.
    qint64 units = 0;
    // Each float is widened before it is added; the order of additions can change the last bits of
    // a double sum, which is why the order is fixed.
    double proceeds = 0;
    QList<Figure> purchases;
    for (const Row &row : rows)
        if (row.sold) {
            units += row.day.units;
            proceeds += double(row.day.proceeds);
        }
    // Only the owning app's onSale flag is consulted here, through storedApps, together with a
    // figure on lastDay.
    for (auto it = appOf.constBegin(); it != appOf.constEnd(); ++it)
        if (storedApps.contains(it.value()) && figures.value(it.key()).contains(lastDay))
            purchases.append(figures.value(it.key()).value(lastDay));
    // QHash iteration order is arbitrary, so this sort fixes the summing order; purchases with
    // equal proceeds and units add the same amounts in either order.
    std::sort(purchases.begin(), purchases.end(), [](const Figure &a, const Figure &b) {
        return a.proceeds != b.proceeds ? a.proceeds > b.proceeds : a.units > b.units;
    });
    for (const Figure &f : purchases) {
        units += f.units;
        proceeds += double(f.proceeds);
    }

    QJsonArray apps;
    for (const Row &row : rows) {
        const QString id = row.app.value("adamId").toString();
        QJsonArray iaps;
        for (const QJsonValue &value : row.app.value("purchases").toArray()) {
            const QJsonObject iap = value.toObject();
            // Purchases off sale are left out of the row's list.
            if (!iap.value("onSale").toBool())
                continue;
            const QString iapId = iap.value("adamId").toString();
            // A purchase without a figure on lastDay is listed with 0 units and "$0.00", but it
            // still gets its seven-day chart.
            const Figure f = figures.value(iapId).value(lastDay);
            // Every figure appears twice: as display text and as a number, with proceeds rounded
            // to cents.
            iaps.append(QJsonObject{{"adamID", iapId},
                                    {"name", iap.value("title")},
                                    {"units", QString::number(f.units)},
                                    {"proceeds", proceedsText(f.proceeds)},
                                    {"unitsValue", f.units},
                                    {"proceedsValue", cents(f.proceeds)},
                                    {"chart", chart(iapId)}});
        }
        // A JSON null icon is written as an empty string.
        const QJsonValue icon = row.app.value("iconUrl");
        apps.append(QJsonObject{{"adamID", id},
                                {"name", row.app.value("name")},
                                {"iconUrl", icon.isNull() ? QJsonValue(QString()) : icon},
                                {"units", QString::number(row.day.units)},
                                {"proceeds", proceedsText(row.day.proceeds)},
                                {"unitsValue", row.day.units},
                                {"proceedsValue", cents(row.day.proceeds)},
                                {"chart", chart(id)},
                                {"iaps", iaps}});
    }
    // The label uses the default QLocale, and day is the start of latest in local time as epoch
    // seconds, stored as a JSON double.
    return QJsonObject{{"dateLabel", QStringLiteral("Sales for ") + QLocale().toString(latest, "MMM dd, yyyy")},
                       {"day", double(latest.startOfDay().toSecsSinceEpoch())},
                       {"units", unitsText(units)},
                       {"proceeds", proceedsText(proceeds)},
                       {"apps", apps}};
}

// The purchases of a row in a stable order: the order in which a row lists them is
// the store's, not part of what is compared.
QJsonObject withSortedPurchases(QJsonObject summary)
{
    QJsonArray apps;
    for (const QJsonValue &value : summary.value("apps").toArray()) {
        QJsonObject app = value.toObject();
        QJsonArray iaps = app.value("iaps").toArray();
        // The purchases are sorted in a QList and then copied into a new array.
        QList<QJsonValue> list(iaps.begin(), iaps.end());
        // Ascending by adamID as strings; the row itself stays where it is.
        std::sort(list.begin(), list.end(), [](const QJsonValue &a, const QJsonValue &b) {
            return a.toObject().value("adamID").toString() < b.toObject().value("adamID").toString();
        });
        app.insert("iaps", QJsonArray::fromVariantList({}));
        QJsonArray sorted;
        for (const QJsonValue &iap : list)
            sorted.append(iap);
        app.insert("iaps", sorted);
        apps.append(app);
    }
    summary.insert("apps", apps);
    return summary;
}

// Keeps only the five keys that expectedSummary produces, dropping account, team and status. A key
// missing from shown is inserted as Undefined, which QJsonObject drops, so it stays absent.
QJsonObject figuresOf(const QJsonObject &shown)
{
    QJsonObject part;
    for (const char *key : {"dateLabel", "day", "units", "proceeds", "apps"})
        part.insert(QLatin1String(key), shown.value(QLatin1String(key)));
    return withSortedPurchases(part);
}

// Counts the log entries of one service whose path contains pathPart as a substring and, when
// method is given, whose method matches exactly. "/appleauth/auth/signin" therefore also counts
// ".../signin/complete".
int countRequests(const KBXSandboxProcess &sandbox, const QString &service, const QString &pathPart,
                  const QString &method = {})
{
    int n = 0;
    for (const QJsonObject &entry : sandbox.requestLog(service))
        n += entry.value("path").toString().contains(pathPart) &&
                     (method.isEmpty() || entry.value("method").toString() == method)
                 ? 1
                 : 0;
    return n;
}
} // namespace

// korbex-cli against the sandbox with the real Secret Service of the test session:
// sign-in with and without verification, refresh, the summary checked against the
// sandbox's own numbers, team switch, a failed refresh and sign-out.
class TestCliEndToEnd : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void signInDialogue_data();
    void signInDialogue();
    void refreshShowsTheSandboxFigures();
    void switchTeam();
    void failedRefreshKeepsTheFigures_data();
    void failedRefreshKeepsTheFigures();
    void logoutMovesToTheNextAccount();
    void signingInAgainAsksOnTheTerminal();
    void eachAccountSeesItsOwnTeam();
    void refusedSessionSignsInOnceMore();
    void lockedVerificationEndsAtOnce();
    void keyringThatRefusesLeavesNothing();
    void unreadableStoredPasswordSendsNothing();

private:
    // A single sandbox process shared by all tests, started in initTestCase.
    KBXSandboxProcess m_sandbox;
};

void TestCliEndToEnd::initTestCase()
{
    isolateXdg();
    // Every test is skipped unless the environment variable is exactly "1".
    if (qEnvironmentVariable("KORBEX_TEST_SECRET_SERVICE") != QLatin1String("1"))
        QSKIP("needs the private Secret Service (an unlocked keyring in its own D-Bus session) that scripts/test "
              "starts; run the tests through scripts/test");
    QVERIFY2(m_sandbox.start(), qPrintable(m_sandbox.errorString()));
}

void TestCliEndToEnd::init()
{
    // reset must succeed, and the emptied log makes every count in the test start from zero.
    QVERIFY(m_sandbox.reset());
    m_sandbox.clearRequestLog();
}

void TestCliEndToEnd::signInDialogue_data()
{
    // answers is what follows the password line on stdin; codeSubmissions is the expected number
    // of POSTs to /securitycode.
    QTest::addColumn<QString>("email");
    QTest::addColumn<QByteArray>("answers");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<int>("codeSubmissions");

    const QByteArray code2fa = QByteArray(sandbox::kTwoFactorCode) + '\n';
    const QByteArray code2sv = QByteArray(sandbox::kTwoStepCode) + '\n';
    QTest::newRow("direct") << sandbox::kDirect << QByteArray() << 0 << QStringList{} << 0;
    // This row's answers carry their own password line and replace the usual one (see
    // signInDialogue).
    QTest::newRow("wrong password") << sandbox::kDirect << QByteArray("Wrong-Pass\n") << 1
                                    << QStringList{"Your Apple ID or password was entered incorrectly."}
                                    << 0;
    QTest::newRow("hsa2 code") << sandbox::kTwoFactor << code2fa << 0 << QStringList{} << 1;
    // One wrong code and then the right one make two submissions.
    QTest::newRow("hsa2 wrong code, then the right one")
        << sandbox::kTwoFactor << "000000\n" + code2fa << 0 << QStringList{"Incorrect verification code."} << 2;
    QTest::newRow("hsa2 text message first")
        << sandbox::kTwoFactor << "sms 2\n" + code2fa << 0
        << QStringList{"A message with a verification code has been sent to +44"} << 1;
    // "voice 3" asks for a phone that does not exist among the two, so the choice is refused
    // before a call to phone 1 and a resend.
    QTest::newRow("hsa2 no such phone, call, resend")
        << sandbox::kTwoFactor << "voice 3\nvoice 1\nresend\n" + code2fa << 0
        << QStringList{"Choose a phone from 1 to 2.", "You will receive a call at +1",
                       "A new verification code has been requested."}
        << 1;
    // After one wrong code the input ends, so only one code is submitted and the login fails.
    QTest::newRow("hsa2 input ends") << sandbox::kTwoFactor << QByteArray("000000\n") << 1
                                     << QStringList{"Incorrect verification code.", "Verification cancelled: standard input ended"} << 1;
    // Device "0" is out of range; device "2" is then chosen and its code entered.
    QTest::newRow("hsa device, then code")
        << sandbox::kTwoStep << "0\n2\n" + code2sv << 0
        << QStringList{"  1. ", "  2. ", "Choose a device from 1 to 2.", "A verification code has been sent to"} << 1;
    QTest::newRow("hsa wrong code, then the right one")
        << sandbox::kTwoStep << "1\n9999\n" + code2sv << 0 << QStringList{"Incorrect verification code."} << 2;
}

void TestCliEndToEnd::signInDialogue()
{
    QFETCH(QString, email);
    QFETCH(QByteArray, answers);
    QFETCH(int, exitCode);
    QFETCH(QStringList, messages);
    QFETCH(int, codeSubmissions);
    KBXCliRunner cli(m_sandbox.environment());
    // Answers that begin with "Wrong" are the whole input; all other rows get the correct password
    // first.
    const QByteArray input = answers.startsWith("Wrong") ? answers : kPasswordLine + answers;
    const KBXCliResult login = cli.run({"login", email}, input);
    QVERIFY2(login.exitCode == exitCode, qPrintable(login.err));
    for (const QString &message : messages)
        QVERIFY2(login.err.contains(message), qPrintable(message + QStringLiteral(" not in:\n") + login.err));
    // Codes are submitted with POST (requests for a code are PUT or GET).
    QCOMPARE(countRequests(m_sandbox, "identity", "/securitycode", "POST"), codeSubmissions);

    // A sign-in stores the account; a failed one stores nothing.
    const KBXCliResult accounts = cli.run({"accounts"});
    // A successful login lists the account as current, marked "* "; a failed one leaves the list
    // empty.
    QCOMPARE(accounts.out, exitCode == 0 ? QStringLiteral("* %1\n").arg(email) : QString());
    if (exitCode != 0)
        return;
    QVERIFY(login.out.startsWith(QStringLiteral("Signed in as %1.").arg(email)));

    // The same Apple ID again is refused before any request is sent.
    m_sandbox.clearRequestLog();
    const KBXCliResult again = cli.run({"login", email}, kPasswordLine);
    QCOMPARE(again.exitCode, 1);
    QVERIFY(again.err.contains(QStringLiteral("This account is already logged in.")));
    // The log was cleared just before, so the refused login must have added no entry.
    QCOMPARE(m_sandbox.requestLog().size(), 0);
}

void TestCliEndToEnd::refreshShowsTheSandboxFigures()
{
    KBXCliRunner cli(m_sandbox.environment());
    QCOMPARE(cli.run({"login", sandbox::kDirect}, kPasswordLine).exitCode, 0);
    const KBXCliResult refresh = cli.run({"refresh"});
    QVERIFY2(refresh.exitCode == 0, qPrintable(refresh.err.right(600)));
    // The refresh names the shared team as the one it refreshed.
    QVERIFY(refresh.out.startsWith(QStringLiteral("Refreshed Sandbox Studio (%1).").arg(sandbox::kSharedTeam)));

    const KBXCliResult show = cli.run({"show", "--json"});
    QCOMPARE(show.exitCode, 0);
    const QJsonObject shown = parseJson(show);
    QCOMPARE(shown.value("account").toString(), QString::fromLatin1(sandbox::kDirect));
    QCOMPARE(shown.value("team").toObject().value("providerId").toString(), QString::fromLatin1(sandbox::kSharedTeam));
    QCOMPARE(shown.value("status").toInt(), 1);
    QVERIFY(shown.value("statusLine").toString().startsWith(QStringLiteral("Last updated:")));
    QVERIFY(!shown.value("apps").toArray().isEmpty());
    // Both sides are reduced to figures with purchases in adamID order before comparing.
    QCOMPARE(figuresOf(shown), withSortedPurchases(expectedSummary(m_sandbox.expected(sandbox::kSharedTeam))));

    // A second refresh, of the sales alone, changes nothing and fetches no catalogue.
    m_sandbox.clearRequestLog();
    const KBXCliResult salesOnly = cli.run({"refresh", "--sales-only"});
    QVERIFY2(salesOnly.exitCode == 0, qPrintable(salesOnly.err));
    QCOMPARE(countRequests(m_sandbox, "itc", "/addons"), 0);
    QCOMPARE(countRequests(m_sandbox, "itc", "/summary/v2"), 0);
    QVERIFY(countRequests(m_sandbox, "reporting", "/timeseries/") > 0);
    // The whole object, statusLine included, must be identical to the one shown after the first
    // refresh.
    QCOMPARE(parseJson(cli.run({"show", "--json"})), shown);

    // The plain table must contain the date label and the name of the first app.
    const KBXCliResult table = cli.run({"show"});
    QCOMPARE(table.exitCode, 0);
    QVERIFY(table.out.contains(shown.value("dateLabel").toString()));
    QVERIFY(table.out.contains(shown.value("apps").toArray().first().toObject().value("name").toString()));
}

void TestCliEndToEnd::switchTeam()
{
    KBXCliRunner cli(m_sandbox.environment());
    QCOMPARE(cli.run({"login", sandbox::kDirect}, kPasswordLine).exitCode, 0);
    // The current team is marked with "*"; the id and name are separated by two spaces.
    QCOMPARE(cli.run({"teams"}).out, QStringLiteral("* 118000001  Sandbox Studio\n  118000002  Direct Apps Ltd\n"));

    // A team id outside the account's list is refused with exit code 1.
    const KBXCliResult foreign = cli.run({"switch-team", "118000003"});
    QCOMPARE(foreign.exitCode, 1);
    QVERIFY(foreign.err.contains(QStringLiteral("118000003 is not a team of")));

    const KBXCliResult switched = cli.run({"switch-team", "118000002"});
    QVERIFY2(switched.exitCode == 0, qPrintable(switched.err));
    QCOMPARE(cli.run({"teams"}).out, QStringLiteral("  118000001  Sandbox Studio\n* 118000002  Direct Apps Ltd\n"));
    const QJsonObject shown = parseJson(cli.run({"show", "--json"}));
    QCOMPARE(shown.value("team").toObject(), (QJsonObject{{"providerId", "118000002"}, {"name", "Direct Apps Ltd"}}));
    // After the switch, the figures must match the sandbox's numbers for the new team.
    QCOMPARE(figuresOf(shown), withSortedPurchases(expectedSummary(m_sandbox.expected("118000002"))));

    // Signing in again keeps the team the account last switched to.
    const KBXCliResult refreshed = cli.run({"refresh"});
    QVERIFY2(refreshed.exitCode == 0, qPrintable(refreshed.err));
    QCOMPARE(cli.run({"teams"}).out, QStringLiteral("  118000001  Sandbox Studio\n* 118000002  Direct Apps Ltd\n"));
}

void TestCliEndToEnd::failedRefreshKeepsTheFigures_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    // A failing reporting endpoint makes the refresh report the HTTP status.
    QTest::newRow("reporting fails") << "reporting" << "/gsf/salesTrendsApp/businessareas/*" << 500
                                     << "answered HTTP 500";
    // Every fresh session refused: the engine signs in again once, then gives up.
    QTest::newRow("session refused for good") << "itc" << "/WebObjects/iTunesConnect.woa/ra/apps/*" << 401
                                              << "Refresh failed";
}

void TestCliEndToEnd::failedRefreshKeepsTheFigures()
{
    QFETCH(QString, service);
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QString, message);
    KBXCliRunner cli(m_sandbox.environment());
    QCOMPARE(cli.run({"login", sandbox::kDirect}, kPasswordLine).exitCode, 0);
    QCOMPARE(cli.run({"refresh"}).exitCode, 0);
    const QJsonObject before = parseJson(cli.run({"show", "--json"}));

    // The fault is removed right after the run, before any check can end the test early.
    QVERIFY(m_sandbox.setFault(service, path, "status", status, -1));
    const KBXCliResult failed = cli.run({"refresh"});
    QVERIFY(m_sandbox.clearFaults());
    QCOMPARE(failed.exitCode, 1);
    QVERIFY2(failed.err.contains(message), qPrintable(failed.err.right(600)));
    // The stored figures must be exactly those from before the failed refresh.
    QCOMPARE(parseJson(cli.run({"show", "--json"})), before);
}

void TestCliEndToEnd::logoutMovesToTheNextAccount()
{
    KBXCliRunner cli(m_sandbox.environment());
    QCOMPARE(cli.run({"login", sandbox::kDirect}, kPasswordLine).exitCode, 0);
    // The account signed in second becomes the current one.
    QCOMPARE(cli.run({"login", sandbox::kTwoFactor}, kPasswordLine + sandbox::kTwoFactorCode + '\n').exitCode, 0);
    QCOMPARE(cli.run({"accounts"}).out, QStringLiteral("  %1\n* %2\n").arg(sandbox::kDirect, sandbox::kTwoFactor));
    QCOMPARE(cli.run({"refresh"}).exitCode, 0);

    // Back and forth between the two stored accounts.
    KBXCliResult switched = cli.run({"switch-account", sandbox::kDirect});
    QVERIFY2(switched.exitCode == 0, qPrintable(switched.err));
    // After switching, `show` reports the account switched to.
    QCOMPARE(parseJson(cli.run({"show", "--json"})).value("account").toString(), QString::fromLatin1(sandbox::kDirect));
    switched = cli.run({"switch-account", sandbox::kTwoFactor});
    QVERIFY2(switched.exitCode == 0, qPrintable(switched.err));

    // Signing out the current account signs the other one in and refreshes it.
    const KBXCliResult first = cli.run({"logout"});
    QVERIFY2(first.exitCode == 0, qPrintable(first.err));
    QVERIFY(first.out.contains(QStringLiteral("Signed out %1.").arg(sandbox::kTwoFactor)));
    QCOMPARE(cli.run({"accounts"}).out, QStringLiteral("* %1\n").arg(sandbox::kDirect));
    // secret-tool must print nothing for the signed-out account. If it does not finish within 10
    // seconds or cannot start, the check is skipped.
    QProcess lookup;
    lookup.setProcessEnvironment(cli.environment());
    lookup.start("secret-tool", {"lookup", "service", "Korbex", "account", sandbox::kTwoFactor});
    if (lookup.waitForFinished(10000))
        QCOMPARE(lookup.readAllStandardOutput(), QByteArray());

    // The last account out: nothing is left, not even the web session.
    const KBXCliResult last = cli.run({"logout"});
    QVERIFY2(last.exitCode == 0, qPrintable(last.err));
    // After the last logout, stderr tells how to sign in again.
    QVERIFY(last.err.contains(QStringLiteral("korbex-cli login EMAIL")));
    QCOMPARE(cli.run({"accounts"}).out, QString());
    const QJsonObject shown = parseJson(cli.run({"show", "--json"}));
    // The key must hold JSON null; a missing key would be Undefined, which does not compare equal
    // to Null.
    QCOMPARE(shown.value("account"), QJsonValue());
    QCOMPARE(shown.value("apps").toArray().size(), 0);
    // The cookie file is checked only when it exists.
    QFile cookies(cli.dataDir() + QStringLiteral("/cookies.txt"));
    if (cookies.open(QIODevice::ReadOnly))
        QVERIFY2(!cookies.readAll().contains("myacinfo"), "the sign-in cookie survived the logout");
}

// A stored account whose trust the service forgot must be verified again: by the
// command that signs it in (refresh) and by the account switch of the core.
void TestCliEndToEnd::signingInAgainAsksOnTheTerminal()
{
    KBXCliRunner cli(m_sandbox.environment());
    const QByteArray code = QByteArray(sandbox::kTwoFactorCode) + '\n';
    QCOMPARE(cli.run({"login", sandbox::kDirect}, kPasswordLine).exitCode, 0);
    QCOMPARE(cli.run({"login", sandbox::kTwoFactor}, kPasswordLine + code).exitCode, 0);

    QVERIFY(m_sandbox.reset()); // forgets the trust of this machine
    // One wrong code first, then the right one, both read by the refresh.
    const KBXCliResult refresh = cli.run({"refresh"}, "000000\n" + code);
    QVERIFY2(refresh.exitCode == 0, qPrintable(refresh.err.right(600)));
    QVERIFY(refresh.err.contains(QStringLiteral("%1 must be verified again.").arg(sandbox::kTwoFactor)));
    QVERIFY(refresh.err.contains(QStringLiteral("Incorrect verification code.")));

    QCOMPARE(cli.run({"switch-account", sandbox::kDirect}).exitCode, 0);
    QVERIFY(m_sandbox.reset());
    // Switching back must verify again, so the code comes on stdin.
    const KBXCliResult back = cli.run({"switch-account", sandbox::kTwoFactor}, code);
    QVERIFY2(back.exitCode == 0, qPrintable(back.err));
    QCOMPARE(parseJson(cli.run({"show", "--json"})).value("account").toString(),
             QString::fromLatin1(sandbox::kTwoFactor));

    QVERIFY(m_sandbox.reset());
    // No input this time, so verification stops at end of input.
    const KBXCliResult gaveUp = cli.run({"refresh"});
    QCOMPARE(gaveUp.exitCode, 1);
    QVERIFY(gaveUp.err.contains(QStringLiteral("Verification cancelled: standard input ended")));
}

// Signing in as another account after switching team shows that account its own
// team and figures, never the team of the account before.
void TestCliEndToEnd::eachAccountSeesItsOwnTeam()
{
    KBXCliRunner cli(m_sandbox.environment());
    QCOMPARE(cli.run({"login", sandbox::kDirect}, kPasswordLine).exitCode, 0);
    QCOMPARE(cli.run({"switch-team", "118000002"}).exitCode, 0);

    // The two-step account picks device 1 and then enters its code.
    const KBXCliResult login =
        cli.run({"login", sandbox::kTwoStep}, kPasswordLine + "1\n" + sandbox::kTwoStepCode + '\n');
    QVERIFY2(login.exitCode == 0, qPrintable(login.err));
    // The new account starts on its own team, not the one the previous account switched to.
    QVERIFY2(login.out.contains(QStringLiteral("Current team: Sandbox Studio (118000001)")), qPrintable(login.out));
    QCOMPARE(cli.run({"teams"}).out, QStringLiteral("* 118000001  Sandbox Studio\n  118000003  Two Step Games\n"));
    QCOMPARE(cli.run({"refresh"}).exitCode, 0);
    const QJsonObject shown = parseJson(cli.run({"show", "--json"}));
    QCOMPARE(shown.value("account").toString(), QString::fromLatin1(sandbox::kTwoStep));
    QCOMPARE(shown.value("team").toObject().value("providerId").toString(), QStringLiteral("118000001"));
    QCOMPARE(figuresOf(shown), withSortedPurchases(expectedSummary(m_sandbox.expected("118000001"))));

    // Back to the first account: its own last team again.
    QCOMPARE(cli.run({"switch-account", sandbox::kDirect}).exitCode, 0);
    QCOMPARE(cli.run({"teams"}).out, QStringLiteral("  118000001  Sandbox Studio\n* 118000002  Direct Apps Ltd\n"));
    QCOMPARE(parseJson(cli.run({"show", "--json"})).value("team").toObject().value("providerId").toString(),
             QStringLiteral("118000002"));
}

// A catalogue that answers 401 to every session: one sign-in for the command, one
// more for the refused session, then the command fails.
void TestCliEndToEnd::refusedSessionSignsInOnceMore()
{
    KBXCliRunner cli(m_sandbox.environment());
    QCOMPARE(cli.run({"login", sandbox::kDirect}, kPasswordLine).exitCode, 0);
    // Every request to the catalogue apps path answers 401 until the faults are cleared.
    QVERIFY(m_sandbox.setFault("itc", "/WebObjects/iTunesConnect.woa/ra/apps/*", "status", 401, -1));
    m_sandbox.clearRequestLog();
    const KBXCliResult failed = cli.run({"refresh"});
    QVERIFY(m_sandbox.clearFaults());
    QCOMPARE(failed.exitCode, 1);
    // Exactly two completed sign-ins and two summary requests: the first session plus one retry.
    QCOMPARE(countRequests(m_sandbox, "identity", "/appleauth/auth/signin/complete", "POST"), 2);
    QCOMPARE(countRequests(m_sandbox, "itc", "/summary/v2"), 2);
}

// The fifth wrong code locks verification: the command says so and ends at once,
// without reading the code that follows.
void TestCliEndToEnd::lockedVerificationEndsAtOnce()
{
    KBXCliRunner cli(m_sandbox.environment());
    QByteArray answers = kPasswordLine;
    // Five wrong codes, then the right one, which must never be read.
    for (int i = 0; i < 5; ++i)
        answers += "000000\n";
    answers += QByteArray(sandbox::kTwoFactorCode) + '\n';
    const KBXCliResult login = cli.run({"login", sandbox::kTwoFactor}, answers);
    QCOMPARE(login.exitCode, 1);
    QVERIFY2(login.err.contains(
                 "You have entered an incorrect verification code too many times. Try again later."),
             qPrintable(login.err));
    // Only the five wrong codes reach the service.
    QCOMPARE(countRequests(m_sandbox, "identity", "/securitycode", "POST"), 5);
    // The failed login stores no account.
    QCOMPARE(cli.run({"accounts"}).out, QString());
}

// Without a Secret Service the password cannot be kept: the sign-in fails with one
// message and records nothing; the account stored before stays current.
void TestCliEndToEnd::keyringThatRefusesLeavesNothing()
{
    KBXCliRunner cli(m_sandbox.environment());
    const QByteArray twoStepAnswers = kPasswordLine + "1\n" + sandbox::kTwoStepCode + '\n';
    QCOMPARE(cli.run({"login", sandbox::kTwoStep}, twoStepAnswers).exitCode, 0);
    // The settings but the trust value, which the accepted code renews.
    QFile settings(cli.environment().value("XDG_CONFIG_HOME") + QStringLiteral("/Korbex/Korbex.conf"));
    // Returns the settings lines except the KorbexDESCookie entry, or an empty list if the file
    // cannot be opened. The file is closed each time so it can be read again.
    auto readSettings = [&settings] {
        QByteArrayList lines;
        if (settings.open(QIODevice::ReadOnly))
            for (const QByteArray &line : settings.readAll().split('\n'))
                if (!line.startsWith("KorbexDESCookie="))
                    lines << line;
        settings.close();
        return lines;
    };
    const QByteArrayList settingsBefore = readSettings();
    // More than two lines guards against comparing two empty lists later.
    QVERIFY(settingsBefore.size() > 2);

    // Saved so the real bus can be restored before the state is read back.
    const QString bus = cli.environment().value("DBUS_SESSION_BUS_ADDRESS");
    // A socket path that does not exist makes the Secret Service unreachable for the following
    // runs.
    cli.environment().insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korbex-test-bus");
    const QByteArray twoFactorAnswers = kPasswordLine + sandbox::kTwoFactorCode + '\n';
    // Both a direct login and one with a verification code must fail with one keyring error line,
    // prefixed "korbex-cli:".
    for (const auto &[email, input] : {std::pair{sandbox::kDirect, kPasswordLine},
                                       std::pair{sandbox::kTwoFactor, twoFactorAnswers}}) {
        const KBXCliResult login = cli.run({"login", email}, input);
        QCOMPARE(login.exitCode, 1);
        QVERIFY2(!login.out.contains("Signed in"), qPrintable(login.out));
        QVERIFY2(login.err.contains("keyring"), qPrintable(login.err));
        QCOMPARE(login.err.count(QStringLiteral("korbex-cli:")), 1);
    }
    // A refresh that cannot read the stored password says why and sends nothing.
    m_sandbox.clearRequestLog();
    const KBXCliResult refresh = cli.run({"refresh"});
    QCOMPARE(refresh.exitCode, 1);
    QVERIFY2(refresh.err.contains("The Secret Service is not available"), qPrintable(refresh.err));
    // The substring also covers ".../signin/complete", so no sign-in step of any kind may be sent.
    QCOMPARE(countRequests(m_sandbox, "identity", "/appleauth/auth/signin"), 0);
    // The real bus is restored so the final reads use the working keyring.
    cli.environment().insert("DBUS_SESSION_BUS_ADDRESS", bus);

    // Everything in the settings except the trust value must be unchanged by the refused logins.
    QCOMPARE(readSettings(), settingsBefore);
    QCOMPARE(cli.run({"accounts"}).out, QStringLiteral("* %1\n").arg(sandbox::kTwoStep));
    QCOMPARE(cli.run({"teams"}).out, QStringLiteral("* 118000001  Sandbox Studio\n  118000003  Two Step Games\n"));
    QCOMPARE(parseJson(cli.run({"show", "--json"})).value("account").toString(), QString::fromLatin1(sandbox::kTwoStep));
}

// A keyring item that no longer decrypts (written over by another program) still
// counts as signed in, but a refresh sends no sign-in with a made-up password: it
// says what to do and leaves the stored figures alone.
void TestCliEndToEnd::unreadableStoredPasswordSendsNothing()
{
    KBXCliRunner cli(m_sandbox.environment());
    QCOMPARE(cli.run({"login", sandbox::kDirect}, kPasswordLine).exitCode, 0);
    QCOMPARE(cli.run({"refresh"}).exitCode, 0);
    const QJsonObject before = parseJson(cli.run({"show", "--json"}));
    QProcess store;
    store.setProcessEnvironment(cli.environment());
    // secret-tool store reads the secret from stdin and replaces the account's item with plain
    // text that is not cipher text.
    store.start("secret-tool", {"store", "--label=by hand", "service", "Korbex", "account", sandbox::kDirect});
    QVERIFY(store.waitForStarted());
    store.write("not a cipher text");
    store.closeWriteChannel();
    QVERIFY(store.waitForFinished(10000));
    QCOMPARE(store.exitCode(), 0);

    m_sandbox.clearRequestLog();
    const KBXCliResult failed = cli.run({"refresh"});
    QCOMPARE(failed.exitCode, 1);
    QVERIFY2(failed.err.contains(QStringLiteral("could not be read; sign in again")), qPrintable(failed.err));
    QCOMPARE(countRequests(m_sandbox, "identity", "/appleauth/auth/signin"), 0);
    QCOMPARE(parseJson(cli.run({"show", "--json"})), before);
    // The account still counts as signed in even though its password cannot be read.
    QCOMPARE(parseJson(cli.run({"accounts", "--json"})).value("accounts").toArray().first().toObject().value("signedIn"),
             QJsonValue(true));
}

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestCliEndToEnd)
#include "test_cli_endtoend.moc"
