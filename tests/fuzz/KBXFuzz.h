#pragma once

// Shared by the fuzz targets: the entry point libFuzzer calls, one-time set-up and
// a check that stops the run with a message (a finding, like a sanitizer report).

#include "util/KBXLog.h"

#include <QByteArray>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace KBXFuzz {

// The input as bytes, without copying.
inline QByteArray bytes(const uint8_t *data, size_t size)
{
    return QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
}

// Quiet logging, once per process: the parsers log what they skip.
inline void setUpOnce()
{
    static const bool done = [] {
        KBXLog::setLevel(KBXLogLevel::Off);
        return true;
    }();
    (void)done;
}

[[noreturn]] inline void fail(const char *file, int line, const char *what)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

} // namespace KBXFuzz

#define KBX_FUZZ_CHECK(cond) \
    do { \
        if (!(cond)) \
            KBXFuzz::fail(__FILE__, __LINE__, #cond); \
    } while (false)
