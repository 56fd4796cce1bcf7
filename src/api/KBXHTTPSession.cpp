/*
 * Sends HTTP requests through a KBXHTTPEngine that works on a network thread, and hands each
 * decoded reply to callbacks on the main thread. Private keeps the header table, limits, cookie
 * jar and engine. send builds a request with Private::request, encodes the parameters into a body,
 * and lets the engine callback decode through Private::outcome before kbxRunOnMain delivers it.
 * GETSequence chains GETs, where each success starts the next URL, and batches their deliveries
 * through deliverSequenceItems. installEncoder rebuilds the header table, so headers set earlier
 * must be set again after it.
 */
#include "api/KBXHTTPSession.h"

#include "api/KBXCookieJar.h"
#include "api/KBXHTTPEngine.h"
#include "api/KBXHTTPReply.h"
#include "util/KBXLog.h"
#include "util/KBXMainThread.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QSysInfo>
#include <QUrl>

#include <unicode/utrans.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <vector>

namespace {

// Accepts ASCII letters, digits and the listed punctuation, which are the HTTP token characters.
// Anything at or above 0x80 is rejected.
bool isTokenChar(QChar c)
{
    const char16_t u = c.unicode();
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9'))
        return true;
    return u < 0x80 && QByteArrayView("!#$%&'*+-.^_`|~").contains(char(u));
}

// One request header line, or an empty array when the name is no valid header name.
// Line breaks in a value would end the header early, so they become spaces.
QByteArray headerLine(const QString &name, const QString &value)
{
    // A name such as "X Foo" fails on the space, so the whole header is left out of the request.
    if (name.isEmpty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
        KBXLogWarning(QStringLiteral("header \"%1\" skipped: not a valid header name").arg(name));
        return {};
    }
    QByteArray v = value.toUtf8();
    for (char &c : v)
        if (c == '\r' || c == '\n' || c == '\0')
            c = ' ';
    // toLatin1 cannot lose anything here, because the check above let only ASCII through.
    return name.toLatin1() + ": " + v;
}

// QMap keys compare case-sensitively, so this scans every key. That way a caller's "content-type"
// still stops send from adding its default Content-Type.
bool hasHeader(const QMap<QString, QString> &table, const QString &name)
{
    for (auto it = table.cbegin(); it != table.cend(); ++it)
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// Walks arrays and objects recursively and is false as soon as any number at any depth is NaN or
// infinite. Strings, bools and nulls always pass.
bool isFinite(const QJsonValue &v)
{
    if (v.isDouble())
        return std::isfinite(v.toDouble());
    if (v.isArray()) {
        const QJsonArray a = v.toArray();
        return std::all_of(a.begin(), a.end(), [](const QJsonValue &x) { return isFinite(x); });
    }
    if (v.isObject()) {
        const QJsonObject o = v.toObject();
        return std::all_of(o.begin(), o.end(), [](const QJsonValue &x) { return isFinite(x); });
    }
    return true;
}

// Flattens nested JSON into form pairs. Under key a, {"b":1} gives a[b]=1 and [x,y] gives a[]=x
// and a[]=y, while an empty array or object adds nothing. Both sides are percent-encoded, so the
// brackets go out as %5B and %5D.
void formPairs(const QString &key, const QJsonValue &v, QList<QByteArray> *out)
{
    if (v.isObject()) {
        const QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it)
            formPairs(key + QLatin1Char('[') + it.key() + QLatin1Char(']'), it.value(), out);
    } else if (v.isArray()) {
        for (const QJsonValue &x : v.toArray())
            formPairs(key + QStringLiteral("[]"), x, out);
    } else {
        QString text;
        if (v.isBool())
            text = v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
        else if (v.isDouble())
            text = QString::number(v.toDouble(), 'g', 17);
        else if (v.isString())
            text = v.toString();
        out->append(QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(text));
    }
}

// Falls back from the executable's file name to the application name, then the organization
// domain, then "Korbex".
QString defaultAppName()
{
    QString name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    if (name.isEmpty())
        name = QCoreApplication::applicationName();
    if (name.isEmpty())
        name = QCoreApplication::organizationDomain();
    return name.isEmpty() ? QStringLiteral("Korbex") : name;
}

QString defaultAppVersion()
{
    const QString v = QCoreApplication::applicationVersion();
    // KORBEX_VERSION is used only when the application set no version.
    return v.isEmpty() ? QStringLiteral(KORBEX_VERSION) : v;
}

QString defaultOsVersion()
{
    const QString v = QSysInfo::productVersion();
    // When the product version is empty or "unknown", the kernel version takes its place.
    return (v.isEmpty() || v == QLatin1String("unknown")) ? QSysInfo::kernelVersion() : v;
}

// ICU rules move any script to Latin, then Latin to ASCII, and then drop whatever is still not
// ASCII. A fresh transliterator is opened on each call and closed before returning.
QString transliterateToAscii(const QString &text)
{
    static const std::u16string rules = u"Any-Latin; Latin-ASCII; [:^ASCII:] Remove";
    UErrorCode status = U_ZERO_ERROR;
    UTransliterator *trans = utrans_openU(reinterpret_cast<const UChar *>(rules.data()), int32_t(rules.size()),
                                          UTRANS_FORWARD, nullptr, 0, nullptr, &status);
    if (U_FAILURE(status) || !trans)
        return text;
    // ICU rewrites the buffer in place, so room starts at four units per input unit plus 16.
    int32_t capacity = int32_t(text.size()) * 4 + 16;
    QString result;
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::vector<UChar> buffer(size_t(capacity) + 1);
        std::copy(text.utf16(), text.utf16() + text.size(), buffer.begin());
        int32_t length = int32_t(text.size());
        int32_t limit = length;
        status = U_ZERO_ERROR;
        // length and limit come back as the new text end. On overflow the loop retries with four
        // times the capacity, giving up after four attempts.
        utrans_transUChars(trans, buffer.data(), &length, capacity, 0, &limit, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            capacity = capacity * 4;
            continue;
        }
        if (U_SUCCESS(status))
            result = QString(reinterpret_cast<const QChar *>(buffer.data()), limit);
        break;
    }
    utrans_close(trans);
    // result stays null when no attempt succeeded, and then the input comes back unchanged.
    return result.isNull() ? text : result;
}

QStringList defaultLanguages()
{
    // The system's UI languages, most preferred first.
    return QLocale::system().uiLanguages();
}

} // namespace

// A running GETSequence. The network thread starts its requests; the main thread
// receives its replies and may cancel it.
//
// Replies that follow each other closely reach the main thread together: one
// wake-up of the main thread for a few hundred quick replies instead of one each.
// A reply waits at most DeliveryWindow for company; the first one, the last one, a
// failure and any reply after a quiet spell go at once.
struct KBXHTTPSession::Sequence {
    static constexpr std::chrono::milliseconds DeliveryWindow{20};
    // index is the URL's position in urls, task is the reply's response, and outcome is what the
    // caller will receive.
    struct Item {
        int index = 0;
        KBXHTTPTask task;
        KBXHTTPReply::Outcome outcome;
    };

    quint64 id = 0;
    QStringList urls;
    KBXHTTPTransferRequest request; // the first URL's; the others differ only in the URL
    ReplyMode mode = ReplyMode::JSON;
    Reading reading = Reading::ByReplyMode;
    Transform transform;
    EachSuccess each;
    Failure failure;
    // Read on both threads. Once set, callbacks still on their way drop their work.
    std::atomic<bool> cancelled{false};
    // Overwritten by each startSequenceItem, so cancelSequence reaches whichever transfer is
    // current.
    std::atomic<quint64> transferId{0}; // the request out now

    // Guards pending and deliveryPosted, which the network thread fills and the main thread
    // empties.
    std::mutex pendingMutex;
    std::vector<Item> pending; // decoded, not yet delivered
    bool deliveryPosted = false; // a delivery to the main thread is on its way
    // Network thread only.
    std::chrono::steady_clock::time_point lastDelivery;
    // Keeps at most one flush timer waiting at a time.
    bool flushScheduled = false;
};

struct KBXHTTPSession::Private {
    Options options;
    Encoder encoder = Encoder::Plain;
    QMap<QString, QString> headers;
    CachePolicy cachePolicy = CachePolicy::Default;
    // Atomic because send's reply callback loads it on the network thread.
    std::atomic<int> replyMode{int(ReplyMode::JSON)};
    std::atomic<int> timeoutMs{60000};
    QString acceptLanguage;
    QString userAgent;
    std::unique_ptr<KBXCookieJar> jar;
    std::unique_ptr<KBXHTTPEngine> engine; // declared after the jar: stops before it goes
    // Ids start at 1, so 0 never names a sequence.
    quint64 nextSequenceId = 1;
    // Weak, so a sequence lives only as long as its in-flight callbacks hold it. GETSequence
    // prunes expired entries.
    std::map<quint64, std::weak_ptr<Sequence>> sequences; // main thread only

    // A request with the current header table and the session's limits.
    KBXHTTPTransferRequest request(const QByteArray &method, const QString &url) const;
    // What a finished exchange delivers; notes a cookie change. Any thread.
    KBXHTTPReply::Outcome outcome(const KBXHTTPTransferResult &result, const QString &url, ReplyMode mode,
                                  Reading reading);

    // Drops every header callers set and keeps only Accept-Language (when non-empty) and
    // User-Agent.
    void freshTable()
    {
        headers.clear();
        if (!acceptLanguage.isEmpty())
            headers.insert(QStringLiteral("Accept-Language"), acceptLanguage);
        headers.insert(QStringLiteral("User-Agent"), userAgent);
    }
};

KBXHTTPSession::KBXHTTPSession(QObject *parent)
    : KBXHTTPSession(Options(), parent)
{
}

KBXHTTPSession::KBXHTTPSession(Options options, QObject *parent)
    : QObject(parent), d(std::make_unique<Private>())
{
    d->options = options;
    // A timeout of zero or less becomes 60 seconds, the same rule setTimeoutMs uses.
    d->timeoutMs = options.timeoutMs > 0 ? options.timeoutMs : 60000;
    d->acceptLanguage = acceptLanguageValue(options.preferredLanguages.isEmpty() ? defaultLanguages()
                                                                                 : options.preferredLanguages);
    d->userAgent = userAgentValue(options.appName.isEmpty() ? defaultAppName() : options.appName,
                                  options.appVersion.isEmpty() ? defaultAppVersion() : options.appVersion,
                                  options.osVersion.isEmpty() ? defaultOsVersion() : options.osVersion);
    d->jar = std::make_unique<KBXCookieJar>(options.cookieFile);
    // The engine gets the jar's curl share, so its transfers read and set the jar's cookies.
    d->engine = std::make_unique<KBXHTTPEngine>(d->jar->curlShare());
    // Must come after acceptLanguage and userAgent are computed, because the table copies them.
    d->freshTable();
}

KBXHTTPSession::~KBXHTTPSession()
{
    // Requests still running end here without a callback: whoever made them may be
    // gone with the session.
    d->engine.reset();
    d->jar.reset();
}

// Also resets the cache policy and wipes custom headers, so callers set their headers after
// choosing an encoder.
void KBXHTTPSession::installEncoder(Encoder encoder)
{
    d->encoder = encoder;
    d->cachePolicy = CachePolicy::Default;
    d->freshTable();
}

KBXHTTPSession::Encoder KBXHTTPSession::encoder() const
{
    return d->encoder;
}

bool KBXHTTPSession::isSecretHeader(const QString &name)
{
    // Compared against the lower-cased name, so "Authorization" and "AUTHORIZATION" both count.
    static const char *const names[] = {"cookie", "set-cookie", "scnt", "x-apple-id-session-id", "csrf",
                                        "authorization"};
    const QString lower = name.toLower();
    return std::any_of(std::begin(names), std::end(names), [&lower](const char *n) { return lower == QLatin1String(n); });
}

// A copy for logging, with every secret header's value replaced and the keys kept.
QMap<QString, QString> KBXHTTPSession::loggableHeaders(const QMap<QString, QString> &table)
{
    QMap<QString, QString> out = table;
    for (auto it = out.begin(); it != out.end(); ++it)
        if (isSecretHeader(it.key()))
            it.value() = QStringLiteral("<redacted>");
    return out;
}

void KBXHTTPSession::setHeader(const QString &name, const QString &value)
{
    // A value such as "sid=abc; Path=/" registers both the whole string and "abc" with the logger.
    // An empty value registers nothing.
    if (isSecretHeader(name) && !value.isEmpty()) {
        KBXLog::addSecret(value);
        // A cookie header's value is name=value; the value alone must not show either.
        const qsizetype eq = value.indexOf(QLatin1Char('='));
        if (eq > 0)
            KBXLog::addSecret(value.mid(eq + 1).section(QLatin1Char(';'), 0, 0));
    }
    // An empty value removes the entry. Removal and insertion both use the exact key, so case
    // matters here.
    if (value.isEmpty())
        d->headers.remove(name);
    else
        d->headers.insert(name, value);
}

QMap<QString, QString> KBXHTTPSession::headers() const
{
    return d->headers;
}

void KBXHTTPSession::setCachePolicy(CachePolicy policy)
{
    // There is no local cache below this session, so both policies send the same
    // request; the setting is kept for callers that read it back.
    d->cachePolicy = policy;
}

KBXHTTPSession::CachePolicy KBXHTTPSession::cachePolicy() const
{
    return d->cachePolicy;
}

void KBXHTTPSession::setReplyMode(ReplyMode mode)
{
    // send loads the mode when a reply arrives, not when it leaves, so a change here also affects
    // requests already in flight. GETSequence fixes its mode at start.
    d->replyMode = int(mode);
}

KBXHTTPSession::ReplyMode KBXHTTPSession::replyMode() const
{
    return ReplyMode(d->replyMode.load());
}

void KBXHTTPSession::setTimeoutMs(int timeoutMs)
{
    // Applies only to requests built after this call.
    d->timeoutMs = timeoutMs > 0 ? timeoutMs : 60000;
}

KBXCookieJar *KBXHTTPSession::cookieJar() const
{
    // Owned by the session and valid until the session is destroyed.
    return d->jar.get();
}

QString KBXHTTPSession::acceptLanguageValue(const QStringList &languages)
{
    QStringList parts;
    // Takes at most six languages, weighted 1, 0.9 down to 0.5. For example ["en-US","fr"] gives
    // "en-US;q=1, fr;q=0.9", and %0.1g rounds 0.7999… to 0.8.
    for (int i = 0; i < languages.size() && i < 6; ++i)
        parts << QStringLiteral("%1;q=%2").arg(languages.at(i), QString::asprintf("%0.1g", 1.0 - 0.1 * i));
    return parts.join(QStringLiteral(", "));
}

QString KBXHTTPSession::userAgentValue(const QString &appName, const QString &appVersion, const QString &osVersion)
{
    // For example "App/1.2 (Mac OS X 14.0)". Only a value holding non-ASCII characters is
    // transliterated.
    const QString value = QStringLiteral("%1/%2 (Mac OS X %3)").arg(appName, appVersion, osVersion);
    const bool ascii = std::all_of(value.begin(), value.end(), [](QChar c) { return c.unicode() < 0x80; });
    return ascii ? value : transliterateToAscii(value);
}

void KBXHTTPSession::GET(const QString &url, const std::optional<QJsonObject> &parameters, Success success,
                         Failure failure, Reading reading)
{
    // send drops GET parameters, because only POST, PUT and PATCH carry a body. The same holds for
    // DELETE_ and HEAD below.
    send("GET", url, parameters, std::move(success), std::move(failure), reading);
}

void KBXHTTPSession::POST(const QString &url, const std::optional<QJsonObject> &parameters, Success success,
                          Failure failure, Reading reading)
{
    send("POST", url, parameters, std::move(success), std::move(failure), reading);
}

void KBXHTTPSession::PUT(const QString &url, const std::optional<QJsonObject> &parameters, Success success,
                         Failure failure)
{
    send("PUT", url, parameters, std::move(success), std::move(failure));
}

void KBXHTTPSession::DELETE_(const QString &url, const std::optional<QJsonObject> &parameters, Success success,
                             Failure failure)
{
    send("DELETE", url, parameters, std::move(success), std::move(failure));
}

void KBXHTTPSession::HEAD(const QString &url, const std::optional<QJsonObject> &parameters, Success success,
                          Failure failure)
{
    send("HEAD", url, parameters, std::move(success), std::move(failure));
}

void KBXHTTPSession::PATCH(const QString &url, const std::optional<QJsonObject> &parameters, Success success,
                           Failure failure)
{
    send("PATCH", url, parameters, std::move(success), std::move(failure));
}

// Copies the session's timeout and limits and turns each table entry into a header line. Entries
// with invalid names are skipped, and send adds any Content-Type afterwards.
KBXHTTPTransferRequest KBXHTTPSession::Private::request(const QByteArray &method, const QString &url) const
{
    KBXHTTPTransferRequest request;
    request.method = method;
    request.url = url.toUtf8();
    request.timeoutMs = timeoutMs;
    request.resolveHosts = options.resolveHosts;
    request.maxBodyBytes = options.maxReplyBytes;
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        const QByteArray line = headerLine(it.key(), it.value());
        if (!line.isEmpty())
            request.headerLines << line;
    }
    return request;
}

// Runs on the network thread. An exchange that did not complete becomes a transport error.
// Otherwise JSON decoding applies when the mode is JSON or the reading is JSONInPlace, and the
// view form applies only with JSONInPlace.
KBXHTTPReply::Outcome KBXHTTPSession::Private::outcome(const KBXHTTPTransferResult &result, const QString &url,
                                                      ReplyMode mode, Reading reading)
{
    KBXHTTPReply::Outcome outcome;
    if (!result.completed())
        outcome.error = KBXHTTPReply::transportError(result, url);
    else
        outcome = KBXHTTPReply::validateAndDecode(result.response, result.body,
                                                  reading == Reading::JSONInPlace || mode == ReplyMode::JSON, url,
                                                  reading == Reading::JSONInPlace);
    // Only a reply that set a cookie can have changed the jar.
    if (result.setCookie)
        jar->saveSoon();
    return outcome;
}

// Every URL reuses the first URL's headers and limits as they stand now, so later header changes
// do not reach the rest of the sequence. An empty list still returns an id, but nothing is sent
// and no callback runs.
quint64 KBXHTTPSession::GETSequence(const QStringList &urls, Transform transform, EachSuccess each, Failure failure,
                                    Reading reading)
{
    auto sequence = std::make_shared<Sequence>();
    sequence->id = d->nextSequenceId++;
    sequence->urls = urls;
    sequence->request = d->request("GET", urls.value(0));
    sequence->mode = ReplyMode(d->replyMode.load());
    sequence->reading = reading;
    sequence->transform = std::move(transform);
    sequence->each = std::move(each);
    sequence->failure = std::move(failure);
    for (auto it = d->sequences.begin(); it != d->sequences.end();)
        it = it->second.expired() ? d->sequences.erase(it) : std::next(it);
    d->sequences.emplace(sequence->id, sequence);
    if (!urls.isEmpty())
        startSequenceItem(sequence, 0);
    return sequence->id;
}

void KBXHTTPSession::cancelSequence(quint64 id)
{
    // An unknown or already cancelled id is a no-op.
    auto it = d->sequences.find(id);
    if (it == d->sequences.end())
        return;
    if (const std::shared_ptr<Sequence> sequence = it->second.lock()) {
        // Set before the engine cancel, so a reply already being handled still sees it and drops
        // itself.
        sequence->cancelled = true;
        d->engine->cancel(sequence->transferId.load());
    }
    d->sequences.erase(it);
}

// Runs on the main thread for the first request, on the network thread for the others.
void KBXHTTPSession::startSequenceItem(const std::shared_ptr<Sequence> &sequence, int index)
{
    if (sequence->cancelled)
        return;
    KBXHTTPTransferRequest request = sequence->request;
    const QString url = sequence->urls.at(index);
    request.url = url.toUtf8();
    Private *p = d.get();
    sequence->transferId = d->engine->start(std::move(request), [this, p, sequence, index,
                                                                 url](KBXHTTPTransferResult &&result) {
        if (sequence->cancelled)
            return;
        KBXHTTPReply::Outcome outcome = p->outcome(result, url, sequence->mode, sequence->reading);
        // The next request leaves before this reply is turned into what the caller wants.
        if (outcome.ok && index + 1 < sequence->urls.size())
            startSequenceItem(sequence, index + 1);
        if (outcome.ok && sequence->transform)
            outcome.result.json = sequence->transform(outcome.result);
        const bool last = !outcome.ok || index + 1 >= sequence->urls.size();
        {
            std::lock_guard<std::mutex> lock(sequence->pendingMutex);
            // The lock is held only for the push. Decoding and the transform happen outside it.
            sequence->pending.push_back({index, result.response, std::move(outcome)});
        }
        const auto now = std::chrono::steady_clock::now();
        // Say the last delivery was at t=0 and replies come at 5, 8 and 12 ms. The reply at 5 ms
        // sets one timer for 20 ms, the others just wait in pending, and the timer delivers all
        // three together.
        if (last || now - sequence->lastDelivery >= Sequence::DeliveryWindow) {
            deliverSequenceItems(sequence);
        } else if (!sequence->flushScheduled) {
            sequence->flushScheduled = true;
            p->engine->callAt(sequence->lastDelivery + Sequence::DeliveryWindow, [this, sequence] {
                // The flag is cleared first so that a reply after this flush can schedule a new
                // timer.
                sequence->flushScheduled = false;
                if (!sequence->cancelled)
                    deliverSequenceItems(sequence);
            });
        }
    });
}

// On the network thread: hands the waiting replies to the main thread, which
// delivers them in order.
void KBXHTTPSession::deliverSequenceItems(const std::shared_ptr<Sequence> &sequence)
{
    // Updated even when nothing is posted, which restarts the window.
    sequence->lastDelivery = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(sequence->pendingMutex);
        if (sequence->pending.empty() || sequence->deliveryPosted)
            return; // nothing new, or the delivery on its way takes these too
        sequence->deliveryPosted = true;
    }
    // The main thread takes the whole pending list under the lock and runs the callbacks without
    // it, so the network thread can keep pushing meanwhile.
    kbxRunOnMain(this, [sequence] {
        std::vector<Sequence::Item> items;
        {
            std::lock_guard<std::mutex> lock(sequence->pendingMutex);
            items.swap(sequence->pending);
            sequence->deliveryPosted = false;
        }
        for (const Sequence::Item &item : items) {
            // Checked before each item, so cancelling from inside an each callback skips the rest
            // of the batch.
            if (sequence->cancelled)
                return;
            if (item.outcome.ok) {
                if (sequence->each)
                    sequence->each(item.index, item.task, item.outcome.result);
            } else if (sequence->failure) {
                sequence->failure(item.task, item.outcome.error);
            }
        }
    });
}

void KBXHTTPSession::send(const QByteArray &method, const QString &url, const std::optional<QJsonObject> &parameters,
                          Success success, Failure failure, Reading reading)
{
    KBXHTTPTransferRequest request = d->request(method, url);

    // Query strings are never built: parameters only ever travel in a body.
    const bool carriesBody = method == "POST" || method == "PUT" || method == "PATCH";
    if (carriesBody && parameters) {
        // The request is never sent. The error reaches failure on the main thread with a null
        // task, after send has returned.
        if (!isFinite(QJsonValue(*parameters))) {
            KBXError error(QString::fromLatin1(KBXErrorDomain::Cocoa), 3851,
                           QStringLiteral("Invalid number value (NaN or infinity) in JSON write"));
            error.failingUrl = KBXHTTPReply::safeUrl(url);
            kbxRunOnMain(this, [failure, error] {
                if (failure)
                    failure(nullptr, error);
            });
            return;
        }
        request.hasBody = true;
        if (d->encoder == Encoder::JSON) {
            // Compact JSON. A Content-Type the caller already set, in any case, is left in place.
            request.body = QJsonDocument(*parameters).toJson(QJsonDocument::Compact);
            if (!hasHeader(d->headers, QStringLiteral("Content-Type")))
                request.headerLines << QByteArrayLiteral("Content-Type: application/json");
        } else {
            QList<QByteArray> pairs;
            // Pairs follow the object's key order. For example {"a":1,"b":[true,"x y"]} gives
            // "a=1&b%5B%5D=1&b%5B%5D=x%20y".
            for (auto it = parameters->begin(); it != parameters->end(); ++it)
                formPairs(it.key(), it.value(), &pairs);
            request.body = pairs.join('&');
            if (!hasHeader(d->headers, QStringLiteral("Content-Type")))
                request.headerLines << QByteArrayLiteral("Content-Type: application/x-www-form-urlencoded");
        }
    }

    Private *p = d.get();
    // The callback captures the raw Private pointer. The destructor stops the engine, and with it
    // these callbacks, before Private goes away.
    d->engine->start(std::move(request), [this, p, url, reading, success = std::move(success),
                                          failure = std::move(failure)](KBXHTTPTransferResult &&result) {
        // On the network thread: decode here, deliver on the main thread.
        KBXHTTPReply::Outcome outcome = p->outcome(result, url, ReplyMode(p->replyMode.load()), reading);
        KBXHTTPTask task = result.response;
        kbxRunOnMain(this, [task, outcome = std::move(outcome), success, failure] {
            if (outcome.ok) {
                if (success)
                    success(task, outcome.result);
            } else if (failure) {
                failure(task, outcome.error);
            }
        });
    });
}
