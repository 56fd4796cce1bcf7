#include "api/ItunesClient.h"

#include "api/ItunesClientReplies.h"
#include "util/KBXLog.h"

#include <QJsonDocument>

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
// Where each field of a purchase entry comes from in an "addons" reply item. Plain
// constant data: this runs on the network thread too, which may still be finishing
// a transfer while static objects are torn down at exit.
struct IAPField {
    const char *entry;
    const char *source;
};
constexpr IAPField IAPFields[] = {
    {"title", "referenceName"},
    {"category", "addOnType"},
    {"adamId", "adamId"},
    {"purpleSoftwareAdamIds", "purpleSoftwareAdamIds"},
    {"status", "iTunesConnectStatus"},
};

// The purchases of an "addons" reply read in place, each with the fields the store
// reads (a missing source key is delivered as null). The entries are written out
// with each value's own text and read back in one go, which costs far less than
// building them field by field, and copies every value exactly as the reply wrote it.
QJsonArray iapList(const KBXJsonView::Value &reply)
{
    QByteArray text;
    text.reserve(reply.text().size());
    text += '[';
    for (const KBXJsonView::Value item : reply.value(QLatin1String("data")).toArray()) {
        if (!item.isObject())
            continue;
        text += text.size() > 1 ? ",{" : "{";
        const char *separator = "\"";
        for (const IAPField &field : IAPFields) {
            const KBXJsonView::Value value = item.value(QLatin1String(field.source));
            text += separator;
            text += field.entry;
            text += "\":";
            text += value.isUndefined() ? QByteArrayView("null") : value.text();
            separator = ",\"";
        }
        text += '}';
    }
    text += ']';
    return QJsonDocument::fromJson(text).array();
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
                completion(std::nullopt, iapList(KBXJsonViewRef::rootOf(result.view).value));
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
