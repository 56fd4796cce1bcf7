#pragma once

#include "util/KBXError.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class KBXHTTPEngine;

// Plain GET downloads (app icons): no header table, no cookie jar, any 2xx reply
// delivers its body. Each download ends in exactly one callback on the main thread;
// cancelling one ends it with the cancelled error (-999).
class KBXDownloader : public QObject {
    Q_OBJECT
public:
    struct Options {
        int timeoutMs = 60000;
        qint64 maxBodyBytes = 4 * 1024 * 1024; // an icon larger than this fails with -1103
        QStringList resolveHosts; // "HOST:PORT:ADDRESS", as for the session
    };
    using Success = std::function<void(const KBXHTTPResponsePtr &response, const QByteArray &body)>;
    using Failure = std::function<void(const KBXHTTPResponsePtr &response, const KBXError &error)>;

    explicit KBXDownloader(QObject *parent = nullptr);
    explicit KBXDownloader(Options options, QObject *parent = nullptr);
    // Downloads still running end without a callback.
    ~KBXDownloader() override;

    // The program's downloader, owned by the application object.
    static KBXDownloader *shared();

    // Starts a download; returns its id (never 0).
    quint64 get(const QString &url, Success success, Failure failure);
    // Ends a running download with the cancelled error; finished or unknown ids are ignored.
    void cancel(quint64 id);
    bool isRunning(quint64 id) const;

private:
    struct Pending {
        QString url;
        Success success;
        Failure failure;
    };
    void complete(quint64 id, bool ok, const KBXHTTPResponsePtr &response, const QByteArray &body,
                  const KBXError &error);

    Options m_options;
    std::unique_ptr<KBXHTTPEngine> m_engine;
    QHash<quint64, Pending> m_pending; // main thread only
};
