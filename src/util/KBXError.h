#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <memory>
#include <optional>

// The final HTTP reply of a request: status, every header line as received and the URL.
struct KBXHTTPResponse {
    int statusCode = 0;
    QList<QPair<QByteArray, QByteArray>> headerLines; // in the order received
    QString url;

    // Header value by name, looked up without regard to case. Several lines of the
    // same name (notably "Set-Cookie") are joined with ", " in the order received.
    // A missing header gives a null QString.
    QString header(const QString &name) const;
    QString mimeType() const; // "Content-Type" without parameters, lower case
    QString charset() const;  // the "charset" parameter of "Content-Type", or empty
};
using KBXHTTPResponsePtr = std::shared_ptr<const KBXHTTPResponse>;

// The one error type of the program: a domain, a code, a readable description and,
// for HTTP errors, the reply that caused it.
struct KBXError {
    QString domain;
    qint64 code = 0;
    QString description;
    QString failureReason;
    QString failingUrl;
    KBXHTTPResponsePtr response; // the HTTP reply, when there was one
    QByteArray responseBody;
    std::shared_ptr<KBXError> underlying;

    KBXError() = default;
    KBXError(QString domain, qint64 code, QString description = {});

    // The error without domain, code 0 and no details ("the empty error").
    static KBXError empty() { return KBXError(); }
    bool isEmptyError() const { return domain.isEmpty() && code == 0; }

    int httpStatus() const { return response ? response->statusCode : 0; }
    QString toString() const; // used for "%@" log lines
};
using KBXOptError = std::optional<KBXError>;

namespace KBXErrorDomain {
inline constexpr auto Korbex = "in.korbex.error";
inline constexpr auto URL = "NSURLErrorDomain";         // transport and validation errors
inline constexpr auto Cocoa = "NSCocoaErrorDomain";     // JSON parse errors
inline constexpr auto Store = "in.korbex.store";
inline constexpr auto Keychain = "in.korbex.keychain";
} // namespace KBXErrorDomain

// Codes of the URL-loading domain that callers rely on.
namespace KBXURLError {
inline constexpr qint64 Cancelled = -999;
inline constexpr qint64 BadURL = -1000;
inline constexpr qint64 TimedOut = -1001;
inline constexpr qint64 UnsupportedURL = -1002;
inline constexpr qint64 CannotFindHost = -1003;
inline constexpr qint64 CannotConnectToHost = -1004;
inline constexpr qint64 NetworkConnectionLost = -1005;
inline constexpr qint64 NotConnectedToInternet = -1009;
inline constexpr qint64 RedirectRefused = -1010;       // a redirect to another site or off TLS, not followed
inline constexpr qint64 BadServerResponse = -1011;
inline constexpr qint64 CannotDecodeContentData = -1016;
inline constexpr qint64 DataLengthExceedsMaximum = -1103; // a reply over the size limit
inline constexpr qint64 SecureConnectionFailed = -1200;
inline constexpr qint64 ServerCertificateUntrusted = -1202;
inline constexpr qint64 ClientCertificateRejected = -1205;
} // namespace KBXURLError
