// The Secret Service back end. libsecret's synchronous calls run on a worker
// thread with a GCancellable; the caller waits at most the time-out, then cancels,
// and gives up on the worker if it still does not return (it finishes on its own
// and frees its state). So a locked keyring that wants to prompt, a bus without a
// Secret Service or a bus that does not answer all end in an error, never a hang.
//
// libsecret (with GIO and GObject under it) is loaded when the keyring is first
// asked, not at start: a start without a signed-in account never needs it. Without
// the library every operation reports the Secret Service as unavailable.
#include "platform/KBXSecretStore.h"

#include "util/KBXLibraryLoader.h"
#include "util/KBXLog.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>


namespace {

// The functions of libsecret and of the GIO and GObject libraries it brings along.
struct LibSecret {
    gboolean (*storeSync)(const SecretSchema *, const gchar *, const gchar *, const gchar *, GCancellable *,
                          GError **, ...);
    gchar *(*lookupSync)(const SecretSchema *, GCancellable *, GError **, ...);
    SecretService *(*serviceGetSync)(SecretServiceFlags, GCancellable *, GError **);
    GHashTable *(*attributesBuild)(const SecretSchema *, ...);
    gboolean (*searchPathsSync)(SecretService *, const SecretSchema *, GHashTable *, GCancellable *, gchar ***,
                                gchar ***, GError **);
    gboolean (*clearSync)(const SecretSchema *, GCancellable *, GError **, ...);
    void (*passwordFree)(gchar *);
    GCancellable *(*cancellableNew)();
    void (*cancellableCancel)(GCancellable *);
    void (*objectUnref)(gpointer);
    void (*hashTableUnref)(GHashTable *);
    void (*strfreev)(gchar **);
    GQuark (*dbusErrorQuark)();
    GQuark (*ioErrorQuark)();
};

// The loaded functions, or null when libsecret could not be loaded.
const LibSecret *libsecret()
{
    static LibSecret functions{};
    static bool loaded = false;
    static std::once_flag once;
    std::call_once(once, [] {
        QString reason;
        void *library = kbxOpenLibrary({"libsecret-1.so.0"}, &reason);
        if (!library) {
            KBXLogError(QStringLiteral("keychain: libsecret could not be loaded (%1)").arg(reason));
            return;
        }
        LibSecret &f = functions;
        loaded = kbxResolve(library, "secret_password_store_sync", &f.storeSync)
            && kbxResolve(library, "secret_password_lookup_sync", &f.lookupSync)
            && kbxResolve(library, "secret_service_get_sync", &f.serviceGetSync)
            && kbxResolve(library, "secret_attributes_build", &f.attributesBuild)
            && kbxResolve(library, "secret_service_search_for_dbus_paths_sync", &f.searchPathsSync)
            && kbxResolve(library, "secret_password_clear_sync", &f.clearSync)
            && kbxResolve(library, "secret_password_free", &f.passwordFree)
            && kbxResolve(library, "g_cancellable_new", &f.cancellableNew)
            && kbxResolve(library, "g_cancellable_cancel", &f.cancellableCancel)
            && kbxResolve(library, "g_object_unref", &f.objectUnref)
            && kbxResolve(library, "g_hash_table_unref", &f.hashTableUnref)
            && kbxResolve(library, "g_strfreev", &f.strfreev)
            && kbxResolve(library, "g_dbus_error_quark", &f.dbusErrorQuark)
            && kbxResolve(library, "g_io_error_quark", &f.ioErrorQuark);
        if (!loaded)
            KBXLogError(QStringLiteral("keychain: the libsecret found lacks a function the program needs"));
    });
    return loaded ? &functions : nullptr;
}

const SecretSchema *passwordSchema()
{
    // DONT_MATCH_NAME: look items up by service and account alone, whoever stored them.
    static const SecretSchema schema = {
        "in.korbex.Password",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

// What one libsecret call leaves behind. Shared by the caller and the worker, so
// either may be the last to let go.
struct Call {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    const LibSecret &lib = *libsecret(); // loaded before any call is made
    GCancellable *cancellable = lib.cancellableNew();
    gchar *secret = nullptr;
    gboolean ok = FALSE;
    GError *error = nullptr;

    ~Call()
    {
        if (secret)
            lib.passwordFree(secret);
        if (error)
            g_error_free(error);
        lib.objectUnref(cancellable);
    }
};

struct Outcome {
    std::shared_ptr<Call> call; // null when the worker did not come back in time
    bool timedOut = false;
};

Outcome runBounded(std::function<void(Call &)> body, int timeoutMs)
{
    if (!libsecret())
        return {};
    auto call = std::make_shared<Call>();
    std::thread([call, body = std::move(body)]() {
        body(*call);
        std::lock_guard<std::mutex> lock(call->mutex);
        call->done = true;
        call->finished.notify_all();
    }).detach();

    std::unique_lock<std::mutex> lock(call->mutex);
    const auto isDone = [&] { return call->done; };
    if (call->finished.wait_for(lock, std::chrono::milliseconds(timeoutMs), isDone))
        return {call, false};
    call->lib.cancellableCancel(call->cancellable);
    // Cancelling normally ends the call at once; give it a moment, then leave it.
    if (call->finished.wait_for(lock, std::chrono::milliseconds(1000), isDone))
        return {call, true};
    return {nullptr, true};
}

QByteArray utf8(const QString &text) { return text.toUtf8(); }

} // namespace

KBXLibSecretStore::KBXLibSecretStore(QString service, int timeoutMs)
    : KBXSecretStore(std::move(service))
    , m_timeoutMs(timeoutMs > 0 ? timeoutMs : defaultTimeoutMs())
{
}

int KBXLibSecretStore::defaultTimeoutMs()
{
    const bool display = !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    return display ? 60000 : 5000;
}

namespace {
// Turns a failed call into the keychain error, and logs it. Null when the call succeeded.
KBXOptError errorOf(const Outcome &outcome, const char *operation, const QString &account, int timeoutMs)
{
    KBXError error(QString::fromLatin1(KBXErrorDomain::Keychain), 0);
    if (!outcome.call && !outcome.timedOut) {
        error.code = KBXSecretStoreError::Unavailable;
        error.description = QStringLiteral("The Secret Service is not available (libsecret is not installed).");
    } else if (outcome.timedOut) {
        error.code = KBXSecretStoreError::TimedOut;
        error.description = QStringLiteral("The Secret Service did not answer within %1 ms "
                                           "(is the keyring locked or the service stuck?).").arg(timeoutMs);
    } else if (outcome.call->error) {
        const GError *e = outcome.call->error;
        const LibSecret &lib = outcome.call->lib;
        const bool unreachable = e->domain == lib.dbusErrorQuark() || e->domain == lib.ioErrorQuark()
            || e->domain == G_SPAWN_ERROR;
        error.code = unreachable ? KBXSecretStoreError::Unavailable : KBXSecretStoreError::Failed;
        error.description = unreachable ? QStringLiteral("The Secret Service is not available.")
                                        : QStringLiteral("The Secret Service reported an error.");
        error.failureReason = QString::fromUtf8(e->message);
    } else {
        return std::nullopt;
    }
    KBXLogError(QStringLiteral("keychain: %1 for account %2 failed: %3 %4")
                    .arg(QLatin1String(operation), account, error.description, error.failureReason));
    return error;
}
} // namespace

KBXOptError KBXLibSecretStore::setPassword(const QString &account, const QString &password)
{
    const QByteArray svc = utf8(service()), acc = utf8(account), pw = utf8(password);
    const QByteArray label = utf8(QStringLiteral("%1 (%2)").arg(service(), account));
    const Outcome outcome = runBounded([svc, acc, pw, label](Call &call) {
        call.ok = call.lib.storeSync(passwordSchema(), SECRET_COLLECTION_DEFAULT, label.constData(), pw.constData(),
                                     call.cancellable, &call.error, "service", svc.constData(), "account",
                                     acc.constData(), nullptr);
    }, m_timeoutMs);
    if (auto error = errorOf(outcome, "storing the password", account, m_timeoutMs))
        return error;
    if (!outcome.call->ok) {
        KBXError error(QString::fromLatin1(KBXErrorDomain::Keychain), KBXSecretStoreError::Failed,
                       QStringLiteral("The password could not be stored."));
        KBXLogError(QStringLiteral("keychain: storing the password for account %1 failed").arg(account));
        return error;
    }
    return std::nullopt;
}

std::optional<QString> KBXLibSecretStore::password(const QString &account, KBXOptError *error)
{
    if (error)
        error->reset();
    const QByteArray svc = utf8(service()), acc = utf8(account);
    const Outcome outcome = runBounded([svc, acc](Call &call) {
        call.secret = call.lib.lookupSync(passwordSchema(), call.cancellable, &call.error, "service",
                                          svc.constData(), "account", acc.constData(), nullptr);
    }, m_timeoutMs);
    if (auto e = errorOf(outcome, "reading the password", account, m_timeoutMs)) {
        if (error)
            *error = e;
        return std::nullopt;
    }
    if (!outcome.call->secret)
        return std::nullopt; // no such item
    return QString::fromUtf8(outcome.call->secret);
}

bool KBXLibSecretStore::hasPassword(const QString &account, KBXOptError *error)
{
    if (error)
        error->reset();
    const QByteArray svc = utf8(service()), acc = utf8(account);
    const Outcome outcome = runBounded([svc, acc](Call &call) {
        // Only the paths of the matching items: no item objects with their
        // properties, no session, no unlocking.
        const LibSecret &lib = call.lib;
        SecretService *secrets = lib.serviceGetSync(SECRET_SERVICE_NONE, call.cancellable, &call.error);
        if (!secrets)
            return;
        GHashTable *attributes =
            lib.attributesBuild(passwordSchema(), "service", svc.constData(), "account", acc.constData(), nullptr);
        gchar **unlocked = nullptr;
        gchar **locked = nullptr;
        if (lib.searchPathsSync(secrets, passwordSchema(), attributes, call.cancellable, &unlocked, &locked, &call.error))
            call.ok = (unlocked && unlocked[0]) || (locked && locked[0]);
        lib.strfreev(unlocked);
        lib.strfreev(locked);
        lib.hashTableUnref(attributes);
        lib.objectUnref(secrets);
    }, m_timeoutMs);
    if (auto e = errorOf(outcome, "looking for the password", account, m_timeoutMs)) {
        if (error)
            *error = e;
        return false;
    }
    return outcome.call->ok;
}

KBXOptError KBXLibSecretStore::deletePassword(const QString &account)
{
    const QByteArray svc = utf8(service()), acc = utf8(account);
    const Outcome outcome = runBounded([svc, acc](Call &call) {
        call.ok = call.lib.clearSync(passwordSchema(), call.cancellable, &call.error, "service", svc.constData(),
                                     "account", acc.constData(), nullptr);
    }, m_timeoutMs);
    return errorOf(outcome, "deleting the password", account, m_timeoutMs);
}
