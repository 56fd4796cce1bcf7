#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace kbxsandbox {

// A scripted misbehaviour of one endpoint: which requests it hits and what it does
// to them, for a number of requests or for ever.
struct Fault {
    enum class Kind {
        Status,   // answer with the status `value` and a small HTML error page
        Delay,    // answer normally, `value` milliseconds late
        Html,     // answer 200 with an HTML page instead of the real reply
        Drop,     // close the connection without answering
        NotJson,  // answer 200, "Content-Type: application/json", a body that is not JSON
        Hang,     // never answer
        NoCookie, // answer normally without any "Set-Cookie" line
        Redirect, // answer with the redirect status `value` (301, 302, 303, 307, 308) to `location`
        Oversize, // answer 200 with a JSON content type and `value` bytes of filler, streamed
                  // without a declared length and ended by closing the connection
        Pad,      // answer normally, the body followed by `value` spaces (JSON stays valid)
    };
    QString service = QStringLiteral("*"); // a service name or "*"
    QString path = QStringLiteral("*");    // the path as sent (no query); a trailing "*" matches a prefix
    QString method;                        // empty: any method
    Kind kind = Kind::Status;
    int value = 0;
    QString location;                      // Redirect: the absolute URL it points to
    int remaining = 1;                     // requests still to hit; -1: always

    bool matches(const QString &service, const QByteArray &method, const QByteArray &path) const;
    QJsonObject toJson() const;

    // "SERVICE:PATH=KIND[:VALUE][@COUNT|@always]", e.g.
    // "reporting:/gsf/owasp/csrf-guard.js=status:500@always"; a redirect's value is
    // "STATUS:URL", e.g. "identity:/appleauth/auth/signin=redirect:307:http://127.0.0.12:9/x".
    static std::optional<Fault> parse(const QString &text, QString *error);
    // {"service", "path", "kind", "value", "count" (number or "always"), "method",
    // "location" (redirect)}.
    static std::optional<Fault> fromJson(const QJsonObject &object, QString *error);
    static QStringList kindNames();
};

// The service names: identity, itc, asc, reporting, session, images (the icon host),
// api, lookup and rates.
QStringList serviceNames();

} // namespace kbxsandbox
