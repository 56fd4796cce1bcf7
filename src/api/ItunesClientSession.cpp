/*
 * Establishes the web session after sign-in: a cookie-setting page is visited, then the main web
 * objects page, then the session endpoint. The single-argument setSigninCookies tries the route
 * page first. If that fails it tries the server-init page, then always asks for the session and
 * passes on only the result of that last step. refreshTeamWithProviderId posts a provider id to
 * the web session endpoint. Every callback holds the client by QPointer and stays silent once it
 * is gone.
 */
#include "api/ItunesClient.h"

#include "api/ItunesClientReplies.h"
#include "util/KBXLog.h"

#include <utility>

using namespace kbxitunes;

// ---------------------------------------------------------------------------
// Web session and team switch

void ItunesClient::setSigninCookies(const QString &myacinfo, ErrorCompletion completion)
{
    QPointer<ItunesClient> self(this);
    setSigninCookies(myacinfo, m_endpoints.itcURL(QStringLiteral("/WebObjects/iTunesConnect.woa/wa/route?noext")),
                     [self, myacinfo, completion](const KBXOptError &error) {
                         if (!self)
                             return;
                         // On success the route page is enough, and the session endpoint is not
                         // called.
                         if (!error) {
                             if (completion)
                                 completion(std::nullopt);
                             return;
                         }
                         self->setSigninCookies(
                             myacinfo,
                             self->m_endpoints.itcURL(QStringLiteral("/WebObjects/iTunesConnect.woa/wa/LCHomePage/serverInit")),
                             [self, completion](const KBXOptError &) {
                                 if (self)
                                     self->setItctxSessionCompletion(completion);
                             });
                     });
}

void ItunesClient::setSigninCookies(const QString &myacinfo, const QString &urlString, ErrorCompletion completion)
{
    Q_UNUSED(myacinfo) // the jar already holds the cookie
    QPointer<ItunesClient> self(this);
    m_manager->GET(
        urlString, std::nullopt,
        [self, urlString, completion](const KBXHTTPTask &task, const KBXHTTPResult &) {
            if (!self)
                return;
            KBXLogError(QStringLiteral("visit %1 successed").arg(urlString));
            // Success needs the page to have set a cookie. A reply without a Set-Cookie header, or
            // no task at all, ends with NoPageCookie, and the second visit is skipped.
            const QString cookies = task ? task->header(QStringLiteral("Set-Cookie")) : QString();
            if (cookies.isEmpty()) {
                if (completion)
                    completion(clientError(KBXClientError::NoPageCookie));
                return;
            }
            // Only then is the web objects page visited; its body is ignored, and reaching the
            // page is all that counts.
            self->m_manager->GET(
                self->m_endpoints.itcURL(QStringLiteral("/WebObjects/iTunesConnect.woa")), std::nullopt,
                [self, completion](const KBXHTTPTask &, const KBXHTTPResult &) {
                    if (self && completion)
                        completion(std::nullopt);
                },
                passError(self, completion, QStringLiteral("visit WebObjects/iTunesConnect.woa failed")));
        },
        passError(self, completion, QStringLiteral("visit %1 failed").arg(urlString)));
}

void ItunesClient::setItctxSessionCompletion(ErrorCompletion completion)
{
    QPointer<ItunesClient> self(this);
    const QString url = m_endpoints.sessionURL(QStringLiteral("/v1/session"));
    // The reply is not read; reaching the session endpoint is the whole result.
    m_manager->GET(
        url, std::nullopt,
        [self, url, completion](const KBXHTTPTask &, const KBXHTTPResult &) {
            if (!self)
                return;
            KBXLogError(QStringLiteral("visit %1 successed").arg(url));
            if (completion)
                completion(std::nullopt);
        },
        passError(self, completion));
}

void ItunesClient::getUserDetailsCompletion(UserDetailCompletion completion)
{
    m_manager->setReplyMode(KBXHTTPSession::ReplyMode::JSON);
    QPointer<ItunesClient> self(this);
    const QString url = m_endpoints.ascURL(QStringLiteral("/WebObjects/iTunesConnect.woa/ra/user/detail"));
    m_manager->GET(
        url, std::nullopt,
        [self, url, completion](const KBXHTTPTask &, const KBXHTTPResult &result) {
            if (!self)
                return;
            KBXLogError(QStringLiteral("visit %1 successed").arg(url));
            // The reply JSON is passed on whole, with no check of its shape; on failure the value
            // is undefined.
            if (completion)
                completion(result.json, std::nullopt);
        },
        [self, completion](const KBXHTTPTask &, const KBXError &error) {
            if (self && completion)
                completion(QJsonValue(QJsonValue::Undefined), error);
        });
}

void ItunesClient::refreshTeamWithProviderId(const QString &providerId, ErrorCompletion completion)
{
    // The body is sent JSON-encoded; the reply body is not read, and only success or failure is
    // passed on.
    m_manager->installEncoder(KBXHTTPSession::Encoder::JSON);
    const QJsonObject body{
        {QStringLiteral("contentProviderId"), providerId},
        {QStringLiteral("dsId"), QStringLiteral("123")},
    };
    QPointer<ItunesClient> self(this);
    m_manager->POST(
        m_endpoints.ascURL(QStringLiteral("/WebObjects/iTunesConnect.woa/ra/v1/session/webSession")), body,
        [self, completion](const KBXHTTPTask &, const KBXHTTPResult &) {
            if (self && completion)
                completion(std::nullopt);
        },
        passError(self, completion));
}
