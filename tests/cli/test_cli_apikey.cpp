/*
 * Checks the command-line program's API key accounts end to end against the sandbox and the
 * session's Secret Service. The helpers turn the sandbox's expected figures into the exact `show
 * --json` object the program must print, compare figure objects with per-field tolerances, and
 * read stored secrets through secret-tool. Each test drives the binary through its own
 * KBXCliRunner, so its folders are fresh, while the keyring is shared by the whole session. The
 * sandbox is started once and is given the key file path that every login-key uses.
 */
#include "KBXCliRunner.h"
#include "support/KBXSandboxProcess.h"

#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QSet>
#include <QtTest>

#include <algorithm>
#include <cmath>

using namespace kbxtest;

namespace {
// Arguments for login-key; the tests expect the sandbox to accept this issuer, key id and vendor,
// and to name the account AccountName.
const QString Issuer = QStringLiteral("69a6de70-03db-47e3-e053-5b8c7c11a4d1");
const QString KeyID = QStringLiteral("KBX2SANDBX");
const QString Vendor = QStringLiteral("85012345");
const QString AccountName = QStringLiteral("Vendor 85012345");
// The password followed by a newline, fed on standard input to `login`.
const QByteArray kPasswordLine = QByteArray(sandbox::kPassword) + '\n';

// A failed run only produces a warning; output that is not a JSON object parses to an empty
// object, so the caller's comparisons fail instead of crashing.
QJsonObject parseJson(const KBXCliResult &result)
{
    if (result.exitCode != 0)
        qWarning("korbex-cli failed: %s", qPrintable(result.err));
    return QJsonDocument::fromJson(result.out.toUtf8()).object();
}

// One content id's sales for one day; a day with no entry reads as a default Figure, with zero
// units and no amounts.
struct Figure {
    qint64 units = 0;
    double proceeds = 0;
    QJsonObject amounts;
};

// What `show --json` must print for the API key account, worked out from the
// sandbox's expected figures: every app of the team is stored; a day not published
// has no record; an owner that sold on a published day of the window has a record
// on each published day; the latest day is the latest published one.
QJsonObject expectedShow(const QJsonObject &expected)
{
    // Pending days are dropped everywhere below, as if they were not published.
    QSet<QString> pending;
    for (const QJsonValue &day : expected.value("pendingDays").toArray())
        pending.insert(day.toString());
    // Zero-padded year-month-day strings compare in date order, so std::max picks the latest
    // published day.
    QString lastDay;
    for (const QJsonValue &day : expected.value("days").toArray())
        if (!pending.contains(day.toString()))
            lastDay = std::max(lastDay, day.toString());

    QHash<QString, QHash<QString, Figure>> figures; // content id -> day -> figure
    QSet<QString> recorded;                         // content ids with records
    for (const QJsonValue &item : expected.value("figures").toArray()) {
        const QJsonObject f = item.toObject();
        const QString id = f.value("contentId").toString();
        for (const QJsonValue &value : f.value("days").toArray()) {
            const QJsonObject d = value.toObject();
            if (pending.contains(d.value("day").toString()))
                continue;
            const Figure figure{d.value("units").toInteger(), d.value("proceeds").toDouble(),
                                d.value("amounts").toObject()};
            figures[id][d.value("day").toString()] = figure;
            // An id counts as recorded when any published day has units or amounts, even if the
            // latest day has neither.
            if (figure.units != 0 || !figure.amounts.isEmpty())
                recorded.insert(id);
        }
    }
    const QDate latest = QDate::fromString(lastDay, QStringLiteral("yyyy-MM-dd"));
    // Seven unit counts ending on the latest day, oldest first; a day with no figure contributes
    // 0.
    auto chart = [&](const QString &id) {
        QJsonArray values;
        for (int k = 6; k >= 0; --k)
            values.append(figures.value(id).value(latest.addDays(-k).toString(QStringLiteral("yyyy-MM-dd"))).units);
        return values;
    };
    // Units, proceeds and the chart come from the latest day for every row, but amounts appear
    // only for recorded ids.
    auto figureJson = [&](const QString &id, QJsonObject row) {
        const Figure f = figures.value(id).value(lastDay);
        row.insert("unitsValue", f.units);
        row.insert("proceedsValue", f.proceeds);
        row.insert("chart", chart(id));
        if (recorded.contains(id))
            row.insert("amounts", f.amounts);
        return row;
    };

    QList<QJsonObject> apps;
    qint64 units = 0;
    double proceeds = 0;
    for (const QJsonValue &value : expected.value("apps").toArray()) {
        const QJsonObject app = value.toObject();
        const QString id = app.value("adamId").toString();
        QJsonArray iaps;
        for (const QJsonValue &p : app.value("purchases").toArray()) {
            const QJsonObject iap = p.toObject();
            const QString iapId = iap.value("adamId").toString();
            // Totals add each recorded purchase's latest-day figures whatever its status, but only
            // purchases with status readyForSale are listed under the app.
            if (recorded.contains(iapId)) {
                units += figures.value(iapId).value(lastDay).units;
                proceeds += figures.value(iapId).value(lastDay).proceeds;
            }
            if (iap.value("status").toString() == QLatin1String("readyForSale"))
                iaps.append(figureJson(iapId, {{"adamID", iapId}, {"name", iap.value("title")}}));
        }
        if (recorded.contains(id)) {
            units += figures.value(id).value(lastDay).units;
            proceeds += figures.value(id).value(lastDay).proceeds;
        }
        // A null icon is shown as an empty string.
        const QJsonValue icon = app.value("iconUrl");
        apps.append(figureJson(id, {{"adamID", id}, {"name", app.value("name")},
                                    {"iconUrl", icon.isNull() ? QJsonValue(QString()) : icon}, {"iaps", iaps}}));
    }
    // Apps with a record that day by proceeds, units and id; then the others by id.
    std::sort(apps.begin(), apps.end(), [&](const QJsonObject &a, const QJsonObject &b) {
        const bool ra = recorded.contains(a.value("adamID").toString());
        const bool rb = recorded.contains(b.value("adamID").toString());
        if (ra != rb)
            return ra;
        if (ra && a.value("proceedsValue").toDouble() != b.value("proceedsValue").toDouble())
            return a.value("proceedsValue").toDouble() > b.value("proceedsValue").toDouble();
        if (ra && a.value("unitsValue").toInteger() != b.value("unitsValue").toInteger())
            return a.value("unitsValue").toInteger() > b.value("unitsValue").toInteger();
        return a.value("adamID").toString() > b.value("adamID").toString();
    });
    QJsonArray appArray;
    for (const QJsonObject &app : apps)
        appArray.append(app);
    // The label uses the default QLocale; the day is the local start of the latest day in seconds
    // since the epoch, held as a double as JSON numbers are.
    return QJsonObject{{"dateLabel", QStringLiteral("Sales for ") + QLocale().toString(latest, "MMM dd, yyyy")},
                       {"day", double(latest.startOfDay().toSecsSinceEpoch())},
                       {"unitsTotal", units},
                       {"proceedsTotal", proceeds},
                       {"pendingDays", expected.value("pendingDays")},
                       {"apps", appArray}};
}

// Compares a figure object: exact ids, names, units and charts; proceeds to the
// cent; amounts per currency to the unit the sandbox rounds to.
void compareFigure(const QJsonObject &shown, const QJsonObject &want, const QString &where)
{
    // Every failure message carries both objects in compact JSON after the caller's label.
    const QByteArray at = where.toUtf8() + ": " + QJsonDocument(shown).toJson(QJsonDocument::Compact) + " wanted "
        + QJsonDocument(want).toJson(QJsonDocument::Compact);
    // Keys are compared only when the wanted object has them; purchase rows have no iconUrl, so
    // that key is skipped for them.
    for (const char *key : {"adamID", "name", "iconUrl", "unitsValue", "chart"})
        if (want.contains(QLatin1String(key)))
            QVERIFY2(shown.value(QLatin1String(key)) == want.value(QLatin1String(key)), at + ' ' + key);
    // For example, 1.99 shown against 2.00 wanted passes, because the difference of 0.01 is under
    // 0.011.
    QVERIFY2(std::abs(shown.value("proceedsValue").toDouble() - want.value("proceedsValue").toDouble()) < 0.011,
             at + " proceedsValue");
    const QJsonObject amounts = shown.value("amounts").toObject();
    const QJsonObject wanted = want.value("amounts").toObject();
    for (const QString &currency : wanted.keys())
        QVERIFY2(std::abs(amounts.value(currency).toDouble() - wanted.value(currency).toDouble())
                     <= (currency == QLatin1String("JPY") ? 0.51 : 0.0051),
                 at + ' ' + currency.toUtf8());
    // A currency the sandbox does not expect is accepted only when its amount is below 0.005 in
    // size.
    for (const QString &currency : amounts.keys())
        QVERIFY2(wanted.contains(currency) || std::abs(amounts.value(currency).toDouble()) < 0.005,
                 at + " extra " + currency.toUtf8());
}

// Returns what secret-tool prints for the given account; the result is empty when nothing is
// stored or the lookup does not finish within 10 s.
QString secretOf(const QString &account)
{
    QProcess lookup;
    lookup.start(QStringLiteral("secret-tool"), {"lookup", "service", "Korbex", "account", account});
    return lookup.waitForFinished(10000) ? QString::fromUtf8(lookup.readAllStandardOutput()) : QString();
}
} // namespace

// korbex-cli with an App Store Connect API key against the sandbox's API, with the
// real Secret Service of the test session: login-key and its refusals, refresh and
// show --json against the sandbox's expected figures, switching to and from an
// Apple ID account, and logout.
class TestCliAPIKey : public QObject {
    Q_OBJECT

    KBXSandboxProcess m_sandbox;
    // The key file's path, handed to the sandbox at start and used by every login-key below.
    QString m_keyFile;

    QStringList loginKey(const QString &vendor, const QString &keyFile) const
    {
        return {"login-key", "--issuer", Issuer, "--key-id", KeyID, "--key-file", keyFile, "--vendor", vendor};
    }

private Q_SLOTS:
    void initTestCase()
    {
        isolateXdg();
        // QSKIP in initTestCase skips every test of the class.
        if (qEnvironmentVariable("KORBEX_TEST_SECRET_SERVICE") != QLatin1String("1"))
            QSKIP("needs the private Secret Service (an unlocked keyring in its own D-Bus session) that scripts/test "
                  "provides");
        m_keyFile = tempRoot() + QStringLiteral("/AuthKey_KBX2SANDBX.p8");
        QVERIFY2(m_sandbox.start({"--write-api-key", m_keyFile}), qPrintable(m_sandbox.errorString()));
    }

    // The command line's own mistakes exit 2 before anything happens; the service's
    // and the key file's exit 1 with the sentence for the user; nothing is stored.
    void refusals_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        // The "@vendor" and "@file" rows are placeholders that refusals() expands into full
        // login-key arguments.
        QTest::newRow("no vendor") << QStringList{"login-key", "--issuer", Issuer, "--key-id", KeyID, "--key-file", "x.p8"}
                                   << 2 << "login-key needs --vendor";
        QTest::newRow("option without value") << QStringList{"login-key", "--issuer"} << 2 << "--issuer needs a value";
        QTest::newRow("unknown vendor") << QStringList{"@vendor", "99999999"} << 1
                                        << "No sales reports for this vendor number.";
        QTest::newRow("missing key file") << QStringList{"@file", "/nonexistent/AuthKey.p8"} << 1
                                          << "The key file /nonexistent/AuthKey.p8 cannot be read";
    }
    void refusals()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        // "@vendor" keeps the real key file and swaps in the given vendor; "@file" keeps the real
        // vendor and swaps in the given key file.
        if (arguments.first() == QLatin1String("@vendor"))
            arguments = loginKey(arguments.at(1), m_keyFile);
        else if (arguments.first() == QLatin1String("@file"))
            arguments = loginKey(Vendor, arguments.at(1));
        KBXCliRunner cli(m_sandbox.environment());
        const KBXCliResult result = cli.run(arguments);
        QCOMPARE(result.exitCode, exitCode);
        // The error only has to contain the sentence; other text may come before or after it.
        QVERIFY2(result.err.contains(message), qPrintable(result.err));
        // An empty account list shows that the refusal stored nothing.
        QCOMPARE(cli.run({"accounts"}).out, QString());
    }

    // login-key, refresh and show --json give the sandbox's expected figures with
    // the pending day; a second login-key of the same account is refused.
    void refreshShowsTheExpectedFigures()
    {
        KBXCliRunner cli(m_sandbox.environment());
        const KBXCliResult added = cli.run(loginKey(Vendor, m_keyFile));
        QVERIFY2(added.exitCode == 0, qPrintable(added.err));
        // The first output line names the account, and the second names its current team with the
        // vendor number.
        QCOMPARE(added.out, QStringLiteral("Signed in as %1.\nCurrent team: %1 (%2)\n").arg(AccountName, Vendor));
        // The key is stored in the keyring under an account name made of the issuer and the key
        // id.
        QVERIFY(!secretOf(QStringLiteral("apikey:%1:%2").arg(Issuer, KeyID)).isEmpty());
        const KBXCliResult again = cli.run(loginKey(Vendor, m_keyFile));
        QCOMPARE(again.exitCode, 1);
        QVERIFY(again.err.contains(QStringLiteral("This account is already logged in.")));

        const KBXCliResult refreshed = cli.run({"refresh"});
        QVERIFY2(refreshed.exitCode == 0, qPrintable(refreshed.err));
        const QJsonObject shown = parseJson(cli.run({"show", "--json"}));
        const QJsonObject want =
            expectedShow(m_sandbox.request(QStringLiteral("api"), "GET", "/__sandbox/expected?apiKey=1").json());
        QCOMPARE(shown.value("account").toString(), AccountName);
        QCOMPARE(shown.value("team").toObject(), (QJsonObject{{"providerId", Vendor}, {"name", AccountName}}));
        // A pending day must exist, so the pending-day handling is actually exercised.
        QVERIFY(!want.value("pendingDays").toArray().isEmpty());
        for (const char *key : {"dateLabel", "day", "unitsTotal", "pendingDays"})
            QVERIFY2(shown.value(QLatin1String(key)) == want.value(QLatin1String(key)), key);
        // The proceeds total is allowed 0.05, a wider margin than a single row's 0.011.
        QVERIFY(std::abs(shown.value("proceedsTotal").toDouble() - want.value("proceedsTotal").toDouble()) < 0.05);
        QCOMPARE(shown.value("leftOutCurrencies").toArray(), QJsonArray());
        const QJsonArray apps = shown.value("apps").toArray();
        const QJsonArray wantApps = want.value("apps").toArray();
        QCOMPARE(apps.size(), wantApps.size());
        bool someCurrency = false;
        // Apps are compared position by position, so the program must use the same order as
        // expectedShow's sort; purchases are matched by id, so their order is not checked.
        for (int i = 0; i < apps.size(); ++i) {
            const QJsonObject app = apps[i].toObject();
            const QJsonObject wantApp = wantApps[i].toObject();
            compareFigure(app, wantApp, QStringLiteral("app %1").arg(i));
            someCurrency = someCurrency || app.value("amounts").toObject().size() > 1;
            QJsonArray iaps = app.value("iaps").toArray();
            const QJsonArray wantIaps = wantApp.value("iaps").toArray();
            QCOMPARE(iaps.size(), wantIaps.size());
            for (int k = 0; k < iaps.size(); ++k) {
                const QString id = wantIaps[k].toObject().value("adamID").toString();
                const auto found = std::find_if(iaps.begin(), iaps.end(), [&](const QJsonValue &v) {
                    return v.toObject().value("adamID").toString() == id;
                });
                QVERIFY2(found != iaps.end(), qPrintable(id));
                compareFigure(found->toObject(), wantIaps[k].toObject(), QStringLiteral("purchase %1").arg(id));
            }
        }
        // At least one app must show more than one currency.
        QVERIFY(someCurrency);
        // The table names the pending day under the status line.
        QVERIFY(cli.run({"show"}).out.contains(QStringLiteral("not yet reported")));
    }

    // An API key account and an Apple ID account side by side: switching either way
    // refreshes the other's team, and logging the API key account out removes its key.
    void switchesBetweenKindsAndLogsOut()
    {
        KBXCliRunner cli(m_sandbox.environment());
        QCOMPARE(cli.run(loginKey(Vendor, m_keyFile)).exitCode, 0);
        // The kDirect login reads its password from standard input and becomes the current
        // account, which is marked with the asterisk.
        QCOMPARE(cli.run({"login", sandbox::kDirect}, kPasswordLine).exitCode, 0);
        QCOMPARE(cli.run({"accounts"}).out, QStringLiteral("  %1\n* %2\n").arg(AccountName, sandbox::kDirect));

        const KBXCliResult toKey = cli.run({"switch-account", AccountName});
        QVERIFY2(toKey.exitCode == 0, qPrintable(toKey.err));
        // After the switch, the key account's only team is current and its sales show units.
        QCOMPARE(cli.run({"teams"}).out, QStringLiteral("* %1  %2\n").arg(Vendor, AccountName));
        QVERIFY(parseJson(cli.run({"show", "--json"})).value("unitsTotal").toInteger() > 0);

        const KBXCliResult toAppleID = cli.run({"switch-account", sandbox::kDirect});
        QVERIFY2(toAppleID.exitCode == 0, qPrintable(toAppleID.err));
        // Switching back makes the shared team current for the kDirect account.
        QCOMPARE(parseJson(cli.run({"show", "--json"})).value("team").toObject().value("providerId").toString(),
                 QString::fromLatin1(sandbox::kSharedTeam));

        QCOMPARE(cli.run({"switch-account", AccountName}).exitCode, 0);
        // Logging out the current key account deletes its keyring secret and leaves only the
        // kDirect account, now current.
        const KBXCliResult out = cli.run({"logout"});
        QVERIFY2(out.exitCode == 0, qPrintable(out.err));
        QVERIFY(secretOf(QStringLiteral("apikey:%1:%2").arg(Issuer, KeyID)).isEmpty());
        QCOMPARE(cli.run({"accounts"}).out, QStringLiteral("* %1\n").arg(sandbox::kDirect));
        // Leave the keyring as it was found.
        QCOMPARE(cli.run({"logout"}).exitCode, 0);
    }
};

QTEST_GUILESS_MAIN(TestCliAPIKey)
#include "test_cli_apikey.moc"
