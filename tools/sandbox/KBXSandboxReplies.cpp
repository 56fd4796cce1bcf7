/*
 * Builds the sandbox's replies in each service's own error shape, and reads the request parts the
 * services need: a JSON object body, cookies, ids and midnight dates.
 */
#include "KBXSandboxReplies.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

namespace kbxsandbox {

QByteArray compact(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

KBXLoopbackReply jsonReply(const QJsonObject &o, int status) { return KBXLoopbackReply::json(compact(o), status); }

KBXLoopbackReply htmlPage(int status, const QString &title)
{
    // HTTP gives these statuses no body, so they get an empty one.
    if (status == 204 || status == 304 || status < 200)
        return KBXLoopbackReply::text({}, "text/html", status);
    // The title is HTML-escaped once and placed in both the title and the heading.
    const QByteArray t = title.toHtmlEscaped().toUtf8();
    return KBXLoopbackReply::text("<!DOCTYPE html>\n<html><head><title>" + t + "</title></head><body><h1>" + t
                                      + "</h1></body></html>\n",
                                  "text/html;charset=UTF-8", status);
}

// The identity service's error shape.
KBXLoopbackReply identityError(int status, const QString &code, const QString &message)
{
    // For example, identityError(404, "-20001", "Not found.") gives
    // {"hasError":true,"serviceErrors":[{"code":"-20001","message":"Not
    // found.","suppressDismissal":false}]} with status 404.
    const QJsonObject error{{QStringLiteral("code"), code}, {QStringLiteral("message"), message},
                            {QStringLiteral("suppressDismissal"), false}};
    return jsonReply({{QStringLiteral("serviceErrors"), QJsonArray{error}}, {QStringLiteral("hasError"), true}}, status);
}

// The iTunes Connect and App Store Connect error shape.
KBXLoopbackReply connectError(int status, const QString &message)
{
    return jsonReply({{QStringLiteral("data"), QJsonValue::Null},
                      {QStringLiteral("messages"), QJsonObject{{QStringLiteral("warn"), QJsonValue::Null},
                                                               {QStringLiteral("info"), QJsonValue::Null},
                                                               {QStringLiteral("error"), QJsonArray{message}}}},
                      {QStringLiteral("statusCode"), QStringLiteral("ERROR")}},
                     status);
}

// The reporting service's error shape.
KBXLoopbackReply reportingError(int status, const QString &code, const QString &message)
{
    return jsonReply({{QStringLiteral("errorCode"), code}, {QStringLiteral("message"), message},
                      {QStringLiteral("statusCode"), QStringLiteral("ERROR")}},
                     status);
}

KBXLoopbackReply methodNotAllowed() { return htmlPage(405, QStringLiteral("405 Method Not Allowed")); }

std::optional<QJsonObject> jsonBody(const KBXLoopbackRequest &request)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(request.body, &error);
    // A parse error or a document that is not an object, such as an array or an empty body, gives
    // nullopt.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

QHash<QString, QString> requestCookies(const KBXLoopbackRequest &request)
{
    QHash<QString, QString> cookies;
    // Reads every Cookie header, matching the name without case, and splits each on ";". A pair
    // needs a non-empty name before its first "=", and a later duplicate name replaces the earlier
    // value.
    for (const auto &h : request.headers) {
        if (h.first.compare("Cookie", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray &pair : h.second.split(';')) {
            const qsizetype eq = pair.indexOf('=');
            if (eq <= 0)
                continue;
            cookies.insert(QString::fromUtf8(pair.left(eq).trimmed()), QString::fromUtf8(pair.mid(eq + 1).trimmed()));
        }
    }
    return cookies;
}

// A JSON value naming an id: a number or a text of digits.
std::optional<qint64> idValue(const QJsonValue &v)
{
    // A number must be a non-negative whole value below 9e15, inside the range where a double
    // holds every integer exactly; 12.0 passes, while 12.5 and -1 fail. A string must parse as a
    // non-negative 64-bit integer.
    if (v.isDouble() && v.toDouble() >= 0 && v.toDouble() < 9e15 && v.toDouble() == double(qint64(v.toDouble())))
        return qint64(v.toDouble());
    if (v.isString()) {
        bool ok = false;
        const qint64 id = v.toString().toLongLong(&ok);
        if (ok && id >= 0)
            return id;
    }
    return std::nullopt;
}

QString valueText(const QJsonValue &v)
{
    // Numbers become their integer text, truncated, so 12.0 gives "12"; strings pass through, and
    // any other type gives an empty text.
    if (v.isDouble())
        return QString::number(qint64(v.toDouble()));
    return v.toString();
}

// "yyyy-MM-ddT00:00:00.000Z" -> the date it names.
QDate queryDate(const QJsonValue &v)
{
    static const QRegularExpression pattern(QStringLiteral("^(\\d{4}-\\d{2}-\\d{2})T00:00:00\\.000Z$"));
    const QRegularExpressionMatch m = pattern.match(v.toString());
    // Anything but this exact midnight-UTC form with milliseconds gives an invalid date, as does a
    // calendar date that does not exist.
    if (!m.hasMatch())
        return {};
    return QDate::fromString(m.captured(1), QStringLiteral("yyyy-MM-dd"));
}

} // namespace kbxsandbox
