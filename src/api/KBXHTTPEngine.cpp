#include "api/KBXHTTPEngine.h"

#include "util/KBXLog.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace {

struct Transfer {
    quint64 id = 0;
    CURL *easy = nullptr;
    curl_slist *headers = nullptr;
    curl_slist *resolve = nullptr;
    KBXHTTPTransferRequest request;
    KBXHTTPEngine::Completion completion;
    QList<QPair<QByteArray, QByteArray>> headerLines; // of the reply being read
    bool sawStatusLine = false;
    QByteArray body;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    ~Transfer()
    {
        if (easy)
            curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
        curl_slist_free_all(resolve);
    }
};

size_t onBody(char *data, size_t size, size_t count, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    t->body.append(data, qsizetype(size * count));
    return size * count;
}

// Every reply's head passes through here, redirects and interim replies included;
// a status line starts a new reply, so only the final reply's lines remain.
size_t onHeader(char *data, size_t size, size_t count, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    QByteArray line(data, qsizetype(size * count));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.startsWith("HTTP/")) {
        t->headerLines.clear();
        t->sawStatusLine = true;
    } else if (line.isEmpty()) {
        // end of one head
    } else if ((line.at(0) == ' ' || line.at(0) == '\t') && !t->headerLines.isEmpty()) {
        t->headerLines.last().second += ' ' + line.trimmed();
    } else {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            t->headerLines.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return size * count;
}

curl_slist *toSlist(const QList<QByteArray> &lines)
{
    curl_slist *list = nullptr;
    for (const QByteArray &line : lines)
        list = curl_slist_append(list, line.constData());
    return list;
}

} // namespace

struct KBXHTTPEngine::Private {
    struct Command {
        std::unique_ptr<Transfer> transfer; // set: start it
        quint64 cancelId = 0;               // otherwise: cancel this id
    };

    CURLM *multi = nullptr;
    CURLSH *share = nullptr;
    std::thread thread;
    std::mutex mutex;
    std::deque<Command> queue;
    bool stopping = false;
    std::atomic<quint64> nextId{1};
    std::unordered_map<quint64, std::unique_ptr<Transfer>> running; // network thread only

    void run();
    void begin(std::unique_ptr<Transfer> t);
    void finish(CURL *easy, CURLcode code);
    void post(Command command)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(std::move(command));
        }
        curl_multi_wakeup(multi);
    }
};

void KBXHTTPEngine::ensureCurlInitialised()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

KBXHTTPEngine::KBXHTTPEngine(CURLSH *share)
    : d(std::make_unique<Private>())
{
    ensureCurlInitialised();
    d->share = share;
    d->multi = curl_multi_init();
    d->thread = std::thread([p = d.get()] { p->run(); });
}

KBXHTTPEngine::~KBXHTTPEngine()
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->stopping = true;
    }
    curl_multi_wakeup(d->multi);
    d->thread.join();
    curl_multi_cleanup(d->multi);
}

quint64 KBXHTTPEngine::start(KBXHTTPTransferRequest request, Completion completion)
{
    auto t = std::make_unique<Transfer>();
    t->id = d->nextId++;
    t->request = std::move(request);
    t->completion = std::move(completion);
    const quint64 id = t->id;
    Private::Command c;
    c.transfer = std::move(t);
    d->post(std::move(c));
    return id;
}

void KBXHTTPEngine::cancel(quint64 id)
{
    if (id == 0)
        return;
    Private::Command c;
    c.cancelId = id;
    d->post(std::move(c));
}

void KBXHTTPEngine::Private::run()
{
    for (;;) {
        std::deque<Command> commands;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping)
                break;
            commands.swap(queue);
        }
        for (Command &c : commands) {
            if (c.transfer) {
                begin(std::move(c.transfer));
            } else {
                auto it = running.find(c.cancelId);
                if (it != running.end()) {
                    curl_multi_remove_handle(multi, it->second->easy);
                    running.erase(it);
                }
            }
        }
        int stillRunning = 0;
        curl_multi_perform(multi, &stillRunning);
        int left = 0;
        while (CURLMsg *msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE)
                finish(msg->easy_handle, msg->data.result);
        }
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (auto &entry : running)
        curl_multi_remove_handle(multi, entry.second->easy);
    running.clear();
}

void KBXHTTPEngine::Private::begin(std::unique_ptr<Transfer> t)
{
    CURL *e = curl_easy_init();
    if (!e) {
        KBXHTTPTransferResult result;
        result.curlCode = CURLE_OUT_OF_MEMORY;
        result.curlMessage = QStringLiteral("could not create a transfer");
        t->completion(std::move(result));
        return;
    }
    t->easy = e;
    const KBXHTTPTransferRequest &r = t->request;

    curl_easy_setopt(e, CURLOPT_URL, r.url.constData());
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorBuffer);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(qMax(1, r.timeoutMs)));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.followRedirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 16L);
    if (share) {
        curl_easy_setopt(e, CURLOPT_SHARE, share);
        curl_easy_setopt(e, CURLOPT_COOKIEFILE, ""); // cookie engine on, nothing read from disk
    }

    const QByteArray &m = r.method;
    if (m == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        if (m == "POST") {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
        } else {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.constData());
        }
        if (r.hasBody || m == "POST") {
            if (m != "POST")
                curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body.size()));
            curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, r.body.constData());
        }
    }

    // Only the headers we were given go out: no form Content-Type of curl's own for
    // bodies, no "Expect: 100-continue".
    QList<QByteArray> lines = r.headerLines;
    bool hasContentType = false;
    for (const QByteArray &line : lines)
        hasContentType = hasContentType || line.toLower().startsWith("content-type:");
    if (!hasContentType)
        lines << QByteArrayLiteral("Content-Type:");
    lines << QByteArrayLiteral("Expect:");
    t->headers = toSlist(lines);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    if (!r.resolveHosts.isEmpty()) {
        QList<QByteArray> entries;
        for (const QString &s : r.resolveHosts)
            entries << s.toUtf8();
        t->resolve = toSlist(entries);
        curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve);
    }

    const CURLMcode added = curl_multi_add_handle(multi, e);
    if (added != CURLM_OK) {
        KBXHTTPTransferResult result;
        result.curlCode = CURLE_FAILED_INIT;
        result.curlMessage = QString::fromUtf8(curl_multi_strerror(added));
        auto completion = std::move(t->completion);
        t.reset();
        completion(std::move(result));
        return;
    }
    running.emplace(t->id, std::move(t));
}

void KBXHTTPEngine::Private::finish(CURL *easy, CURLcode code)
{
    Transfer *raw = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
    if (!raw)
        return;
    curl_multi_remove_handle(multi, easy);
    auto it = running.find(raw->id);
    if (it == running.end())
        return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    running.erase(it);

    KBXHTTPTransferResult result;
    result.curlCode = code;
    if (code != CURLE_OK) {
        result.curlMessage = t->errorBuffer[0] ? QString::fromUtf8(t->errorBuffer)
                                               : QString::fromUtf8(curl_easy_strerror(code));
        long err = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &err);
        result.osErrno = err;
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (t->sawStatusLine && status > 0) {
        auto response = std::make_shared<KBXHTTPResponse>();
        response->statusCode = int(status);
        response->headerLines = t->headerLines;
        long redirects = 0;
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
        char *effective = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
        response->url = (redirects > 0 && effective) ? QString::fromUtf8(effective) : QString::fromUtf8(t->request.url);
        result.response = std::move(response);
    }
    result.body = std::move(t->body);
    auto completion = std::move(t->completion);
    t.reset();
    completion(std::move(result));
}
