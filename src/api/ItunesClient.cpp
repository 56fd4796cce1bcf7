#include "api/ItunesClient.h"

#include "api/ItunesClientReplies.h"
#include "platform/KBXPaths.h"
#include "platform/KBXSettings.h"

#include <QCoreApplication>

#include <utility>

using namespace kbxitunes;

// ---------------------------------------------------------------------------
// Creation

namespace {
ItunesClient *g_sharedClient = nullptr;

// Runs while the application object is destroyed: the session's network thread is
// stopped and joined here, before static data it may still read goes away.
void deleteSharedClient()
{
    delete g_sharedClient;
    g_sharedClient = nullptr;
}
} // namespace

ItunesClient *ItunesClient::sharedClient()
{
    static ItunesClient *const instance = [] {
        KBXHTTPSession::Options options;
        options.cookieFile = KBXPaths::cookieFile();
        auto *session = new KBXHTTPSession(options);
        auto *client = new ItunesClient(KBXEndpoints::fromEnvironmentOrExit(), session, nullptr);
        // Replies arrive on the main thread, so the client lives there whoever asked first.
        if (QCoreApplication::instance() && client->thread() != QCoreApplication::instance()->thread())
            client->moveToThread(QCoreApplication::instance()->thread());
        if (QCoreApplication::instance()) {
            g_sharedClient = client;
            qAddPostRoutine(deleteSharedClient);
        }
        return client;
    }();
    return instance;
}

ItunesClient::ItunesClient(KBXEndpoints endpoints, KBXHTTPSession *session, KBXSettings *settings, QObject *parent)
    : QObject(parent), m_endpoints(std::move(endpoints)), m_settings(settings)
{
    if (!session)
        session = new KBXHTTPSession(this);
    else if (!session->parent())
        session->setParent(this);
    m_manager = session;
}

ItunesClient::~ItunesClient() = default;

KBXSettings *ItunesClient::settings() const
{
    return m_settings ? m_settings.data() : KBXSettings::shared();
}
