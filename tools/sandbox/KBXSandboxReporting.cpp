/*
 * Serves the reporting service's paths: sign-out, a guard script that hands out a token, the user
 * profile that names the account's cubes, and rank and time-series queries on a cube. A client
 * must fetch the guard script while signed in; the token in the script goes into m_csrfTokens and
 * must come back in the CSRF header of each query. Sign-out forgets every token issued. Successful
 * script, profile and query replies carry a newly named JSESSIONID cookie, yet reportingQuery
 * refuses any request that sends that cookie back. reportingQuery checks sign-in, cube, cookie,
 * token, body and provider in that order before it builds data from m_catalogue.
 */
#include "KBXSandbox.h"
#include "KBXSandboxReplies.h"

#include <QJsonArray>
#include <QJsonValue>

namespace kbxsandbox {

namespace {
// Cube query paths are this prefix, then the cube id, then "/rank" or "/timeseries/", with the
// trailing slash of the latter part of the match.
const QByteArray kCubesPrefix = "/gsf/salesTrendsApp/businessareas/InternetServices/subjectareas/iTunes/vcubes/";
// The X-Requested-With header of a query must contain this text; it does not have to equal it.
const QByteArray kCsrfGuardHeader = "OWASP CSRFGuard Project";
} // namespace

// ---- reporting service --------------------------------------------------------------

KBXLoopbackReply Sandbox::reporting(const KBXLoopbackRequest &request)
{
    const QByteArray path = request.path();
    // Each use mints a new 16-character upper-cased token, so every reply it wraps names a
    // different session.
    const auto withSessionCookie = [this](KBXLoopbackReply reply) {
        reply.withHeader("Set-Cookie", "JSESSIONID=" + newToken("jsession", 16).toUpper().toLatin1() + "; Path=/; HttpOnly");
        return reply;
    };
    if (path == "/api/user/logout") {
        if (request.method != "GET")
            return methodNotAllowed();
        // Only the guard tokens are dropped, so queries after sign-out fail with
        // CSRF_TOKEN_MISMATCH until the script is fetched again.
        m_csrfTokens.clear();
        return htmlPage(200, QStringLiteral("Signed out"));
    }
    if (path == "/gsf/owasp/csrf-guard.js") {
        if (request.method != "GET")
            return methodNotAllowed();
        // This route checks only that m_login is set, while the profile and query routes ask
        // loggedInAccount.
        if (!m_login)
            return htmlPage(401, QStringLiteral("401 Unauthorized"));
        // Tokens accumulate: each fetch adds one, and earlier ones stay in the set.
        const QString token = newToken("csrf", 20).toUpper();
        m_csrfTokens.insert(token);
        const QByteArray script = "/* CSRF protection for XMLHttpRequest */\n"
                                  "(function () {\n"
                                  "    function injectTokens(tokenName, tokenValue) {\n"
                                  "        XMLHttpRequest.prototype.csrfName = tokenName;\n"
                                  "        XMLHttpRequest.prototype.csrfValue = tokenValue;\n"
                                  "    }\n"
                                  "    injectTokens(\"CSRF\", \""
            + token.toLatin1()
            + "\");\n"
              "})();\n";
        return withSessionCookie(KBXLoopbackReply::text(script, "text/javascript"));
    }
    if (path == "/gsf/salesTrendsApp/user/profile") {
        if (request.method != "GET")
            return methodNotAllowed();
        const Account *account = loggedInAccount();
        if (!account)
            return reportingError(401, QStringLiteral("UNAUTHORIZED"), QStringLiteral("You are not signed in."));
        // One cube entry. sales is the account's cubeId, which reportingQuery compares with the
        // path. The two subscription ids are built from dsId, so dsId 42 gives subscription_42 and
        // subscription_event_42.
        const QJsonObject cube{{QStringLiteral("sales"), account->cubeId},
                               {QStringLiteral("subscription"), QStringLiteral("subscription_") + QString::number(account->dsId)},
                               {QStringLiteral("subscriptionEvent"), QStringLiteral("subscription_event_") + QString::number(account->dsId)}};
        return withSessionCookie(jsonReply(
            {{QStringLiteral("result"), QJsonObject{{QStringLiteral("userId"), QString::number(account->dsId)},
                                                    {QStringLiteral("customizedInfo"),
                                                     QJsonObject{{QStringLiteral("cubeIds"), QJsonArray{cube}},
                                                                 {QStringLiteral("preferredCurrency"), QStringLiteral("USD")}}}}},
             {QStringLiteral("statusCode"), QStringLiteral("SUCCESS")}}));
    }
    // For ".../vcubes/c1/rank", rest is "c1/rank", slash is 2, the cube is "c1" and tail is
    // "/rank". slash > 0 rejects an empty cube id, and any other tail falls through to the 404
    // below.
    if (path.startsWith(kCubesPrefix)) {
        const QByteArray rest = path.mid(kCubesPrefix.size());
        const qsizetype slash = rest.indexOf('/');
        const QByteArray tail = slash < 0 ? QByteArray() : rest.mid(slash);
        if (slash > 0 && (tail == "/rank" || tail == "/timeseries/")) {
            if (request.method != "POST")
                return methodNotAllowed();
            KBXLoopbackReply reply = reportingQuery(request, QString::fromUtf8(rest.left(slash)), tail != "/rank");
            // Only a 200 reply gets the cookie; error replies go out without one.
            return reply.status == 200 ? withSessionCookie(reply) : reply;
        }
    }
    return reportingError(404, QStringLiteral("NOT_FOUND"), QStringLiteral("Not found."));
}

KBXLoopbackReply Sandbox::reportingQuery(const KBXLoopbackRequest &request, const QString &cube, bool timeSeries)
{
    const Account *account = loggedInAccount();
    if (!account)
        return reportingError(401, QStringLiteral("UNAUTHORIZED"), QStringLiteral("You are not signed in."));
    // A cube other than the signed-in account's is reported as unknown, not as forbidden.
    if (cube != account->cubeId)
        return reportingError(404, QStringLiteral("CUBE_NOT_FOUND"), QStringLiteral("Unknown cube."));
    // The session cookie and the token must not disagree: a request that still carries
    // an earlier session is refused, as is one without the current token.
    if (requestCookies(request).contains(QStringLiteral("JSESSIONID")))
        return reportingError(403, QStringLiteral("CSRF_SESSION_MISMATCH"),
                              QStringLiteral("Potential cross-site request forgery attack thwarted (session)."));
    // The header must equal an issued token exactly, case included, and issued tokens are
    // upper-case.
    if (!m_csrfTokens.contains(QString::fromUtf8(request.header("CSRF")))
        || !request.header("X-Requested-With").contains(kCsrfGuardHeader))
        return reportingError(403, QStringLiteral("CSRF_TOKEN_MISMATCH"),
                              QStringLiteral("Potential cross-site request forgery attack thwarted (token)."));

    const auto body = jsonBody(request);
    if (!body)
        return reportingError(400, QStringLiteral("BAD_REQUEST"), QStringLiteral("The request body is not JSON."));
    const QString apiType = body->value(QLatin1String("cubeApiType")).toString();
    // cubeApiType must agree with the route: TIMESERIES for /timeseries/ and RANK for /rank.
    if (apiType != (timeSeries ? QLatin1String("TIMESERIES") : QLatin1String("RANK")))
        return reportingError(400, QStringLiteral("BAD_REQUEST"), QStringLiteral("Unexpected cubeApiType."));
    const QJsonObject interval = body->value(QLatin1String("interval")).toObject();
    const QDate first = queryDate(interval.value(QLatin1String("startDate")));
    const QDate last = queryDate(interval.value(QLatin1String("endDate")));
    // Only daily intervals pass, and first.daysTo(last) may be at most 400. So first equal to last
    // (0) passes, and a last date 401 days after first fails.
    if (interval.value(QLatin1String("key")).toString() != QLatin1String("day") || !first.isValid() || !last.isValid()
        || first > last || first.daysTo(last) > 400)
        return reportingError(400, QStringLiteral("BAD_INTERVAL"), QStringLiteral("The interval is not valid."));
    QStringList measures;
    // An entry without a key object contributes an empty string. units_utc is required, and
    // Royalty_utc is the only other measure read, by the time series.
    for (const QJsonValue &m : body->value(QLatin1String("measures")).toArray())
        measures.append(m.toObject().value(QLatin1String("key")).toString());
    if (!measures.contains(QLatin1String("units_utc")))
        return reportingError(400, QStringLiteral("BAD_MEASURES"), QStringLiteral("No known measure requested."));
    const QJsonValue limitValue = body->value(QLatin1String("limit"));
    // An absent limit takes kRankLimit. A present limit that is not an integer becomes -1 and
    // fails the range of 1 to 1000.
    const int limit = limitValue.isUndefined() ? kRankLimit : limitValue.toInt(-1);
    if (limit < 1 || limit > 1000)
        return reportingError(400, QStringLiteral("BAD_LIMIT"), QStringLiteral("The limit is not valid."));
    // filters must be an array even for a rank query, which never reads it.
    if (!body->value(QLatin1String("filters")).isArray())
        return reportingError(400, QStringLiteral("BAD_FILTERS"), QStringLiteral("Filters are missing."));

    // The provider comes from m_login, while the account came from loggedInAccount; no team for it
    // gives 403.
    const Team *team = m_catalogue->team(m_login->provider);
    if (!team)
        return reportingError(403, QStringLiteral("NO_PROVIDER"), QStringLiteral("No provider selected."));

    if (!timeSeries) {
        QJsonArray result;
        // A rank never has more than kRankLimit rows, even when the limit asks for up to 1000.
        for (const RankedItem &item : m_catalogue->ranked(*team, first, last, std::min(limit, kRankLimit)))
            result.append(QJsonObject{
                {QStringLiteral("metadata"), QJsonArray{QJsonObject{{QStringLiteral("key"), item.contentId},
                                                                     {QStringLiteral("title"), item.title},
                                                                     {QStringLiteral("dimensionKey"), QStringLiteral("content")}}}},
                {QStringLiteral("data"), QJsonArray{QJsonObject{{QStringLiteral("units_utc"), item.units}}}}});
        // size is the number of rows actually returned.
        return jsonReply({{QStringLiteral("result"), result},
                          {QStringLiteral("size"), int(result.size())},
                          {QStringLiteral("statusCode"), QStringLiteral("SUCCESS")}});
    }

    QStringList ids;
    // Only filters whose dimensionKey is content count. Option keys given as numbers become text
    // through valueText, and keys of any other type are skipped.
    for (const QJsonValue &f : body->value(QLatin1String("filters")).toArray()) {
        const QJsonObject filter = f.toObject();
        if (filter.value(QLatin1String("dimensionKey")).toString() != QLatin1String("content"))
            continue;
        for (const QJsonValue &key : filter.value(QLatin1String("optionKeys")).toArray())
            if (key.isString() || key.isDouble())
                ids.append(valueText(key));
    }
    if (ids.isEmpty())
        return reportingError(400, QStringLiteral("BAD_FILTERS"), QStringLiteral("No content selected."));
    QJsonArray result;
    for (const QString &id : std::as_const(ids)) {
        const QString title = m_catalogue->contentTitle(*team, id);
        // Unknown ids (null title) are skipped without an error. Once limit series are built, the
        // remaining ids are skipped too, so with limit 2 and known ids a, b, c only a and b
        // appear. A repeated id yields a repeated series.
        if (title.isNull() || result.size() >= limit)
            continue;
        QJsonArray points;
        // There is one point per day, first and last included, so a span of three dates gives
        // three points.
        for (QDate d = first; d <= last; d = d.addDays(1)) {
            const DayFigure f = m_catalogue->figure(*team, id, d);
            QJsonObject point{{QStringLiteral("day"), Catalogue::dayText(d)}};
            if (measures.contains(QLatin1String("units_utc")))
                point.insert(QStringLiteral("units_utc"), f.units);
            // Royalty_utc appears only when it is asked for, and it carries the day's proceeds.
            if (measures.contains(QLatin1String("Royalty_utc")))
                point.insert(QStringLiteral("Royalty_utc"), f.proceeds);
            points.append(point);
        }
        result.append(QJsonObject{
            {QStringLiteral("metadata"), QJsonArray{QJsonObject{{QStringLiteral("key"), id},
                                                                 {QStringLiteral("title"), title},
                                                                 {QStringLiteral("dimensionKey"), QStringLiteral("content")}}}},
            {QStringLiteral("data"), points}});
    }
    return jsonReply({{QStringLiteral("result"), result},
                      {QStringLiteral("size"), int(result.size())},
                      {QStringLiteral("statusCode"), QStringLiteral("SUCCESS")}});
}

} // namespace kbxsandbox
