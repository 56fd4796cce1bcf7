/*
 * Runs plain GET downloads through a private HTTP engine and hands every outcome to the main
 * thread. get() turns the options into a transfer request and files the callbacks in m_pending
 * under the id the engine returns. On the network thread, the engine's completion sorts the result
 * into success, transport error or status error, then posts complete() to the main thread.
 * complete() and cancel() each take the entry out before calling back, so whichever runs first
 * ends the download and the other finds nothing.
 */
#include "api/KBXDownloader.h"

#include "api/KBXHTTPEngine.h"
#include "api/KBXHTTPReply.h"
#include "util/KBXMainThread.h"

#include <QCoreApplication>
#include <QPointer>

KBXDownloader::KBXDownloader(QObject *parent)
    : KBXDownloader(Options(), parent)
{
}

KBXDownloader::KBXDownloader(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_engine(std::make_unique<KBXHTTPEngine>())
{
}

KBXDownloader::~KBXDownloader()
{
    // The engine is destroyed here, while m_pending and the QObject base still exist, rather than
    // after them in member order.
    m_engine.reset();
}

KBXDownloader *KBXDownloader::shared()
{
    static QPointer<KBXDownloader> instance;
    // The QPointer turns null if the application object deletes the instance, and a fresh one is
    // then made.
    if (!instance)
        instance = new KBXDownloader(QCoreApplication::instance());
    return instance;
}

quint64 KBXDownloader::get(const QString &url, Success success, Failure failure)
{
    KBXHTTPTransferRequest request;
    request.url = url.toUtf8();
    // A timeout of zero or less falls back to 60000 ms.
    request.timeoutMs = m_options.timeoutMs > 0 ? m_options.timeoutMs : 60000;
    request.resolveHosts = m_options.resolveHosts;
    request.maxBodyBytes = m_options.maxBodyBytes;
    // The completion may run on the network thread before start() returns. The posted call reads
    // the id only when the main thread runs it, which is after get() has stored the id and filled
    // m_pending.
    auto id = std::make_shared<std::atomic<quint64>>(0);
    const quint64 started = m_engine->start(std::move(request), [this, id, url](KBXHTTPTransferResult &&result) {
        // Network thread.
        bool ok = false;
        KBXError error;
        if (!result.completed()) {
            error = KBXHTTPReply::transportError(result, url);
        } else if (result.response && result.response->statusCode >= 200 && result.response->statusCode <= 299) {
            ok = true;
        } else {
            error = KBXHTTPReply::statusError(result.response, result.body, url);
        }
        KBXHTTPResponsePtr response = result.response;
        QByteArray body = std::move(result.body);
        kbxRunOnMain(this, [this, id, ok, response, body, error] { complete(id->load(), ok, response, body, error); });
    });
    id->store(started);
    m_pending.insert(started, Pending{url, std::move(success), std::move(failure)});
    return started;
}

void KBXDownloader::cancel(quint64 id)
{
    auto it = m_pending.find(id);
    if (it == m_pending.end())
        return;
    // The entry is erased before the engine is told, so a reply already posted reaches complete()
    // and finds nothing.
    Pending pending = std::move(it.value());
    m_pending.erase(it);
    m_engine->cancel(id);
    KBXError error(QString::fromLatin1(KBXErrorDomain::URL), KBXURLError::Cancelled, QStringLiteral("cancelled"));
    error.failingUrl = KBXHTTPReply::safeUrl(pending.url);
    // Delivered from the event loop like every other outcome, never inside cancel().
    kbxRunOnMain(this, [failure = std::move(pending.failure), error] {
        if (failure)
            failure(nullptr, error);
    });
}

bool KBXDownloader::isRunning(quint64 id) const
{
    return m_pending.contains(id);
}

void KBXDownloader::complete(quint64 id, bool ok, const KBXHTTPResponsePtr &response, const QByteArray &body,
                             const KBXError &error)
{
    const auto it = m_pending.find(id);
    if (it == m_pending.end())
        return; // already ended (cancelled, or the reply raced the cancel)
    // The entry is erased before the callback runs, so a callback that calls get(), cancel() or
    // isRunning() sees this download as ended.
    Pending pending = std::move(it.value());
    m_pending.erase(it);
    if (ok) {
        if (pending.success)
            pending.success(response, body);
    } else if (pending.failure) {
        pending.failure(response, error);
    }
}
