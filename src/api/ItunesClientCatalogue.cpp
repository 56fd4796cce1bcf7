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
QJsonValue asTree(const QJsonValue &value)
{
    return value;
}

QJsonValue asTree(const KBXJsonView::Value &value)
{
    return value.toJsonValue();
}

// The purchases of an "addons" reply, each with the fields the store reads.
template <typename Json>
QJsonArray iapList(const Json &reply)
{
    // Plain constant data: this runs on the network thread too, which may still be
    // finishing a transfer while static objects are torn down at exit.
    struct Field {
        const char *entry;
        const char *source;
    };
    static constexpr Field fields[] = {
        {"title", "referenceName"},
        {"category", "addOnType"},
        {"adamId", "adamId"},
        {"purpleSoftwareAdamIds", "purpleSoftwareAdamIds"},
        {"status", "iTunesConnectStatus"},
    };
    QJsonArray iaps;
    const auto items = reply.toObject().value(QLatin1String("data")).toArray();
    for (const auto &item : items) {
        if (!item.isObject())
            continue;
        const auto source = item.toObject();
        QJsonObject entry;
        for (const auto &field : fields) {
            // A missing source key is delivered as null.
            const Json value = source.value(QLatin1String(field.source));
            entry.insert(QLatin1String(field.entry), value.isUndefined() ? QJsonValue(QJsonValue::Null) : asTree(value));
        }
        iaps.append(entry);
    }
    return iaps;
}

QString addonsPath(const QString &adamID)
{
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
                completion(std::nullopt, iapList(result.json));
        },
        [self, completion](const KBXHTTPTask &, const KBXError &error) {
            if (self && completion)
                completion(error, std::nullopt);
        });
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
        urls, [](const KBXHTTPResult &result) { return QJsonValue(iapList(KBXJsonViewRef::rootOf(result.view).value)); },
        [self, adamIDs, completion, at](int index, const KBXHTTPTask &, const KBXHTTPResult &result) {
            *at = index + 1;
            if (self && completion)
                completion(adamIDs.at(index), std::nullopt, result.json.toArray());
        },
        [self, adamIDs, completion, at](const KBXHTTPTask &, const KBXError &error) {
            if (self && completion)
                completion(adamIDs.value(*at), error, std::nullopt);
        },
        KBXHTTPSession::Reading::JSONInPlace); // each reply is reduced to its list in place
}

void ItunesClient::cancelAppsIAPInfo(quint64 id)
{
    if (m_manager)
        m_manager->cancelSequence(id);
}
