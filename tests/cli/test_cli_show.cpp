/*
 * Checks that `show --json` prints exactly the bytes that documentOf builds from a KBXSalesSummary
 * computed in process on the same store. The test writes the login e-mail and provider id into the
 * runner's settings file, then fills a store with one team and six apps, each with one IAP, using
 * awkward names and figures. documentOf and figuresJson rebuild the expected document with
 * QJsonDocument, so any difference in escaping, null handling, rounding or key order fails as a
 * byte mismatch.
 */
#include "KBXCliRunner.h"
#include "application/KBXSalesSummary.h"
#include "platform/KBXSettings.h"
#include "store/KBXStore.h"
#include "support/KBXTestEnv.h"
#include "util/KBXCalendarDay.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <cmath>

namespace {
// A null QString becomes JSON null, while an empty but non-null one stays "", so QString() and
// QStringLiteral("") in the names list print differently.
QJsonValue textOrNull(const QString &text) { return text.isNull() ? QJsonValue() : QJsonValue(text); }

// Rounds to whole cents, halves away from zero: 0.125 gives 12.5, which rounds to 13, so 0.13;
// -3.5 stays -3.5.
double cents(double proceeds) { return std::round(proceeds * 100.0) / 100.0; }

// Takes the object by value and adds the figure keys to it; only proceedsValue is rounded to
// cents, and the other fields go in as they are.
QJsonObject figuresJson(QJsonObject object, const KBXSalesFigures &figures)
{
    QJsonArray chart;
    for (qint64 value : figures.chart)
        chart.append(value);
    object.insert(QStringLiteral("units"), figures.units);
    object.insert(QStringLiteral("proceeds"), figures.proceeds);
    object.insert(QStringLiteral("unitsValue"), figures.unitsValue);
    object.insert(QStringLiteral("proceedsValue"), cents(figures.proceedsValue));
    object.insert(QStringLiteral("chart"), chart);
    return object;
}

// `show --json` as QJsonDocument writes it: the form every earlier version printed.
QByteArray documentOf(const KBXSalesSummary &summary, const QString &account, const KBMTeam &team)
{
    QJsonArray apps;
    for (const KBXSalesSummaryRow &row : summary.items) {
        QJsonArray iaps;
        for (const KBXSalesSummaryIAP &block : row.iaps)
            iaps.append(figuresJson({{QStringLiteral("adamID"), textOrNull(block.iap.adamID)},
                                     {QStringLiteral("name"), textOrNull(block.iap.name)}},
                                    block.figures));
        apps.append(figuresJson({{QStringLiteral("adamID"), textOrNull(row.app.adamID)},
                                 {QStringLiteral("name"), textOrNull(row.app.name)},
                                 {QStringLiteral("iconUrl"), textOrNull(row.app.iconUrl)},
                                 {QStringLiteral("iaps"), iaps}},
                                row.figures));
    }
    // Each pending day is a seconds-since-epoch key, turned into a local date and written in ISO
    // form, such as 2024-03-05.
    QJsonArray pendingDays;
    for (double day : summary.pendingDays)
        pendingDays.append(QDateTime::fromSecsSinceEpoch(qint64(day)).date().toString(Qt::ISODate));
    // QJsonObject keeps its keys sorted, so the printed order is alphabetical whatever order is
    // written here; dateLabel and day are null whenever summary.day is empty.
    const QJsonObject object{
        {QStringLiteral("version"), 1},
        {QStringLiteral("account"), account},
        {QStringLiteral("team"), QJsonObject{{QStringLiteral("providerId"), textOrNull(team.providerId)},
                                             {QStringLiteral("name"), textOrNull(team.name)}}},
        {QStringLiteral("status"), summary.status},
        {QStringLiteral("statusLine"), summary.statusLine},
        {QStringLiteral("dateLabel"), summary.day ? QJsonValue(summary.dateLabel) : QJsonValue()},
        {QStringLiteral("day"), summary.day ? QJsonValue(*summary.day) : QJsonValue()},
        {QStringLiteral("units"), summary.units},
        {QStringLiteral("proceeds"), summary.proceeds},
        {QStringLiteral("unitsTotal"), summary.unitsTotal},
        {QStringLiteral("proceedsTotal"), cents(summary.proceedsTotal)},
        {QStringLiteral("apps"), apps},
        {QStringLiteral("pendingDays"), pendingDays},
        {QStringLiteral("leftOutCurrencies"), QJsonArray::fromStringList(summary.unconvertedCurrencies)},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}
} // namespace

class TestCliShow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { kbxtest::isolateXdg(); }

    // Names with quotes, backslashes, control characters and text beyond ASCII,
    // missing names and icons, halfway cents, negative and large figures: the JSON
    // is byte for byte what a QJsonDocument of the same summary gives.
    void jsonIsTheDocumentOfTheSummary()
    {
        KBXCliRunner cli;
        const QString account = QStringLiteral("t\u00ebst\"@example.com");
        {
            // The settings go to the config file under the runner's own XDG_CONFIG_HOME. They are
            // flushed and released inside this block, so the file is complete before the command
            // runs.
            KBXSettings settings(cli.environment().value(QStringLiteral("XDG_CONFIG_HOME")) +
                                 QStringLiteral("/Korbex/Korbex.conf"));
            settings.setString(KBXSettingsKey::LoginEmail, account);
            settings.setString(KBXSettingsKey::CurrentProviderId, QStringLiteral("118"));
            QVERIFY(settings.flush());
        }
        QVERIFY(QDir().mkpath(cli.dataDir()));
        KBXStore store;
        // open returns a false value when it succeeds, hence the negation.
        QVERIFY(!store.open(cli.dataDir() + QStringLiteral("/Korbex_2.sqlite")));
        KBXStoreContext &ctx = *store.mainContext();
        KBMTeam team = *ctx.findOrCreateTeam(QStringLiteral("118"));
        team.name = QStringLiteral("Team \\ \"One\"\t\u00e9");
        QVERIFY(ctx.update(team));
        const double day = *KBXCalendarDay::dayKeyFromDayText(QStringLiteral("2024-03-05"));
        // Each app takes names[a] and its IAP takes names[5 - a], so every name appears once on an
        // app and once on an IAP; names[3] is null and names[4] is empty.
        const QString names[] = {QStringLiteral("Quote \"q\" and \\ back"), QStringLiteral("Tab\tline\nend\x01\x1f"),
                                 QStringLiteral("Caf\u00e9 \u65e5\u672c \U0001F600 \u2028"), QString(),
                                 QStringLiteral(""), QStringLiteral("</script> & 'x'")};
        // The amounts cover halfway cents (0.125, 99.995), a negative, a large and a zero amount.
        // Each IAP books a third of the mirrored amount, e.g. app 0's IAP books 99.995 / 3 per
        // day.
        const float proceeds[] = {0.125f, 2.1f, -3.5f, 1e9f, 0.0f, 99.995f};
        for (int a = 0; a < 6; ++a) {
            KBMApp app = *ctx.findOrCreateApp(QString::number(900 + a));
            app.name = names[a];
            app.iconUrl = a == 3 ? QString() : QStringLiteral("http://127.0.0.1/icon/%1?q=\"%2\"").arg(a).arg(names[a]);
            app.belongTo = team.id;
            QVERIFY(ctx.update(app));
            KBMIAPInfo iap = *ctx.findOrCreateIAPInfo(QString::number(700 + a));
            iap.name = names[5 - a];
            iap.status = QStringLiteral("readyForSale");
            iap.belongTo = app.id;
            QVERIFY(ctx.update(iap));
            // The step 1 + a % 3 varies the number of sale days: apps 0 and 3 sell on all seven
            // days, apps 1 and 4 on days 0, 2, 4 and 6, and apps 2 and 5 on days 0, 3 and 6.
            for (int d = 0; d < 7; d += 1 + a % 3) {
                const double key = KBXCalendarDay::dayKeyBefore(day, d);
                // App 2 books -4 units each day; the others book a * 40000 + d units, so app 5
                // reaches 200000 or more units a day.
                QVERIFY(ctx.writeSaleRecord(KBMSaleOwner::app(app.id), key, a == 2 ? -4 : qint64(a) * 40000 + d,
                                            proceeds[a]).ok);
                QVERIFY(ctx.writeSaleRecord(KBMSaleOwner::iapInfo(iap.id), key, d, proceeds[5 - a] / 3).ok);
            }
        }
        // The expected summary comes from the same context before the command runs; six items
        // confirms that every app was counted.
        const KBXSalesSummary summary = KBXSalesSummary::compute(ctx, team, 0, QDateTime());
        QCOMPARE(summary.items.size(), 6);

        const KBXCliResult shown = cli.run({QStringLiteral("show"), QStringLiteral("--json")});
        QCOMPARE(shown.exitCode, 0);
        QCOMPARE(shown.out.toUtf8(), documentOf(summary, account, team));
    }
};

QTEST_GUILESS_MAIN(TestCliShow)
#include "test_cli_show.moc"
