#pragma once

#include "api/KBXIAPEntries.h"
#include "application/KBXBizLayer.h"
#include "store/KBXStore.h"
#include "util/KBXError.h"
#include "util/KBXJsonView.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

class KBXAPIKeyRefresh;
class KBXAuthModule;
class QTimer;

// The refresh engine: keeps the store up to date for the current team. A full
// cycle fetches the app summary, then the sales of the last seven days, then the
// in-app purchases of the team's apps one after the other; it moves the
// application status as it goes (3 while signing in or refreshing sales, 4 while
// a purchase request is out, 1 when idle), announces new sales on the event bus
// and records the refresh time. A timer repeats the cycle every 30 minutes.
//
// Everything runs on the main thread. The parsers run their work in one write
// transaction each and complete on the main thread.
class KBXITCModule : public QObject {
    Q_OBJECT
public:
    using ParseCompletion = std::function<void(const KBXOptError &error)>;
    // The save error or none, and whether a record was created or its units rose.
    using SaleParseCompletion = std::function<void(const KBXOptError &error, bool hasNewSales)>;

    static constexpr std::chrono::milliseconds DefaultRefreshInterval{1800 * 1000};
    static constexpr int UnauthorizedStatus = 401;

    // What a cycle fetches (see refreshProgress).
    enum class RefreshStep { Catalogue, Sales, InAppPurchases };

    // bizLayer (may be null) receives the status changes; authModule (may be null:
    // then no account counts as signed in) tells who is signed in and which team
    // is current, and signs in again after a 401.
    KBXITCModule(KBXBizLayer *bizLayer, KBXAuthModule *authModule, KBXBizServices services = {},
                 QObject *parent = nullptr);
    ~KBXITCModule() override;

    // refreshData(), then startRefreshTimer().
    void startRefresh();
    // Starts the periodic refresh, first one period from now. A timer that is
    // already running is replaced, so there is never more than one.
    void startRefreshTimer();
    // Stops the periodic refresh.
    void stopRefresh();
    // One full cycle; nothing without a signed-in account.
    void refreshData();
    // The sales only; nothing without a signed-in account.
    void forceRefreshData();
    // Fetches the in-app purchases of the last app still waiting in this cycle.
    void refreshIAPMetaData();
    // The common error path of the cycles. A 401 stops the timer and signs in
    // again, once per cycle: a 401 in the cycle that follows that sign-in ends it
    // with the error, and the next attempt waits for the timer, which backs off
    // (retryBaseInterval, doubling, at most the refresh interval) while 401s repeat.
    void handleRefreshError(const KBXError &error);

    void parseSummaryData(const KBXJsonViewRef &json, ParseCompletion completion);
    void parseIAPData(const QJsonArray &list, ParseCompletion completion);
    // Several apps' purchase lists as the client delivers them, in order, in one write
    // transaction.
    void parseIAPDataBatch(const QList<KBXIAPEntries> &lists, ParseCompletion completion,
                           KBXWriteSync sync = KBXWriteSync::Now);

    // How many apps' purchase lists the chain gathers before it hands them to the
    // store in one transaction (the last ones go when the chain ends).
    static constexpr int IAPBatchApps = 50;
    void parseSaleData(const KBXJsonViewRef &result, SaleParseCompletion completion);

    bool isRefreshTimerActive() const;
    QStringList waitForRefreshIAPAdamIDs() const { return m_waitForRefreshIAPAdamIDs; }
    // The period of the timer (tests use a short one); takes effect at the next start.
    void setRefreshInterval(std::chrono::milliseconds interval) { m_refreshInterval = interval; }
    std::chrono::milliseconds refreshInterval() const { return m_refreshInterval; }
    // The first wait after a cycle that ended on a 401 (one minute by default).
    void setRetryBaseInterval(std::chrono::milliseconds interval) { m_retryBaseInterval = interval; }
    // The period of the running timer, or zero when none runs.
    std::chrono::milliseconds refreshTimerInterval() const;
    // How many cycles in a row ended on a 401 (the back-off's exponent).
    int unauthorizedFailures() const { return m_unauthorizedFailures; }

Q_SIGNALS:
    // A cycle has nothing more in flight: the full cycle after its last purchase
    // list (or after a sales reply without series), the sales-only cycle after its
    // parse, either of them at the error that ended it. A 401 signs in again, which
    // starts a new cycle; only a failed sign-in is reported here then.
    void refreshFinished(const KBXOptError &error);
    // A cycle starts a request: the catalogue, the sales, or the in-app purchases of
    // one app, `done` apps of `total` being finished (0 and 0 for the other steps).
    void refreshProgress(KBXITCModule::RefreshStep step, int done, int total);

private:
    bool isLogin() const;
    // The cycle of an API key account; false when the current account is none.
    bool refreshWithAPIKey(bool salesOnly);
    void setStatus(qint64 status);
    void refreshSales();
    void finishFullCycle(bool hasNewSales);
    // The adamIDs of the current team's apps, in the order the chain takes them from the end.
    QStringList currentTeamAdamIDs() const;
    // Sends the chain's requests ahead while the sales reply is being stored; the
    // chain picks their replies up when it starts (see refreshIAPMetaData).
    void prefetchIAPs();
    void recordRefreshTime();
    // Hands the purchase lists received so far to the store in one transaction;
    // then (also when there was nothing to hand over) runs `then` on the main thread.
    void commitReceivedIAPs(std::function<void()> then = {});
    void startRefreshTimer(std::chrono::milliseconds interval);
    // A cycle reached the service with a valid session: the back-off ends.
    void cycleSucceeded();
    // A cycle ended on a 401 it may not sign in again for: wait longer each time.
    void backOffAfterUnauthorized();
    KBXStore *store() const { return m_services.storeOrShared(); }
    KBXSettings *settings() const { return m_services.settingsOrShared(); }
    ItunesClient *client() const { return m_services.clientOrShared(); }

    QPointer<KBXBizLayer> m_bizLayer;
    QPointer<KBXAuthModule> m_authModule;
    KBXBizServices m_services;
    QTimer *m_refreshDataTimer = nullptr;
    std::chrono::milliseconds m_refreshInterval = DefaultRefreshInterval;
    std::chrono::milliseconds m_retryBaseInterval{60 * 1000};
    // A 401 made the engine sign in again and the cycle after it has not ended yet.
    bool m_signedInAgain = false;
    int m_unauthorizedFailures = 0;
    QStringList m_waitForRefreshIAPAdamIDs;
    // Bumped whenever a full cycle replaces the waiting list; a purchase chain of
    // an older list ends instead of working on the new one beside its own chain.
    quint64 m_iapGeneration = 0;
    int m_iapTotal = 0; // the length of the waiting list when the cycle filled it
    // Purchase lists received but not yet handed to the store, in the order they came.
    QList<KBXIAPEntries> m_receivedIAPs;
    KBXAPIKeyRefresh *m_apiKeyRefresh = nullptr;
    // The chain's requests, sent ahead: from the moment the list is known they go
    // out one after another, each as soon as the reply before it has arrived, and
    // their replies wait here, in order, until the chain asks for them.
    struct IAPFetch {
        using Deliver = std::function<void(const KBXOptError &, const KBXIAPEntries &)>;
        struct Reply {
            KBXOptError error;
            KBXIAPEntries iaps;
        };
        QStringList adamIDs; // in the order the chain asks for them
        qsizetype taken = 0;  // replies handed to the chain
        QPointer<ItunesClient> client; // that sends them
        quint64 id = 0;       // the client's id of the requests
        // The chain (its generation) that takes these replies, once one checked that
        // the list is its own.
        std::optional<quint64> chain;
        QList<Reply> arrived; // not yet handed to the chain
        Deliver deliver;      // the chain waits for the next reply
    };
    std::shared_ptr<IAPFetch> m_iapFetch;
    // Sends the requests of `adamIDs` (in the chain's order) ahead, ending those of
    // an earlier list.
    void fetchIAPsAhead(const QStringList &adamIDs);
    void endIAPFetch();
};
