/*
 * Answers the control requests tests use to steer and inspect the sandbox: the part of the path
 * after kControlPrefix, together with the method, selects adding or clearing faults, a reset, a
 * state report, the API key info, or the expected figures. Every reply is JSON; failures carry
 * "ok" false, an "error" message and an HTTP status. Faults added here go to the front of
 * m_faults.
 */
#include "KBXSandbox.h"
#include "KBXSandboxReplies.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonValue>
#include <QUrlQuery>

namespace kbxsandbox {

// ---- control ------------------------------------------------------------------

KBXLoopbackReply Sandbox::control(const KBXLoopbackRequest &request)
{
    const QByteArray path = request.path();
    // Any combination of this suffix and method not handled below falls through to the final 404.
    const QByteArray what = path.mid(kControlPrefix.size());
    const auto fail = [](int status, const QString &message) {
        return jsonReply({{QStringLiteral("ok"), false}, {QStringLiteral("error"), message}}, status);
    };
    if (what == "fault" && request.method == "POST") {
        const auto body = jsonBody(request);
        if (!body)
            return fail(400, QStringLiteral("the body must be a JSON object"));
        QString error;
        const auto fault = Fault::fromJson(*body, &error);
        if (!fault)
            return fail(400, error);
        m_faults.prepend(*fault); // the newest fault wins over older ones
        return jsonReply({{QStringLiteral("ok"), true}, {QStringLiteral("fault"), fault->toJson()}});
    }
    if (what == "fault" && request.method == "DELETE") {
        // Removes every fault, including those that still have uses left.
        m_faults.clear();
        return jsonReply({{QStringLiteral("ok"), true}});
    }
    if (what == "reset" && request.method == "POST") {
        reset();
        return jsonReply({{QStringLiteral("ok"), true}});
    }
    if (what == "state" && request.method == "GET") {
        QJsonArray faults;
        for (const Fault &f : m_faults)
            faults.append(f.toJson());
        // "login" is null when no one is signed in; the provider id is sent as a string.
        QJsonValue login(QJsonValue::Null);
        if (m_login)
            login = QJsonObject{{QStringLiteral("email"), m_login->email},
                                {QStringLiteral("providerId"), QString::number(m_login->provider)}};
        // Only the counts of pending verifications and trusted values are reported, not their
        // contents.
        return jsonReply({{QStringLiteral("ok"), true},
                          {QStringLiteral("login"), login},
                          {QStringLiteral("pendingVerifications"), int(m_verifications.size())},
                          {QStringLiteral("trustedValues"), int(m_trust.size())},
                          {QStringLiteral("faults"), faults}});
    }
    if (what == "api-key" && request.method == "GET")
        return jsonReply(m_api->keyInfo());
    if (what == "expected" && request.method == "GET") {
        const QUrlQuery query(QString::fromUtf8(request.query()));
        // The same window the client asks for: the start of today and the day that
        // began 604800 seconds earlier, both in local time.
        const QDate today = QDate::currentDate();
        QDate last = today;
        // The subtraction is done in seconds, so a daylight-saving change within the week can move
        // first by a day.
        QDate first = QDateTime::fromSecsSinceEpoch(today.startOfDay().toSecsSinceEpoch() - 604800).date();
        // Either end can be overridden; a value that does not parse gives an invalid date, which
        // the check below rejects.
        if (query.hasQueryItem(QStringLiteral("first")))
            first = QDate::fromString(query.queryItemValue(QStringLiteral("first")), QStringLiteral("yyyy-MM-dd"));
        if (query.hasQueryItem(QStringLiteral("last")))
            last = QDate::fromString(query.queryItemValue(QStringLiteral("last")), QStringLiteral("yyyy-MM-dd"));
        // first equal to last (0 days apart) is accepted; dates 401 days apart are rejected.
        if (!first.isValid() || !last.isValid() || first > last || first.daysTo(last) > 400)
            return fail(400, QStringLiteral("\"first\" and \"last\" must be yyyy-MM-dd dates at most 400 days apart"));
        // apiKey=1 takes precedence over providerId and returns the API's own expected view.
        if (query.queryItemValue(QStringLiteral("apiKey")) == QLatin1String("1"))
            return jsonReply(m_api->expected(first, last));
        if (query.hasQueryItem(QStringLiteral("providerId"))) {
            const Team *team = m_catalogue->team(query.queryItemValue(QStringLiteral("providerId")).toLongLong());
            if (!team)
                return fail(404, QStringLiteral("unknown providerId"));
            return jsonReply(m_catalogue->expected(*team, first, last));
        }
        // Without providerId, each catalogue team's expected figures are listed under "teams".
        QJsonArray teams;
        for (const Team *team : m_catalogue->teams())
            teams.append(m_catalogue->expected(*team, first, last));
        return jsonReply({{QStringLiteral("teams"), teams}});
    }
    return fail(404, QStringLiteral("unknown control request"));
}

} // namespace kbxsandbox
