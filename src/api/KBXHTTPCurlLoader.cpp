// libcurl, loaded when the HTTP layer first uses it rather than when the program
// starts: libcurl and the libraries it needs (TLS, HTTP/2, IDN, Kerberos, LDAP, ...)
// cost start-up time and memory that a start without network traffic (no account
// signed in, the store's figures on display) never needs.
//
// The program is linked against these definitions of the libcurl functions it
// calls, not against libcurl; each one loads libcurl (once, thread-safe) and calls
// its function of that name. Without libcurl every call fails as libcurl's own
// failures do (a null handle, CURLE_FAILED_INIT) and one error is logged.
//
// A libcurl function used anywhere in the program must be listed here; the link
// fails with an undefined reference until it is.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include "util/KBXLibraryLoader.h"
#include "util/KBXLog.h"

#include <QString>

#include <cstdarg>
#include <mutex>


namespace {
struct Curl {
    CURLcode (*global_init)(long);
    CURL *(*easy_init)();
    CURLcode (*easy_setopt)(CURL *, CURLoption, ...);
    CURLcode (*easy_getinfo)(CURL *, CURLINFO, ...);
    void (*easy_cleanup)(CURL *);
    void (*easy_reset)(CURL *);
    const char *(*easy_strerror)(CURLcode);
    CURLM *(*multi_init)();
    CURLMcode (*multi_add_handle)(CURLM *, CURL *);
    CURLMcode (*multi_remove_handle)(CURLM *, CURL *);
    CURLMcode (*multi_perform)(CURLM *, int *);
    CURLMcode (*multi_poll)(CURLM *, struct curl_waitfd[], unsigned int, int, int *);
    CURLMcode (*multi_wakeup)(CURLM *);
    CURLMsg *(*multi_info_read)(CURLM *, int *);
    CURLMcode (*multi_cleanup)(CURLM *);
    const char *(*multi_strerror)(CURLMcode);
    CURLSH *(*share_init)();
    CURLSHcode (*share_setopt)(CURLSH *, CURLSHoption, ...);
    CURLSHcode (*share_cleanup)(CURLSH *);
    struct curl_slist *(*slist_append)(struct curl_slist *, const char *);
    void (*slist_free_all)(struct curl_slist *);
};

// The loaded library's functions, or null when it could not be loaded.
const Curl *curl()
{
    static Curl functions{};
    static bool loaded = false;
    static std::once_flag once;
    std::call_once(once, [] {
        QString reason;
        void *library = kbxOpenLibrary({"libcurl.so.4"}, &reason);
        if (!library) {
            KBXLogError(QStringLiteral("libcurl could not be loaded (%1); nothing can be sent over the network").arg(reason));
            return;
        }
        Curl &f = functions;
        loaded = kbxResolve(library, "curl_global_init", &f.global_init) && kbxResolve(library, "curl_easy_init", &f.easy_init)
            && kbxResolve(library, "curl_easy_setopt", &f.easy_setopt) && kbxResolve(library, "curl_easy_getinfo", &f.easy_getinfo)
            && kbxResolve(library, "curl_easy_cleanup", &f.easy_cleanup) && kbxResolve(library, "curl_easy_reset", &f.easy_reset)
            && kbxResolve(library, "curl_easy_strerror", &f.easy_strerror) && kbxResolve(library, "curl_multi_init", &f.multi_init)
            && kbxResolve(library, "curl_multi_add_handle", &f.multi_add_handle)
            && kbxResolve(library, "curl_multi_remove_handle", &f.multi_remove_handle)
            && kbxResolve(library, "curl_multi_perform", &f.multi_perform) && kbxResolve(library, "curl_multi_poll", &f.multi_poll)
            && kbxResolve(library, "curl_multi_wakeup", &f.multi_wakeup)
            && kbxResolve(library, "curl_multi_info_read", &f.multi_info_read)
            && kbxResolve(library, "curl_multi_cleanup", &f.multi_cleanup)
            && kbxResolve(library, "curl_multi_strerror", &f.multi_strerror)
            && kbxResolve(library, "curl_share_init", &f.share_init) && kbxResolve(library, "curl_share_setopt", &f.share_setopt)
            && kbxResolve(library, "curl_share_cleanup", &f.share_cleanup)
            && kbxResolve(library, "curl_slist_append", &f.slist_append)
            && kbxResolve(library, "curl_slist_free_all", &f.slist_free_all);
        if (!loaded)
            KBXLogError(QStringLiteral("The libcurl found lacks a function the program needs; nothing can be sent over the network"));
    });
    return loaded ? &functions : nullptr;
}
} // namespace

extern "C" {

CURLcode curl_global_init(long flags)
{
    const Curl *f = curl();
    return f ? f->global_init(flags) : CURLE_FAILED_INIT;
}

CURL *curl_easy_init()
{
    const Curl *f = curl();
    return f ? f->easy_init() : nullptr;
}

// The one argument after the option is a long, a curl_off_t or a pointer (object,
// callback or blob), as the option's number range says.
CURLcode curl_easy_setopt(CURL *handle, CURLoption option, ...)
{
    const Curl *f = curl();
    if (!f)
        return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode rc;
    const int type = int(option) / 10000 * 10000;
    if (type == CURLOPTTYPE_LONG) {
        const long value = va_arg(args, long);
        rc = f->easy_setopt(handle, option, value);
    } else if (type == CURLOPTTYPE_OFF_T) {
        const curl_off_t value = va_arg(args, curl_off_t);
        rc = f->easy_setopt(handle, option, value);
    } else {
        void *value = va_arg(args, void *);
        rc = f->easy_setopt(handle, option, value);
    }
    va_end(args);
    return rc;
}

// Every CURLINFO takes one pointer to where the value goes.
CURLcode curl_easy_getinfo(CURL *handle, CURLINFO info, ...)
{
    const Curl *f = curl();
    if (!f)
        return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    void *out = va_arg(args, void *);
    va_end(args);
    return f->easy_getinfo(handle, info, out);
}

void curl_easy_cleanup(CURL *handle)
{
    if (const Curl *f = curl())
        f->easy_cleanup(handle);
}

void curl_easy_reset(CURL *handle)
{
    if (const Curl *f = curl())
        f->easy_reset(handle);
}

const char *curl_easy_strerror(CURLcode code)
{
    const Curl *f = curl();
    return f ? f->easy_strerror(code) : "libcurl could not be loaded";
}

CURLM *curl_multi_init()
{
    const Curl *f = curl();
    return f ? f->multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM *multi, CURL *handle)
{
    const Curl *f = curl();
    return f ? f->multi_add_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM *multi, CURL *handle)
{
    const Curl *f = curl();
    return f ? f->multi_remove_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM *multi, int *running)
{
    const Curl *f = curl();
    return f ? f->multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM *multi, struct curl_waitfd extra[], unsigned int extraCount, int timeoutMs, int *ret)
{
    const Curl *f = curl();
    return f ? f->multi_poll(multi, extra, extraCount, timeoutMs, ret) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM *multi)
{
    const Curl *f = curl();
    return f ? f->multi_wakeup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg *curl_multi_info_read(CURLM *multi, int *queued)
{
    const Curl *f = curl();
    return f ? f->multi_info_read(multi, queued) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM *multi)
{
    const Curl *f = curl();
    return f ? f->multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

const char *curl_multi_strerror(CURLMcode code)
{
    const Curl *f = curl();
    return f ? f->multi_strerror(code) : "libcurl could not be loaded";
}

CURLSH *curl_share_init()
{
    const Curl *f = curl();
    return f ? f->share_init() : nullptr;
}

// CURLSHOPT_SHARE and CURLSHOPT_UNSHARE take an int (curl_lock_data); the lock
// callbacks and the user data a pointer.
CURLSHcode curl_share_setopt(CURLSH *share, CURLSHoption option, ...)
{
    const Curl *f = curl();
    if (!f)
        return CURLSHE_NOT_BUILT_IN;
    va_list args;
    va_start(args, option);
    CURLSHcode rc;
    if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
        const int value = va_arg(args, int);
        rc = f->share_setopt(share, option, value);
    } else {
        void *value = va_arg(args, void *);
        rc = f->share_setopt(share, option, value);
    }
    va_end(args);
    return rc;
}

CURLSHcode curl_share_cleanup(CURLSH *share)
{
    const Curl *f = curl();
    return f ? f->share_cleanup(share) : CURLSHE_INVALID;
}

struct curl_slist *curl_slist_append(struct curl_slist *list, const char *text)
{
    const Curl *f = curl();
    return f ? f->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist *list)
{
    if (const Curl *f = curl())
        f->slist_free_all(list);
}

} // extern "C"
