#include "api/KBXHTTPEngine.h"

#include "util/KBXLog.h"

#include <QUrl>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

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
    qint64 headBytes = 0;   // of the reply being read
    bool tooLarge = false;  // the reply went over a limit and was cut off
    int redirects = 0;
    bool setCookie = false; // some head of the exchange carried "Set-Cookie"
    std::chrono::steady_clock::time_point deadline;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    void resetReply()
    {
        headerLines.clear();
        sawStatusLine = false;
        body.clear();
        headBytes = 0;
        tooLarge = false;
        errorBuffer[0] = 0;
    }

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
    const qint64 n = qint64(size * count);
    const qint64 limit = t->request.maxBodyBytes;
    if (limit > 0 && t->body.size() + n > limit) {
        // Returning short makes curl end the transfer; nothing more is read.
        t->tooLarge = true;
        t->body.clear();
        t->body.squeeze();
        return 0;
    }
    t->body.append(data, qsizetype(n));
    return size * count;
}

// Every reply's head passes through here, redirects and interim replies included;
// a status line starts a new reply, so only the final reply's lines remain.
size_t onHeader(char *data, size_t size, size_t count, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    t->headBytes += qint64(size * count);
    if (t->headBytes > KBXHTTPEngine::MaxHeadBytes) {
        t->tooLarge = true;
        return 0;
    }
    QByteArray line(data, qsizetype(size * count));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.startsWith("HTTP/")) {
        t->headerLines.clear();
        t->headBytes = qint64(size * count);
        t->sawStatusLine = true;
    } else if (line.isEmpty()) {
        // end of one head
    } else if ((line.at(0) == ' ' || line.at(0) == '\t') && !t->headerLines.isEmpty()) {
        t->headerLines.last().second += ' ' + line.trimmed();
    } else {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0) {
            const QByteArray name = line.left(colon).trimmed();
            t->setCookie = t->setCookie || name.compare("Set-Cookie", Qt::CaseInsensitive) == 0;
            t->headerLines.append({name, line.mid(colon + 1).trimmed()});
        }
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
    // Handles of finished transfers, kept for the next ones (network thread only):
    // a new handle costs an allocation and set-up of its own and of its buffers.
    std::vector<CURL *> idleHandles;
    static constexpr size_t MaxIdleHandles = 4;

    CURL *takeHandle()
    {
        if (idleHandles.empty())
            return curl_easy_init();
        CURL *e = idleHandles.back();
        idleHandles.pop_back();
        curl_easy_reset(e); // every option back to its default; connections stay with the multi handle
        return e;
    }
    // Ends a transfer whose handle is out of the multi handle, keeping the handle.
    void retire(std::unique_ptr<Transfer> t)
    {
        if (t->easy && idleHandles.size() < MaxIdleHandles) {
            idleHandles.push_back(t->easy);
            t->easy = nullptr;
        }
    }
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timed; // network thread only

    // Runs the timed calls that are due; returns how long the thread may wait for the
    // next one (at most `longest`).
    int runDueCalls(int longest)
    {
        for (;;) {
            if (timed.empty())
                return longest;
            const auto now = std::chrono::steady_clock::now();
            const auto first = timed.begin();
            if (first->first > now) {
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(first->first - now).count();
                return int(std::min<long long>(wait, longest));
            }
            std::function<void()> call = std::move(first->second);
            timed.erase(first);
            call();
        }
    }

    void run();
    void begin(std::unique_ptr<Transfer> t);
    // Sets every option of t's easy handle from t->request; false when the time is up.
    bool configure(Transfer *t);
    // Follows a redirect of a running transfer, or returns false to end it.
    bool followRedirect(Transfer *t, long status, KBXHTTPTransferResult *refusal);
    void finish(CURL *easy, CURLcode code);
    void post(Command command)
    {
        // A completion that starts the next request runs on the network thread:
        // the request goes out at once, before the completion goes on.
        if (std::this_thread::get_id() == thread.get_id()) {
            carryOut(std::move(command));
            int stillRunning = 0;
            curl_multi_perform(multi, &stillRunning);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(std::move(command));
        }
        curl_multi_wakeup(multi);
    }
    // Carries out one command, on the network thread.
    void carryOut(Command command)
    {
        if (command.transfer) {
            begin(std::move(command.transfer));
            return;
        }
        auto it = running.find(command.cancelId);
        if (it != running.end()) {
            curl_multi_remove_handle(multi, it->second->easy);
            running.erase(it);
        }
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

void KBXHTTPEngine::callAt(std::chrono::steady_clock::time_point when, std::function<void()> call)
{
    Q_ASSERT(std::this_thread::get_id() == d->thread.get_id());
    d->timed.emplace(when, std::move(call));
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
        for (Command &c : commands)
            carryOut(std::move(c));
        int stillRunning = 0;
        curl_multi_perform(multi, &stillRunning);
        int left = 0;
        while (CURLMsg *msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE)
                finish(msg->easy_handle, msg->data.result);
        }
        curl_multi_poll(multi, nullptr, 0, runDueCalls(1000), nullptr);
    }
    for (auto &entry : running)
        curl_multi_remove_handle(multi, entry.second->easy);
    running.clear();
    for (CURL *e : idleHandles)
        curl_easy_cleanup(e);
    idleHandles.clear();
}

void KBXHTTPEngine::Private::begin(std::unique_ptr<Transfer> t)
{
    CURL *e = takeHandle();
    if (!e) {
        KBXHTTPTransferResult result;
        result.curlCode = CURLE_OUT_OF_MEMORY;
        result.curlMessage = QStringLiteral("could not create a transfer");
        t->completion(std::move(result));
        return;
    }
    t->easy = e;
    t->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(qMax(1, t->request.timeoutMs));
    configure(t.get());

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

bool KBXHTTPEngine::Private::configure(Transfer *t)
{
    CURL *e = t->easy;
    const KBXHTTPTransferRequest &r = t->request;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t->deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && t->redirects > 0)
        return false;

    curl_easy_setopt(e, CURLOPT_URL, r.url.constData());
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorBuffer);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(qMax<qint64>(1, left.count())));
    // Redirects are followed here, not by curl, which would carry the request's
    // headers (and a 307's body) to any host.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    if (r.maxBodyBytes > 0)
        curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(r.maxBodyBytes));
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
    return true;
}

KBXHTTPEngine::RedirectVerdict KBXHTTPEngine::redirectVerdict(const QByteArray &from, const QByteArray &to)
{
    const QUrl a(QString::fromUtf8(from), QUrl::StrictMode);
    const QUrl b(QString::fromUtf8(to), QUrl::StrictMode);
    if (!a.isValid() || !b.isValid() || b.isRelative() || b.host().isEmpty())
        return RedirectVerdict::Unusable;
    const QString schemeA = a.scheme().toLower();
    const QString schemeB = b.scheme().toLower();
    if (schemeA == QLatin1String("https") && schemeB == QLatin1String("http"))
        return RedirectVerdict::Downgrade;
    if (schemeA != schemeB || (schemeB != QLatin1String("http") && schemeB != QLatin1String("https")))
        return RedirectVerdict::OtherScheme;
    const int defaultPort = schemeA == QLatin1String("https") ? 443 : 80;
    if (a.host().compare(b.host(), Qt::CaseInsensitive) != 0 || a.port(defaultPort) != b.port(defaultPort))
        return RedirectVerdict::OtherSite;
    if (!b.userName().isEmpty() || !b.password().isEmpty())
        return RedirectVerdict::OtherSite;
    return RedirectVerdict::Follow;
}

bool KBXHTTPEngine::Private::followRedirect(Transfer *t, long status, KBXHTTPTransferResult *refusal)
{
    if (!t->request.followRedirects)
        return false;
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)
        return false;
    char *location = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location);
    if (!location || !*location)
        return false; // a 3xx without a usable Location is the reply itself
    const QByteArray target(location);
    if (redirectVerdict(t->request.url, target) != KBXHTTPEngine::RedirectVerdict::Follow) {
        refusal->stop = KBXHTTPTransferResult::Stop::RedirectRefused;
        refusal->redirectTarget = QString::fromUtf8(target);
        return false;
    }
    if (t->redirects >= 16) {
        refusal->curlCode = CURLE_TOO_MANY_REDIRECTS;
        refusal->curlMessage = QStringLiteral("more than 16 redirects");
        return false;
    }

    KBXHTTPTransferRequest &r = t->request;
    r.url = target;
    // As browsers do: 303 turns anything but HEAD into GET, 301 and 302 turn POST into
    // GET; 307 and 308 repeat the request as it was (to the same site only).
    const bool toGet = (status == 303 && r.method != "HEAD") || ((status == 301 || status == 302) && r.method == "POST");
    if (toGet) {
        r.method = "GET";
        r.body.clear();
        r.hasBody = false;
        r.headerLines.removeIf([](const QByteArray &line) { return line.toLower().startsWith("content-type:"); });
    }
    ++t->redirects;
    curl_multi_remove_handle(multi, t->easy);
    curl_easy_reset(t->easy);
    curl_slist_free_all(t->headers);
    t->headers = nullptr;
    curl_slist_free_all(t->resolve);
    t->resolve = nullptr;
    t->resetReply();
    if (!configure(t)) {
        refusal->curlCode = CURLE_OPERATION_TIMEDOUT;
        refusal->curlMessage = QStringLiteral("timed out while following a redirect");
        return false;
    }
    if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
        refusal->curlCode = CURLE_FAILED_INIT;
        refusal->curlMessage = QStringLiteral("could not follow a redirect");
        return false;
    }
    return true;
}

void KBXHTTPEngine::Private::finish(CURL *easy, CURLcode code)
{
    Transfer *raw = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
    if (!raw)
        return;
    auto it = running.find(raw->id);
    if (it == running.end()) {
        curl_multi_remove_handle(multi, easy);
        return;
    }

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    KBXHTTPTransferResult result;
    if (code == CURLE_OK && !raw->tooLarge && followRedirect(raw, status, &result))
        return; // the same transfer goes on at the redirect's target

    // A failed attempt to follow leaves the handle added; take it out in any case.
    curl_multi_remove_handle(multi, easy);
    std::unique_ptr<Transfer> t = std::move(it->second);
    running.erase(it);

    if (result.curlCode == CURLE_OK)
        result.curlCode = code;
    const bool tooLarge = t->tooLarge || code == CURLE_FILESIZE_EXCEEDED;
    if (tooLarge) {
        result.stop = KBXHTTPTransferResult::Stop::TooLarge;
        result.curlCode = CURLE_OK;
    } else if (result.curlCode != CURLE_OK && result.curlMessage.isEmpty()) {
        result.curlMessage = t->errorBuffer[0] ? QString::fromUtf8(t->errorBuffer)
                                               : QString::fromUtf8(curl_easy_strerror(result.curlCode));
        long err = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &err);
        result.osErrno = err;
    }
    result.maxBodyBytes = t->request.maxBodyBytes;
    result.setCookie = t->setCookie;
    if (t->sawStatusLine && status > 0 && result.curlCode != CURLE_TOO_MANY_REDIRECTS) {
        auto response = std::make_shared<KBXHTTPResponse>();
        response->statusCode = int(status);
        response->headerLines = t->headerLines;
        response->url = QString::fromUtf8(t->request.url);
        result.response = std::move(response);
    }
    if (!tooLarge)
        result.body = std::move(t->body);
    auto completion = std::move(t->completion);
    retire(std::move(t));
    completion(std::move(result));
}
