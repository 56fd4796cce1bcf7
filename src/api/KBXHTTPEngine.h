#pragma once

#include "util/KBXError.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <curl/curl.h>

#include <functional>
#include <memory>

// One HTTP exchange as the network thread runs it: the request exactly as it goes
// out (apart from Host, Content-Length, curl's default Accept and the jar's cookies).
struct KBXHTTPTransferRequest {
    QByteArray method = "GET";    // GET, HEAD, POST, PUT, DELETE, PATCH
    QByteArray url;               // used as written; a doubled slash stays doubled
    QList<QByteArray> headerLines; // "Name: value"
    QByteArray body;
    bool hasBody = false;
    int timeoutMs = 60000;        // the whole exchange, redirects included
    bool followRedirects = true;
    QStringList resolveHosts;     // "HOST:PORT:ADDRESS" entries pinning a name to an address
};

// What came back. `response` is the final reply (after redirects) and is null when
// no status line arrived.
struct KBXHTTPTransferResult {
    KBXHTTPResponsePtr response;
    QByteArray body;
    CURLcode curlCode = CURLE_OK;
    long osErrno = 0;
    QString curlMessage;
    bool completed() const { return curlCode == CURLE_OK; }
};

// libcurl's multi interface on a network thread of its own. Requests are handed
// over through a locked queue and a wake-up of the thread; each completion runs on
// the network thread, exactly once, unless the request is cancelled first.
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

    // libcurl's process-wide initialisation, done once.
    static void ensureCurlInitialised();

private:
    struct Private;
    std::unique_ptr<Private> d;
};
