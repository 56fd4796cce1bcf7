#pragma once

// Reply shapes and request readers the sandbox's services share.

#include "KBXLoopbackServer.h"

#include <QDate>
#include <QHash>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace kbxsandbox {

// The path prefix of the sandbox's own control requests.
inline const QByteArray kControlPrefix = "/__sandbox/";

QByteArray compact(const QJsonObject &o);

KBXLoopbackReply jsonReply(const QJsonObject &o, int status = 200);

// A small HTML page whose title and heading are the given text.
KBXLoopbackReply htmlPage(int status, const QString &title);

// The identity service's error shape.
KBXLoopbackReply identityError(int status, const QString &code, const QString &message);

// The iTunes Connect and App Store Connect error shape.
KBXLoopbackReply connectError(int status, const QString &message);

// The reporting service's error shape.
KBXLoopbackReply reportingError(int status, const QString &code, const QString &message);

KBXLoopbackReply methodNotAllowed();

// The request body as a JSON object, or none when it is not one.
std::optional<QJsonObject> jsonBody(const KBXLoopbackRequest &request);

// The cookies the request sends, by name.
QHash<QString, QString> requestCookies(const KBXLoopbackRequest &request);

// A JSON value naming an id: a number or a text of digits.
std::optional<qint64> idValue(const QJsonValue &v);

QString valueText(const QJsonValue &v);

// "yyyy-MM-ddT00:00:00.000Z" -> the date it names.
QDate queryDate(const QJsonValue &v);

} // namespace kbxsandbox
