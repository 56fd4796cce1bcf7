/*
 * Turns one finished transfer into a usable result or a KBXError for the caller. transportError
 * handles exchanges the engine or curl ended, mapping curl codes to URL-domain errors. statusError
 * handles replies whose status is outside 2xx. validateAndDecode checks the content type, the
 * status and the charset, then parses JSON into a view or a QJsonValue. Every error goes through
 * replyError, so each one carries the response and body, and its URL is cut by safeUrl first.
 * hostOf and statusText only shape message text.
 */
#include "api/KBXHTTPReply.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <vector>

namespace {
// An error about one reply; it carries the URL, the response and the body.
KBXError replyError(const char *domain, qint64 code, const QString &description, const QString &url,
                    const KBXHTTPResponsePtr &response, const QByteArray &body)
{
    KBXError error(QString::fromLatin1(domain), code, description);
    // The URL is stored without its query, fragment or user info, so none of those reach a logged
    // or shown error.
    error.failingUrl = KBXHTTPReply::safeUrl(url);
    error.response = response;
    error.responseBody = body;
    return error;
}
} // namespace

namespace KBXHTTPReply {

QString safeUrl(const QString &url)
{
    const qsizetype cut = [&url] {
        const qsizetype q = url.indexOf(QLatin1Char('?'));
        const qsizetype f = url.indexOf(QLatin1Char('#'));
        if (q < 0)
            return f;
        return f < 0 ? q : qMin(q, f);
    }();
    QString kept = cut < 0 ? url : url.left(cut);
    // User info sits between "//" and the first "@" before the path.
    const qsizetype authority = kept.indexOf(QLatin1String("//"));
    if (authority >= 0) {
        const qsizetype pathStart = kept.indexOf(QLatin1Char('/'), authority + 2);
        const qsizetype at = kept.lastIndexOf(QLatin1Char('@'), pathStart < 0 ? -1 : pathStart);
        // An '@' found at or before the "//" belongs to no authority and is left alone.
        if (at > authority)
            kept.remove(authority + 2, at - authority - 1);
    }
    return kept;
}

QString hostOf(const QString &url)
{
    // A string QUrl yields no host from falls back to the whole URL, cut by safeUrl.
    const QUrl u(url);
    QString host = u.host();
    if (host.isEmpty())
        return safeUrl(url);
    // An IPv6 literal is bracketed, so an appended port stays separable, as in "[::1]:8080".
    if (host.contains(QLatin1Char(':')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    // QUrl::port() is -1 unless the URL names a port, so a default port never shows.
    return u.port() > 0 ? host + QLatin1Char(':') + QString::number(u.port()) : host;
}

QString statusText(int status)
{
    // Plain constant data: replies are decoded on the network thread, which may still
    // be finishing a transfer while the program's static objects are torn down at exit.
    struct Entry {
        int status;
        const char *text;
    };
    static constexpr Entry texts[] = {
        {100, "continue"}, {101, "switching protocols"},
        {200, "no error"}, {201, "created"}, {202, "accepted"}, {203, "non-authoritative information"},
        {204, "no content"}, {205, "reset content"}, {206, "partial content"},
        {300, "multiple choices"}, {301, "moved permanently"}, {302, "found"}, {303, "see other"},
        {304, "not modified"}, {305, "needs proxy"}, {307, "temporarily redirected"}, {308, "permanent redirect"},
        {400, "bad request"}, {401, "unauthorized"}, {402, "payment required"}, {403, "forbidden"},
        {404, "not found"}, {405, "method not allowed"}, {406, "unacceptable"},
        {407, "proxy authentication required"}, {408, "request timed out"}, {409, "conflict"},
        {410, "no longer exists"}, {411, "length required"}, {412, "precondition failed"},
        {413, "request too large"}, {414, "requested URL too long"}, {415, "unsupported media type"},
        {416, "requested range not satisfiable"}, {417, "expectation failed"}, {422, "unprocessable request"},
        {423, "locked"}, {424, "dependency failed"}, {426, "upgrade required"}, {428, "precondition required"},
        {429, "too many requests"}, {431, "request header fields too large"},
        {500, "internal server error"}, {501, "unimplemented"}, {502, "bad gateway"},
        {503, "service unavailable"}, {504, "gateway timed out"}, {505, "unsupported version"},
    };
    // Linear search over the table. A code not listed falls to its class name. Anything outside
    // 100–499, 0 included, reads "server error".
    for (const Entry &entry : texts) {
        if (entry.status == status)
            return QString::fromLatin1(entry.text);
    }
    if (status >= 100 && status < 200)
        return QStringLiteral("informational");
    if (status >= 200 && status < 300)
        return QStringLiteral("success");
    if (status >= 300 && status < 400)
        return QStringLiteral("redirected");
    if (status >= 400 && status < 500)
        return QStringLiteral("client error");
    return QStringLiteral("server error");
}

KBXError transportError(const KBXHTTPTransferResult &result, const QString &url)
{
    if (result.stop == KBXHTTPTransferResult::Stop::TooLarge) {
        // The limit is shown in whole MiB, rounded down and at least 1. The default 32 MiB gives
        // 32, and a 500 KB limit gives 1.
        const qint64 mb = qMax<qint64>(1, result.maxBodyBytes / (1024 * 1024));
        KBXError error = replyError(KBXErrorDomain::URL, KBXURLError::DataLengthExceedsMaximum,
                                    QStringLiteral("The reply of %1 was larger than %2 MB.").arg(hostOf(url)).arg(mb),
                                    url, result.response, QByteArray());
        // No body is attached here because the engine dropped the body when the limit was passed.
        error.failureReason = QStringLiteral("The reply was cut off and nothing of it was kept.");
        return error;
    }
    if (result.stop == KBXHTTPTransferResult::Stop::RedirectRefused) {
        // The verdict is worked out again from the two URLs only to pick the wording. Only
        // Downgrade gets the unencrypted text; every other refusal reads as another site.
        const KBXHTTPEngine::RedirectVerdict verdict =
            KBXHTTPEngine::redirectVerdict(url.toUtf8(), result.redirectTarget.toUtf8());
        const QString text = verdict == KBXHTTPEngine::RedirectVerdict::Downgrade
            ? QStringLiteral("%1 redirected to an unencrypted address; the request was stopped.")
            : QStringLiteral("%1 redirected to another site; the request was stopped.");
        KBXError error = replyError(KBXErrorDomain::URL, KBXURLError::RedirectRefused, text.arg(hostOf(url)), url,
                                    result.response, result.body);
        // The refused target is cut by safeUrl too, so its query and user info stay out of the
        // reason.
        error.failureReason = QStringLiteral("Redirect to %1 refused").arg(safeUrl(result.redirectTarget));
        return error;
    }
    // Codes the switch does not name keep -1 and the generic text.
    qint64 code = -1;
    const char *text = "An unknown error occurred.";
    switch (result.curlCode) {
    case CURLE_OPERATION_TIMEDOUT:
        code = KBXURLError::TimedOut;
        text = "The request timed out.";
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        code = KBXURLError::CannotFindHost;
        text = "A server with the specified hostname could not be found.";
        break;
    case CURLE_COULDNT_CONNECT:
        // A connect failure counts as offline only when the OS reported the network unreachable or
        // down; any other errno means the host itself could not be reached.
        if (result.osErrno == ENETUNREACH || result.osErrno == ENETDOWN) {
            code = KBXURLError::NotConnectedToInternet;
            text = "The Internet connection appears to be offline.";
        } else {
            code = KBXURLError::CannotConnectToHost;
            text = "Could not connect to the server.";
        }
        break;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        code = KBXURLError::NetworkConnectionLost;
        text = "The network connection was lost.";
        break;
    case CURLE_ABORTED_BY_CALLBACK:
        code = KBXURLError::Cancelled;
        text = "cancelled";
        break;
    case CURLE_URL_MALFORMAT:
        code = KBXURLError::BadURL;
        text = "bad URL";
        break;
    case CURLE_UNSUPPORTED_PROTOCOL:
        code = KBXURLError::UnsupportedURL;
        text = "unsupported URL";
        break;
    case CURLE_TOO_MANY_REDIRECTS:
        code = -1007;
        text = "too many HTTP redirects";
        break;
    case CURLE_WEIRD_SERVER_REPLY:
        code = KBXURLError::BadServerResponse;
        text = "bad server response";
        break;
    case CURLE_BAD_CONTENT_ENCODING:
        code = KBXURLError::CannotDecodeContentData;
        text = "cannot decode raw data";
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
        code = KBXURLError::ServerCertificateUntrusted;
        text = "The certificate for this server is invalid.";
        break;
    case CURLE_SSL_CERTPROBLEM:
        code = KBXURLError::ClientCertificateRejected;
        text = "The server did not accept the certificate.";
        break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
        code = KBXURLError::SecureConnectionFailed;
        text = "An SSL error has occurred and a secure connection to the server cannot be made.";
        break;
    default:
        break;
    }
    KBXError error =
        replyError(KBXErrorDomain::URL, code, QString::fromLatin1(text), url, result.response, result.body);
    // curlMessage is curl's own error buffer text or its strerror string, kept as the detail under
    // the generic text.
    error.failureReason = result.curlMessage;
    return error;
}

KBXError statusError(const KBXHTTPResponsePtr &response, const QByteArray &body, const QString &url)
{
    // A null response gives status 0, so the message reads "Request failed: server error (0)".
    const int status = response ? response->statusCode : 0;
    return replyError(KBXErrorDomain::URL, KBXURLError::BadServerResponse,
                      QStringLiteral("Request failed: %1 (%2)").arg(statusText(status)).arg(status), url, response,
                      body);
}

bool decodeText(const QByteArray &body, const QString &charset, QString *text)
{
    UErrorCode status = U_ZERO_ERROR;
    UConverter *converter = nullptr;
    const QByteArray name = charset.trimmed().toLatin1();
    // An empty charset skips the named converter and goes straight to UTF-8.
    if (!name.isEmpty())
        converter = ucnv_open(name.constData(), &status);
    // An unknown charset name also falls back to UTF-8 instead of failing.
    if (!converter || U_FAILURE(status)) {
        status = U_ZERO_ERROR;
        converter = ucnv_open("UTF-8", &status);
        if (U_FAILURE(status))
            return false;
    }
    // With the STOP callback, any illegal or unmappable byte fails the conversion instead of being
    // replaced by a substitute character.
    ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    // The first try gets the body's length plus 4 units. On overflow, ucnv_toUChars has returned
    // the needed length, so the converter is reset and the conversion runs once more with a buffer
    // of that size.
    std::vector<UChar> out(size_t(body.size()) + 4);
    status = U_ZERO_ERROR;
    int32_t length = ucnv_toUChars(converter, out.data(), int32_t(out.size()), body.constData(),
                                   int32_t(body.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(size_t(length) + 4);
        ucnv_reset(converter);
        status = U_ZERO_ERROR;
        length = ucnv_toUChars(converter, out.data(), int32_t(out.size()), body.constData(),
                               int32_t(body.size()), &status);
    }
    ucnv_close(converter);
    // Output that exactly filled the buffer, with no room for a terminator, is rejected together
    // with real failures.
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING)
        return false;
    *text = QString(reinterpret_cast<const QChar *>(out.data()), length);
    return true;
}

Outcome validateAndDecode(const KBXHTTPResponsePtr &response, const QByteArray &body, bool jsonMode,
                          const QString &url, bool asView)
{
    Outcome outcome;
    std::optional<KBXError> typeError;
    // The content type is checked only when JSON is expected and there is a body. The MIME type
    // must match one of the three exactly.
    if (jsonMode && !body.isEmpty()) {
        const QString mime = response ? response->mimeType() : QString();
        static constexpr const char *acceptable[] = {"application/json", "text/json", "text/javascript"};
        if (std::none_of(std::begin(acceptable), std::end(acceptable),
                         [&mime](const char *type) { return mime == QLatin1String(type); })) {
            typeError = replyError(KBXErrorDomain::URL, KBXURLError::CannotDecodeContentData,
                                   QStringLiteral("Request failed: unacceptable content-type: %1").arg(mime), url,
                                   response, body);
        }
    }
    const int status = response ? response->statusCode : 0;
    // A status outside 2xx is reported first, even when the content type is also wrong. The type
    // error then rides along as the underlying error. A null response counts as status 0 and lands
    // here.
    if (status < 200 || status > 299) {
        outcome.error = statusError(response, body, url);
        if (typeError)
            outcome.error.underlying = std::make_shared<KBXError>(*typeError);
        return outcome;
    }
    if (typeError) {
        outcome.error = *typeError;
        return outcome;
    }

    // The raw bytes are set before any parsing, so every later return, error or not, still carries
    // them.
    outcome.result.bytes = body;
    // Non-JSON mode, an empty body or a single space succeed with only the bytes and no parsed
    // value.
    if (!jsonMode || body.isEmpty() || body == " ") {
        outcome.ok = true;
        return outcome;
    }
    // UTF-8 (what the services send, and the reading of a reply that names no
    // charset) goes to the JSON parser as it came; other text is converted first.
    const QString charset = response ? response->charset().trimmed() : QString();
    const bool namesUtf8 = charset.isEmpty() || charset.compare(QLatin1String("utf-8"), Qt::CaseInsensitive) == 0
        || charset.compare(QLatin1String("utf8"), Qt::CaseInsensitive) == 0;
    QByteArray utf8;
    // A leading UTF-8 byte-order mark, or bytes that are not valid UTF-8, send even a UTF-8 reply
    // through ICU.
    if (namesUtf8 && !body.startsWith("\xEF\xBB\xBF") && body.isValidUtf8()) {
        utf8 = body;
    } else {
        QString text;
        if (!decodeText(body, charset, &text)) {
            // Text that cannot be decoded succeeds with only the raw bytes and no parsed value.
            outcome.ok = true; // undecodable text: no result and no error
            return outcome;
        }
        if (!QStringView(text).isValidUtf16()) {
            outcome.error = replyError(KBXErrorDomain::URL, KBXURLError::CannotDecodeContentData,
                                       QStringLiteral("Data failed decoding as a UTF-8 string"), url, response, body);
            outcome.error.failureReason = QStringLiteral("Could not decode string: %1").arg(text);
            return outcome;
        }
        utf8 = text.toUtf8();
    }
    // Both parse paths use the same error domain, code and text, and differ only in the reason
    // given.
    const auto refuse = [&](const QString &reason) {
        outcome.error =
            replyError(KBXErrorDomain::Cocoa, 3840,
                       QStringLiteral("The data couldn't be read because it isn't in the correct format."), url,
                       response, body);
        outcome.error.failureReason = reason;
        return outcome;
    };
    // View mode uses KBXJsonView's parser instead of QJsonDocument and keeps no QJsonValue.
    if (asView) {
        KBXJsonView::Error viewError;
        outcome.result.view = KBXJsonView::parse(utf8, &viewError);
        if (!outcome.result.view)
            return refuse(QStringLiteral("%1 around offset %2").arg(viewError.message).arg(viewError.offset));
        outcome.ok = true;
        return outcome;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(utf8, &parseError);
    // A document that parses but is not an object or an array at the top is refused with its own
    // reason.
    if (parseError.error != QJsonParseError::NoError || (!doc.isObject() && !doc.isArray()))
        return refuse(parseError.error != QJsonParseError::NoError
                          ? QStringLiteral("%1 around offset %2").arg(parseError.errorString()).arg(parseError.offset)
                          : QStringLiteral("JSON text did not start with array or object"));
    outcome.result.json = doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    outcome.ok = true;
    return outcome;
}

} // namespace KBXHTTPReply
