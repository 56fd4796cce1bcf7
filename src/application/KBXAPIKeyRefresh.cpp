/*
 * Runs one refresh of a team signed in with an API key as a chain of asynchronous steps, each
 * started from the callback of the one before: the app catalogue, its icons, one sales report per
 * day of the reporting window, exchange rates, storing the sales, then each app's in-app
 * purchases. A shared Cycle carries the chain's state, and m_cycle points at the running cycle.
 * Every callback first checks current(), so a cycle replaced by a newer run, or one whose
 * refresher or API object is gone, stops without reporting. The hooks report status, progress and
 * stored sales; finish() reports the outcome once, and only for the current cycle. A salesOnly run
 * skips the catalogue, the icons and the purchases.
 */
#include "application/KBXAPIKeyRefresh.h"

#include "api/KBXConnectAPI.h"
#include "application/KBXBizLayer.h"
#include "application/KBXExchangeRates.h"
#include "application/KBXSalesReport.h"
#include "store/KBXStore.h"
#include "store/KBXStoreContext.h"
#include "util/KBXCalendarDay.h"
#include "util/KBXClock.h"
#include "util/KBXLog.h"

#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QSet>

#include <cmath>

struct KBXAPIKeyRefresh::Cycle {
    QPointer<KBXConnectAPI> api;
    KBMAccount account;
    KBMTeam team;
    bool salesOnly = false;
    QList<QDate> days;             // still to fetch, oldest first
    QList<KBXSalesReportDay> reports;
    QStringList purchaseApps;      // app ids whose purchases are still to fetch (from the end)
    // The number of apps when the purchase step began; progress is this total minus the apps still
    // in purchaseApps.
    int purchaseTotal = 0;
};

namespace {

KBXError noStoreError()
{
    return KBXError(QString::fromLatin1(KBXErrorDomain::Store), 1, QStringLiteral("The local store is not open"));
}

// The store's day key for a date, reached through its yyyy-MM-dd text; text that does not parse,
// such as that of an invalid date, gives 0.
double dayKeyOf(const QDate &day)
{
    return KBXCalendarDay::dayKeyFromDayText(day.toString(QStringLiteral("yyyy-MM-dd"))).value_or(0.0);
}

// The dollar value of each amount of a figure: through the rates of its day, or,
// with no rates at all, dollars alone.
QList<KBMSaleAmount> convert(const QMap<QString, double> &amounts, const QDate &day, const KBXExchangeRates *rates)
{
    QList<KBMSaleAmount> result;
    for (auto it = amounts.constBegin(); it != amounts.constEnd(); ++it) {
        // The dollar value stays none unless rates exist or the currency is USD. With no rates,
        // {"EUR": 4.99} gives no dollar value and counts as 0 in the day's sum.
        KBMSaleAmount amount{it.key(), it.value(), std::nullopt};
        if (rates)
            amount.dollars = rates->toUSD(it.value(), it.key(), day);
        else if (it.key() == QLatin1String("USD"))
            amount.dollars = it.value();
        result.append(amount);
    }
    return result;
}

// An Apple identifier is paired with whether it belongs to an app or a purchase, so the two kinds
// never share an entry.
struct OwnerKey {
    KBXSalesFigure::Owner owner;
    QString appleID;
    bool operator==(const OwnerKey &) const = default;
};
size_t qHash(const OwnerKey &key, size_t seed = 0) { return qHashMulti(seed, int(key.owner), key.appleID); }

} // namespace

KBXAPIKeyRefresh::KBXAPIKeyRefresh(KBXStore *store, Hooks hooks, QObject *parent)
    : QObject(parent), m_store(store), m_hooks(std::move(hooks))
{
}

KBXAPIKeyRefresh::~KBXAPIKeyRefresh() = default;

// The reporting window's start and end seconds become local dates, and every day between them is
// listed, both ends included; a window from 1 to 3 March gives three dates.
QList<QDate> KBXAPIKeyRefresh::reportDays(double now)
{
    const KBXCalendarDay::ReportingWindow window = KBXCalendarDay::reportingWindow(now);
    const QDate first = QDateTime::fromSecsSinceEpoch(qint64(window.start)).date();
    const QDate last = QDateTime::fromSecsSinceEpoch(qint64(window.end)).date();
    QList<QDate> days;
    for (QDate day = first; day.isValid() && day <= last; day = day.addDays(1))
        days.append(day);
    return days;
}

// A callback's cycle counts only while it is still m_cycle and its API object, held through
// QPointer, has not been deleted.
bool KBXAPIKeyRefresh::current(const std::shared_ptr<Cycle> &cycle) const { return cycle == m_cycle && cycle->api; }

void KBXAPIKeyRefresh::writeThen(const std::shared_ptr<Cycle> &cycle, KBXWriteBlock block, std::function<void()> next)
{
    QPointer<KBXAPIKeyRefresh> weak(this);
    // Save errors are only logged here and the chain goes on; this is used for the icons and the
    // purchases. A stale cycle's completion does nothing.
    m_store->performWrite(std::move(block), [weak, cycle, next = std::move(next)](bool, const KBXOptError &saveError) {
        if (!weak || !weak->current(cycle))
            return;
        if (saveError)
            KBXLogError(saveError->toString());
        next();
    });
}

void KBXAPIKeyRefresh::run(KBXConnectAPI *api, const KBMAccount &account, const KBMTeam &team, bool salesOnly)
{
    auto cycle = std::make_shared<Cycle>();
    cycle->api = api;
    cycle->account = account;
    cycle->team = team;
    cycle->salesOnly = salesOnly;
    // Setting a new cycle makes any older one stale: its later callbacks return early, so its
    // finished hook never fires.
    m_cycle = cycle;
    m_hooks.setStatus(KBXAppStatus::Refreshing);
    if (!m_store) {
        // The Refreshing status was already set above, so fail() sets it back to Idle.
        fail(cycle, noStoreError());
        return;
    }
    if (salesOnly)
        fetchSales(cycle);
    else
        fetchCatalogue(cycle);
}

void KBXAPIKeyRefresh::fail(const std::shared_ptr<Cycle> &cycle, const KBXError &error)
{
    KBXLogError(error.toString());
    if (cycle == m_cycle)
        m_hooks.setStatus(KBXAppStatus::Idle);
    finish(cycle, error);
}

void KBXAPIKeyRefresh::finish(const std::shared_ptr<Cycle> &cycle, const KBXOptError &error)
{
    if (cycle != m_cycle)
        return;
    m_cycle.reset();
    m_hooks.finished(error);
}

// ---- Catalogue

void KBXAPIKeyRefresh::fetchCatalogue(std::shared_ptr<Cycle> cycle)
{
    // Totals of 0 mean the size of the step is not known.
    m_hooks.progress(KBXITCModule::RefreshStep::Catalogue, 0, 0);
    QPointer<KBXAPIKeyRefresh> weak(this);
    cycle->api->apps([weak, cycle](const KBXOptError &error, const QList<KBXConnectApp> &apps) {
        if (!weak || !weak->current(cycle))
            return;
        if (error) {
            weak->fail(cycle, *error);
            return;
        }
        // Only the team id is copied into the write block, not the cycle.
        const KBMObjectId teamId = cycle->team.id;
        weak->m_store->performWrite(
            [apps, teamId](KBXStoreContext &context) {
                for (const KBXConnectApp &entry : apps) {
                    std::optional<KBMApp> app = context.findOrCreateApp(entry.id);
                    // If an app cannot be found or created, the block stops there and the apps
                    // after it in the list are not written.
                    if (!app)
                        return;
                    app->adamID = entry.id;
                    app->name = entry.name;
                    app->bundleID = entry.bundleId;
                    app->vendorID = entry.sku; // the reports name a purchase's app by it
                    if (app->iconUrl.isNull())
                        app->iconUrl = QLatin1String(""); // until the lookup service names one
                    app->belongTo = teamId;
                    if (!context.update(*app))
                        return;
                }
            },
            [weak, cycle, apps](bool, const KBXOptError &saveError) {
                if (!weak || !weak->current(cycle))
                    return;
                if (saveError) {
                    weak->fail(cycle, *saveError);
                    return;
                }
                // The icons of every listed app are asked for, including apps that already have
                // one.
                QStringList ids;
                for (const KBXConnectApp &app : apps)
                    ids << app.id;
                weak->fetchIcons(cycle, ids);
            });
    });
}

void KBXAPIKeyRefresh::fetchIcons(std::shared_ptr<Cycle> cycle, const QStringList &appIDs)
{
    if (appIDs.isEmpty()) {
        fetchSales(cycle);
        return;
    }
    QPointer<KBXAPIKeyRefresh> weak(this);
    cycle->api->iconURLs(appIDs, [weak, cycle](const KBXOptError &error, const QHash<QString, QString> &icons) {
        if (!weak || !weak->current(cycle))
            return;
        // Icons are a nicety: without them the rows show the default image.
        if (error)
            KBXLogWarning(QStringLiteral("No app icons from the lookup service: %1").arg(error->toString()));
        // A failed lookup and an empty answer both go straight on to the sales.
        if (icons.isEmpty()) {
            weak->fetchSales(cycle);
            return;
        }
        weak->writeThen(
            cycle,
            [icons](KBXStoreContext &context) {
                for (auto it = icons.constBegin(); it != icons.constEnd(); ++it) {
                    // Icons are matched by Adam ID; an icon for an app the store does not have is
                    // skipped.
                    std::optional<KBMApp> app = context.findAppByAdamID(it.key());
                    if (!app)
                        continue;
                    app->iconUrl = it.value();
                    if (!context.update(*app))
                        return;
                }
            },
            [weak, cycle] { weak->fetchSales(cycle); });
    });
}

// ---- Sales

void KBXAPIKeyRefresh::fetchSales(std::shared_ptr<Cycle> cycle)
{
    m_hooks.progress(KBXITCModule::RefreshStep::Sales, 0, 0);
    // The day list is rebuilt from the clock on each call, and reports from any earlier pass are
    // dropped.
    cycle->days = reportDays(KBXClock::nowSeconds());
    cycle->reports.clear();
    fetchNextReport(cycle);
}

void KBXAPIKeyRefresh::fetchNextReport(std::shared_ptr<Cycle> cycle)
{
    QPointer<KBXAPIKeyRefresh> weak(this);
    if (cycle->days.isEmpty()) {
        // Once every day has been fetched, rates are obtained once for all of them. Without rates,
        // storeReports gets null and only dollar amounts get a value.
        KBXExchangeRates::obtain(cycle->api, [weak, cycle](const std::optional<KBXExchangeRates> &rates) {
            if (!weak || !weak->current(cycle))
                return;
            if (!rates)
                KBXLogWarning(QStringLiteral("No exchange rates: proceeds in other currencies than dollars are left out"));
            weak->storeSales(cycle, rates ? std::make_shared<KBXExchangeRates>(*rates) : nullptr);
        });
        return;
    }
    // Days are taken from the front, oldest first, one request at a time.
    const QDate day = cycle->days.takeFirst();
    cycle->api->salesReport(cycle->account.vendorNumber, day, [weak, cycle](const KBXSalesReportDay &result) {
        if (!weak || !weak->current(cycle))
            return;
        // One failed day ends the whole cycle before anything from this round is stored.
        if (result.outcome == KBXSalesReportDay::Outcome::Failed) {
            // What is stored stays as it was; the next cycle tries again.
            weak->fail(cycle, result.error);
            return;
        }
        cycle->reports.append(result);
        weak->fetchNextReport(cycle);
    });
}

// Runs inside a store write. It groups each day's figures by owner, then writes one record per
// owner for each published day. The result is true when a record was created or its units rose,
// and false when a store call fails, which ends the block partway through.
bool KBXAPIKeyRefresh::storeReports(KBXStoreContext &context, KBMObjectId teamId,
                                    const QList<KBXSalesReportDay> &days, const KBXExchangeRates *rates)
{
    // The team's apps by SKU: a purchase's rows name its app so.
    QSet<QString> skus;
    // Apps without a SKU cannot be a purchase's parent and are left out; if two apps share a SKU,
    // the later one wins.
    QHash<QString, KBMObjectId> appBySKU;
    for (const KBMApp &app : context.appsOfTeam(teamId)) {
        if (app.vendorID.isEmpty())
            continue;
        skus.insert(app.vendorID);
        appBySKU.insert(app.vendorID, app.id);
    }

    // Not-yet-published days become pending day keys. Days with no sales count as published, so
    // owners that sold on other days get zero records for them.
    QList<double> pending;
    QList<QDate> published;
    QHash<OwnerKey, QHash<QDate, KBXSalesFigure>> figures;
    QHash<OwnerKey, QString> titles;
    for (const KBXSalesReportDay &day : days) {
        switch (day.outcome) {
        case KBXSalesReportDay::Outcome::NotPublished:
            pending.append(dayKeyOf(day.day));
            continue;
        case KBXSalesReportDay::Outcome::Failed:
            continue;
        case KBXSalesReportDay::Outcome::NoSales:
            published.append(day.day);
            continue;
        case KBXSalesReportDay::Outcome::Report:
            break;
        }
        const KBXSalesReportParse parse = parseSalesReport(day.report);
        if (!parse.ok()) {
            KBXLogError(QStringLiteral("The sales report of %1 is unreadable: %2")
                            .arg(day.day.toString(Qt::ISODate), parse.error));
            continue; // neither published figures nor pending: the day stays as it was
        }
        for (const QString &line : parse.skipped)
            KBXLogWarning(QStringLiteral("Sales report of %1: %2").arg(day.day.toString(Qt::ISODate), line));
        published.append(day.day);
        // Titles are kept per owner kind and identifier; a title from a later row or day replaces
        // an earlier one.
        for (const KBXSalesReportRow &row : parse.rows)
            if (!row.title.isEmpty())
                titles.insert(OwnerKey{classifyProductType(row.productType) == KBXSalesKind::InAppPurchase
                                           ? KBXSalesFigure::Owner::InAppPurchase
                                           : KBXSalesFigure::Owner::App,
                                       row.appleIdentifier},
                              row.title);
        const KBXSalesReduction reduction = reduceSalesReport(parse.rows, skus);
        for (const QString &id : reduction.unknownParents)
            KBXLogWarning(QStringLiteral("Sales report of %1: purchase %2 names an app this team does not have")
                              .arg(day.day.toString(Qt::ISODate), id));
        // Each owner's figures are stored per day.
        for (const KBXSalesFigure &figure : reduction.figures)
            figures[OwnerKey{figure.owner, figure.appleID}].insert(day.day, figure);
    }

    bool hasNewSales = false;
    for (auto owner = figures.constBegin(); owner != figures.constEnd(); ++owner) {
        const OwnerKey &key = owner.key();
        KBMSaleOwner saleOwner;
        if (key.owner == KBXSalesFigure::Owner::App) {
            std::optional<KBMApp> app = context.findOrCreateApp(key.appleID);
            if (!app)
                return false;
            if (app->belongTo == 0) { // sold before the catalogue listed it
                app->adamID = key.appleID;
                app->belongTo = teamId;
                if (app->name.isNull())
                    app->name = titles.value(key);
                // The result of this update is not checked, unlike the writes below.
                context.update(*app);
            }
            saleOwner = KBMSaleOwner::app(app->id);
        } else {
            std::optional<KBMIAPInfo> iap = context.findOrCreateIAPInfo(key.appleID);
            if (!iap)
                return false;
            if (iap->belongTo == 0 || iap->name.isNull()) {
                // The parent SKU comes from the first figure in QHash order, which is arbitrary
                // when the purchase sold on several days. An unknown SKU gives 0, leaving the
                // purchase without an app.
                const QString parent = owner->isEmpty() ? QString() : owner->constBegin()->parentSKU;
                iap->adamID = key.appleID;
                if (iap->belongTo == 0)
                    iap->belongTo = appBySKU.value(parent);
                if (iap->name.isNull())
                    iap->name = titles.value(key);
                context.update(*iap);
            }
            saleOwner = KBMSaleOwner::iapInfo(iap->id);
        }
        // Every published day of the round: an owner that sold on one day has a
        // record of each, zero where it sold nothing (so a correction to nothing
        // reaches the store too).
        for (const QDate &day : published) {
            // On a published day with no figure for this owner, value() gives a default figure
            // with no amounts.
            const KBXSalesFigure figure = owner->value(day);
            const QList<KBMSaleAmount> amounts = convert(figure.amounts, day, rates);
            // Amounts without a dollar value add nothing: USD 2.99 and EUR 4.99 with no rates give
            // 2.99.
            double dollars = 0;
            for (const KBMSaleAmount &amount : amounts)
                dollars += amount.dollars.value_or(0.0);
            const KBMSaleWrite write = context.writeSaleRecord(saleOwner, dayKeyOf(day), figure.units, float(dollars));
            if (!write.ok)
                return false;
            hasNewSales = hasNewSales || write.created || write.unitsRose;
            if (!context.setSaleAmounts(write.record.id, amounts))
                return false;
        }
    }
    // This round's not-yet-published day keys are handed to the store for the team.
    context.setPendingDays(teamId, pending);
    return hasNewSales;
}

void KBXAPIKeyRefresh::storeSales(std::shared_ptr<Cycle> cycle, std::shared_ptr<KBXExchangeRates> rates)
{
    // The flag is shared because the write block and its completion are separate lambdas.
    auto hasNewSales = std::make_shared<bool>(false);
    const QList<KBXSalesReportDay> reports = cycle->reports;
    const KBMObjectId teamId = cycle->team.id;
    QPointer<KBXAPIKeyRefresh> weak(this);
    m_store->performWrite(
        [reports, teamId, rates, hasNewSales](KBXStoreContext &context) {
            *hasNewSales = storeReports(context, teamId, reports, rates.get());
        },
        [weak, cycle, hasNewSales](bool, const KBXOptError &saveError) {
            if (!weak || !weak->current(cycle))
                return;
            if (saveError) {
                weak->fail(cycle, *saveError);
                return;
            }
            // A sales-only cycle ends here, once its sales are stored.
            if (cycle->salesOnly) {
                weak->m_hooks.salesStored(*hasNewSales, cycle->salesOnly);
                weak->m_hooks.setStatus(KBXAppStatus::Idle);
                weak->finish(cycle, std::nullopt);
                return;
            }
            // Then the purchases of the team's apps, one app after the other.
            QStringList ids;
            // The ids are read after the save, so apps created while the sales were stored are
            // included.
            for (const KBMApp &app : weak->m_store->mainContext()->appsOfTeam(cycle->team.id))
                ids << app.adamID;
            cycle->purchaseApps = ids;
            cycle->purchaseTotal = int(ids.size());
            // The first purchase request goes out before the stored sales are reported. The cycle
            // finishes here only when the team has no apps; otherwise the purchase chain finishes
            // it.
            if (!ids.isEmpty())
                weak->fetchNextPurchases(cycle);
            weak->m_hooks.salesStored(*hasNewSales, cycle->salesOnly);
            weak->m_hooks.setStatus(KBXAppStatus::Idle);
            if (ids.isEmpty())
                weak->finish(cycle, std::nullopt);
        });
}

// ---- In-app purchases

void KBXAPIKeyRefresh::fetchNextPurchases(std::shared_ptr<Cycle> cycle)
{
    m_hooks.setStatus(KBXAppStatus::RefreshingIAP);
    // Progress counts the apps already done: with 5 apps and 3 still waiting, it reports 2 of 5.
    m_hooks.progress(KBXITCModule::RefreshStep::InAppPurchases,
                     int(cycle->purchaseTotal - cycle->purchaseApps.size()), cycle->purchaseTotal);
    // Apps are taken from the end of the list, and each is removed only after its purchases are
    // written.
    const QString appID = cycle->purchaseApps.last();
    QPointer<KBXAPIKeyRefresh> weak(this);
    cycle->api->inAppPurchases(appID, [weak, cycle, appID](const KBXOptError &error, const QList<KBXConnectIAP> &iaps) {
        if (!weak || !weak->current(cycle))
            return;
        if (error) {
            // Only the chain ends; the apps wait for the next full cycle.
            weak->fail(cycle, *error);
            return;
        }
        weak->writeThen(
            cycle,
            [appID, iaps](KBXStoreContext &context) {
                // The app is looked up once. If it is not found, each purchase is still written,
                // but its owning app is left as it was.
                const std::optional<KBMApp> app = context.findAppByAdamID(appID);
                for (const KBXConnectIAP &entry : iaps) {
                    std::optional<KBMIAPInfo> iap = context.findOrCreateIAPInfo(entry.id);
                    if (!iap)
                        return;
                    iap->adamID = entry.id;
                    iap->name = entry.name;
                    iap->category = entry.kind;
                    iap->status = entry.storeStatus();
                    if (app)
                        iap->belongTo = app->id;
                    if (!context.update(*iap))
                        return;
                }
            },
            [weak, cycle] {
                weak->m_hooks.setStatus(KBXAppStatus::Idle);
                // The loop goes on until the list is empty, one app per pass, and an empty list
                // finishes the cycle.
                if (!cycle->purchaseApps.isEmpty())
                    cycle->purchaseApps.removeLast();
                if (cycle->purchaseApps.isEmpty())
                    weak->finish(cycle, std::nullopt);
                else
                    weak->fetchNextPurchases(cycle);
            });
    });
}
