/*
 * Computes the server side of an SRP exchange with OpenSSL big numbers and SHA-256, and checks
 * Hashcash proof-of-work stamps. makeVerifier turns a password, salt and iteration count into v =
 * g^x mod N. start takes the client's A, picks a random b and stores A, b and B = k*v + g^b mod N
 * in the exchange. verify then derives the shared key from that stored exchange and compares both
 * client proofs with their expected values. HashcashGate remembers the challenges it issued and
 * the stamps it consumed, and check accepts a stamp only when every test passes.
 */
#include "KBXSandboxSrp.h"

#include <QList>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace kbxsandbox {

namespace {

// The modulus N as hex; prime() parses it into bytes once.
const char *const kPrimeHex =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13DD52312AB4B0331"
    "0DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B855F97993EC975EEAA80D740ADBF4"
    "FF747359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748544523B524"
    "B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8"
    "E9DBFBB694B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73";
// padded left-fills shorter values with zero bytes to this width and keeps longer ones as they
// are.
constexpr int kWidth = 256;

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
using CtxPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

// Empty bytes give a zero number. BN_clear_free wipes the value when the pointer is released.
BnPtr bn(const QByteArray &bytes = {})
{
    BnPtr p(BN_new(), &BN_clear_free);
    if (p && !bytes.isEmpty())
        BN_bin2bn(reinterpret_cast<const unsigned char *>(bytes.constData()), int(bytes.size()), p.get());
    return p;
}

QByteArray bytesOf(const BIGNUM *n)
{
    // The result is big-endian with no leading zero bytes, so zero gives an empty array.
    QByteArray out(BN_num_bytes(n), '\0');
    BN_bn2bin(n, reinterpret_cast<unsigned char *>(out.data()));
    return out;
}

QByteArray sha256(const QList<QByteArray> &parts)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    for (const QByteArray &p : parts)
        EVP_DigestUpdate(ctx.get(), p.constData(), size_t(p.size()));
    unsigned char out[32];
    EVP_DigestFinal_ex(ctx.get(), out, nullptr);
    return QByteArray(reinterpret_cast<const char *>(out), 32);
}

// Strips leading zero bytes: 00 00 05 becomes 05, and a value of all zeros becomes empty.
QByteArray shortest(const QByteArray &v)
{
    qsizetype i = 0;
    while (i < v.size() && v.at(i) == '\0')
        ++i;
    return v.mid(i);
}

QByteArray padded(const QByteArray &v)
{
    const QByteArray s = shortest(v);
    // For example, the one-byte generator 02 becomes 255 zero bytes followed by 02.
    return s.size() >= kWidth ? s : QByteArray(kWidth - s.size(), '\0') + s;
}

const QByteArray &prime()
{
    static const QByteArray n = QByteArray::fromHex(kPrimeHex);
    return n;
}

const QByteArray kGenerator(1, '\x02');

} // namespace

namespace srp {

SrpVerifier makeVerifier(const QByteArray &password, const QByteArray &salt, int iterations, const QString &protocol)
{
    SrpVerifier out;
    out.salt = salt;
    out.iterations = iterations;
    out.protocol = protocol;
    // The password is hashed first. s2k_fo passes the 64-character hex of that hash to PBKDF2
    // instead of the 32 raw bytes.
    QByteArray digest = sha256({password});
    if (protocol == QLatin1String("s2k_fo"))
        digest = digest.toHex();
    QByteArray key(32, '\0');
    PKCS5_PBKDF2_HMAC(digest.constData(), int(digest.size()), reinterpret_cast<const unsigned char *>(salt.constData()),
                      int(salt.size()), iterations, EVP_sha256(), 32, reinterpret_cast<unsigned char *>(key.data()));
    // x hashes the salt without leading zeros together with the hash of ":" and the derived key;
    // no account name enters it.
    const QByteArray x = sha256({shortest(salt), sha256({QByteArrayLiteral(":"), key})});
    CtxPtr ctx(BN_CTX_new(), &BN_CTX_free);
    BnPtr v = bn(), g = bn(kGenerator), xb = bn(x), n = bn(prime());
    BN_mod_exp(v.get(), g.get(), xb.get(), n.get(), ctx.get());
    out.v = bytesOf(v.get());
    return out;
}

bool start(SrpExchange &exchange, const QByteArray &A)
{
    CtxPtr ctx(BN_CTX_new(), &BN_CTX_free);
    BnPtr a = bn(A), n = bn(prime()), r = bn();
    BN_mod(r.get(), a.get(), n.get(), ctx.get());
    if (BN_is_zero(r.get()))
        return false;
    // b is 32 random bytes with the top bit set, so it is never below 2^255.
    QByteArray b(32, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(b.data()), int(b.size()));
    b[0] = char(b.at(0) | 0x80);
    // k = H(N | padded g).
    const QByteArray k = sha256({prime(), padded(kGenerator)});
    BnPtr bb = bn(b), kb = bn(k), v = bn(exchange.verifier.v), g = bn(kGenerator), gb = bn(), kv = bn(), B = bn();
    BN_mod_exp(gb.get(), g.get(), bb.get(), n.get(), ctx.get());
    BN_mod_mul(kv.get(), kb.get(), v.get(), n.get(), ctx.get());
    BN_mod_add(B.get(), kv.get(), gb.get(), n.get(), ctx.get());
    // A is stored without leading zeros, the form in which verify hashes it into the proofs.
    exchange.A = shortest(A);
    exchange.b = b;
    exchange.B = bytesOf(B.get());
    return true;
}

bool verify(const SrpExchange &ex, const QByteArray &accountName, const QByteArray &m1, const QByteArray &m2)
{
    // u hashes A and B padded to kWidth, while M1 and M2 below use their shortest forms.
    const QByteArray u = sha256({padded(ex.A), padded(ex.B)});
    CtxPtr ctx(BN_CTX_new(), &BN_CTX_free);
    BnPtr n = bn(prime()), a = bn(ex.A), v = bn(ex.verifier.v), ub = bn(u), b = bn(ex.b), vu = bn(), base = bn(),
          s = bn();
    // S = (A * v^u)^b mod N
    BN_mod_exp(vu.get(), v.get(), ub.get(), n.get(), ctx.get());
    BN_mod_mul(base.get(), a.get(), vu.get(), n.get(), ctx.get());
    BN_mod_exp(s.get(), base.get(), b.get(), n.get(), ctx.get());
    // The session key is the hash of S in its shortest form.
    const QByteArray key = sha256({bytesOf(s.get())});
    QByteArray hn = sha256({prime()});
    const QByteArray hg = sha256({padded(kGenerator)});
    // H(N) xor H(g), byte by byte over the 32 bytes of SHA-256.
    for (int i = 0; i < 32; ++i)
        hn[i] = char(hn.at(i) ^ hg.at(i));
    const QByteArray expected1 =
        sha256({hn, sha256({accountName}), shortest(ex.verifier.salt), ex.A, ex.B, key});
    const QByteArray expected2 = sha256({ex.A, expected1, key});
    // Both proofs must be 32 bytes. CRYPTO_memcmp takes the same time wherever the bytes differ.
    return m1.size() == 32 && m2.size() == 32 && CRYPTO_memcmp(m1.constData(), expected1.constData(), 32) == 0
        && CRYPTO_memcmp(m2.constData(), expected2.constData(), 32) == 0;
}

} // namespace srp

// ---- Hashcash ---------------------------------------------------------------------

QString HashcashGate::issue(const QString &challenge)
{
    // Challenges too old for any fresh stamp are forgotten.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Only issue purges old challenges, so a challenge past 600 seconds stays known to check until
    // the next issue call.
    m_challenges.removeIf([&](const auto &entry) { return entry.value().secsTo(now) > 600; });
    // Issuing the same challenge again resets its time.
    m_challenges.insert(challenge, now);
    return challenge;
}

QString HashcashGate::check(const QByteArray &stamp, bool consume)
{
    // With zero or fewer bits the gate is open, and every stamp passes, even an empty one.
    if (m_bits <= 0)
        return {};
    if (stamp.isEmpty())
        return QStringLiteral("The proof of work is missing.");
    const QList<QByteArray> parts = stamp.split(':');
    // A stamp has six colon-separated fields: version 1, bits, date, challenge, an empty fifth
    // field and a non-empty last one.
    if (parts.size() != 6 || parts.at(0) != "1" || !parts.at(4).isEmpty() || parts.at(5).isEmpty())
        return QStringLiteral("The proof of work is malformed.");
    bool ok = false;
    const int bits = parts.at(1).toInt(&ok);
    if (!ok || bits < m_bits)
        return QStringLiteral("The proof of work claims too few bits.");
    // The date is read as UTC. It may lie up to 300 seconds in the past or 60 seconds in the
    // future.
    QDateTime date = QDateTime::fromString(QString::fromLatin1(parts.at(2)), QStringLiteral("yyyyMMddHHmmss"));
    date.setTimeZone(QTimeZone::utc());
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (!date.isValid() || date.secsTo(now) > 300 || now.secsTo(date) > 60)
        return QStringLiteral("The proof of work is stale.");
    if (!m_challenges.contains(QString::fromUtf8(parts.at(3))))
        return QStringLiteral("The proof of work answers an unknown challenge.");
    if (m_used.contains(stamp))
        return QStringLiteral("The proof of work was used before.");
    // The SHA-1 of the whole stamp must start with m_bits zero bits, read from the high bit of
    // each byte. With 10 bits, byte 0 must be zero and so must the top two bits of byte 1.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(stamp.constData(), size_t(stamp.size()), digest, &len, EVP_sha1(), nullptr);
    for (int i = 0; i < m_bits; ++i)
        if (digest[i / 8] & (0x80 >> (i % 8)))
            return QStringLiteral("The proof of work has too few zero bits.");
    // Without consume, the same stamp passes again.
    if (consume)
        m_used.insert(stamp);
    return {};
}

void HashcashGate::clear()
{
    // Forgets both the issued challenges and the used stamps.
    m_challenges.clear();
    m_used.clear();
}

} // namespace kbxsandbox
