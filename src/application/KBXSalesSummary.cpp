#include "application/KBXSalesSummary.h"

#include "application/KBXBizLayer.h"
#include "store/KBXStoreContext.h"
#include "util/KBXCalendarDay.h"
#include "util/KBXDataFormatter.h"

#include <QHash>
#include <QLocale>
#include <QSet>

#include <cmath>

namespace {
constexpr int kChartDays = 7;

// Records keyed by owner id and day key; the first (lowest id) record of a pair wins.
using DayIndex = QHash<KBMObjectId, QHash<double, const KBMSaleRecord *>>;

DayIndex indexRecords(const QList<KBMSaleRecord> &records, bool byIAP)
{
    DayIndex index;
    for (const KBMSaleRecord &record : records) {
        if (!record.date)
            continue;
        auto &days = index[byIAP ? record.belongToIAP : record.belongTo];
        const KBMSaleRecord *&slot = days[*record.date];
        if (!slot || record.id < slot->id)
            slot = &record;
    }
    return index;
}

// The day keys of the chart, oldest first. Keys are local midnights; stepping by
// calendar days keeps them on the stored keys across a daylight-saving change,
// where a fixed 86400-second step would land an hour off and find nothing.
QList<double> chartKeys(double day)
{
    const double latest = std::trunc(day);
    const bool midnight = KBXCalendarDay::beginningOfDay(latest) == latest;
    QList<double> keys;
    keys.reserve(kChartDays);
    for (int k = kChartDays - 1; k >= 0; --k)
        keys.append(k == 0 || !midnight ? latest - 86400.0 * k : KBXCalendarDay::dayKeyBefore(latest, k));
    return keys;
}

KBXSalesFigures figuresOf(const DayIndex &index, KBMObjectId owner, double day, const QList<double> &keys)
{
    KBXSalesFigures figures;
    const auto days = index.constFind(owner);
    if (days == index.constEnd()) {
        figures.chart = QList<qint64>(keys.size(), 0);
        return figures;
    }
    if (const KBMSaleRecord *record = days->value(day)) {
        figures.recordId = record->id;
        figures.unitsValue = record->units.value_or(0);
        figures.proceedsValue = double(record->proceeds.value_or(0.0f));
        figures.units = QString::number(figures.unitsValue);
        figures.proceeds = KBXSalesSummary::formatProceeds(figures.proceedsValue);
    }
    figures.chart.reserve(keys.size());
    for (double key : keys) {
        const KBMSaleRecord *record = days->value(key);
        figures.chart.append(record ? record->units.value_or(0) : 0);
    }
    return figures;
}
} // namespace

QString KBXSalesSummary::formatProceeds(double proceeds)
{
    // printf's rounding of the exact binary value (0.125 gives "0.12").
    return KBXDataFormatter::formatCLocale("$%.2f", proceeds);
}

QString KBXSalesSummary::pendingNote(const QList<double> &pendingDays)
{
    if (pendingDays.isEmpty())
        return {};
    const QString first = KBXCalendarDay::displayDayKey(pendingDays.first());
    if (pendingDays.size() == 1)
        return QStringLiteral("Sales of %1 not yet reported").arg(first);
    return QStringLiteral("Sales of %1 to %2 not yet reported")
        .arg(first, KBXCalendarDay::displayDayKey(pendingDays.last()));
}

QString KBXSalesSummary::unconvertedNote(const QStringList &currencies)
{
    if (currencies.isEmpty())
        return {};
    return QStringLiteral("Proceeds in %1 left out: no exchange rates").arg(currencies.join(QStringLiteral(", ")));
}

QString KBXSalesSummary::lastUpdatedText(const QDateTime &lastRefresh)
{
    if (!lastRefresh.isValid())
        return QString(QLatin1String(""));
    return QStringLiteral("Last updated:%1")
        .arg(QLocale::c().toString(lastRefresh.toLocalTime(), QStringLiteral("hh:mm AP")));
}

QString KBXSalesSummary::statusLineFor(qint64 status, const QDateTime &lastRefresh)
{
    switch (status) {
    case KBXAppStatus::NotLoggedIn:
        return QStringLiteral("Not Login");
    case KBXAppStatus::Refreshing:
        return QStringLiteral("Refreshing...");
    case KBXAppStatus::RefreshingIAP:
        return QStringLiteral("Refreshing IAP data...");
    default:
        return lastUpdatedText(lastRefresh);
    }
}

double KBXSalesSummary::rowHeight(const KBXSalesSummaryRow &row)
{
    return 79.0 + 76.0 * double(row.iaps.size());
}

double KBXSalesSummary::contentHeight() const
{
    if (items.isEmpty())
        return 337.0;
    double height = 102.0;
    for (const KBXSalesSummaryRow &row : items)
        height += rowHeight(row);
    return std::clamp(height, 337.0, 580.0);
}

KBXSalesSummary KBXSalesSummary::compute(KBXStoreContext &context, const std::optional<KBMTeam> &team,
                                         qint64 status, const QDateTime &lastRefresh)
{
    KBXSalesSummary summary;
    summary.status = status;
    summary.statusLine = statusLineFor(status, lastRefresh);
    summary.busy = status == KBXAppStatus::Refreshing || status == KBXAppStatus::RefreshingIAP;
    if (!team || team->id == 0)
        return summary;

    summary.pendingDays = context.pendingDaysOfTeam(team->id);
    if (!summary.pendingDays.isEmpty())
        summary.notes << pendingNote(summary.pendingDays);
    const std::optional<KBMSaleRecord> latest = context.latestSaleRecordForTeam(team->id);
    if (!latest)
        return summary;
    const double day = latest->date.value_or(0.0);
    summary.day = day;
    summary.dateLabel = QStringLiteral("Sales for %1").arg(KBXCalendarDay::displayDayKey(day));
    summary.unconvertedCurrencies = context.unconvertedCurrenciesOfTeamOnDay(team->id, day);
    if (!summary.unconvertedCurrencies.isEmpty())
        summary.notes << unconvertedNote(summary.unconvertedCurrencies);

    // Totals of the day: the apps' records in display order, then the purchases'.
    const QList<KBMSaleRecord> appRecords = context.appSaleRecordsOfTeamOnDay(team->id, day);
    const QList<KBMSaleRecord> iapRecords = context.iapSaleRecordsOfTeamOnDay(team->id, day);
    for (const QList<KBMSaleRecord> *records : {&appRecords, &iapRecords}) {
        for (const KBMSaleRecord &record : *records) {
            summary.unitsTotal += record.units.value_or(0);
            summary.proceedsTotal += double(record.proceeds.value_or(0.0f));
        }
    }
    summary.units = KBXDataFormatter::formatUnitsForTotal(summary.unitsTotal);
    summary.proceeds = formatProceeds(summary.proceedsTotal);

    // Apps with a record that day first, in the records' order, then the others by
    // adamID descending (the order appsOfTeam returns); no app twice.
    const QList<KBMApp> apps = context.appsOfTeam(team->id);
    QHash<KBMObjectId, const KBMApp *> appById;
    appById.reserve(apps.size());
    for (const KBMApp &app : apps)
        appById.insert(app.id, &app);
    QList<const KBMApp *> ordered;
    ordered.reserve(apps.size());
    QSet<KBMObjectId> listed;
    listed.reserve(apps.size());
    for (const KBMSaleRecord &record : appRecords) {
        const KBMApp *app = appById.value(record.belongTo);
        if (app && !listed.contains(app->id)) {
            listed.insert(app->id);
            ordered.append(app);
        }
    }
    for (const KBMApp &app : apps) {
        if (!listed.contains(app.id)) {
            listed.insert(app.id);
            ordered.append(&app);
        }
    }

    // Seven days of figures of every app and purchase of the team, two queries.
    const QList<double> keys = chartKeys(day);
    const double from = std::min(keys.first(), day);
    const double to = std::max(keys.last(), day);
    const QList<KBMSaleRecord> appRange = context.appSaleRecordsOfTeamBetween(team->id, from, to);
    const QList<KBMSaleRecord> iapRange = context.readyForSaleIAPSaleRecordsOfTeamBetween(team->id, from, to);
    const DayIndex appIndex = indexRecords(appRange, false);
    const DayIndex iapIndex = indexRecords(iapRange, true);

    QHash<KBMObjectId, QList<KBMIAPInfo>> readyByApp;
    for (const KBMIAPInfo &iap : context.readyForSaleIAPInfosOfTeam(team->id))
        readyByApp[iap.belongTo].append(iap);

    summary.items.reserve(ordered.size());
    for (const KBMApp *app : ordered) {
        KBXSalesSummaryRow row;
        row.app = *app;
        row.figures = figuresOf(appIndex, app->id, day, keys);
        const QList<KBMIAPInfo> ready = readyByApp.value(app->id);
        row.iaps.reserve(ready.size());
        for (const KBMIAPInfo &iap : ready)
            row.iaps.append({iap, figuresOf(iapIndex, iap.id, day, keys)});
        summary.items.append(std::move(row));
    }
    return summary;
}
