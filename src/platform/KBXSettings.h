#pragma once

#include <QDateTime>
#include <QMutex>
#include <QObject>
#include <QSettings>
#include <QVariant>

#include <memory>

// Settings keys of the program.
namespace KBXSettingsKey {
inline const QString LoginEmail = QStringLiteral("kKBMDefaultsLoginEmail");
inline const QString CurrentProviderId = QStringLiteral("kKBMDefaultsCurrentProviderId");
inline const QString LastRefreshTime = QStringLiteral("kKBMLastRefreshTimeDefaults");
inline const QString TrustCookie = QStringLiteral("KorbexDESCookie");
inline const QString GlobalShortcut = QStringLiteral("OpenWindowGlobalShortcut");
} // namespace KBXSettingsKey

// The per-user settings store: a thin wrapper over QSettings with an explicit flush
// and a change notification per key. One instance per file; the program uses the
// shared one, tests may make their own.
//
// Safe to use from any thread (a store transaction writes the current provider
// from the writer thread). changed(key) is emitted on the writing thread, after
// the value is in place; receivers connected with a context object in another
// thread get it queued.
class KBXSettings : public QObject {
    Q_OBJECT
public:
    explicit KBXSettings(const QString &filePath, QObject *parent = nullptr);
    ~KBXSettings() override;

    // The program's settings (KBXPaths::settingsFile()), created on first use.
    static KBXSettings *shared();
    // Replaces the shared instance (tests); the caller keeps ownership.
    static void setShared(KBXSettings *settings);

    QVariant value(const QString &key) const;
    QString string(const QString &key) const; // null when absent or not text
    bool contains(const QString &key) const;
    void setValue(const QString &key, const QVariant &value);
    void setString(const QString &key, const QString &value);
    void remove(const QString &key);

    // Dates are stored as milliseconds since 1970 (UTC), which round-trips exactly.
    // An invalid date removes the key.
    void setDate(const QString &key, const QDateTime &value);
    QDateTime date(const QString &key) const; // invalid when absent

    // Writes pending changes to disk now ("synchronize").
    bool flush();
    QString filePath() const;

Q_SIGNALS:
    void changed(const QString &key);

private:
    mutable QMutex m_mutex;
    std::unique_ptr<QSettings> m_settings;
};
