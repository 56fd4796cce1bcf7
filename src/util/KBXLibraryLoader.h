#pragma once

#include <QString>

#include <initializer_list>

#include <dlfcn.h>

// Libraries loaded when first used rather than when the program starts (libcurl,
// libcrypto, libsecret): each loader opens its library once and looks its
// functions up by name.

// The first of `names` that loads (locally: its symbols stay out of the program's
// namespace), or null with dlerror()'s reason in `error`.
inline void *kbxOpenLibrary(std::initializer_list<const char *> names, QString *error)
{
    for (const char *name : names) {
        if (void *library = dlopen(name, RTLD_NOW | RTLD_LOCAL))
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
