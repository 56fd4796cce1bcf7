/*
 * Builds sales reports from the reporting service in a chain: a sales cube id from the user
 * profile, a CSRF token taken from a script, a ranked list of content ids, and finally the daily
 * time series for those ids. refreshSaleDataCompletion runs the chain. It skips the cube id step
 * when m_cubeIdForSale is set, and the token step while m_csfrToken is set and fresh. Before each
 * query, prepareReportingQuery puts the CSRF header and reply mode on m_manager and drops the
 * JSESSIONID cookie, and reportingQueryURL addresses the stored cube. A failure at any step ends
 * the chain with one completion carrying the error.
 */
#include "api/ItunesClient.h"

#include "api/ItunesClientReplies.h"
#include "api/KBXCookieJar.h"
#include "util/KBXCalendarDay.h"
#include "util/KBXClock.h"
#include "util/KBXJsonText.h"
#include "util/KBXLog.h"

#include <utility>

using namespace kbxitunes;

namespace {

// Age in seconds past which a stored CSRF token is fetched again; needRefreshCSRFToken compares
// the time since m_lastRefreshTokenTime with it.
constexpr double TokenMaxAge = 120.0;

const QString ReportingRequestedWith = QStringLiteral("XMLHttpRequest, OWASP CSRFGuard Project");

QJsonObject intervalObject()
{
    const auto period = ItunesClient::reportingPeriod();
    return QJsonObject{
        {QStringLiteral("key"), QStringLiteral("day")},
        {QStringLiteral("startDate"), period.first},
        {QStringLiteral("endDate"), period.second},
    };
}

// The body of a sales-cube query: grouped by content, at most 500 rows, daily
// over the reporting period.
QJsonObject reportingQueryBody(const QString &apiType, const QJsonArray &filters, const QJsonArray &measures)
{
    // Both query kinds share this shape and differ only in apiType, filters and measures. The
    // ranked query passes no filters; the time series query filters by content ids.
    return QJsonObject{
        {QStringLiteral("cubeApiType"), apiType},
        {QStringLiteral("filters"), filters},
        {QStringLiteral("limit"), 500},
        {QStringLiteral("group"), QJsonArray{QStringLiteral("content")}},
        {QStringLiteral("measures"), measures},
        {QStringLiteral("interval"), intervalObject()},
    };
}

QJsonObject measure(const QString &key)
{
    return QJsonObject{{QStringLiteral("key"), key}};
}

} // namespace

// ---------------------------------------------------------------------------
// Sales reports

QPair<QString, QString> ItunesClient::reportingPeriod()
{
    const KBXCalendarDay::ReportingWindow window = KBXCalendarDay::reportingWindow();
    return {window.startText, window.endText};
}

void ItunesClient::refreshSaleDataCompletion(ResultCompletion completion)
{
    QPointer<ItunesClient> self(this);
    // Every failure in the chain goes through fail, which gives the completion an empty view with
    // the error.
    const auto fail = [completion](const KBXError &error) {
        if (completion)
            completion(error, KBXJsonViewRef());
    };

    // Steps 4 to 6: the ranked list, then its time series.
    const auto query = [self, completion, fail]() {
        self->refreshRankedDataCompletion([self, completion, fail](const KBXOptError &error,
                                                                   const std::optional<QStringList> &ids) {
            if (!self)
                return;
            if (error)
                return fail(*error);
            // An empty ranked list finishes with no error and an empty view, without sending the
            // time series query, which would have nothing to filter on.
            if (!ids || ids->isEmpty()) {
                if (completion)
                    completion(std::nullopt, KBXJsonViewRef());
                return;
            }
            self->realRefreshSaleDataWithAdamIDs(*ids, completion);
        });
    };
    // Steps 2 and 3: a token that is missing or too old is fetched first.
    const auto withToken = [self, query, fail]() {
        // A token is reused only while present and not older than TokenMaxAge; otherwise it is
        // fetched before the query.
        if (self->m_csfrToken && !self->needRefreshCSRFToken())
            return query();
        self->refreshCSFRTokenCompletion([self, query, fail](const KBXOptError &error) {
            if (!self)
                return;
            if (error)
                return fail(*error);
            query();
        });
    };

    // With a cube id already known the chain starts at the token step. signinWithEmail clears the
    // id, so the first report after a sign-in fetches it again.
    if (m_cubeIdForSale)
        return withToken();
    refreshCubeId([self, withToken, fail](const KBXOptError &error) {
        if (!self)
            return;
        if (error)
            return fail(*error);
        withToken();
    });
}

std::optional<QString> ItunesClient::csrfTokenFromScript(const QByteArray &body)
{
    static const QString opening = QStringLiteral("injectTokens(\"CSRF\", \"");
    static const QString closing = QStringLiteral("\");");
    const QString text = utf8Text(body);
    // Example: a script containing injectTokens("CSRF", "abc"); yields abc, the text between the
    // opening marker and the next closing one. A missing marker on either side, or a body that is
    // not valid UTF-8, yields nothing.
    const qsizetype open = text.indexOf(opening);
    if (open < 0)
        return std::nullopt;
    const qsizetype from = open + opening.size();
    const qsizetype close = text.indexOf(closing, from);
    if (close < 0)
        return std::nullopt;
    return text.mid(from, close - from);
}

void ItunesClient::refreshCSFRTokenCompletion(ErrorCompletion completion)
{
    m_manager->setReplyMode(KBXHTTPSession::ReplyMode::Raw);
    QPointer<ItunesClient> self(this);
    m_manager->GET(
        m_endpoints.reportingURL(QStringLiteral("/gsf/owasp/csrf-guard.js")), std::nullopt,
        [self, completion](const KBXHTTPTask &, const KBXHTTPResult &result) {
            if (!self)
                return;
            const auto token = csrfTokenFromScript(result.bytes);
            // A script without the token is reported as an empty error, and the stored token and
            // its time stay as they were.
            if (!token) {
                if (completion)
                    completion(KBXError::empty());
                return;
            }
            self->m_csfrToken = *token;
            self->m_lastRefreshTokenTime = KBXClock::nowSeconds();
            if (completion)
                completion(std::nullopt);
        },
        passError(self, completion, QStringLiteral("==== visit ligerService/owasp/csrf-guard.js failed")));
}

bool ItunesClient::needRefreshCSRFToken() const
{
    // Example: a token fetched at 1000 is still used at 1120 (age 120) and fetched again at 1121
    // (age 121).
    return KBXClock::nowSeconds() - m_lastRefreshTokenTime > TokenMaxAge;
}

void ItunesClient::refreshCubeId(ErrorCompletion completion)
{
    QPointer<ItunesClient> self(this);
    m_manager->GET(
        m_endpoints.reportingURL(QStringLiteral("/gsf/salesTrendsApp/user/profile")), std::nullopt,
        [self, completion](const KBXHTTPTask &, const KBXHTTPResult &result) {
            if (!self)
                return;
            // Only the sales entry of the first cube id is read; any missing level along the path
            // gives an undefined value, which fails the check below.
            const QJsonValue sales = result.json.toObject()
                                         .value(QStringLiteral("result")).toObject()
                                         .value(QStringLiteral("customizedInfo")).toObject()
                                         .value(QStringLiteral("cubeIds")).toArray()
                                         .at(0).toObject()
                                         .value(QStringLiteral("sales"));
            if (!sales.isString() && !sales.isDouble()) {
                // Without a cube id no query can be addressed: stop here rather than
                // sending requests with an empty path segment.
                KBXError error = KBXError::empty();
                error.description = QStringLiteral("The reporting profile names no sales cube.");
                KBXLogError(error.toString());
                if (completion)
                    completion(error);
                return;
            }
            // A number or a string is stored as text, for use as a path segment in
            // reportingQueryURL.
            self->m_cubeIdForSale = KBXJsonText(sales);
            if (completion)
                completion(std::nullopt);
        },
        passError(self, completion));
}

void ItunesClient::deleteSessionIDFromCookie()
{
    if (KBXCookieJar *jar = m_manager->cookieJar())
        jar->deleteCookies(m_endpoints.reportingHost(), QStringLiteral("JSESSIONID"));
}

void ItunesClient::prepareReportingQuery()
{
    // The headers are set on m_manager rather than on a single request; the CSRF header is empty
    // when no token is stored.
    m_manager->setHeader(QStringLiteral("X-Requested-With"), ReportingRequestedWith);
    m_manager->setHeader(QStringLiteral("CSRF"), m_csfrToken.value_or(QString()));
    m_manager->setReplyMode(KBXHTTPSession::ReplyMode::JSON);
    deleteSessionIDFromCookie();
}

QString ItunesClient::reportingQueryURL(const QString &suffix) const
{
    // Without a cube id the segment is empty; refreshSaleDataCompletion fetches the id before any
    // query to avoid that.
    const QString path =
        QStringLiteral("/gsf/salesTrendsApp/businessareas/InternetServices/subjectareas/iTunes/vcubes/%1")
            .arg(pathSegment(m_cubeIdForSale.value_or(QString())));
    return m_endpoints.reportingURL(path + suffix);
}

void ItunesClient::refreshRankedDataCompletion(RankedCompletion completion)
{
    m_manager->setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json;charset=utf-8"));
    prepareReportingQuery();

    const QJsonObject body = reportingQueryBody(QStringLiteral("RANK"), QJsonArray(),
                                                QJsonArray{measure(QStringLiteral("units_utc"))});
    QPointer<ItunesClient> self(this);
    m_manager->POST(
        reportingQueryURL(QStringLiteral("/rank")), body,
        [self, completion](const KBXHTTPTask &, const KBXHTTPResult &result) {
            if (!self)
                return;
            QStringList ids;
            const QJsonArray entries = result.json.toObject().value(QStringLiteral("result")).toArray();
            // Each entry contributes the key of its first metadata item. Entries without metadata
            // or with an empty key are skipped, so the list can be shorter than the reply, and
            // duplicate keys are kept.
            for (const QJsonValue &entry : entries) {
                const QJsonArray metadata = entry.toObject().value(QStringLiteral("metadata")).toArray();
                if (metadata.isEmpty())
                    continue; // an entry that names no content
                const QString key = KBXJsonText(metadata.first().toObject().value(QStringLiteral("key")));
                if (!key.isEmpty())
                    ids << key;
            }
            if (completion)
                completion(std::nullopt, ids);
        },
        [self, completion](const KBXHTTPTask &, const KBXError &error) {
            if (!self)
                return;
            KBXLogError(QStringLiteral("refresh ranked failed"));
            if (completion)
                completion(error, std::nullopt);
        });
}

void ItunesClient::realRefreshSaleDataWithAdamIDs(const QStringList &adamIDs, ResultCompletion completion)
{
    if (adamIDs.isEmpty()) {
        // Nothing to ask for: no request, and the caller is not left waiting.
        if (completion)
            completion(std::nullopt, KBXJsonViewRef());
        return;
    }
    // The local cache is ignored so that a repeated query is answered by the service, not by an
    // earlier reply.
    m_manager->setCachePolicy(KBXHTTPSession::CachePolicy::ReloadIgnoringLocalCacheData);
    prepareReportingQuery();

    // The filter limits the series to the ranked ids, e.g. {"dimensionKey": "content",
    // "optionKeys": ["1", "2"]} for ids 1 and 2.
    const QJsonArray filters{QJsonObject{
        {QStringLiteral("dimensionKey"), QStringLiteral("content")},
        {QStringLiteral("optionKeys"), QJsonArray::fromStringList(adamIDs)},
    }};
    const QJsonObject body =
        reportingQueryBody(QStringLiteral("TIMESERIES"), filters,
                           QJsonArray{measure(QStringLiteral("units_utc")), measure(QStringLiteral("Royalty_utc"))});
    QPointer<ItunesClient> self(this);
    m_manager->POST(
        reportingQueryURL(QStringLiteral("/timeseries/")), body,
        [self, completion](const KBXHTTPTask &, const KBXHTTPResult &result) {
            if (!self || !completion)
                return;
            const KBXJsonViewRef reply = KBXJsonViewRef::rootOf(result.view);
            completion(std::nullopt, reply.with(reply.value.value(QLatin1String("result"))));
        },
        [self, completion](const KBXHTTPTask &, const KBXError &error) {
            if (!self)
                return;
            KBXLogError(QStringLiteral("Refresh sale data failed"));
            if (completion)
                completion(error, KBXJsonViewRef());
        },
        KBXHTTPSession::Reading::JSONInPlace); // the series are large
}
