#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

// The Secure Remote Password exchange (SRP-6a) as Apple's identity service runs it:
// the 2048-bit group of RFC 5054 with generator 2 and SHA-256, k and u over values
// padded to the group's length as RFC 5054 pads them, and the private key x made
// without the user name, x = H(salt | H(":" | password key)). Byte strings inside
// x, M1 and M2 are the numbers' shortest big-endian forms (a salt's leading zero
// bytes drop out), as the public clients of the service compute them.
namespace KBXSrp {

// How the service derives the password key from the password.
enum class Protocol {
    S2k,   // PBKDF2 over the 32 raw bytes of SHA-256(password)
    S2kFo, // PBKDF2 over the 64 lower-case hexadecimal digits of SHA-256(password)
};

std::optional<Protocol> protocolFromName(const QString &name); // "s2k", "s2k_fo"
QString protocolName(Protocol protocol);

// PBKDF2-HMAC-SHA256 of the password's digest (as the protocol says) with the salt
// and iteration count, 32 bytes. Empty when the iteration count is below 1.
QByteArray passwordKey(const QByteArray &password, const QByteArray &salt, int iterations, Protocol protocol);

// Overwrites the bytes of `secret` with zeros and empties it.
void cleanse(QByteArray &secret);

// The group's prime N (256 bytes, big-endian).
QByteArray groupPrime();

// The formulas the exchange is built from, for any group and hash ("SHA1",
// "SHA256"), numbers as big-endian bytes (results in their shortest form). Empty
// results mean the numbers could not be computed.
namespace Math {
QByteArray hash(const char *digest, const QList<QByteArray> &parts);
// PAD(): left-padded with zeros to the length of N.
QByteArray pad(const QByteArray &value, const QByteArray &prime);
QByteArray power(const QByteArray &base, const QByteArray &exponent, const QByteArray &prime); // base^e mod N
// k = H(N | PAD(g))
QByteArray multiplier(const char *digest, const QByteArray &prime, const QByteArray &generator);
// u = H(PAD(A) | PAD(B))
QByteArray scrambler(const char *digest, const QByteArray &a, const QByteArray &b, const QByteArray &prime);
// The client's premaster secret S = (B - k * g^x) ^ (a + u * x) mod N.
QByteArray clientSecret(const QByteArray &prime, const QByteArray &generator, const QByteArray &k,
                        const QByteArray &privateExponent, const QByteArray &serverPublicKey, const QByteArray &x,
                        const QByteArray &u);
// The shortest big-endian form (leading zero bytes removed).
QByteArray trimmed(const QByteArray &value);
} // namespace Math

// One client side of one exchange. Holds the private exponent from construction
// to destruction and the session key only while the proofs are made; both are
// wiped when they are no longer needed.
class Client {
public:
    // A fresh random private exponent of 256 bits.
    Client();
    // A given private exponent (big-endian), for tests against known numbers.
    explicit Client(const QByteArray &privateExponent);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool isValid() const; // false when the random source or the arithmetic failed
    // A = g^a mod N, shortest big-endian form.
    QByteArray publicKey() const;

    // Computes the proofs from the service's salt and B with the password key.
    // False (and a reason in `error`) when B is 0 modulo N, u is 0, or the numbers
    // cannot be computed; the private exponent is wiped afterwards either way.
    bool processChallenge(const QByteArray &accountName, const QByteArray &passwordKey, const QByteArray &salt,
                          const QByteArray &serverPublicKey, QString *error);

    QByteArray m1() const { return m_m1; } // the client's proof
    QByteArray m2() const { return m_m2; } // the proof the service is expected to send back
    // The shared session key K = H(S); kept only when asked for (tests).
    QByteArray sessionKey() const { return m_key; }
    void keepSessionKey(bool keep) { m_keepKey = keep; }

private:
    void setExponent(const QByteArray &privateExponent);

    struct Numbers;
    std::unique_ptr<Numbers> d;
    QByteArray m_m1;
    QByteArray m_m2;
    QByteArray m_key;
    bool m_keepKey = false;
};

} // namespace KBXSrp
