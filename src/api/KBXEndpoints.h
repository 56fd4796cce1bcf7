#pragma once

#include <QString>
#include <QStringList>

#include <variant>

// The base URLs of the eight services the program talks to. A request goes to a base
// followed by its path exactly as written (a doubled slash stays doubled).
//
// The environment variable KORBEX_ENDPOINTS replaces all of them for development
// and tests: comma-separated name=base pairs, every one of the eight named, the names being identity, itc, asc,
// reporting, session, api, lookup and rates, a base being a scheme (http or https), a host, an optional
// port and an optional path prefix, e.g.
//   KORBEX_ENDPOINTS=identity=http://127.0.0.2:8001,itc=http://127.0.0.3:8002,
//     asc=http://127.0.0.4:8003,reporting=http://127.0.0.5:8004/prefix,session=http://127.0.0.6:8005,
//     api=http://127.0.0.7:8006,lookup=http://127.0.0.8:8007,rates=http://127.0.0.9:8008
struct KBXEndpoints {
    QString identity;  // sign-in, verification, trust
    QString itc;       // iTunes Connect: service key, web-session pages, apps, add-ons
    QString asc;       // App Store Connect: user detail, team switch
    QString reporting; // sales and trends: logout, CSRF script, profile, queries
    QString session;   // session service
    QString api;       // the App Store Connect API (team keys): /v1/...
    QString lookup;    // the public App Store lookup service: app icons
    QString rates;     // the euro reference rates file

    static constexpr const char *EnvironmentVariable = "KORBEX_ENDPOINTS";

    // Apple's hosts over HTTPS.
    static KBXEndpoints defaults();
    // The defaults with the overrides of `value` applied; an empty value gives the
    // defaults. A malformed entry, an unknown or repeated name gives a message naming
    // the entry; nothing is applied then.
    static std::variant<KBXEndpoints, QString> parse(const QString &value);
    // parse() that also requires every one of the eight names, so that nothing is
    // sent to Apple's hosts by a value that forgot one; the message names the missing.
    static std::variant<KBXEndpoints, QString> parseComplete(const QString &value);
    // The eight service names, in this order: identity, itc, asc, reporting, session,
    // api, lookup, rates.
    static QStringList names();
    // parseComplete() of the environment variable (unset or empty: the defaults). On
    // a bad value prints the message to standard error and exits the process with code 2.
    static KBXEndpoints fromEnvironmentOrExit();

    QString identityURL(const QString &path) const { return identity + path; }
    QString itcURL(const QString &path) const { return itc + path; }
    QString ascURL(const QString &path) const { return asc + path; }
    QString reportingURL(const QString &path) const { return reporting + path; }
    QString sessionURL(const QString &path) const { return session + path; }
    QString apiURL(const QString &path) const { return api + path; }
    QString lookupURL(const QString &path) const { return lookup + path; }
    QString ratesURL(const QString &path) const { return rates + path; }

    // The host name of the reporting base (cookies of this exact domain are the
    // reporting session's).
    QString reportingHost() const;

    // The value that reproduces these endpoints through KORBEX_ENDPOINTS.
    QString toEnvironmentValue() const;

    bool operator==(const KBXEndpoints &other) const = default;
};
