#pragma once

#include "api/KBXHTTPEngine.h"
#include "api/KBXHTTPSession.h"
#include "util/KBXError.h"

#include <QByteArray>
#include <QString>

// Reply handling shared by the session and the plain downloader: status texts,
// transport errors, validation and decoding. Pure functions, safe on any thread.
namespace KBXHTTPReply {

// `url` as an error may name it: scheme, host, port and path, without user info,
// query or fragment (a query may carry keys or tokens).
QString safeUrl(const QString &url);

// The host (and port, when one is given) that `url` names, for messages.
QString hostOf(const QString &url);

// The short lower-case text for a status code ("not found", "conflict").
QString statusText(int status);

// A failed exchange as a URL-loading error ("NSURLErrorDomain" with the matching
// code: -1001 time-out, -1003 host not found, -1004 cannot connect, -1005 connection
// lost, -1009 offline, -999 cancelled, -12xx TLS).
KBXError transportError(const KBXHTTPTransferResult &result, const QString &url);

// The -1011 error of a status outside 200..299, carrying URL, reply and body.
KBXError statusError(const KBXHTTPResponsePtr &response, const QByteArray &body, const QString &url);

struct Outcome {
    bool ok = false;
    KBXHTTPResult result;
    KBXError error;
};

// Validates a completed reply and decodes its body for the given mode: as raw
// bytes, or as JSON into `json` (or, with asView, into `view`).
Outcome validateAndDecode(const KBXHTTPResponsePtr &response, const QByteArray &body, bool jsonMode,
                          const QString &url, bool asView = false);

// Decodes `body` in `charset` (UTF-8 when empty or unknown). False when the bytes are
// not valid in that charset.
bool decodeText(const QByteArray &body, const QString &charset, QString *text);

} // namespace KBXHTTPReply
