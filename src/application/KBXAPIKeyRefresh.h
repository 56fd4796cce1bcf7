#pragma once

#include "application/KBXITCModule.h"
#include "store/KBMEntities.h"
#include "util/KBXError.h"

#include <QDate>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>

class KBXConnectAPI;
class KBXExchangeRates;
class KBXStore;
class KBXStoreContext;
struct KBXSalesReportDay;

// The refresh cycle of an API key account, run by the refresh engine in place of
// the web cycle. A full cycle reads the team's apps (and their icons from the
// lookup service), then the daily sales report of every day of the reporting
// window one after the other, then the in-app purchases of the apps one app after
// the other; the sales-only cycle reads the reports alone.
//
// Reports become records as the web figures do: one per app or purchase and day,
// keyed by the report date's day key, written with the "new or grown" rule. Each
// record keeps its proceeds per currency, and its `proceeds` is their dollar value
// with the euro reference rates; currencies without a rate are left out of it. A
// day whose report is not published yet is never written; the team's pending days
// are replaced with the days the service called so.
//
// Runs on the main thread; its store work runs in write transactions.
class KBXAPIKeyRefresh : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        std::function<void(qint64 status)> setStatus;
        std::function<void(KBXITCModule::RefreshStep step, int done, int total)> progress;
        // The reports are stored: hasNewSales tells whether a record was created or grew.
        std::function<void(bool hasNewSales, bool salesOnly)> salesStored;
        // Nothing of the cycle is in flight any more.
        std::function<void(const KBXOptError &error)> finished;
    };

    KBXAPIKeyRefresh(KBXStore *store, Hooks hooks, QObject *parent = nullptr);
    ~KBXAPIKeyRefresh() override;

    // Starts a cycle for the account's team with api (credentials set). A cycle
    // started while another runs replaces it: the older one's replies are dropped.
    void run(KBXConnectAPI *api, const KBMAccount &account, const KBMTeam &team, bool salesOnly);

    // The report days of the reporting window ending today (local), oldest first:
    // the day it starts through the day it ends, as the web route asks for them.
    static QList<QDate> reportDays(double now);

    // The store work of one round of reports (exposed for tests): every published
    // day's figures per owner, zeros for an owner on a published day it did not
    // sell, the dollar values with rates (none: only dollar amounts count), and the
    // team's pending days. Returns whether a record was created or grew.
    static bool storeReports(KBXStoreContext &context, KBMObjectId teamId, const QList<KBXSalesReportDay> &days,
                             const KBXExchangeRates *rates);

private:
    struct Cycle;
    bool current(const std::shared_ptr<Cycle> &cycle) const;
    void fetchCatalogue(std::shared_ptr<Cycle> cycle);
    void fetchIcons(std::shared_ptr<Cycle> cycle, const QStringList &appIDs);
    void fetchSales(std::shared_ptr<Cycle> cycle);
    void fetchNextReport(std::shared_ptr<Cycle> cycle);
    void storeSales(std::shared_ptr<Cycle> cycle, std::shared_ptr<KBXExchangeRates> rates);
    void fetchNextPurchases(std::shared_ptr<Cycle> cycle);
    void fail(const std::shared_ptr<Cycle> &cycle, const KBXError &error);
    // Writes `block`, then runs `next` while the cycle is still the current one. A
    // failed write is logged and the cycle goes on: icons and purchases only add
    // detail to what the cycle stores.
    void writeThen(const std::shared_ptr<Cycle> &cycle, KBXWriteBlock block, std::function<void()> next);
    void finish(const std::shared_ptr<Cycle> &cycle, const KBXOptError &error);

    KBXStore *m_store;
    Hooks m_hooks;
    std::shared_ptr<Cycle> m_cycle;
};
