// `korbex-cli show --json` as a whole process, against one `sqlite3` process that
// produces the same JSON from the same store file with SQLite's JSON functions.
// The store holds one team of 2,000 apps, each with two ready-for-sale purchases
// and seven days of figures for all of them. Both outputs are compared byte for
// byte first, so the baseline does the same work. The two programs are then run
// alternately; prints the medians of wall and CPU time and korbex-cli's figures
// divided by sqlite3's (goal: at most 1.2), with the machine's load average.

#include "KBXBenchCatalogue.h"
#include "KBXBenchStats.h"
#include "platform/KBXSettings.h"
#include "store/KBXStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <string>

namespace {
constexpr int Apps = 2000;
constexpr int IAPsPerApp = 2;
const int Runs = kbxBenchRuns(21);
const char *const Email = "bench@example.com";

// A double as korbex-cli writes it: an integral value without a fraction.
QString number(const QString &expr)
{
    return QStringLiteral("(CASE WHEN (%1) = CAST((%1) AS INTEGER) THEN CAST((%1) AS INTEGER) ELSE (%1) END)").arg(expr);
}

QString cents(const QString &expr) { return number(QStringLiteral("round((%1) * 100.0) / 100.0").arg(expr)); }

// The summary of the show command in SQL: the latest day of the team's app records,
// the day's totals with the purchases, the apps with a record that day first (by
// proceeds, units, adamID, descending), then the others by adamID descending, each
// with its figures, its seven-day chart and its ready-for-sale purchases. The
// account, status and status line are what korbex-cli finds outside the store (the
// settings and the keyring), given as constants.
QString showSql(const QString &providerId)
{
    // The figures of the day (k.n = 0) and the chart of each owner in one pass over
    // its seven days.
    const QString dayValue = QStringLiteral("max(CASE WHEN k.n = 0 THEN r.%1 END)");
    const QString figures = QStringLiteral(
        "'proceeds', printf('$%.2f', coalesce(%1, 0.0)), 'proceedsValue', %2,"
        " 'units', CAST(coalesce(%3, 0) AS TEXT), 'unitsValue', coalesce(%3, 0)");
    const QString appFigures = figures.arg(QStringLiteral("x.proceeds"), cents(QStringLiteral("coalesce(x.proceeds, 0.0)")),
                                           QStringLiteral("x.units"));
    const QString iapFigures = figures.arg(dayValue.arg(QStringLiteral("proceeds")),
                                           cents(QStringLiteral("coalesce(%1, 0.0)").arg(dayValue.arg(QStringLiteral("proceeds")))),
                                           dayValue.arg(QStringLiteral("units")));
    return QStringLiteral(
               "WITH t AS (SELECT id, name, providerId FROM team WHERE providerId = '%1' ORDER BY id LIMIT 1),"
               " d AS (SELECT r.date AS day FROM sale_record r JOIN app a ON r.belongTo = a.id"
               "  WHERE a.belongTo = (SELECT id FROM t) ORDER BY r.date DESC, r.id LIMIT 1),"
               " keys(n, key) AS (SELECT 0, (SELECT day FROM d) UNION ALL SELECT n + 1, key - 86400 FROM keys WHERE n < 6),"
               " apps AS (SELECT id, adamID, name, iconUrl FROM app WHERE belongTo = (SELECT id FROM t)),"
               " appfig AS (SELECT a.id AS owner, json_group_array(coalesce(r.units, 0)) AS chart,"
               "  %3 AS units, %4 AS proceeds, %5 AS rid"
               "  FROM apps a CROSS JOIN (SELECT n, key FROM keys ORDER BY key) k"
               "  LEFT JOIN sale_record r ON r.belongTo = a.id AND r.date = k.key GROUP BY a.id),"
               " iapfig AS (SELECT i.belongTo, i.id, json_object('adamID', i.adamID,"
               "  'chart', json_group_array(coalesce(r.units, 0)), 'name', i.name, %6) AS iap"
               "  FROM iap_info i JOIN apps a ON i.belongTo = a.id CROSS JOIN (SELECT n, key FROM keys ORDER BY key) k"
               "  LEFT JOIN sale_record r ON r.belongToIAP = i.id AND r.date = k.key"
               "  WHERE i.status = 'readyForSale' GROUP BY i.id),"
               " iapsbyapp AS (SELECT belongTo, json_group_array(json(iap)) AS list"
               "  FROM (SELECT belongTo, iap FROM iapfig ORDER BY belongTo, id) GROUP BY belongTo),"
               " totals AS (SELECT coalesce(sum(r.units), 0) AS units, coalesce(sum(r.proceeds), 0.0) AS proceeds"
               "  FROM sale_record r WHERE r.date = (SELECT day FROM d) AND (r.belongTo IN (SELECT id FROM apps)"
               "  OR r.belongToIAP IN (SELECT i.id FROM iap_info i JOIN apps a ON i.belongTo = a.id)))"
               " SELECT json_object('account', '%2',"
               " 'apps', (SELECT json_group_array(json(app)) FROM (SELECT json_object('adamID', a.adamID,"
               "   'chart', json(x.chart), 'iaps', json(coalesce(l.list, '[]')), 'iconUrl', a.iconUrl, 'name', a.name, %7)"
               "   AS app FROM apps a JOIN appfig x ON x.owner = a.id LEFT JOIN iapsbyapp l ON l.belongTo = a.id"
               "   ORDER BY x.rid IS NULL, x.proceeds DESC, x.units DESC, a.adamID DESC, a.id)),"
               " 'dateLabel', (SELECT 'Sales for ' || substr('JanFebMarAprMayJunJulAugSepOctNovDec',"
               "   3 * strftime('%m', day, 'unixepoch', 'localtime') - 2, 3)"
               "   || strftime(' %d, %Y', day, 'unixepoch', 'localtime') FROM d),"
               " 'day', (SELECT %8 FROM d),"
               " 'leftOutCurrencies', json((SELECT json_group_array(currency) FROM (SELECT DISTINCT s.currency"
               "   FROM sale_amount s JOIN sale_record r ON s.record = r.id LEFT JOIN iap_info i ON r.belongToIAP = i.id"
               "   JOIN app a ON a.id = coalesce(r.belongTo, i.belongTo) WHERE a.belongTo = (SELECT id FROM t)"
               "   AND r.date = (SELECT day FROM d) AND s.dollars IS NULL ORDER BY s.currency))),"
               " 'pendingDays', json((SELECT json_group_array(date(date, 'unixepoch', 'localtime')) FROM"
               "   (SELECT date FROM pending_day WHERE team = (SELECT id FROM t) ORDER BY date))),"
               " 'proceeds', (SELECT printf('$%.2f', proceeds) FROM totals),"
               " 'proceedsTotal', (SELECT %9 FROM totals),"
               " 'status', 0, 'statusLine', 'Not Login',"
               " 'team', (SELECT json_object('name', name, 'providerId', providerId) FROM t),"
               " 'units', (SELECT CASE WHEN units < 100000 THEN CAST(units AS TEXT)"
               "   ELSE printf('%.1fK', units / 1000.0) END FROM totals),"
               " 'unitsTotal', (SELECT units FROM totals), 'version', 1);")
        .arg(providerId, QString::fromLatin1(Email), dayValue.arg(QStringLiteral("units")),
             dayValue.arg(QStringLiteral("proceeds")), dayValue.arg(QStringLiteral("id")), iapFigures, appFigures,
             number(QStringLiteral("day")), cents(QStringLiteral("proceeds")));
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString loadAverage() { return QString::fromLatin1(readAll(QStringLiteral("/proc/loadavg"))).section(QLatin1Char(' '), 0, 2); }
} // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    // --keep leaves the store, the settings and the outputs behind for profiling.
    const bool keep = argc > 1 && qstrcmp(argv[1], "--keep") == 0;
    dir.setAutoRemove(!keep);
    // A throwaway home, without a session bus (the keyring is not asked), in the C locale.
    for (const char *name : {"home", "config", "data", "cache"})
        QDir().mkpath(dir.filePath(QLatin1String(name)));
    qputenv("HOME", dir.filePath(QStringLiteral("home")).toUtf8());
    qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CACHE_HOME", dir.filePath(QStringLiteral("cache")).toUtf8());
    qputenv("LC_ALL", "C.UTF-8");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("KORBEX_ENDPOINTS");
    QCoreApplication app(argc, argv);

    const QString storePath = KBXStore::defaultPath();
    KBMTeam team;
    {
        KBXStore store;
        if (store.open(storePath) || !kbxBenchFill(store, {Apps, IAPsPerApp, false, true, QStringLiteral("Bench Team")}, &team)) {
            std::fprintf(stderr, "cannot write the store\n");
            return 1;
        }
    }
    KBXSettings *settings = KBXSettings::shared();
    settings->setString(KBXSettingsKey::LoginEmail, QString::fromLatin1(Email));
    settings->setString(KBXSettingsKey::CurrentProviderId, team.providerId);
    settings->flush();

    const QString sqlite3 = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    if (sqlite3.isEmpty()) {
        std::fprintf(stderr, "sqlite3 is not installed (scripts/deps installs it)\n");
        return 1;
    }
    const std::vector<std::string> cli = {(QCoreApplication::applicationDirPath() + QStringLiteral("/korbex-cli")).toStdString(),
                                          "show", "--json"};
    const std::vector<std::string> sql = {sqlite3.toStdString(), "-readonly", storePath.toStdString(),
                                          showSql(team.providerId).toStdString()};
    const std::string cliOut = dir.filePath(QStringLiteral("cli.json")).toStdString();
    const std::string sqlOut = dir.filePath(QStringLiteral("sqlite3.json")).toStdString();

    // The same JSON from both; the first run of korbex-cli also makes its daily check.
    KBXBenchRun first;
    if (!kbxBenchLaunch(cli, &first, cliOut.c_str()) || !kbxBenchLaunch(sql, &first, sqlOut.c_str())) {
        std::fprintf(stderr, "a program did not run cleanly\n");
        return 1;
    }
    const QByteArray a = readAll(QString::fromStdString(cliOut));
    const QByteArray b = readAll(QString::fromStdString(sqlOut));
    if (a.size() < Apps * 100 || a != b) {
        qsizetype at = 0;
        while (at < a.size() && at < b.size() && a[at] == b[at])
            ++at;
        std::fprintf(stderr, "the outputs differ at byte %lld:\n  korbex-cli: %s\n  sqlite3:    %s\n", qint64(at),
                     a.mid(std::max<qsizetype>(0, at - 60), 160).constData(),
                     b.mid(std::max<qsizetype>(0, at - 60), 160).constData());
        return 1;
    }

    KBXBenchPair pair;
    const bool ok = kbxBenchPaired(
        Runs, [&](KBXBenchRun *run) { return kbxBenchLaunch(cli, run, cliOut.c_str()); },
        [&](KBXBenchRun *run) { return kbxBenchLaunch(sql, run, sqlOut.c_str()); }, &pair);
    if (!ok) {
        std::fprintf(stderr, "a program did not run cleanly\n");
        return 1;
    }
    std::printf("show_json_vs_sqlite3_2000_apps: %.2f\n", pair.wallRatio());
    std::printf("show_json_cpu_vs_sqlite3_2000_apps: %.2f\n", pair.cpuRatio());
    std::printf("show_json_ms: %.1f\n", pair.a.wallMs);
    std::printf("show_json_sqlite3_ms: %.1f\n", pair.b.wallMs);
    std::printf("show_json_bytes: %lld\n", qint64(a.size()));
    std::printf("show_load_average: %s\n", qPrintable(loadAverage()));
    if (keep) {
        QFile f(dir.filePath(QStringLiteral("show.sql")));
        if (f.open(QIODevice::WriteOnly))
            f.write(showSql(team.providerId).toUtf8());
        std::printf("show_kept: %s\n", qPrintable(dir.path()));
    }
    return 0;
}
