/*
 * Builds the sales summary shown for one team: the status line, notes on unreported days and
 * unconverted currencies, and the totals of the latest reported day. It also builds one row per
 * app, followed by the app's ready-for-sale purchases; each carries that day's units and proceeds
 * plus ChartDays of units for a chart. totalsOf reads the day's records and totals. compute loads
 * every app's and purchase's records of the chart range once, groups them with FiguresByOwner and
 * fills KBXSalesSummaryItems. The items keep owners flat, each app followed by its purchases; rows
 * holds the apps' positions and charts holds ChartDays values per owner in the same order.
 */
#include "application/KBXSalesSummary.h"

#include "application/KBXBizLayer.h"
#include "store/KBXStoreContext.h"
#include "util/KBXCalendarDay.h"
#include "util/KBXDataFormatter.h"

#include <QLocale>

#include <algorithm>
#include <array>
#include <cmath>

namespace {
constexpr int kChartDays = KBXSalesSummary::ChartDays;

// The day keys of the chart, oldest first. Keys are local midnights; stepping by
// calendar days keeps them on the stored keys across a daylight-saving change,
// where a fixed 86400-second step would land an hour off and find nothing.
std::array<double, kChartDays> chartKeys(double day)
{
    // The latest key is the day with its fraction dropped, and keys[0] lies ChartDays-1 days
    // before it. Only when the latest key is a local midnight do the older keys come from
    // dayKeyBefore; otherwise they step back by plain 86400.
    const double latest = std::trunc(day);
    const bool midnight = KBXCalendarDay::beginningOfDay(latest) == latest;
    std::array<double, kChartDays> keys{};
    for (int k = kChartDays - 1; k >= 0; --k)
        keys[size_t(kChartDays - 1 - k)] =
            k == 0 || !midnight ? latest - 86400.0 * k : KBXCalendarDay::dayKeyBefore(latest, k);
    return keys;
}

// Records of a range grouped by owner: the range is sorted by owner, date and id,
// so each owner's records are one run, and the first record of a day in a run is
// that day's record (the lowest id).
class FiguresByOwner {
public:
    // Adjacent records with the same owner form one run. Since the range is sorted by owner, each
    // owner has one run and the runs ascend by owner, which the binary search in fill() needs.
    // Only a reference to the records is kept, so the vector must outlive this object unchanged.
    explicit FiguresByOwner(const std::vector<KBMDayFigures> &records) : m_records(records)
    {
        for (size_t i = 0; i < records.size(); ++i) {
            if (m_runs.empty() || m_runs.back().owner != records[i].owner)
                m_runs.push_back({records[i].owner, i, i});
            m_runs.back().end = i + 1;
        }
    }

    // The owner's figures of the day, and its chart values for the keys.
    void fill(KBMObjectId owner, double day, const std::array<double, kChartDays> &keys, KBXSalesOwner *out,
              qint64 *chart) const
    {
        // An owner with no records in the range gets an all-zero chart, and the day figures in out
        // stay untouched.
        const auto run = std::lower_bound(m_runs.begin(), m_runs.end(), owner,
                                          [](const Run &r, KBMObjectId id) { return r.owner < id; });
        if (run == m_runs.end() || run->owner != owner) {
            std::fill(chart, chart + kChartDays, 0);
            return;
        }
        const auto first = m_records.begin() + qsizetype(run->begin);
        const auto last = m_records.begin() + qsizetype(run->end);
        // Binary search by date within the owner's run. The first match is that day's lowest-id
        // record; a date with no record gives null.
        auto find = [&](double date) -> const KBMDayFigures * {
            const auto it = std::lower_bound(first, last, date,
                                             [](const KBMDayFigures &f, double d) { return f.date < d; });
            return it != last && it->date == date ? &*it : nullptr;
        };
        if (const KBMDayFigures *record = find(day)) {
            out->recordId = record->id;
            out->units = record->units;
            out->proceeds = double(record->proceeds);
        }
        for (int k = 0; k < kChartDays; ++k) {
            const KBMDayFigures *record = find(keys[size_t(k)]);
            chart[k] = record ? record->units : 0;
        }
    }

private:
    struct Run {
        KBMObjectId owner;
        size_t begin;
        size_t end;
    };
    const std::vector<KBMDayFigures> &m_records;
    std::vector<Run> m_runs;
};
} // namespace

QString KBXSalesSummary::formatProceeds(double proceeds)
{
    // printf's rounding of the exact binary value (0.125 gives "0.12").
    return KBXDataFormatter::formatCLocale("$%.2f", proceeds);
}

// Only the first and last entries are named, as the ends of a range.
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
    // An invalid time gives an empty line. Otherwise the local time is shown in the C locale's
    // 12-hour form; for example, 21:05 gives "Last updated:09:05 PM".
    if (!lastRefresh.isValid())
        return QString(QLatin1String(""));
    return QStringLiteral("Last updated:%1")
        .arg(QLocale::c().toString(lastRefresh.toLocalTime(), QStringLiteral("hh:mm AP")));
}

QString KBXSalesSummary::statusLineFor(qint64 status, const QDateTime &lastRefresh)
{
    // Any status other than these three shows the last-update text.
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
    return rowHeight(int(row.iaps.size()));
}

double KBXSalesSummary::contentHeight() const
{
    // An empty summary gets the minimum. Otherwise the height is 102 plus each app row's height
    // for its purchase count, kept between 337 and 580; for example, rows adding up to 200 give
    // 302, which is raised to 337.
    if (items.isEmpty())
        return 337.0;
    double height = 102.0;
    for (int index : items.rows)
        height += rowHeight(items.owners[size_t(index)].blocks);
    return std::clamp(height, 337.0, 580.0);
}

// owner is a flat owner index, not a row number. The chart is copied as ChartDays values starting
// at chart(owner).
KBXSalesFigures KBXSalesSummaryItems::figures(int owner) const
{
    const KBXSalesOwner &o = owners[size_t(owner)];
    KBXSalesFigures figures;
    figures.unitsValue = o.units;
    figures.proceedsValue = o.proceeds;
    figures.recordId = o.recordId;
    figures.units = QString::number(o.units);
    figures.proceeds = KBXSalesSummary::formatProceeds(o.proceeds);
    figures.chart = QList<qint64>(chart(owner), chart(owner) + ChartDays);
    return figures;
}

KBXSalesSummaryRow KBXSalesSummaryItems::operator[](qsizetype row) const
{
    // The app's purchases are the next blocks owners after it, placed there by compute().
    const int index = rows[size_t(row)];
    const KBXSalesOwner &app = owners[size_t(index)];
    KBXSalesSummaryRow value;
    value.app.id = app.id;
    value.app.adamID = app.adamID;
    value.app.name = app.name;
    value.app.iconUrl = app.iconUrl;
    value.figures = figures(index);
    value.iaps.reserve(app.blocks);
    for (int b = 1; b <= app.blocks; ++b) {
        const KBXSalesOwner &iap = owners[size_t(index + b)];
        KBXSalesSummaryIAP block;
        block.iap.id = iap.id;
        block.iap.adamID = iap.adamID;
        block.iap.name = iap.name;
        // compute() lists only ready-for-sale purchases, so every block gets that status and its
        // app's id.
        block.iap.status = QStringLiteral("readyForSale");
        block.iap.belongTo = app.id;
        block.figures = figures(index + b);
        value.iaps.append(std::move(block));
    }
    return value;
}

QList<KBXSalesSummaryRow> KBXSalesSummaryItems::toList() const
{
    QList<KBXSalesSummaryRow> list;
    list.reserve(size());
    for (qsizetype row = 0; row < size(); ++row)
        list.append((*this)[row]);
    return list;
}

namespace {
// The summary without its rows; `appDay` receives the apps' records of the day.
KBXSalesSummary totalsOf(KBXStoreContext &context, const std::optional<KBMTeam> &team, qint64 status,
                         const QDateTime &lastRefresh, std::vector<KBMDayFigures> *appDay)
{
    KBXSalesSummary summary;
    summary.status = status;
    summary.statusLine = KBXSalesSummary::statusLineFor(status, lastRefresh);
    summary.busy = status == KBXAppStatus::Refreshing || status == KBXAppStatus::RefreshingIAP;
    // With no team, or a team of id 0, only the status fields are set. With no latest day the
    // pending note is still added, but day stays empty, which compute() tests before building
    // rows.
    if (!team || team->id == 0)
        return summary;

    summary.pendingDays = context.pendingDaysOfTeam(team->id);
    if (!summary.pendingDays.isEmpty())
        summary.notes << KBXSalesSummary::pendingNote(summary.pendingDays);
    const std::optional<double> latest = context.latestDayForTeam(team->id);
    if (!latest)
        return summary;
    const double day = *latest;
    summary.day = day;
    summary.dateLabel = QStringLiteral("Sales for %1").arg(KBXCalendarDay::displayDayKey(day));
    summary.unconvertedCurrencies = context.unconvertedCurrenciesOfTeamOnDay(team->id, day);
    if (!summary.unconvertedCurrencies.isEmpty())
        summary.notes << KBXSalesSummary::unconvertedNote(summary.unconvertedCurrencies);

    // Totals of the day: the apps' records in display order, then the purchases'.
    *appDay = context.appFiguresOfTeamOnDay(team->id, day);
    std::vector<KBMDayFigures> iapDay = context.iapFiguresOfTeamOnDay(team->id, day);
    for (const std::vector<KBMDayFigures> *records : {appDay, &iapDay}) {
        for (const KBMDayFigures &record : *records) {
            summary.unitsTotal += record.units;
            summary.proceedsTotal += double(record.proceeds);
        }
    }
    summary.units = KBXDataFormatter::formatUnitsForTotal(summary.unitsTotal);
    summary.proceeds = KBXSalesSummary::formatProceeds(summary.proceedsTotal);
    return summary;
}
} // namespace

KBXSalesSummary KBXSalesSummary::computeTotals(KBXStoreContext &context, const std::optional<KBMTeam> &team,
                                               qint64 status, const QDateTime &lastRefresh)
{
    std::vector<KBMDayFigures> appDay;
    return totalsOf(context, team, status, lastRefresh, &appDay);
}

KBXSalesSummary KBXSalesSummary::compute(KBXStoreContext &context, const std::optional<KBMTeam> &team,
                                         qint64 status, const QDateTime &lastRefresh)
{
    std::vector<KBMDayFigures> appDay;
    KBXSalesSummary summary = totalsOf(context, team, status, lastRefresh, &appDay);
    if (!summary.day)
        return summary;
    const double day = *summary.day;

    // Apps with a record that day first, in the records' order, then the others by
    // adamID descending (the order of the query); no app twice.
    std::vector<KBMOwnerColumns> apps = context.appColumnsOfTeam(team->id);
    std::vector<std::pair<KBMObjectId, int>> appById;
    appById.reserve(apps.size());
    for (size_t i = 0; i < apps.size(); ++i)
        appById.emplace_back(apps[i].id, int(i));
    // Sorted (id, index) pairs allow one binary search per record; searching for (owner, 0) lands
    // on that id's pair because indices are not negative. For example, apps with ids 5, 3 and 9
    // and day records of owners 9, 5 and 9 give order 2, 0, then the unlisted app 1.
    std::sort(appById.begin(), appById.end());
    std::vector<int> order;
    order.reserve(apps.size());
    std::vector<char> listed(apps.size(), 0);
    for (const KBMDayFigures &record : appDay) {
        const auto it = std::lower_bound(appById.begin(), appById.end(), std::make_pair(record.owner, 0));
        if (it != appById.end() && it->first == record.owner && !listed[size_t(it->second)]) {
            listed[size_t(it->second)] = 1;
            order.push_back(it->second);
        }
    }
    for (size_t i = 0; i < apps.size(); ++i) {
        if (!listed[i])
            order.push_back(int(i));
    }

    // Seven days of figures of every app and ready-for-sale purchase of the team,
    // two queries, and the purchases grouped by app.
    const std::array<double, kChartDays> keys = chartKeys(day);
    // The keys come from the truncated day, so day itself may lie outside them; min and max keep
    // both in the queried range.
    const double from = std::min(keys.front(), day);
    const double to = std::max(keys.back(), day);
    std::vector<KBMDayFigures> appRange = context.appFiguresOfTeamBetween(team->id, from, to);
    std::vector<KBMDayFigures> iapRange = context.readyForSaleIAPFiguresOfTeamBetween(team->id, from, to);
    // The index scan gives this order already; sorting is for a plan that does not.
    for (std::vector<KBMDayFigures> *range : {&appRange, &iapRange}) {
        if (!std::is_sorted(range->begin(), range->end()))
            std::sort(range->begin(), range->end());
    }
    const FiguresByOwner appFigures(appRange);
    const FiguresByOwner iapFigures(iapRange);
    std::vector<KBMOwnerColumns> ready = context.readyForSaleIAPColumnsOfTeam(team->id);

    KBXSalesSummaryItems &items = summary.items;
    const size_t ownerCount = apps.size() + ready.size();
    items.owners.reserve(ownerCount);
    // Chart space for every app and ready purchase exists before any append, so each fill() writes
    // its own slice, at owners.size() times ChartDays taken before that owner is pushed.
    items.charts.resize(ownerCount * kChartDays);
    items.rows.reserve(apps.size());
    // The strings are moved out of columns, so apps and ready must not be read for them
    // afterwards.
    auto append = [&](KBMOwnerColumns &columns, const FiguresByOwner &figures) {
        KBXSalesOwner owner;
        owner.id = columns.id;
        owner.adamID = std::move(columns.adamID);
        owner.name = std::move(columns.name);
        owner.iconUrl = std::move(columns.iconUrl);
        figures.fill(owner.id, day, keys, &owner, items.charts.data() + items.owners.size() * kChartDays);
        items.owners.push_back(std::move(owner));
    };
    for (int index : order) {
        KBMOwnerColumns &app = apps[size_t(index)];
        const KBMObjectId appId = app.id;
        items.rows.push_back(int(items.owners.size()));
        // The app's position is taken before the append, so its block count can rise as each
        // purchase follows it.
        const size_t row = items.owners.size();
        append(app, appFigures);
        // This search needs ready sorted by belongTo; one app's purchases are then the contiguous
        // run matching its id.
        auto it = std::lower_bound(ready.begin(), ready.end(), appId,
                                   [](const KBMOwnerColumns &i, KBMObjectId id) { return i.belongTo < id; });
        for (; it != ready.end() && it->belongTo == appId; ++it) {
            append(*it, iapFigures);
            ++items.owners[row].blocks;
        }
    }
    // Purchases whose app is not among the team's apps cannot be listed: drop
    // their unused chart space.
    items.charts.resize(items.owners.size() * kChartDays);
    return summary;
}
