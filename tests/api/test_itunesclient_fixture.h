#pragma once

// A client wired to five loopback servers, one per service, each on its own address
// and reached under its own host name, with scripted replies per request path and
// one log of every request in the order the servers received them.

#include "KBXLoopbackServer.h"
#include "api/ItunesClient.h"
#include "api/KBXCookieJar.h"
#include "api/KBXHTTPSession.h"
#include "platform/KBXSettings.h"
#include "util/KBXClock.h"

#include <QHash>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace kbxclienttest {

struct LoggedRequest {
    QString service; // identity, itc, asc, reporting, session
    KBXLoopbackRequest request;
    // Uses the full target, query included, whereas the route keys built by the server handlers
    // use only the path.
    QString line() const { return service + QLatin1Char(' ') + QString::fromLatin1(request.method + ' ' + request.target); }
    // A body that is not a JSON object yields an empty object.
    QJsonObject json() const { return QJsonDocument::fromJson(request.body).object(); }
};

class ClientRig {
public:
    using Handler = KBXLoopbackServer::Handler;

    ClientRig()
    {
        // Index order sets both the loopback address and the log name, so "reporting" at index 3
        // listens on 127.0.0.23.
        static const char *const names[] = {"identity", "itc", "asc", "reporting", "session"};
        KBXHTTPSession::Options options; // cookies in memory only
        options.timeoutMs = 10000;
        options.preferredLanguages = {QStringLiteral("en")};
        options.appName = QStringLiteral("Korbex");
        options.appVersion = QStringLiteral("1.0");
        options.osVersion = QStringLiteral("Test");
        QStringList bases;
        for (int i = 0; i < 5; ++i) {
            const QString name = QString::fromLatin1(names[i]);
            auto server = std::make_unique<KBXLoopbackServer>();
            const QHostAddress address(QStringLiteral("127.0.0.%1").arg(20 + i));
            if (!server->listen(address))
                qFatal("cannot listen on %s", qPrintable(address.toString()));
            const QString host = hostOf(name);
            options.resolveHosts << QStringLiteral("%1:%2:%3").arg(host).arg(server->port()).arg(address.toString());
            bases << QStringLiteral("%1=http://%2:%3").arg(name, host).arg(server->port());
            server->setHandler([this, name](const KBXLoopbackRequest &request) {
                // Logged before the route lookup, so unscripted requests still show up in the log.
                log.append({name, request});
                // Built from path(), not the target, so a query string never keeps a scripted
                // route from matching.
                const QString key = name + QLatin1Char(' ') + QString::fromLatin1(request.method + ' ' + request.path());
                if (routes.contains(key))
                    return routes.value(key)(request);
                return KBXLoopbackReply::json("{\"error\":\"not scripted\"}", 404);
            });
            servers.insert(name, server.get());
            // servers keeps non-owning pointers for lookup by name; owned holds the servers
            // themselves.
            owned.push_back(std::move(server));
        }
        const auto parsed = KBXEndpoints::parse(bases.join(QLatin1Char(',')));
        // std::get throws std::bad_variant_access if parsing yielded anything other than
        // KBXEndpoints.
        endpoints = std::get<KBXEndpoints>(parsed);
        // The settings file lives in this rig's own temporary directory, so no rig sees another
        // rig's settings.
        settings = std::make_unique<KBXSettings>(dir.filePath(QStringLiteral("settings.ini")));
        session = new KBXHTTPSession(options);
        client = std::make_unique<ItunesClient>(endpoints, session, settings.get());
    }

    // "reporting" -> "reporting.korbex.test": every service under one parent domain.
    static QString hostOf(const QString &service) { return service + QStringLiteral(".korbex.test"); }

    // Scripts the reply to "METHOD path" (path without the query) of one service.
    void on(const QString &service, const QString &methodAndPath, Handler handler)
    {
        // QHash::insert replaces an existing handler, so a test can override a route scripted
        // earlier.
        routes.insert(service + QLatin1Char(' ') + methodAndPath, std::move(handler));
    }
    void on(const QString &service, const QString &methodAndPath, const KBXLoopbackReply &reply)
    {
        // The reply is copied into the closure and returned unchanged for every matching request.
        on(service, methodAndPath, [reply](const KBXLoopbackRequest &) { return reply; });
    }

    QStringList lines() const
    {
        QStringList out;
        for (const auto &entry : log)
            out << entry.line();
        return out;
    }
    // The last request whose path is `path`.
    LoggedRequest last(const QString &path) const
    {
        // Searches from the newest entry, so a path seen twice yields the later request.
        for (auto it = log.crbegin(); it != log.crend(); ++it)
            if (QString::fromLatin1(it->request.path()) == path)
                return *it;
        // No match gives a default-constructed LoggedRequest, with an empty service and request.
        return {};
    }
    int count(const QString &path) const
    {
        int n = 0;
        for (const auto &entry : log)
            n += QString::fromLatin1(entry.request.path()) == path;
        return n;
    }
    KBXCookieJar *jar() const { return client->manager()->cookieJar(); }

    QTemporaryDir dir;
    std::vector<std::unique_ptr<KBXLoopbackServer>> owned;
    QHash<QString, KBXLoopbackServer *> servers;
    QHash<QString, Handler> routes;
    QList<LoggedRequest> log;
    KBXEndpoints endpoints;
    std::unique_ptr<KBXSettings> settings;
    KBXHTTPSession *session = nullptr; // owned by the client
    std::unique_ptr<ItunesClient> client;
};

// The request's header names in lower case (to compare header tables).
inline QStringList headerNames(const KBXLoopbackRequest &request)
{
    QStringList names;
    for (const auto &h : request.headers)
        names << QString::fromLatin1(h.first).toLower();
    // Sorting makes the result independent of header order; duplicate names stay in the list.
    names.sort();
    return names;
}

inline KBXLoopbackReply withCookies(KBXLoopbackReply reply, const QList<QByteArray> &cookies)
{
    // Adds one Set-Cookie header per entry; the reply is taken by value, so the caller's copy is
    // unchanged.
    for (const QByteArray &c : cookies)
        reply.withHeader("Set-Cookie", c);
    return reply;
}

inline bool isClientError(const KBXOptError &error, qint64 code)
{
    // An absent error yields false before any field is read.
    return error && error->domain == QLatin1String(KBXErrorDomain::Korbex) && error->code == code;
}

} // namespace kbxclienttest
