#pragma once

#include "util/KBXError.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>

// One HTTP exchange as the network thread runs it: the request exactly as it goes
// out (apart from Host, Content-Length, curl's default Accept and the jar's cookies).
struct KBXHTTPTransferRequest {
    static constexpr qint64 DefaultMaxBodyBytes = 32 * 1024 * 1024;
    QByteArray method = "GET";    // GET, HEAD, POST, PUT, DELETE, PATCH
    QByteArray url;               // used as written; a doubled slash stays doubled
    QList<QByteArray> headerLines; // "Name: value"
    QByteArray body;
    bool hasBody = false;
    int timeoutMs = 60000;        // the whole exchange, redirects included
    // Redirects are followed only to the same scheme, host and port (see
    // KBXHTTPEngine::redirectVerdict); any other ends the exchange unfollowed.
    bool followRedirects = true;
    // The largest reply body accepted; a longer one ends the exchange with nothing
    // kept. 0: no limit.
    qint64 maxBodyBytes = KBXHTTPTransferRequest::DefaultMaxBodyBytes;
    QStringList resolveHosts;     // "HOST:PORT:ADDRESS" entries pinning a name to an address
};

// What came back. `response` is the final reply (after redirects) and is null when
// no status line arrived.
struct KBXHTTPTransferResult {
    // Why the engine itself ended the exchange, if it did.
    enum class Stop {
        None,
        TooLarge,          // the reply (head or body) was over the limit; `body` is empty
        RedirectRefused,   // `response` is the redirect that was not followed
    };
    KBXHTTPResponsePtr response;
    QByteArray body;
    CURLcode curlCode = CURLE_OK;
    long osErrno = 0;
    QString curlMessage;
    Stop stop = Stop::None;
    qint64 maxBodyBytes = 0;  // the limit in force (for TooLarge)
    QString redirectTarget;   // where the refused redirect pointed (for RedirectRefused)
    // Some reply of the exchange, a redirect included, carried "Set-Cookie": the
    // cookie engine may have changed.
    bool setCookie = false;
    bool completed() const { return curlCode == CURLE_OK && stop == Stop::None; }
};

// libcurl's multi interface on a network thread of its own. Requests are handed
// over through a locked queue and a wake-up of the thread; each completion runs on
// the network thread, exactly once, unless the request is cancelled first. A
// request started by a completion (on the network thread) goes out at once.
class KBXHTTPEngine {
public:
    using Completion = std::function<void(KBXHTTPTransferResult &&result)>;

    // `share` (optional) is attached to every transfer, bringing the cookie jar with it.
    explicit KBXHTTPEngine(CURLSH *share = nullptr);
    // Stops the thread; transfers still running end without their completion.
    ~KBXHTTPEngine();
    KBXHTTPEngine(const KBXHTTPEngine &) = delete;
    KBXHTTPEngine &operator=(const KBXHTTPEngine &) = delete;

    // Queues a transfer; returns its id (never 0). Callable from any thread.
    quint64 start(KBXHTTPTransferRequest request, Completion completion);
    // Stops a transfer; its completion does not run. Unknown or finished ids are ignored.
    void cancel(quint64 id);
    // Runs `call` on the network thread once `when` has come; dropped if the engine
    // stops first. Only from the network thread (a completion).
    void callAt(std::chrono::steady_clock::time_point when, std::function<void()> call);

    // Whether a redirect from `from` to `to` may be followed: only within the same
    // scheme, host and port, so that neither a request body nor the session's own
    // headers ever reach another site, and nothing leaves TLS.
    enum class RedirectVerdict {
        Follow,
        OtherSite,    // another host or port
        Downgrade,    // https to http
        OtherScheme,  // http to https, or anything that is not http(s)
        Unusable,     // no absolute URL with a host
    };
    static RedirectVerdict redirectVerdict(const QByteArray &from, const QByteArray &to);

    // The longest reply head accepted, all header lines together.
    static constexpr qint64 MaxHeadBytes = 256 * 1024;

    // libcurl's process-wide initialisation, done once.
    static void ensureCurlInitialised();

private:
    struct Private;
    std::unique_ptr<Private> d;
};
