#pragma once

#include "util/KBXError.h"

#include <QHash>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

// Error codes of the keychain domain (KBXErrorDomain::Keychain).
namespace KBXSecretStoreError {
inline constexpr qint64 Unavailable = 1; // no Secret Service reachable
inline constexpr qint64 TimedOut = 2;    // it did not answer in time (locked, prompting, stuck)
inline constexpr qint64 Failed = 3;      // it answered with an error
inline constexpr qint64 NoItem = 4;      // nothing is stored for the account (where a caller needs an item)
} // namespace KBXSecretStoreError

// Password items keyed by service and account, the program's keychain. Every call
// returns in bounded time; a store that cannot be reached gives an error (and logs
// it), never a hang. Reading or deleting a missing item is not an error.
class KBXSecretStore
{
public:
    static constexpr auto DefaultService = "Korbex";

    explicit KBXSecretStore(QString service = QString::fromLatin1(DefaultService));
    virtual ~KBXSecretStore();

    QString service() const { return m_service; }

    // Stores password for account, replacing an earlier item of that account.
    virtual KBXOptError setPassword(const QString &account, const QString &password) = 0;
    // The stored password; none when there is no item or on error (then *error is set).
    virtual std::optional<QString> password(const QString &account, KBXOptError *error = nullptr) = 0;
    // Whether the account has an item, without reading its secret; false on error
    // (then *error is set). A locked item counts: it exists.
    virtual bool hasPassword(const QString &account, KBXOptError *error = nullptr) = 0;
    // Removes the account's item; a missing item is success.
    virtual KBXOptError deletePassword(const QString &account) = 0;

    // The process-wide store (the Secret Service unless a test replaced it).
    static std::shared_ptr<KBXSecretStore> shared();
    // Replaces the process-wide store; null restores the Secret Service one.
    static void setShared(std::shared_ptr<KBXSecretStore> store);

private:
    QString m_service;
};

// The Secret Service (GNOME Keyring, KWallet and others) through libsecret. Items
// carry the attributes "service" and "account" and go to the default collection,
// so `secret-tool lookup service Korbex account EMAIL` prints the stored text.
class KBXLibSecretStore : public KBXSecretStore
{
public:
    // timeoutMs bounds every call; 0 picks defaultTimeoutMs().
    explicit KBXLibSecretStore(QString service = QString::fromLatin1(DefaultService), int timeoutMs = 0);

    // 5 s without a display. With one, the keyring may ask the user to unlock it,
    // so the wait is long enough to type a password (60 s).
    static int defaultTimeoutMs();

    KBXOptError setPassword(const QString &account, const QString &password) override;
    std::optional<QString> password(const QString &account, KBXOptError *error = nullptr) override;
    // Asks only for the paths of matching items: no session with the service is
    // opened and a locked keyring is not asked to unlock.
    bool hasPassword(const QString &account, KBXOptError *error = nullptr) override;
    KBXOptError deletePassword(const QString &account) override;

    int timeoutMs() const { return m_timeoutMs; }

private:
    int m_timeoutMs;
};

// An in-memory store for tests; it can be told to act as if unreachable.
class KBXMemorySecretStore : public KBXSecretStore
{
public:
    using KBXSecretStore::KBXSecretStore;

    KBXOptError setPassword(const QString &account, const QString &password) override;
    std::optional<QString> password(const QString &account, KBXOptError *error = nullptr) override;
    bool hasPassword(const QString &account, KBXOptError *error = nullptr) override;
    KBXOptError deletePassword(const QString &account) override;

    void setUnavailable(bool unavailable);
    // While locked, items are found but not given, as by a keyring whose unlock
    // prompt was dismissed: password() has none and no error.
    void setLocked(bool locked);
    QHash<QString, QString> items() const;

private:
    KBXOptError unavailableError() const;

    mutable std::mutex m_mutex;
    QHash<QString, QString> m_items;
    bool m_unavailable = false;
    bool m_locked = false;
};
