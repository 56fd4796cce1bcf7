#pragma once

#include <QString>

#include <initializer_list>

#include <dlfcn.h>

// Libraries loaded when first used rather than when the program starts (libcurl,
// libcrypto, libsecret): each loader opens its library once and looks its
// functions up by name.

// A library binds to its own dependencies before the program's: its symbols are
// looked up in its own tree first, which costs far less than walking the
// program's long list of libraries for each of them (libcurl's tree alone binds
// tens of thousands). The sanitizer runtimes refuse that order; their builds keep
// the default one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KBX_LIBRARY_OWN_SCOPE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KBX_LIBRARY_OWN_SCOPE 0
#endif
#endif
#ifndef KBX_LIBRARY_OWN_SCOPE
#define KBX_LIBRARY_OWN_SCOPE 1
#endif

// The first of `names` that loads (locally: its symbols stay out of the program's
// namespace), or null with dlerror()'s reason in `error`.
inline void *kbxOpenLibrary(std::initializer_list<const char *> names, QString *error)
{
    constexpr int flags = RTLD_NOW | RTLD_LOCAL | (KBX_LIBRARY_OWN_SCOPE ? RTLD_DEEPBIND : 0);
    for (const char *name : names) {
        if (void *library = dlopen(name, flags))
            return library;
        if (error)
            *error = QString::fromLocal8Bit(dlerror());
    }
    return nullptr;
}

// Sets `fn` to the library's function `name`; false when the library lacks it.
template <typename Fn>
bool kbxResolve(void *library, const char *name, Fn *fn)
{
    *fn = reinterpret_cast<Fn>(dlsym(library, name));
    return *fn != nullptr;
}
