/*
 * Fetches the app catalogue summary and the in-app purchase lists of one app, or of many apps in
 * turn, each through m_manager with JSON replies read in place. Every callback holds the client by
 * QPointer and does nothing once the client is gone, so no completion runs after the client is
 * destroyed. The many-app request returns the id of its sequence, which cancelAppsIAPInfo takes to
 * stop it.
 */
#include "api/ItunesClient.h"

#include "api/ItunesClientReplies.h"
#include "util/KBXLog.h"

#include <utility>

using namespace kbxitunes;

// ---------------------------------------------------------------------------
// App catalogue and in-app purchases

void ItunesClient::refreshAppsSummaryCompletion(ResultCompletion completion)
{
    m_manager->setReplyMode(KBXHTTPSession::ReplyMode::JSON);
    // The headers are copied before the request so that a failure can log what was actually sent,
    // even if m_manager's headers change meanwhile.
    const QMap<QString, QString> sentHeaders = m_manager->headers();
    QPointer<ItunesClient> self(this);
    m_manager->GET(
        m_endpoints.itcURL(QStringLiteral("/WebObjects/iTunesConnect.woa/ra/apps/manageyourapps/summary/v2")),
        std::nullopt,
        [self, completion](const KBXHTTPTask &, const KBXHTTPResult &result) {
            if (self && completion)
                completion(std::nullopt, KBXJsonViewRef::rootOf(result.view));
        },
        [self, sentHeaders, completion](const KBXHTTPTask &, const KBXError &error) {
            if (!self)
                return;
            KBXLogWarning(describeHeaders(KBXHTTPSession::loggableHeaders(sentHeaders)));
            if (completion)
                completion(error, KBXJsonViewRef());
        },
        KBXHTTPSession::Reading::JSONInPlace); // a large reply, read once
}

namespace {
QString addonsPath(const QString &adamID)
{
    // The id is percent-encoded as one segment, so an id holding a slash cannot add a path level.
    return QStringLiteral("//WebObjects/iTunesConnect.woa/ra/apps/%1/addons").arg(pathSegment(adamID));
}
} // namespace

void ItunesClient::refreshAppIAPInfoWithAdamID(const QString &adamID, IAPCompletion completion)
{
    m_manager->setReplyMode(KBXHTTPSession::ReplyMode::JSON);
    QPointer<ItunesClient> self(this);
    m_manager->GET(
        m_endpoints.itcURL(addonsPath(adamID)), std::nullopt,
        [self, completion](const KBXHTTPTask &, const KBXHTTPResult &result) {
            if (self && completion)
                completion(std::nullopt, KBXIAPEntries::ofReply(KBXJsonViewRef::rootOf(result.view)).toArray());
        },
        [self, completion](const KBXHTTPTask &, const KBXError &error) {
            if (self && completion)
                completion(error, std::nullopt);
        },
        KBXHTTPSession::Reading::JSONInPlace);
}

quint64 ItunesClient::refreshAppsIAPInfoWithAdamIDs(const QStringList &adamIDs, AppIAPCompletion completion)
{
    QStringList urls;
    for (const QString &adamID : adamIDs)
        urls << m_endpoints.itcURL(addonsPath(adamID));
    m_manager->setReplyMode(KBXHTTPSession::ReplyMode::JSON);
    QPointer<ItunesClient> self(this);
    // The current index, for the failure, which names no URL.
    auto at = std::make_shared<int>(0);
    return m_manager->GETSequence(
        urls, nullptr,
        [self, adamIDs, completion, at](int index, const KBXHTTPTask &, const KBXHTTPResult &result) {
            *at = index + 1;
            if (self && completion)
                completion(adamIDs.at(index), std::nullopt,
                           KBXIAPEntries::ofReply(KBXJsonViewRef::rootOf(result.view)).forKeeping());
        },
        [self, adamIDs, completion, at](const KBXHTTPTask &, const KBXError &error) {
            if (self && completion)
                completion(adamIDs.value(*at), error, KBXIAPEntries());
        },
        KBXHTTPSession::Reading::JSONInPlace); // each list is read where it stands in its reply
}

void ItunesClient::cancelAppsIAPInfo(quint64 id)
{
    if (m_manager)
        m_manager->cancelSequence(id);
}
