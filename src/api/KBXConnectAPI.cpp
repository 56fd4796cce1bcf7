#include "api/KBXConnectAPI.h"

#include "api/KBXAPIKeySigner.h"
#include "api/KBXHTTPReply.h"
#include "util/KBXClock.h"
#include "util/KBXLog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStringDecoder>
#include <QUrl>

#include <zlib.h>

namespace {

// The largest report text accepted after decompression.
constexpr qint64 MaxReportBytes = 128 * 1024 * 1024;
// A chain of next-page links longer than this is taken for a loop.
constexpr int MaxPages = 500;

KBXError clientError(qint64 code, const QString &description)
{
    return KBXError(QString::fromLatin1(KBXErrorDomain::Korbex), code, description);
}

QString encoded(const QString &value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

// The first entry of a JSON:API error body: {"errors":[{"status","code","title","detail"}]}.
QJsonObject firstServiceError(const QByteArray &body)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    return doc.object().value(QStringLiteral("errors")).toArray().first().toObject();
}

QString stringOf(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    if (value.isDouble())
        return QString::number(qint64(value.toDouble()));
    return {};
}

} // namespace

QString KBXConnectIAP::storeStatus() const
{
    return state == QLatin1String("APPROVED") ? QStringLiteral("readyForSale") : state;
}

QString KBXConnectAPI::keyRefusedMessage()
{
    return QStringLiteral("The key was refused: check the issuer ID, the key ID and that the key is still active.");
}

QString KBXConnectAPI::keyForbiddenMessage()
{
    return QStringLiteral("The key may not read sales reports: give it the Finance or Sales role.");
}

QString KBXConnectAPI::unknownVendorMessage()
{
    return QStringLiteral("No sales reports for this vendor number.");
}

KBXConnectAPI::KBXConnectAPI(KBXEndpoints endpoints, KBXHTTPSession *session, QObject *parent)
    : QObject(parent), m_endpoints(std::move(endpoints)), m_session(session ? session : new KBXHTTPSession(this))
{
    if (!m_session->parent())
        m_session->setParent(this);
}

KBXConnectAPI::~KBXConnectAPI() = default;

void KBXConnectAPI::setCredentials(const QString &issuerID, const QString &keyID, std::shared_ptr<KBXAPIKeySigner> signer)
{
    m_issuerID = issuerID;
    m_keyID = keyID;
    m_signer = std::move(signer);
}

KBXError KBXConnectAPI::apiError(const KBXError &error)
{
    const int status = error.httpStatus();
    if (status == 0)
        return error; // no reply: the transport error says it best
    KBXError mapped = error;
    mapped.domain = QString::fromLatin1(KBXErrorDomain::Korbex);
    mapped.underlying = std::make_shared<KBXError>(error);
    const QJsonObject serviceError = firstServiceError(error.responseBody);
    const QString detail = serviceError.value(QStringLiteral("detail")).toString();
    if (status == 401) {
        mapped.code = KBXConnectAPIError::KeyRefused;
        mapped.description = keyRefusedMessage();
    } else if (status == 403) {
        mapped.code = KBXConnectAPIError::KeyForbidden;
        mapped.description = keyForbiddenMessage();
    } else if (status == 404 && detail.contains(QLatin1String("vendor number"), Qt::CaseInsensitive)) {
        mapped.code = KBXConnectAPIError::UnknownVendor;
        mapped.description = unknownVendorMessage();
    } else {
        mapped.domain = error.domain;
        mapped.code = error.code;
        const QString said = !detail.isEmpty() ? detail : serviceError.value(QStringLiteral("title")).toString();
        mapped.description = said.isEmpty()
            ? QStringLiteral("The App Store Connect API answered %1 (%2).").arg(status).arg(KBXHTTPReply::statusText(status))
            : QStringLiteral("The App Store Connect API answered %1: %2").arg(status).arg(said);
    }
    mapped.failureReason = detail;
    return mapped;
}

void KBXConnectAPI::getAPI(const QString &url, JsonPage completion)
{
    const QString token = m_signer ? m_signer->token(m_issuerID, m_keyID) : QString();
    if (token.isEmpty()) {
        completion(clientError(KBXConnectAPIError::NoCredentials,
                               QStringLiteral("No App Store Connect API key to sign the request with.")),
                   {});
        return;
    }
    QPointer<KBXConnectAPI> self(this);
    m_session->setReplyMode(KBXHTTPSession::ReplyMode::Raw);
    m_session->setHeader(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token);
    m_session->GET(
        url, std::nullopt,
        [self, url, completion](const KBXHTTPTask &, const KBXHTTPResult &result) {
            if (!self)
                return;
            QJsonParseError parseError;
            const QJsonDocument doc = QJsonDocument::fromJson(result.bytes, &parseError);
            if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
                KBXError error = clientError(KBXConnectAPIError::MalformedReply,
                                             QStringLiteral("The App Store Connect API sent a reply that is not the "
                                                            "JSON expected (%1).")
                                                 .arg(KBXHTTPReply::safeUrl(url)));
                error.failingUrl = KBXHTTPReply::safeUrl(url);
                error.responseBody = result.bytes.left(4096);
                KBXLogWarning(error.description);
                completion(error, {});
                return;
            }
            completion(std::nullopt, doc.object());
        },
        [self, url, completion](const KBXHTTPTask &, const KBXError &error) {
            if (!self)
                return;
            const KBXError mapped = apiError(error);
            if (mapped.code == KBXConnectAPIError::KeyRefused && self->m_signer)
                self->m_signer->reset();
            KBXLogWarning(QStringLiteral("App Store Connect API request %1 failed: %2")
                              .arg(KBXHTTPReply::safeUrl(url), mapped.description));
            completion(mapped, {});
        });
    // The header table is copied when the request starts: no other request carries it.
    m_session->setHeader(QStringLiteral("Authorization"), QString());
}

void KBXConnectAPI::getAllPages(const QString &firstURL, PageHandler each, ErrorCompletion completion)
{
    QPointer<KBXConnectAPI> self(this);
    auto step = std::make_shared<std::function<void(const QString &, int)>>();
    auto seen = std::make_shared<QSet<QString>>();
    *step = [self, each, completion, step, seen](const QString &url, int pages) {
        if (!self)
            return;
        seen->insert(url);
        self->getAPI(url, [self, each, completion, step, seen, pages](const KBXOptError &error, const QJsonObject &page) {
            if (!self) {
                *step = nullptr; // the step holds itself: let it go
                return;
            }
            if (error) {
                *step = nullptr;
                completion(error);
                return;
            }
            if (const KBXOptError bad = each(page)) {
                *step = nullptr;
                completion(bad);
                return;
            }
            const QString next = page.value(QStringLiteral("links")).toObject().value(QStringLiteral("next")).toString();
            if (next.isEmpty()) {
                *step = nullptr;
                completion(std::nullopt);
                return;
            }
            // The token goes only to the API's own host.
            if (!next.startsWith(self->m_endpoints.api + QLatin1Char('/'))) {
                *step = nullptr;
                completion(clientError(KBXConnectAPIError::ForeignLink,
                                       QStringLiteral("The App Store Connect API pointed to a next page on another "
                                                      "host (%1); it was not followed.")
                                           .arg(KBXHTTPReply::hostOf(next))));
                return;
            }
            if (seen->contains(next)) {
                *step = nullptr;
                completion(clientError(KBXConnectAPIError::MalformedReply,
                                       QStringLiteral("The App Store Connect API pointed to a page it had sent before; "
                                                      "the list was not read again.")));
                return;
            }
            if (pages + 1 >= MaxPages) {
                *step = nullptr;
                completion(clientError(KBXConnectAPIError::MalformedReply,
                                       QStringLiteral("The App Store Connect API sent more than %1 pages; the list "
                                                      "was not read to its end.")
                                           .arg(MaxPages)));
                return;
            }
            (*step)(next, pages + 1);
        });
    };
    (*step)(firstURL, 0);
}

static KBXOptError malformed(const QString &what)
{
    return KBXError(QString::fromLatin1(KBXErrorDomain::Korbex), KBXConnectAPIError::MalformedReply,
                    QStringLiteral("The App Store Connect API sent %1 without its list of %2.")
                        .arg(what == QLatin1String("apps") ? QStringLiteral("the apps") : QStringLiteral("a page"),
                             what));
}

void KBXConnectAPI::apps(AppsCompletion completion)
{
    auto found = std::make_shared<QList<KBXConnectApp>>();
    getAllPages(
        m_endpoints.apiURL(QStringLiteral("/v1/apps?limit=200&fields[apps]=name,sku,bundleId")),
        [found](const QJsonObject &page) -> KBXOptError {
            const QJsonValue data = page.value(QStringLiteral("data"));
            if (!data.isArray())
                return malformed(QStringLiteral("apps"));
            for (const QJsonValue &item : data.toArray()) {
                const QJsonObject app = item.toObject();
                if (app.value(QStringLiteral("type")).toString() != QLatin1String("apps"))
                    continue;
                const QJsonObject attributes = app.value(QStringLiteral("attributes")).toObject();
                KBXConnectApp entry;
                entry.id = stringOf(app.value(QStringLiteral("id")));
                entry.name = attributes.value(QStringLiteral("name")).toString();
                entry.sku = attributes.value(QStringLiteral("sku")).toString();
                entry.bundleId = attributes.value(QStringLiteral("bundleId")).toString();
                if (entry.id.isEmpty()) {
                    KBXLogWarning(QStringLiteral("An app without an id in the App Store Connect API's list was skipped"));
                    continue;
                }
                found->append(entry);
            }
            return std::nullopt;
        },
        [found, completion](const KBXOptError &error) { completion(error, error ? QList<KBXConnectApp>() : *found); });
}

void KBXConnectAPI::iconURLs(const QStringList &appIDs, IconsCompletion completion)
{
    QStringList ids;
    for (const QString &id : appIDs)
        if (!id.isEmpty() && !ids.contains(id))
            ids << id;
    lookupBatch(ids, std::make_shared<QHash<QString, QString>>(), std::move(completion));
}

void KBXConnectAPI::lookupBatch(QStringList remaining, std::shared_ptr<QHash<QString, QString>> found,
                                IconsCompletion completion)
{
    if (remaining.isEmpty()) {
        completion(std::nullopt, *found);
        return;
    }
    const QStringList batch = remaining.mid(0, LookupBatchSize);
    remaining = remaining.mid(batch.size());
    QStringList encodedIDs;
    for (const QString &id : batch)
        encodedIDs << encoded(id);
    const QString url = m_endpoints.lookupURL(QStringLiteral("/lookup?id=") + encodedIDs.join(QLatin1Char(',')));
    QPointer<KBXConnectAPI> self(this);
    m_session->setReplyMode(KBXHTTPSession::ReplyMode::Raw);
    m_session->GET(
        url, std::nullopt,
        [self, remaining, found, completion, url](const KBXHTTPTask &, const KBXHTTPResult &result) {
            if (!self)
                return;
            const QJsonDocument doc = QJsonDocument::fromJson(result.bytes);
            const QJsonValue results = doc.object().value(QStringLiteral("results"));
            if (!results.isArray()) {
                KBXError error = clientError(KBXConnectAPIError::MalformedReply,
                                             QStringLiteral("The App Store lookup service sent a reply without "
                                                            "results (%1).")
                                                 .arg(KBXHTTPReply::safeUrl(url)));
                error.responseBody = result.bytes.left(4096);
                KBXLogWarning(error.description);
                completion(error, {});
                return;
            }
            for (const QJsonValue &item : results.toArray()) {
                const QJsonObject entry = item.toObject();
                const QString id = stringOf(entry.value(QStringLiteral("trackId")));
                QString icon;
                for (const char *key : {"artworkUrl512", "artworkUrl100", "artworkUrl60"}) {
                    icon = entry.value(QLatin1String(key)).toString();
                    if (!icon.isEmpty())
                        break;
                }
                if (!id.isEmpty() && !icon.isEmpty())
                    found->insert(id, icon);
            }
            self->lookupBatch(remaining, found, completion);
        },
        [self, completion](const KBXHTTPTask &, const KBXError &error) {
            if (!self)
                return;
            KBXError described = error;
            described.description = QStringLiteral("The App Store lookup service could not be read: %1")
                                        .arg(error.description);
            described.underlying = std::make_shared<KBXError>(error);
            KBXLogWarning(described.description);
            completion(described, {});
        });
}

void KBXConnectAPI::inAppPurchases(const QString &appID, IAPsCompletion completion)
{
    auto found = std::make_shared<QList<KBXConnectIAP>>();
    auto seen = std::make_shared<QSet<QString>>();
    const auto add = [found, seen](const QJsonObject &item, const QString &kind) {
        const QJsonObject attributes = item.value(QStringLiteral("attributes")).toObject();
        KBXConnectIAP iap;
        iap.id = stringOf(item.value(QStringLiteral("id")));
        if (iap.id.isEmpty() || seen->contains(iap.id))
            return;
        seen->insert(iap.id);
        iap.name = attributes.value(QStringLiteral("name")).toString();
        iap.productId = attributes.value(QStringLiteral("productId")).toString();
        iap.kind = kind.isEmpty() ? attributes.value(QStringLiteral("inAppPurchaseType")).toString() : kind;
        iap.state = attributes.value(QStringLiteral("state")).toString();
        found->append(iap);
    };
    const QString segment = encoded(appID);
    const QString groupsURL =
        m_endpoints.apiURL(QStringLiteral("/v1/apps/%1/subscriptionGroups?limit=200&include=subscriptions").arg(segment));
    QPointer<KBXConnectAPI> self(this);
    getAllPages(
        m_endpoints.apiURL(QStringLiteral("/v1/apps/%1/inAppPurchasesV2?limit=200").arg(segment)),
        [add](const QJsonObject &page) -> KBXOptError {
            const QJsonValue data = page.value(QStringLiteral("data"));
            if (!data.isArray())
                return malformed(QStringLiteral("in-app purchases"));
            for (const QJsonValue &item : data.toArray())
                if (item.toObject().value(QStringLiteral("type")).toString() == QLatin1String("inAppPurchases"))
                    add(item.toObject(), QString());
            return std::nullopt;
        },
        [self, add, found, groupsURL, completion](const KBXOptError &error) {
            if (!self)
                return;
            if (error) {
                completion(error, {});
                return;
            }
            self->getAllPages(
                groupsURL,
                [add](const QJsonObject &page) -> KBXOptError {
                    if (!page.value(QStringLiteral("data")).isArray())
                        return malformed(QStringLiteral("subscription groups"));
                    for (const QJsonValue &item : page.value(QStringLiteral("included")).toArray())
                        if (item.toObject().value(QStringLiteral("type")).toString() == QLatin1String("subscriptions"))
                            add(item.toObject(), QStringLiteral("AUTO_RENEWABLE_SUBSCRIPTION"));
                    return std::nullopt;
                },
                [found, completion](const KBXOptError &error) {
                    completion(error, error ? QList<KBXConnectIAP>() : *found);
                });
        });
}

QString KBXConnectAPI::salesReportPath(const QString &vendorNumber, const QDate &day)
{
    return QStringLiteral("/v1/salesReports?filter[frequency]=DAILY&filter[reportType]=SALES"
                          "&filter[reportSubType]=SUMMARY&filter[version]=1_0&filter[vendorNumber]=%1"
                          "&filter[reportDate]=%2")
        .arg(encoded(vendorNumber), day.toString(Qt::ISODate));
}

void KBXConnectAPI::salesReport(const QString &vendorNumber, const QDate &day, ReportCompletion completion)
{
    KBXSalesReportDay result;
    result.day = day;
    const QString token = m_signer ? m_signer->token(m_issuerID, m_keyID) : QString();
    if (token.isEmpty()) {
        result.error = clientError(KBXConnectAPIError::NoCredentials,
                                   QStringLiteral("No App Store Connect API key to sign the request with."));
        completion(result);
        return;
    }
    const QString url = m_endpoints.apiURL(salesReportPath(vendorNumber, day));
    QPointer<KBXConnectAPI> self(this);
    m_session->setReplyMode(KBXHTTPSession::ReplyMode::Raw);
    m_session->setHeader(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token);
    m_session->GET(
        url, std::nullopt,
        [self, result, completion](const KBXHTTPTask &, const KBXHTTPResult &reply) mutable {
            if (!self)
                return;
            QByteArray text;
            if (!reply.bytes.isEmpty() && gunzip(reply.bytes, &text)) {
                result.outcome = KBXSalesReportDay::Outcome::Report;
                result.report = text;
            } else {
                result.error = clientError(KBXConnectAPIError::BadReport,
                                           QStringLiteral("The sales report of %1 could not be read: it is not "
                                                          "gzip-compressed text.")
                                               .arg(result.day.toString(Qt::ISODate)));
                KBXLogWarning(result.error.description);
            }
            completion(result);
        },
        [self, result, completion](const KBXHTTPTask &, const KBXError &error) mutable {
            if (!self)
                return;
            if (error.httpStatus() == 404) {
                const QString detail =
                    firstServiceError(error.responseBody).value(QStringLiteral("detail")).toString();
                if (detail.contains(QLatin1String("not available yet"), Qt::CaseInsensitive)) {
                    result.outcome = KBXSalesReportDay::Outcome::NotPublished;
                    completion(result);
                    return;
                }
                if (detail.contains(QLatin1String("no sales"), Qt::CaseInsensitive)) {
                    result.outcome = KBXSalesReportDay::Outcome::NoSales;
                    completion(result);
                    return;
                }
            }
            result.error = apiError(error);
            if (result.error.code == KBXConnectAPIError::KeyRefused && self->m_signer)
                self->m_signer->reset();
            KBXLogWarning(QStringLiteral("The sales report of %1 could not be read: %2")
                              .arg(result.day.toString(Qt::ISODate), result.error.description));
            completion(result);
        });
    m_session->setHeader(QStringLiteral("Authorization"), QString());
}

void KBXConnectAPI::checkKey(const QString &vendorNumber, ErrorCompletion completion)
{
    const QDate day = KBXClock::now().toUTC().date().addDays(-2);
    salesReport(vendorNumber, day, [completion](const KBXSalesReportDay &result) {
        if (result.outcome == KBXSalesReportDay::Outcome::Failed)
            completion(result.error);
        else
            completion(std::nullopt);
    });
}

void KBXConnectAPI::ratesFile(BytesCompletion completion)
{
    const QString url = m_endpoints.ratesURL(QLatin1String(RatesPath));
    QPointer<KBXConnectAPI> self(this);
    m_session->setReplyMode(KBXHTTPSession::ReplyMode::Raw);
    m_session->GET(
        url, std::nullopt,
        [self, completion](const KBXHTTPTask &, const KBXHTTPResult &result) {
            if (self)
                completion(std::nullopt, result.bytes);
        },
        [self, completion](const KBXHTTPTask &, const KBXError &error) {
            if (!self)
                return;
            KBXError described = error;
            described.description = QStringLiteral("The exchange rates could not be downloaded: %1").arg(error.description);
            described.underlying = std::make_shared<KBXError>(error);
            KBXLogWarning(described.description);
            completion(described, {});
        });
}

bool KBXConnectAPI::gunzip(const QByteArray &data, QByteArray *out)
{
    const bool gzip = data.size() >= 2 && uchar(data[0]) == 0x1f && uchar(data[1]) == 0x8b;
    if (!gzip) {
        // Plain text passes: valid UTF-8 without NUL bytes.
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString text = decoder.decode(data);
        if (decoder.hasError() || text.contains(QChar(0)))
            return false;
        *out = data;
        return true;
    }
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return false;
    QByteArray text;
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    char buffer[64 * 1024];
    int status = Z_OK;
    bool ok = true;
    while (ok) {
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
            ok = false;
            break;
        }
        text.append(buffer, qsizetype(sizeof buffer - stream.avail_out));
        if (text.size() > MaxReportBytes) {
            ok = false;
            break;
        }
        if (status == Z_STREAM_END) {
            // Several gzip members make one text; trailing zero padding is ignored.
            if (stream.avail_in == 0 || uchar(*stream.next_in) != 0x1f)
                break;
            if (inflateReset(&stream) != Z_OK)
                ok = false;
        } else if (stream.avail_in == 0 && stream.avail_out != 0) {
            ok = false; // truncated
        }
    }
    inflateEnd(&stream);
    if (!ok)
        return false;
    *out = text;
    return true;
}
