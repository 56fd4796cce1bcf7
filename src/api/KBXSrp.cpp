/*
 * Computes the client side of an SRP-6a sign-in with SHA-256 over a fixed 2048-bit group and
 * generator 2. passwordKey stretches the password. The Math functions carry every number as
 * big-endian bytes through OpenSSL big numbers and return empty bytes on failure. Client ties
 * these together: it draws or takes its private exponent a and publishes A, then one
 * processChallenge call turns salt, B and the password key into x, S, K and the proofs M1 and M2.
 * Secrets go through cleanse as soon as they are used, and the exponent is spent after that single
 * call.
 */
#include "api/KBXSrp.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace KBXSrp {

namespace {

// A name for EVP_get_digestbyname, which Math::hash looks up.
const char *const Digest = "SHA256";

// RFC 5054, appendix A: the 2048-bit group.
const char *const PrimeHex =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13DD52312AB4B0331"
    "0DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B855F97993EC975EEAA80D740ADBF4"
    "FF747359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748544523B524"
    "B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8"
    "E9DBFBB694B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73";

// A big number that wipes itself when it goes.
struct Bn {
    // Null when allocation fails, which the byte constructor and several callers check.
    BIGNUM *p = BN_new();
    Bn() = default;
    explicit Bn(const QByteArray &bytes)
    {
        if (p)
            BN_bin2bn(reinterpret_cast<const unsigned char *>(bytes.constData()), int(bytes.size()), p);
    }
    // Zeroes the number's memory before freeing it, since several of these numbers hold secrets.
    ~Bn() { BN_clear_free(p); }
    Bn(const Bn &) = delete;
    Bn &operator=(const Bn &) = delete;
    operator BIGNUM *() const { return p; }
    QByteArray bytes() const
    {
        // A value of zero gives an empty array, which callers read as failure.
        QByteArray out(BN_num_bytes(p), '\0');
        BN_bn2bin(p, reinterpret_cast<unsigned char *>(out.data()));
        return out;
    }
};

struct Ctx {
    BN_CTX *p = BN_CTX_new();
    ~Ctx() { BN_CTX_free(p); }
    operator BN_CTX *() const { return p; }
};

} // namespace

std::optional<Protocol> protocolFromName(const QString &name)
{
    if (name == QLatin1String("s2k"))
        return Protocol::S2k;
    if (name == QLatin1String("s2k_fo"))
        return Protocol::S2kFo;
    return std::nullopt;
}

QString protocolName(Protocol protocol)
{
    // Any value other than S2k is named "s2k_fo".
    return protocol == Protocol::S2k ? QStringLiteral("s2k") : QStringLiteral("s2k_fo");
}

void cleanse(QByteArray &secret)
{
    if (!secret.isEmpty()) {
        // Gives this array a buffer of its own first, so the zeroing touches only it and not other
        // arrays sharing the data.
        secret.detach();
        OPENSSL_cleanse(secret.data(), size_t(secret.size()));
    }
    secret.clear();
}

QByteArray passwordKey(const QByteArray &password, const QByteArray &salt, int iterations, Protocol protocol)
{
    if (iterations < 1)
        return {};
    QByteArray digest = Math::hash(Digest, {password});
    if (protocol == Protocol::S2kFo) {
        // S2kFo feeds PBKDF2 the 64 lower-case hex characters instead of the 32 raw digest bytes.
        QByteArray hex = digest.toHex();
        cleanse(digest);
        digest = std::move(hex);
    }
    QByteArray key(32, '\0');
    const int ok = PKCS5_PBKDF2_HMAC(digest.constData(), int(digest.size()),
                                     reinterpret_cast<const unsigned char *>(salt.constData()), int(salt.size()),
                                     iterations, EVP_sha256(), int(key.size()), reinterpret_cast<unsigned char *>(key.data()));
    cleanse(digest);
    // On failure the key is zeroed and emptied, so callers see an empty result.
    if (ok != 1)
        cleanse(key);
    return key;
}

QByteArray groupPrime()
{
    return QByteArray::fromHex(PrimeHex);
}

// ---------------------------------------------------------------------------
// The formulas

namespace Math {

QByteArray hash(const char *digest, const QList<QByteArray> &parts)
{
    // The parts are hashed as one concatenation; an unknown digest name or any failing step gives
    // empty bytes.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const EVP_MD *md = EVP_get_digestbyname(digest);
    if (!ctx || !md || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        return {};
    for (const QByteArray &part : parts)
        if (EVP_DigestUpdate(ctx.get(), part.constData(), size_t(part.size())) != 1)
            return {};
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1)
        return {};
    return QByteArray(reinterpret_cast<const char *>(out), int(len));
}

QByteArray trimmed(const QByteArray &value)
{
    qsizetype i = 0;
    // All-zero input, including zero itself, trims to an empty array.
    while (i < value.size() && value.at(i) == '\0')
        ++i;
    return value.mid(i);
}

QByteArray pad(const QByteArray &value, const QByteArray &prime)
{
    const QByteArray t = trimmed(value);
    const qsizetype width = trimmed(prime).size();
    // For an N of 256 bytes, the value 0x02 becomes 255 zero bytes followed by 0x02; a value that
    // is already as long or longer is returned trimmed, not cut.
    return t.size() >= width ? t : QByteArray(width - t.size(), '\0') + t;
}

QByteArray power(const QByteArray &base, const QByteArray &exponent, const QByteArray &prime)
{
    Ctx ctx;
    Bn b(base), e(exponent), n(prime), r;
    // A zero modulus is refused before OpenSSL is asked to reduce by it.
    if (!ctx.p || !r.p || BN_is_zero(n) || BN_mod_exp(r, b, e, n, ctx) != 1)
        return {};
    return r.bytes();
}

QByteArray multiplier(const char *digest, const QByteArray &prime, const QByteArray &generator)
{
    return trimmed(hash(digest, {trimmed(prime), pad(generator, prime)}));
}

QByteArray scrambler(const char *digest, const QByteArray &a, const QByteArray &b, const QByteArray &prime)
{
    return trimmed(hash(digest, {pad(a, prime), pad(b, prime)}));
}

QByteArray clientSecret(const QByteArray &prime, const QByteArray &generator, const QByteArray &k,
                        const QByteArray &privateExponent, const QByteArray &serverPublicKey, const QByteArray &x,
                        const QByteArray &u)
{
    Ctx ctx;
    Bn n(prime), g(generator), kb(k), a(privateExponent), b(serverPublicKey), xb(x), ub(u);
    Bn gx, kgx, base, exponent, s;
    if (!ctx.p || !s.p || !exponent.p || BN_is_zero(n))
        return {};
    // Marks the secret a, x and the exponent built from them for constant-time arithmetic.
    BN_set_flags(a, BN_FLG_CONSTTIME);
    BN_set_flags(xb, BN_FLG_CONSTTIME);
    BN_set_flags(exponent, BN_FLG_CONSTTIME);
    // base = (B - k * g^x) mod N, exponent = a + u * x
    if (BN_mod_exp(gx, g, xb, n, ctx) != 1 || BN_mod_mul(kgx, kb, gx, n, ctx) != 1
        || BN_mod_sub(base, b, kgx, n, ctx) != 1 || BN_mul(exponent, ub, xb, ctx) != 1
        || BN_add(exponent, exponent, a) != 1 || BN_mod_exp(s, base, exponent, n, ctx) != 1)
        return {};
    return s.bytes();
}

} // namespace Math

// ---------------------------------------------------------------------------
// The client

struct Client::Numbers {
    QByteArray a;      // private exponent
    QByteArray A;      // public key
    bool valid = false;
};

Client::Client()
    : d(std::make_unique<Numbers>())
{
    QByteArray a(32, '\0');
    if (RAND_priv_bytes(reinterpret_cast<unsigned char *>(a.data()), int(a.size())) == 1) {
        // Setting the top bit fixes the length at 256 bits; a first byte of 0x15 becomes 0x95.
        a[0] = char(a.at(0) | 0x80); // a full 256 bits
        setExponent(a);
    }
    cleanse(a);
}

Client::Client(const QByteArray &privateExponent)
    : d(std::make_unique<Numbers>())
{
    setExponent(privateExponent);
}

Client::~Client()
{
    cleanse(d->a);
    cleanse(m_key);
}

void Client::setExponent(const QByteArray &a)
{
    d->a = a;
    // Gives d->a a buffer of its own, so wiping it later leaves the caller's array untouched.
    d->a.detach();
    d->A = Math::power(QByteArray(1, '\x02'), d->a, groupPrime());
    // The client is invalid when a is zero, or when A could not be computed or came out as zero
    // (empty).
    d->valid = !Math::trimmed(d->a).isEmpty() && !d->A.isEmpty();
}

bool Client::isValid() const
{
    return d->valid;
}

QByteArray Client::publicKey() const
{
    return d->A;
}

bool Client::processChallenge(const QByteArray &accountName, const QByteArray &passwordKey, const QByteArray &salt,
                              const QByteArray &serverPublicKey, QString *error)
{
    // Results of any earlier call are dropped first, so a failure leaves no stale proofs behind.
    m_m1.clear();
    m_m2.clear();
    cleanse(m_key);
    // Every failure also spends the exponent, so a Client that failed cannot be reused.
    const auto fail = [&](const QString &reason) {
        cleanse(d->a);
        d->valid = false;
        if (error)
            *error = reason;
        return false;
    };
    // This branch is also taken on a second call, since the first call always clears valid.
    if (!d->valid)
        return fail(QStringLiteral("The sign-in exchange has no usable key."));

    const QByteArray n = groupPrime();
    const QByteArray g(1, '\x02');
    {
        Ctx ctx;
        Bn b(serverPublicKey), nb(n), r;
        // B is tested modulo N, so a B equal to N or to a multiple of it also counts as invalid.
        if (!ctx.p || !r.p || BN_mod(r, b, nb, ctx) != 1)
            return fail(QStringLiteral("The sign-in exchange could not be computed."));
        if (BN_is_zero(r))
            return fail(QStringLiteral("The sign-in service sent an invalid public key."));
    }
    const QByteArray bytesB = Math::trimmed(serverPublicKey);
    const QByteArray k = Math::multiplier(Digest, n, g);
    const QByteArray u = Math::scrambler(Digest, d->A, bytesB, n);
    // A hash failure and a hash of all zero bytes both trim to empty, so u = 0 is caught here.
    if (u.isEmpty())
        return fail(QStringLiteral("The sign-in service sent an invalid public key."));

    // The salt loses its leading zero bytes, as x and M1 expect.
    const QByteArray s = Math::trimmed(salt);
    QByteArray inner = Math::hash(Digest, {QByteArrayLiteral(":"), passwordKey});
    QByteArray x = Math::hash(Digest, {s, inner});
    cleanse(inner);
    QByteArray secret = Math::clientSecret(n, g, k, d->a, bytesB, x, u);
    cleanse(x);
    cleanse(d->a); // the private exponent is used once
    d->valid = false;
    if (secret.isEmpty())
        return fail(QStringLiteral("The sign-in exchange could not be computed."));
    QByteArray key = Math::hash(Digest, {secret});
    cleanse(secret);

    // hn becomes H(N) XOR H(PAD(g)), byte by byte, which is the first part of M1.
    QByteArray hn = Math::hash(Digest, {n});
    const QByteArray hg = Math::hash(Digest, {Math::pad(g, n)});
    for (qsizetype i = 0; i < hn.size() && i < hg.size(); ++i)
        hn[i] = char(hn.at(i) ^ hg.at(i));
    m_m1 = Math::hash(Digest, {hn, Math::hash(Digest, {accountName}), s, d->A, bytesB, key});
    m_m2 = Math::hash(Digest, {d->A, m_m1, key});
    // K outlives this call only when keepSessionKey(true) was set; the local copy is wiped either
    // way.
    if (m_keepKey)
        m_key = key;
    cleanse(key);
    if (m_m1.isEmpty() || m_m2.isEmpty())
        return fail(QStringLiteral("The sign-in exchange could not be computed."));
    return true;
}

} // namespace KBXSrp
