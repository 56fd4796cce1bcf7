/*
 * Holds the process-wide secret store and the in-memory store used by tests. shared() builds a
 * libsecret-backed store on first use under a mutex. setShared() replaces it, and passing null
 * makes the next shared() build a fresh libsecret store. The memory store keeps a hash guarded by
 * its own mutex. setUnavailable() makes every operation fail with a logged Unavailable error.
 * setLocked() only hides passwords from password(), while hasPassword() still finds them.
 */
#include "platform/KBXSecretStore.h"

#include "util/KBXLog.h"

namespace {
std::mutex g_sharedMutex;
std::shared_ptr<KBXSecretStore> g_shared;
} // namespace

KBXSecretStore::KBXSecretStore(QString service)
    : m_service(std::move(service))
{
}

KBXSecretStore::~KBXSecretStore() = default;

std::shared_ptr<KBXSecretStore> KBXSecretStore::shared()
{
    std::lock_guard<std::mutex> lock(g_sharedMutex);
    // Also rebuilds the store after setShared(nullptr).
    if (!g_shared)
        g_shared = std::make_shared<KBXLibSecretStore>();
    return g_shared;
}

void KBXSecretStore::setShared(std::shared_ptr<KBXSecretStore> store)
{
    std::lock_guard<std::mutex> lock(g_sharedMutex);
    g_shared = std::move(store);
}

KBXOptError KBXMemorySecretStore::setPassword(const QString &account, const QString &password)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_unavailable)
        return unavailableError();
    m_items.insert(account, password);
    return std::nullopt;
}

std::optional<QString> KBXMemorySecretStore::password(const QString &account, KBXOptError *error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Cleared first, so an error from an earlier call never survives a successful one.
    if (error)
        error->reset();
    if (m_unavailable) {
        if (error)
            *error = unavailableError();
        return std::nullopt;
    }
    const auto it = m_items.constFind(account);
    // A locked store gives neither the password nor an error, matching a dismissed unlock prompt,
    // while hasPassword() still answers true.
    if (it == m_items.constEnd() || m_locked)
        return std::nullopt;
    return *it;
}

bool KBXMemorySecretStore::hasPassword(const QString &account, KBXOptError *error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (error)
        error->reset();
    if (m_unavailable) {
        if (error)
            *error = unavailableError();
        return false;
    }
    return m_items.contains(account);
}

KBXOptError KBXMemorySecretStore::deletePassword(const QString &account)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_unavailable)
        return unavailableError();
    // Removing an account that has no item changes nothing and is success.
    m_items.remove(account);
    return std::nullopt;
}

void KBXMemorySecretStore::setUnavailable(bool unavailable)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_unavailable = unavailable;
}

void KBXMemorySecretStore::setLocked(bool locked)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_locked = locked;
}

QHash<QString, QString> KBXMemorySecretStore::items() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items;
}

KBXOptError KBXMemorySecretStore::unavailableError() const
{
    const KBXError error(QString::fromLatin1(KBXErrorDomain::Keychain), KBXSecretStoreError::Unavailable,
                         QStringLiteral("The secret store is not available."));
    // Every operation refused as unavailable logs its own line.
    KBXLogError(QStringLiteral("keychain: %1").arg(error.description));
    return error;
}
