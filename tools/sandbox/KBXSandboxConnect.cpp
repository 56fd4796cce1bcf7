/*
 * Serves the sandbox's simulated web hosts: the iTunes Connect host, the App Store Connect host,
 * the session service and the icon host, each a Sandbox method that maps a request's path and
 * method to a reply. The data in replies comes from m_catalogue, and who may see it comes from the
 * current login in m_login and the itctx tokens kept in m_itcSessions. Each handler answers a path
 * it does not know with a 404 and a known path with the wrong method with methodNotAllowed. Icons
 * are PNG images built here, using a small CRC-32 routine and a minimal PNG encoder.
 */
#include "KBXSandbox.h"
#include "KBXSandboxReplies.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QRegularExpression>

namespace kbxsandbox {

namespace {
// Path prefix shared by the routes of both Connect hosts below.
const QByteArray kWebObjects = "/WebObjects/iTunesConnect.woa";

// Table-driven CRC-32 with the reflected polynomial, the checksum PNG puts on every chunk; the
// table is filled on the first call and reused afterwards.
quint32 crc32(const QByteArray &data)
{
    static quint32 table[256];
    static bool ready = false;
    if (!ready) {
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
        ready = true;
    }
    // The start value and the final inversion are both all ones, as standard CRC-32 requires.
    quint32 c = 0xFFFFFFFFu;
    for (char ch : data)
        c = table[(c ^ quint8(ch)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// PNG stores lengths, CRCs and image sizes as four big-endian bytes; 16, for example, becomes 00
// 00 00 10.
QByteArray bigEndian(quint32 v)
{
    QByteArray b(4, '\0');
    b[0] = char(v >> 24);
    b[1] = char(v >> 16);
    b[2] = char(v >> 8);
    b[3] = char(v);
    return b;
}

// A small square PNG of one colour.
QByteArray solidPng(quint32 rgb, int size = 16)
{
    // A chunk is the data's length, the type, the data, then a CRC over type plus data; the length
    // itself is not covered by the CRC.
    const auto chunk = [](const QByteArray &type, const QByteArray &data) {
        return bigEndian(quint32(data.size())) + type + data + bigEndian(crc32(type + data));
    };
    QByteArray header = bigEndian(quint32(size)) + bigEndian(quint32(size));
    header += char(8); // bit depth
    header += char(2); // RGB
    // Compression, filter and interlace methods, all zero.
    header += QByteArray(3, '\0');
    QByteArray pixels;
    // With size 16 each row is one filter byte plus 16 × 3 colour bytes, so the raw image is 16 ×
    // 49 = 784 bytes before compression.
    for (int y = 0; y < size; ++y) {
        pixels += char(0); // no filter
        for (int x = 0; x < size; ++x) {
            pixels += char(rgb >> 16);
            pixels += char(rgb >> 8);
            pixels += char(rgb);
        }
    }
    // What follows qCompress's four-byte length is a zlib stream, which is the format IDAT
    // expects.
    const QByteArray zlib = qCompress(pixels).mid(4); // qCompress prefixes the length
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", zlib) + chunk("IEND", {});
}

} // namespace

// ---- iTunes Connect host ----------------------------------------------------------

KBXLoopbackReply Sandbox::itc(const KBXLoopbackRequest &request)
{
    const QByteArray path = request.path();
    if (path == "/itc/static-resources/controllers/login_cntrl.js") {
        if (request.method != "GET")
            return methodNotAllowed();
        // The service key is written into the script, so a client that reads the login controller
        // finds the same key as the catalogue's serviceKey().
        const QByteArray script = "(function () {\n"
                                  "    'use strict';\n"
                                  "    var itcServiceKey = '"
            + m_catalogue->serviceKey().toLatin1()
            + "';\n"
              "    var itcServiceUrl = '/appleauth';\n"
              "    angular.module('itc').controller('loginCntrl', function ($scope) {\n"
              "        $scope.serviceKey = itcServiceKey;\n"
              "    });\n"
              "})();\n";
        return KBXLoopbackReply::text(script, "application/javascript");
    }
    if (path == kWebObjects + "/wa/route" || path == kWebObjects + "/wa/LCHomePage/serverInit") {
        if (request.method != "GET")
            return methodNotAllowed();
        // Without a login this route sets no cookies, so later itc requests stay unauthorised.
        if (!m_login)
            return htmlPage(401, QStringLiteral("Sign in to iTunes Connect"));
        // Every visit issues a fresh itctx token and records it with the login's generation; the
        // wosid cookie is also new each time but is not recorded.
        const QString itctx = newToken("itctx", 24);
        m_itcSessions.insert(itctx, m_login->generation);
        KBXLoopbackReply reply = htmlPage(200, QStringLiteral("iTunes Connect"));
        reply.withHeader("Set-Cookie", "itctx=" + itctx.toLatin1() + "; Path=/; HttpOnly")
            .withHeader("Set-Cookie", "wosid=" + newToken("wosid", 11).toLatin1() + "; Path=/");
        return reply;
    }
    if (path == kWebObjects) {
        if (request.method != "GET")
            return methodNotAllowed();
        // The bare path only reports whether the request carries an itc session.
        return itcSession(request) ? htmlPage(200, QStringLiteral("iTunes Connect"))
                                   : htmlPage(401, QStringLiteral("Sign in to iTunes Connect"));
    }
    if (path == kWebObjects + "/ra/apps/manageyourapps/summary/v2") {
        if (request.method != "GET")
            return methodNotAllowed();
        const Login *login = itcSession(request);
        if (!login)
            return connectError(401, QStringLiteral("You are not signed in."));
        // The session's provider selects the team; a provider that has no team in the catalogue
        // gives a 403 rather than an empty summary.
        const Team *team = m_catalogue->team(login->provider);
        return team ? jsonReply(m_catalogue->summary(*team)) : connectError(403, QStringLiteral("No team selected."));
    }
    // The add-ons path is sent with a doubled slash; like the real host this one also
    // answers the single-slash form.
    static const QRegularExpression addons(QStringLiteral("^//?WebObjects/iTunesConnect\\.woa/ra/apps/([0-9]{1,15})/addons$"));
    // For example "//WebObjects/iTunesConnect.woa/ra/apps/123/addons" captures "123"; the 15-digit
    // limit keeps the id within qint64.
    const QRegularExpressionMatch m = addons.match(QString::fromUtf8(path));
    if (m.hasMatch()) {
        if (request.method != "GET")
            return methodNotAllowed();
        const Login *login = itcSession(request);
        if (!login)
            return connectError(401, QStringLiteral("You are not signed in."));
        const Team *team = m_catalogue->team(login->provider);
        // The app is looked up only in the session's team, so another team's app gets the same 404
        // as an unknown id.
        const App *app = team ? m_catalogue->app(*team, m.captured(1).toLongLong()) : nullptr;
        if (!app)
            return connectError(404, QStringLiteral("The app was not found."));
        return jsonReply(m_catalogue->addons(*app));
    }
    return htmlPage(404, QStringLiteral("404 Not Found"));
}

// ---- App Store Connect host -------------------------------------------------------

KBXLoopbackReply Sandbox::asc(const KBXLoopbackRequest &request)
{
    const QByteArray path = request.path();
    if (path == kWebObjects + "/ra/user/detail") {
        if (request.method != "GET")
            return methodNotAllowed();
        // This host checks the login through loggedInAccount, not through itc cookies.
        const Account *account = loggedInAccount();
        if (!account)
            return connectError(401, QStringLiteral("You are not signed in."));
        // Passing the current provider makes the detail reflect the team chosen last through
        // webSession.
        return jsonReply(m_catalogue->userDetail(*account, m_login->provider));
    }
    if (path == kWebObjects + "/ra/v1/session/webSession") {
        if (request.method != "POST")
            return methodNotAllowed();
        const Account *account = loggedInAccount();
        if (!account)
            return connectError(401, QStringLiteral("You are not signed in."));
        const auto body = jsonBody(request);
        // A missing body, a body that is not an object, or an unusable id all end in the 400
        // below.
        const auto provider = body ? idValue(body->value(QLatin1String("contentProviderId"))) : std::nullopt;
        if (!provider)
            return connectError(400, QStringLiteral("contentProviderId is missing."));
        // When the provider is not one of the account's teams, the login's provider stays as it
        // was.
        if (!account->teams.contains(*provider))
            return connectError(403, QStringLiteral("You do not have access to this provider."));
        m_login->provider = *provider;
        // Keyed by the lower-cased email, so differently cased spellings of one account share an
        // entry.
        m_lastProvider.insert(account->email.toLower(), *provider);
        return jsonReply({{QStringLiteral("data"), QJsonObject{{QStringLiteral("contentProviderId"), *provider},
                                                               {QStringLiteral("dsId"), QString::number(account->dsId)}}},
                          {QStringLiteral("statusCode"), QStringLiteral("SUCCESS")}});
    }
    return htmlPage(404, QStringLiteral("404 Not Found"));
}

// ---- session service ---------------------------------------------------------------

KBXLoopbackReply Sandbox::session(const KBXLoopbackRequest &request)
{
    // Unknown paths here get a JSON error body, unlike the HTML 404 pages of the other hosts.
    if (request.path() != "/v1/session")
        return jsonReply({{QStringLiteral("errors"), QJsonArray{QJsonObject{{QStringLiteral("status"), QStringLiteral("404")}}}}}, 404);
    if (request.method != "GET")
        return methodNotAllowed();
    const Account *account = loggedInAccount();
    if (!account)
        return jsonReply({{QStringLiteral("errors"), QJsonArray{QJsonObject{{QStringLiteral("status"), QStringLiteral("401")},
                                                                            {QStringLiteral("code"), QStringLiteral("NOT_AUTHORIZED")}}}}},
                         401);
    const Team *team = m_catalogue->team(m_login->provider);
    QJsonArray providers;
    // A team id with no catalogue team is still listed, with a null name.
    for (qint64 id : account->teams)
        providers.append(QJsonObject{{QStringLiteral("providerId"), id},
                                     {QStringLiteral("name"), m_catalogue->team(id) ? m_catalogue->team(id)->name : QString()}});
    // prsId carries the account's dsId as a string.
    return jsonReply({{QStringLiteral("user"), QJsonObject{{QStringLiteral("fullName"), account->firstName + QLatin1Char(' ') + account->lastName},
                                                           {QStringLiteral("emailAddress"), account->email},
                                                           {QStringLiteral("prsId"), QString::number(account->dsId)}}},
                      {QStringLiteral("provider"), QJsonObject{{QStringLiteral("providerId"), m_login->provider},
                                                               {QStringLiteral("name"), team ? team->name : QString()}}},
                      {QStringLiteral("availableProviders"), providers}});
}

// ---- icons ------------------------------------------------------------------------

KBXLoopbackReply Sandbox::images(const KBXLoopbackRequest &request)
{
    // All three sizes in the path serve the same 16-pixel image.
    static const QRegularExpression icon(QStringLiteral("^/image/thumb/Purple/([0-9]{1,15})/AppIcon-(?:60x60|100x100|512x512)bb\\.png$"));
    const QRegularExpressionMatch m = icon.match(QString::fromUtf8(request.path()));
    if (!m.hasMatch())
        return htmlPage(404, QStringLiteral("404 Not Found"));
    if (request.method != "GET" && request.method != "HEAD")
        return methodNotAllowed();
    const qint64 id = m.captured(1).toLongLong();
    // The id must belong to an app of some team; if it does not, the reply is a 404.
    for (const Team *team : m_catalogue->teams()) {
        if (m_catalogue->app(*team, id)) {
            // The low 24 bits of the id's hash, seeded with m_options.seed, give the colour, so
            // the same id and seed always produce the same colour.
            const quint32 rgb = quint32(qHash(id, uint(m_options.seed)) & 0xFFFFFF);
            return KBXLoopbackReply::text(solidPng(rgb), "image/png");
        }
    }
    return htmlPage(404, QStringLiteral("404 Not Found"));
}

} // namespace kbxsandbox
