#pragma once

// Helpers the ItunesClient implementation files share for reading replies and
// passing errors on.

#include "api/ItunesClient.h"
#include "api/KBXHTTPSession.h"
#include "util/KBXError.h"

#include <QJsonArray>
#include <QMap>
#include <QPointer>
#include <QString>

#include <optional>

namespace kbxitunes {

// An error of Korbex's own domain with the given code.
KBXError clientError(qint64 code);

// The body as UTF-8 text; invalid UTF-8 gives a null text (no marker can match).
QString utf8Text(const QByteArray &body);

// A value placed into one path segment: characters that would change the path
// (a slash, "?", "#", spaces...) are percent-encoded; plain ids stay as they are.
QString pathSegment(const QString &text);

std::optional<QJsonArray> arrayOrNothing(const QJsonValue &value);

// The header table as a dictionary description for the log.
QString describeHeaders(const QMap<QString, QString> &headers);

// The failure callback of a request whose completion takes only an error: while
// the client lives it logs logLine (unless null) and passes the error on.
KBXHTTPSession::Failure passError(const QPointer<ItunesClient> &self, const ItunesClient::ErrorCompletion &completion,
                                  const QString &logLine = QString());

// The same, logging the error itself.
KBXHTTPSession::Failure logAndPassError(const QPointer<ItunesClient> &self,
                                        const ItunesClient::ErrorCompletion &completion);

} // namespace kbxitunes
