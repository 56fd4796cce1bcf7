/*
 * Mints and checks version-1 Hashcash stamps with SHA-1. mint builds the fixed prefix from the bit
 * count, the UTC time and the challenge, then appends decimal counters from 0 upward until a
 * digest passes the same bit test that hasLeadingZeroBits uses.
 */
#include "api/KBXHashcash.h"

#include <QTimeZone>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <memory>

namespace KBXHashcash {

namespace {
bool digestHasZeroBits(const unsigned char *digest, int bits)
{
    // For bits 12, byte 0 must be zero; rest is then 4, so the top four bits of byte 1 must be
    // zero. When rest is 0, the byte after the whole ones is never read.
    const int whole = bits / 8;
    for (int i = 0; i < whole; ++i)
        if (digest[i] != 0)
            return false;
    const int rest = bits % 8;
    return rest == 0 || (digest[whole] >> (8 - rest)) == 0;
}
} // namespace

bool hasLeadingZeroBits(const QByteArray &stamp, int bits)
{
    // Keeps reads inside the 20-byte digest; a request for 0 bits always passes.
    if (bits < 0 || bits > SHA_DIGEST_LENGTH * 8)
        return false;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(stamp.constData()), size_t(stamp.size()), digest);
    return digestHasZeroBits(digest, bits);
}

std::optional<QByteArray> mint(int bits, const QString &challenge, const QDateTime &when)
{
    // A colon or a line break in the challenge would change the stamp's field layout.
    if (bits < 0 || bits > MaxBits || challenge.contains(QLatin1Char(':')) || challenge.contains(QLatin1Char('\n'))
        || challenge.contains(QLatin1Char('\r')))
        return std::nullopt;
    const QByteArray prefix = "1:" + QByteArray::number(bits) + ':'
        + when.toUTC().toString(QStringLiteral("yyyyMMddHHmmss")).toLatin1() + ':'
        + challenge.toUtf8() + "::";
    // The prefix is hashed once; each counter only continues from that state.
    using Ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
    Ctx base(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    Ctx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!base || !ctx || EVP_DigestInit_ex(base.get(), EVP_sha1(), nullptr) != 1
        || EVP_DigestUpdate(base.get(), prefix.constData(), size_t(prefix.size())) != 1)
        return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    char counter[24];
    // With at most 32 bits a stamp is found long before the counter runs out: the
    // chance that 2^40 counters all fail is below e^-256.
    for (quint64 n = 0;; ++n) {
        // The counter is written as plain decimal text, so n=42 appends "42".
        const int len = std::snprintf(counter, sizeof counter, "%llu", static_cast<unsigned long long>(n));
        if (EVP_MD_CTX_copy_ex(ctx.get(), base.get()) != 1 || EVP_DigestUpdate(ctx.get(), counter, size_t(len)) != 1
            || EVP_DigestFinal_ex(ctx.get(), digest, nullptr) != 1)
            return std::nullopt;
        if (digestHasZeroBits(digest, bits))
            return prefix + QByteArray(counter, len);
    }
}

} // namespace KBXHashcash
