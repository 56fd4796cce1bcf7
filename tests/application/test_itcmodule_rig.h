#pragma once

// The business layer with its account module and refresh engine, wired to a
// korbex-sandbox through a client of its own, a temporary store and settings file
// and an in-memory secret store; a recorder of the status events; helpers to sign
// in and to wait for the engine.

#include "api/ItunesClient.h"
#include "api/KBXHTTPSession.h"
#include "application/KBXAuthModule.h"
#include "application/KBXBizLayer.h"
#include "application/KBXITCModule.h"
#include "application/KBXUICoordinator.h"
#include "platform/KBXSecretStore.h"
#include "platform/KBXSettings.h"
#include "store/KBXEventBus.h"
#include "store/KBXStore.h"
#include "support/KBXSandboxProcess.h"
#include "support/KBXTestEnv.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace kbxaccounts {

inline QString sandboxPassword() { return QString::fromLatin1(kbxtest::sandbox::kPassword); }
inline QString directAccount() { return QString::fromLatin1(kbxtest::sandbox::kDirect); }

// Records what the core asks of the user interface.
class FakeUI : public KBXUICoordinator {
public:
    QStringList calls;
    void showLoginWindow() override { calls << QStringLiteral("showLoginWindow"); }
    void showTwoStepWindowWithEmail(const QString &email, const QString &password, uint authType,
                                    const std::optional<QJsonArray> &devices) override
    {
        calls << QStringLiteral("showTwoStepWindow %1 %2 %3 %4")
                     .arg(email, password)
                     .arg(authType)
                     .arg(devices ? devices->size() : -1);
    }
    void showPopup() override { calls << QStringLiteral("showPopup"); }
    void hidePopup() override { calls << QStringLiteral("hidePopup"); }
    void logout() override { calls << QStringLiteral("logout"); }
};

// Every status event and every new-sales event, with the timer state at the time.
struct EventRecorder : QObject {
    QList<qint64> statuses;
    QList<bool> timerActive;
    int newSales = 0;
    explicit EventRecorder(KBXBizLayer *layer)
    {
        kbxSubscribe(this, KBXAppStatusChangedNotification, [this, layer](const GLEvent &) {
            statuses << layer->status();
            timerActive << layer->itcModule()->isRefreshTimerActive();
        });
        kbxSubscribe(this, KBXNewSaleRecordNotification, layer->itcModule(), [this](const GLEvent &) { ++newSales; });
    }
    void clear()
    {
        statuses.clear();
        timerActive.clear();
        newSales = 0;
    }
};

// The status sequence of a full cycle over n apps: 3, 4, 1, then 1/4 pairs, ending at 1.
inline QList<qint64> fullCycleStatuses(int apps)
{
    if (apps == 0)
        return {3, 1};
    QList<qint64> out{3, 4, 1};
    for (int i = 1; i < apps; ++i)
        out << 1 << 4;
    out << 1;
    return out;
}

struct Rig {
    kbxtest::KBXSandboxProcess *sandbox;
    QTemporaryDir dir;
    std::unique_ptr<KBXSettings> settings;
    std::unique_ptr<KBXStore> store;
    std::shared_ptr<KBXMemorySecretStore> secrets = std::make_shared<KBXMemorySecretStore>();
    std::unique_ptr<ItunesClient> client;
    FakeUI ui;
    std::unique_ptr<KBXBizLayer> biz;
    std::unique_ptr<EventRecorder> events;

    // withUI false: the business layer has no UI coordinator; secretStore replaces
    // the in-memory one.
    explicit Rig(kbxtest::KBXSandboxProcess *sbx, bool withUI = true, const QString &endpoints = {},
                 std::shared_ptr<KBXSecretStore> secretStore = {})
        : sandbox(sbx)
    {
        settings = std::make_unique<KBXSettings>(dir.filePath(QStringLiteral("settings.conf")));
        store = std::make_unique<KBXStore>();
        if (const KBXOptError error = store->open(dir.filePath(QStringLiteral("Korbex_2.sqlite"))))
            qFatal("cannot open the store: %s", qPrintable(error->toString()));
        const auto parsed = KBXEndpoints::parse(endpoints.isEmpty() ? sbx->endpoints() : endpoints);
        if (parsed.index() != 0)
            qFatal("bad endpoints");
        KBXHTTPSession::Options options; // cookies in memory
        options.timeoutMs = 10000;
        client = std::make_unique<ItunesClient>(std::get<KBXEndpoints>(parsed), new KBXHTTPSession(options),
                                                settings.get());
        KBXBizServices services;
        services.client = client.get();
        services.store = store.get();
        services.settings = settings.get();
        services.secretStore = secretStore ? secretStore : std::shared_ptr<KBXSecretStore>(secrets);
        biz = std::make_unique<KBXBizLayer>(withUI ? &ui : nullptr, services);
        events = std::make_unique<EventRecorder>(biz.get());
    }
    ~Rig()
    {
        events.reset();
        biz.reset();
        client.reset();
        store.reset();
    }

    KBXAuthModule *auth() const { return biz->authModule(); }
    KBXITCModule *itc() const { return biz->itcModule(); }
    KBXStoreContext *db() const { return store->mainContext(); }

    // Signs in through the account module; returns the error of the completion.
    KBXOptError signIn(const QString &email = directAccount(), const QString &password = sandboxPassword())
    {
        bool done = false;
        KBXOptError error;
        auth()->loginWithUsername(email, password, {}, [&](const KBXOptError &e) {
            error = e;
            done = true;
        });
        if (!QTest::qWaitFor([&] { return done; }, 20000))
            return KBXError(QStringLiteral("test"), -1, QStringLiteral("the sign-in did not complete"));
        return error;
    }

    // Requests in the sandbox's log since the last clear: "service METHOD path".
    QStringList sent(const QString &service = {}) const
    {
        QStringList lines;
        for (const QJsonObject &entry : sandbox->requestLog(service))
            lines << entry.value(QLatin1String("service")).toString() + QLatin1Char(' ')
                         + entry.value(QLatin1String("method")).toString() + QLatin1Char(' ')
                         + entry.value(QLatin1String("path")).toString();
        return lines;
    }
    int count(const QString &pathPart) const
    {
        int n = 0;
        for (const QString &line : sent())
            n += line.contains(pathPart);
        return n;
    }

    // The sandbox's catalogue and figures of a team for the client's window.
    QJsonObject expected(const QString &providerId = QString::fromLatin1(kbxtest::sandbox::kSharedTeam)) const
    {
        return sandbox->expected(providerId);
    }
};

inline const QString SummaryPath = QStringLiteral("/WebObjects/iTunesConnect.woa/ra/apps/manageyourapps/summary/v2");
inline const QString AddonsPart = QStringLiteral("/addons");

} // namespace kbxaccounts
