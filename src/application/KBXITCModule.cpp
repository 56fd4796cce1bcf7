#include "application/KBXITCModule.h"

#include "api/ItunesClient.h"
#include "api/KBXConnectAPI.h"
#include "application/KBXAPIKeyRefresh.h"
#include "application/KBXAuthModule.h"
#include "application/KBXReportParser.h"
#include "platform/KBXSettings.h"
#include "store/KBXEventBus.h"
#include "store/KBXStore.h"
#include "util/KBXClock.h"
#include "util/KBXLog.h"
#include "util/KBXMainThread.h"

#include <QTimer>

#include <algorithm>
#include <memory>
#include <utility>

namespace {

KBXError noStoreError()
{
    return KBXError(QString::fromLatin1(KBXErrorDomain::Store), 1, QStringLiteral("The local store is not open"));
}

// A time series with at least one series in it.
bool hasSeries(const KBXJsonViewRef &result)
{
    return result.value.isArray() && !result.value.toArray().isEmpty();
}

// Runs a parse in a write transaction and hands its error (or the missing store's)
// to done on the main thread.
void writeToStore(KBXStore *store, KBXWriteBlock parse, KBXITCModule::ParseCompletion done,
                  KBXWriteSync sync = KBXWriteSync::Now)
{
    if (!store) {
        kbxRunOnMain([done]() {
            if (done)
                done(noStoreError());
        });
        return;
    }
    store->performWrite(
        std::move(parse),
        [done](bool, const KBXOptError &error) {
            if (done)
                done(error);
        },
        sync);
}

// The reply handler of one step of a cycle: nothing once the module is gone, the
// common error path on failure, otherwise the next step with the result.
ItunesClient::ResultCompletion cycleStep(const QPointer<KBXITCModule> &weak,
                                         std::function<void(const KBXJsonViewRef &result)> next)
{
    return [weak, next = std::move(next)](const KBXOptError &error, const KBXJsonViewRef &result) {
        if (!weak)
            return;
        if (error) {
            weak->handleRefreshError(*error);
            return;
        }
        next(result);
    };
}

} // namespace

KBXITCModule::KBXITCModule(KBXBizLayer *bizLayer, KBXAuthModule *authModule, KBXBizServices services,
                           QObject *parent)
    : QObject(parent), m_bizLayer(bizLayer), m_authModule(authModule), m_services(std::move(services))
{
}

KBXITCModule::~KBXITCModule()
{
    endIAPFetch();
}

bool KBXITCModule::isLogin() const
{
    return m_authModule && m_authModule->isLogin();
}

void KBXITCModule::setStatus(qint64 status)
{
    if (m_bizLayer)
        m_bizLayer->setStatus(status);
}

// ---- Timer

void KBXITCModule::startRefresh()
{
    refreshData();
    startRefreshTimer();
}

void KBXITCModule::startRefreshTimer()
{
    startRefreshTimer(m_refreshInterval);
}

void KBXITCModule::startRefreshTimer(std::chrono::milliseconds interval)
{
    // Several paths start the engine (the stored account at start, the login
    // window, a verification, a sign-in after a 401), possibly while an earlier
    // timer still runs. A new start replaces that timer, so at most one periodic
    // refresh ever runs and its period counts from the latest start.
    stopRefresh();
    m_refreshDataTimer = new QTimer(this);
    m_refreshDataTimer->setInterval(interval);
    connect(m_refreshDataTimer, &QTimer::timeout, this, &KBXITCModule::refreshData);
    m_refreshDataTimer->start();
}

void KBXITCModule::stopRefresh()
{
    if (!m_refreshDataTimer)
        return;
    m_refreshDataTimer->stop();
    m_refreshDataTimer->deleteLater();
    m_refreshDataTimer = nullptr;
}

bool KBXITCModule::isRefreshTimerActive() const
{
    return m_refreshDataTimer && m_refreshDataTimer->isActive();
}

std::chrono::milliseconds KBXITCModule::refreshTimerInterval() const
{
    return isRefreshTimerActive() ? m_refreshDataTimer->intervalAsDuration() : std::chrono::milliseconds(0);
}

void KBXITCModule::cycleSucceeded()
{
    m_signedInAgain = false;
    if (m_unauthorizedFailures == 0)
        return;
    m_unauthorizedFailures = 0;
    if (isRefreshTimerActive() && m_refreshDataTimer->intervalAsDuration() != m_refreshInterval)
        startRefreshTimer();
}

void KBXITCModule::backOffAfterUnauthorized()
{
    ++m_unauthorizedFailures;
    std::chrono::milliseconds wait = m_retryBaseInterval;
    for (int i = 1; i < m_unauthorizedFailures && wait < m_refreshInterval; ++i)
        wait *= 2;
    startRefreshTimer(std::min(wait, m_refreshInterval));
}

// ---- Cycles

void KBXITCModule::refreshData()
{
    if (!isLogin() || refreshWithAPIKey(false))
        return;
    setStatus(KBXAppStatus::Refreshing);
    Q_EMIT refreshProgress(RefreshStep::Catalogue, 0, 0);
    QPointer<KBXITCModule> weak(this);
    client()->refreshAppsSummaryCompletion(cycleStep(weak, [weak](const KBXJsonViewRef &result) {
        weak->parseSummaryData(result, [weak](const KBXOptError &) {
            if (weak)
                weak->refreshSales();
        });
    }));
}

void KBXITCModule::refreshSales()
{
    Q_EMIT refreshProgress(RefreshStep::Sales, 0, 0);
    QPointer<KBXITCModule> weak(this);
    client()->refreshSaleDataCompletion(cycleStep(weak, [weak](const KBXJsonViewRef &result) {
        weak->cycleSucceeded();
        if (!hasSeries(result)) {
            weak->setStatus(KBXAppStatus::Idle);
            Q_EMIT weak->refreshFinished(std::nullopt);
            return;
        }
        weak->prefetchIAPs();
        weak->parseSaleData(result, [weak](const KBXOptError &, bool hasNewSales) {
            if (weak)
                weak->finishFullCycle(hasNewSales);
        });
    }));
}

QStringList KBXITCModule::currentTeamAdamIDs() const
{
    const std::optional<KBMTeam> team = m_authModule ? m_authModule->currentTeam() : std::nullopt;
    return team && store() ? store()->mainContext()->adamIDsOfTeam(team->id) : QStringList();
}

// The sales parse writes no apps, so the list it is followed by is known before it
// runs: the purchase requests go out at once and their replies are kept.
void KBXITCModule::prefetchIAPs()
{
    QStringList order = currentTeamAdamIDs();
    std::reverse(order.begin(), order.end()); // the chain works from the end of the list
    fetchIAPsAhead(order);
}

void KBXITCModule::fetchIAPsAhead(const QStringList &adamIDs)
{
    endIAPFetch();
    if (adamIDs.isEmpty())
        return;
    auto fetch = std::make_shared<IAPFetch>();
    fetch->adamIDs = adamIDs;
    m_iapFetch = fetch;
    std::weak_ptr<IAPFetch> weak = fetch;
    fetch->client = client();
    fetch->id = fetch->client->refreshAppsIAPInfoWithAdamIDs(
        adamIDs, [weak](const QString &, const KBXOptError &error, const KBXIAPEntries &iaps) {
            const std::shared_ptr<IAPFetch> fetch = weak.lock();
            if (!fetch)
                return;
            if (IAPFetch::Deliver deliver = std::exchange(fetch->deliver, nullptr)) {
                ++fetch->taken;
                deliver(error, iaps);
            } else {
                fetch->arrived.append({error, iaps});
            }
        });
}

void KBXITCModule::endIAPFetch()
{
    const std::shared_ptr<IAPFetch> fetch = std::exchange(m_iapFetch, nullptr);
    if (fetch && fetch->client)
        fetch->client->cancelAppsIAPInfo(fetch->id);
}

void KBXITCModule::finishFullCycle(bool hasNewSales)
{
    const QStringList ids = currentTeamAdamIDs();
    m_waitForRefreshIAPAdamIDs = ids;
    m_iapTotal = int(ids.size());
    ++m_iapGeneration;

    if (!m_waitForRefreshIAPAdamIDs.isEmpty())
        refreshIAPMetaData();
    if (hasNewSales)
        kbxPublish(this, KBXNewSaleRecordNotification);
    recordRefreshTime();
    setStatus(KBXAppStatus::Idle);
    if (m_waitForRefreshIAPAdamIDs.isEmpty())
        Q_EMIT refreshFinished(std::nullopt);
}

void KBXITCModule::recordRefreshTime()
{
    KBXSettings *s = settings();
    s->setDate(KBXSettingsKey::LastRefreshTime, KBXClock::now());
    s->flush();
}

// The requests go out strictly one after another, but none waits for the store:
// each reply's list is kept, and the lists are written in batches of IAPBatchApps
// apps on the store's writer thread while the next requests are out. Whatever was
// received is written before the chain reports its end, also when it ends on an
// error, so a failing app never costs the apps before it.
void KBXITCModule::refreshIAPMetaData()
{
    if (m_waitForRefreshIAPAdamIDs.isEmpty())
        return;
    setStatus(KBXAppStatus::RefreshingIAP);
    Q_EMIT refreshProgress(RefreshStep::InAppPurchases, int(m_iapTotal - m_waitForRefreshIAPAdamIDs.size()),
                           m_iapTotal);
    const quint64 generation = m_iapGeneration;
    QPointer<KBXITCModule> weak(this);
    auto handleReply = [weak, generation](const KBXOptError &error, const KBXIAPEntries &iaps) {
            if (!weak)
                return;
            if (error) {
                // Only the chain ends; the ids wait for the next full cycle.
                weak->commitReceivedIAPs([weak, generation, error] {
                    if (!weak)
                        return;
                    weak->setStatus(KBXAppStatus::Idle);
                    if (generation == weak->m_iapGeneration)
                        Q_EMIT weak->refreshFinished(error);
                });
                return;
            }
            weak->m_receivedIAPs << iaps;
            if (generation != weak->m_iapGeneration) {
                // A newer cycle runs its own chain over a new list.
                weak->setStatus(KBXAppStatus::Idle);
                weak->commitReceivedIAPs();
                return;
            }
            if (!weak->m_waitForRefreshIAPAdamIDs.isEmpty())
                weak->m_waitForRefreshIAPAdamIDs.removeLast();
            if (weak->m_waitForRefreshIAPAdamIDs.isEmpty()) {
                weak->commitReceivedIAPs([weak, generation] {
                    if (!weak)
                        return;
                    weak->setStatus(KBXAppStatus::Idle);
                    if (generation == weak->m_iapGeneration)
                        Q_EMIT weak->refreshFinished(std::nullopt);
                });
                return;
            }
            weak->setStatus(KBXAppStatus::Idle);
            if (weak->m_receivedIAPs.size() >= IAPBatchApps)
                weak->commitReceivedIAPs();
            weak->refreshIAPMetaData();
        };
    // The requests go ahead of the chain; a list other than the one sent ahead (a
    // chain that did not start with a full cycle's list) gets requests of its own.
    // The whole list is compared once per chain; after that the chain only ever
    // takes its last id, which must be the next one sent ahead.
    const bool claimed = m_iapFetch && m_iapFetch->chain == m_iapGeneration
        && m_iapFetch->adamIDs.size() - m_iapFetch->taken == m_waitForRefreshIAPAdamIDs.size()
        && m_iapFetch->adamIDs.at(m_iapFetch->taken) == m_waitForRefreshIAPAdamIDs.last();
    if (!claimed) {
        QStringList order = m_waitForRefreshIAPAdamIDs;
        std::reverse(order.begin(), order.end());
        if (!m_iapFetch || m_iapFetch->adamIDs.mid(m_iapFetch->taken) != order)
            fetchIAPsAhead(order);
        m_iapFetch->chain = m_iapGeneration;
    }
    const std::shared_ptr<IAPFetch> fetch = m_iapFetch;
    // A reply that came earlier is handled in a later turn, as any reply is.
    if (!fetch->arrived.isEmpty()) {
        const IAPFetch::Reply reply = fetch->arrived.takeFirst();
        ++fetch->taken;
        kbxRunOnMain(this, [handleReply, reply] { handleReply(reply.error, reply.iaps); });
    } else {
        fetch->deliver = handleReply;
    }
}

void KBXITCModule::commitReceivedIAPs(std::function<void()> then)
{
    if (m_receivedIAPs.isEmpty()) {
        if (then)
            kbxRunOnMain(this, std::move(then));
        return;
    }
    QList<KBXIAPEntries> lists;
    lists.swap(m_receivedIAPs);
    // A batch in the middle of the chain is synced by the chain's last one. Save
    // errors are ignored, as for every parse of a cycle.
    const KBXWriteSync sync = then ? KBXWriteSync::Now : KBXWriteSync::AtCheckpoint;
    parseIAPDataBatch(lists, [then = std::move(then)](const KBXOptError &) {
        if (then)
            then();
    }, sync);
}

void KBXITCModule::forceRefreshData()
{
    if (!isLogin() || refreshWithAPIKey(true))
        return;
    setStatus(KBXAppStatus::Refreshing);
    Q_EMIT refreshProgress(RefreshStep::Sales, 0, 0);
    QPointer<KBXITCModule> weak(this);
    client()->refreshSaleDataCompletion(cycleStep(weak, [weak](const KBXJsonViewRef &result) {
        weak->cycleSucceeded();
        weak->parseSaleData(result, [weak](const KBXOptError &, bool hasNewSales) {
            if (!weak)
                return;
            if (hasNewSales) {
                kbxPublish(weak, KBXNewSaleRecordNotification);
                weak->recordRefreshTime();
            }
            weak->setStatus(KBXAppStatus::Idle);
            Q_EMIT weak->refreshFinished(std::nullopt);
        });
    }));
}

void KBXITCModule::handleRefreshError(const KBXError &error)
{
    KBXLogError(error.toString());
    setStatus(KBXAppStatus::Idle);
    if (error.httpStatus() != UnauthorizedStatus) {
        setStatus(KBXAppStatus::Idle);
        Q_EMIT refreshFinished(error);
        return;
    }
    if (m_signedInAgain || !m_authModule) {
        // A session that is refused right after signing in again would be refused
        // after every further sign-in: each one sends the password, and a service
        // that keeps answering 401 must not see it again and again.
        m_signedInAgain = false;
        backOffAfterUnauthorized();
        Q_EMIT refreshFinished(error);
        return;
    }
    // Signing in again starts a new cycle; only a failed sign-in ends this one.
    stopRefresh();
    m_signedInAgain = true;
    QPointer<KBXITCModule> weak(this);
    m_authModule->relogin([weak](const KBXOptError &signInError) {
        if (!weak || !signInError)
            return;
        weak->m_signedInAgain = false;
        // Refused credentials stay refused until the user signs in anew; anything
        // else (the network, the service) is tried again later.
        const bool refused = signInError->httpStatus() == 401 || signInError->httpStatus() == 403
            || (signInError->domain == QLatin1String(KBXErrorDomain::Korbex)
                && signInError->code == KBXClientError::NoSigninCookie);
        if (!refused)
            weak->backOffAfterUnauthorized();
        Q_EMIT weak->refreshFinished(signInError);
    });
}

bool KBXITCModule::refreshWithAPIKey(bool salesOnly)
{
    if (!m_authModule || !m_authModule->isAPIKeyAccount())
        return false;
    if (!m_apiKeyRefresh) {
        QPointer<KBXITCModule> weak(this);
        KBXAPIKeyRefresh::Hooks hooks;
        hooks.setStatus = [weak](qint64 status) {
            if (weak)
                weak->setStatus(status);
        };
        hooks.progress = [weak](RefreshStep step, int done, int total) {
            if (weak)
                Q_EMIT weak->refreshProgress(step, done, total);
        };
        hooks.salesStored = [weak](bool hasNewSales, bool salesOnly) {
            if (!weak)
                return;
            weak->cycleSucceeded();
            if (hasNewSales)
                kbxPublish(weak, KBXNewSaleRecordNotification);
            if (hasNewSales || !salesOnly)
                weak->recordRefreshTime();
        };
        hooks.finished = [weak](const KBXOptError &error) {
            // A refused key is not cured by signing in again: the error ends the
            // cycle and the timer tries again later.
            if (weak)
                Q_EMIT weak->refreshFinished(error);
        };
        m_apiKeyRefresh = new KBXAPIKeyRefresh(store(), std::move(hooks), this);
    }
    KBXError problem;
    KBXConnectAPI *api = m_authModule->connectAPI(&problem);
    const std::optional<KBMAccount> account = m_authModule->currentAccount();
    const std::optional<KBMTeam> team = m_authModule->currentTeam();
    if (!api || !account || !team) {
        if (api)
            problem = KBXError(QString::fromLatin1(KBXErrorDomain::Korbex), KBXConnectAPIError::NoCredentials,
                               QStringLiteral("The API key account %1 has no team").arg(account ? account->email : QString()));
        KBXLogError(problem.toString());
        setStatus(KBXAppStatus::Idle);
        Q_EMIT refreshFinished(problem);
        return true;
    }
    m_apiKeyRefresh->run(api, *account, *team, salesOnly);
    return true;
}

// ---- Parsers

void KBXITCModule::parseSummaryData(const KBXJsonViewRef &json, ParseCompletion completion)
{
    KBXSettings *currentSettings = settings();
    writeToStore(
        store(),
        [json, currentSettings](KBXStoreContext &context) {
            // The current team as the settings name it when the transaction runs,
            // found in this transaction's own context.
            KBXReportParser::parseSummary(context, json.value,
                                          currentSettings->string(KBXSettingsKey::CurrentProviderId));
        },
        std::move(completion), KBXWriteSync::AtCheckpoint); // the sales parse that follows syncs it
}

void KBXITCModule::parseIAPData(const QJsonArray &list, ParseCompletion completion)
{
    writeToStore(
        store(), [list](KBXStoreContext &context) { KBXReportParser::parseIAPs(context, list); },
        std::move(completion));
}

void KBXITCModule::parseIAPDataBatch(const QList<KBXIAPEntries> &lists, ParseCompletion completion,
                                     KBXWriteSync sync)
{
    writeToStore(
        store(),
        [lists](KBXStoreContext &context) {
            for (const KBXIAPEntries &list : lists)
                KBXReportParser::parseIAPs(context, list);
        },
        std::move(completion), sync);
}

void KBXITCModule::parseSaleData(const KBXJsonViewRef &result, SaleParseCompletion completion)
{
    auto hasNewSales = std::make_shared<bool>(false);
    writeToStore(
        store(),
        [result, hasNewSales](KBXStoreContext &context) {
            *hasNewSales = KBXReportParser::parseSales(context, result.value);
        },
        [completion, hasNewSales](const KBXOptError &error) {
            // Records that were rolled back (or never written) are no new sales.
            if (completion)
                completion(error, !error && *hasNewSales);
        });
}
