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
                completion(std::nullopt, result.json);
        },
        [self, sentHeaders, completion](const KBXHTTPTask &, const KBXError &error) {
            if (!self)
                return;
            KBXLogWarning(describeHeaders(KBXHTTPSession::loggableHeaders(sentHeaders)));
            if (completion)
                completion(error, QJsonValue(QJsonValue::Undefined));
        });
}

void ItunesClient::refreshAppIAPInfoWithAdamID(const QString &adamID, IAPCompletion completion)
{
    const QString url =
        m_endpoints.itcURL(QStringLiteral("//WebObjects/iTunesConnect.woa/ra/apps/%1/addons").arg(pathSegment(adamID)));
    m_manager->setReplyMode(KBXHTTPSession::ReplyMode::JSON);
    QPointer<ItunesClient> self(this);
    m_manager->GET(
        url, std::nullopt,
        [self, completion](const KBXHTTPTask &, const KBXHTTPResult &result) {
            if (!self)
                return;
            static const QList<QPair<QString, QString>> fields{
                {QStringLiteral("title"), QStringLiteral("referenceName")},
                {QStringLiteral("category"), QStringLiteral("addOnType")},
                {QStringLiteral("adamId"), QStringLiteral("adamId")},
                {QStringLiteral("purpleSoftwareAdamIds"), QStringLiteral("purpleSoftwareAdamIds")},
                {QStringLiteral("status"), QStringLiteral("iTunesConnectStatus")},
            };
            QJsonArray iaps;
            const QJsonArray items = result.json.toObject().value(QStringLiteral("data")).toArray();
            for (const QJsonValue &item : items) {
                if (!item.isObject())
                    continue;
                const QJsonObject source = item.toObject();
                QJsonObject entry;
                for (const auto &field : fields) {
                    // A missing source key is delivered as null.
                    const QJsonValue value = source.value(field.second);
                    entry.insert(field.first, value.isUndefined() ? QJsonValue(QJsonValue::Null) : value);
                }
                iaps.append(entry);
            }
            if (completion)
                completion(std::nullopt, iaps);
        },
        [self, completion](const KBXHTTPTask &, const KBXError &error) {
            if (self && completion)
                completion(error, std::nullopt);
        });
}
