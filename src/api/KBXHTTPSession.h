#pragma once

#include "util/KBXError.h"
#include "util/KBXJsonView.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class KBXCookieJar;

// Handle of one request: the final HTTP reply (status, headers, URL). Null when the
// request could not be built or no reply was received.
using KBXHTTPTask = KBXHTTPResponsePtr;

// What a successful request delivers. Raw mode: the body bytes in `bytes` and an
// undefined `json`. JSON mode: the parsed top-level object or array in `json`, or an
// undefined `json` when the body was empty, a single space or not decodable.
struct KBXHTTPResult {
    QByteArray bytes;
    QJsonValue json = QJsonValue(QJsonValue::Undefined);
    // The reply read in place, instead of `json`, for a JSONInPlace request.
    std::shared_ptr<const KBXJsonView> view;
    bool hasJson() const { return !json.isUndefined() || view; }
};

// The program's HTTP session: one request encoder with its header table, a reply
// mode, a cookie jar persisted to disk, and libcurl underneath on a network thread
// of its own. Requests are started on the main thread; both callbacks always run on
// the main thread, exactly one of them per request.
class KBXHTTPSession : public QObject {
    Q_OBJECT
public:
    enum class Encoder { Plain, JSON };
    enum class ReplyMode { Raw, JSON };
    // How one request's reply is read: as the reply mode says when it arrives, or as
    // JSON checked just as strictly but handed on as `view`, read in place (for
    // large replies that are read once).
    enum class Reading { ByReplyMode, JSONInPlace };
    enum class CachePolicy { Default, ReloadIgnoringLocalCacheData };

    struct Options {
        QString cookieFile;            // empty: cookies live in memory only
        int timeoutMs = 60000;         // per request
        // The largest reply body accepted; a longer one fails with -1103 and nothing
        // of it reaches the caller.
        qint64 maxReplyBytes = 32 * 1024 * 1024;
        QStringList preferredLanguages; // empty: the user's UI languages
        QString appName;               // empty: the executable's name
        QString appVersion;            // empty: the application's version
        QString osVersion;             // empty: the running system's version
        // "HOST:PORT:ADDRESS" entries that pin a host name to an address (tests and
        // the local stand-in service route the service hosts to loopback this way).
        QStringList resolveHosts;
    };

    using Success = std::function<void(const KBXHTTPTask &task, const KBXHTTPResult &result)>;
    using Failure = std::function<void(const KBXHTTPTask &task, const KBXError &error)>;

    explicit KBXHTTPSession(QObject *parent = nullptr);
    explicit KBXHTTPSession(Options options, QObject *parent = nullptr);
    ~KBXHTTPSession() override;

    // Installs a new encoder: its fresh table holds only the two default headers.
    void installEncoder(Encoder encoder);
    Encoder encoder() const;
    // Sets one entry of the current table; a null or empty value removes it.
    void setHeader(const QString &name, const QString &value);
    QMap<QString, QString> headers() const;
    void setCachePolicy(CachePolicy policy);
    CachePolicy cachePolicy() const;
    void setReplyMode(ReplyMode mode);
    ReplyMode replyMode() const;
    void setTimeoutMs(int timeoutMs);

    // The request operations. The URL is used exactly as written.
    void GET(const QString &url, const std::optional<QJsonObject> &parameters, Success success, Failure failure,
             Reading reading = Reading::ByReplyMode);
    void POST(const QString &url, const std::optional<QJsonObject> &parameters, Success success, Failure failure,
              Reading reading = Reading::ByReplyMode);
    void PUT(const QString &url, const std::optional<QJsonObject> &parameters, Success success, Failure failure);
    void DELETE_(const QString &url, const std::optional<QJsonObject> &parameters, Success success, Failure failure);
    void HEAD(const QString &url, const std::optional<QJsonObject> &parameters, Success success, Failure failure);
    void PATCH(const QString &url, const std::optional<QJsonObject> &parameters, Success success, Failure failure);

    // The GET requests of `urls`, strictly one after another, with the header table
    // as it is now. Each next request leaves from the network thread as soon as the
    // reply before it has been checked and decoded, without waiting for the main
    // thread. `each` runs on the main thread for every reply, in order, with the
    // index of its URL; the first failure ends the sequence: `failure` runs for it
    // and no later request is sent. `transform`, when given, turns each decoded reply
    // into the `json` that `each` receives, on the network thread, after the next
    // request has left. Replies that arrive in quick succession are delivered in one
    // turn of the main thread (none waits more than a few tens of milliseconds).
    // Returns an id for cancelSequence().
    using Transform = std::function<QJsonValue(const KBXHTTPResult &result)>;
    using EachSuccess = std::function<void(int index, const KBXHTTPTask &task, const KBXHTTPResult &result)>;
    quint64 GETSequence(const QStringList &urls, Transform transform, EachSuccess each, Failure failure,
                        Reading reading = Reading::ByReplyMode);
    // Delivers nothing more of that sequence and starts no further request of it (one
    // the network thread was starting at that moment may still go out; its reply is
    // dropped).
    void cancelSequence(quint64 id);

    KBXCookieJar *cookieJar() const;

    // Whether a header of this name carries a credential (cookies, the trust value,
    // the sign-in session headers, the CSRF token); its values never reach a log line.
    static bool isSecretHeader(const QString &name);
    // `table` with the values of secret headers replaced by "<redacted>".
    static QMap<QString, QString> loggableHeaders(const QMap<QString, QString> &table);

    // The default header values of a fresh table (exposed for tests).
    static QString acceptLanguageValue(const QStringList &languages);
    static QString userAgentValue(const QString &appName, const QString &appVersion, const QString &osVersion);

private:
    struct Private;
    struct Sequence;
    std::unique_ptr<Private> d;
    void startSequenceItem(const std::shared_ptr<Sequence> &sequence, int index);
    void deliverSequenceItems(const std::shared_ptr<Sequence> &sequence);
    void send(const QByteArray &method, const QString &url, const std::optional<QJsonObject> &parameters,
              Success success, Failure failure, Reading reading = Reading::ByReplyMode);
};
