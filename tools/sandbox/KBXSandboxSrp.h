#pragma once

// The identity service's side of the SRP-6a sign-in and of its Hashcash proof of
// work, written apart from the client's code (the sandbox never links the Korbex
// core): group of RFC 5054 (2048 bits, g = 2), SHA-256, k and u over padded
// values, x without the user name, numbers inside x, M1 and M2 in their shortest
// big-endian form.

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QTimeZone>
#include <QString>

#include <optional>

namespace kbxsandbox {

struct SrpVerifier {
    QByteArray salt;
    int iterations = 0;
    QString protocol; // "s2k" or "s2k_fo"
    QByteArray v;     // g^x mod N
};

// One exchange between init and complete.
struct SrpExchange {
    QString email;
    QByteArray A;
    QByteArray b; // the server's private exponent
    QByteArray B;
    SrpVerifier verifier;
};

namespace srp {
// The verifier of `password` for the salt, iteration count and protocol.
SrpVerifier makeVerifier(const QByteArray &password, const QByteArray &salt, int iterations, const QString &protocol);
// Starts an exchange: B = k*v + g^b with a random b. False when A is 0 mod N.
bool start(SrpExchange &exchange, const QByteArray &A);
// Whether the client's proofs match: m1 the client's proof, m2 the proof it expects.
bool verify(const SrpExchange &exchange, const QByteArray &accountName, const QByteArray &m1, const QByteArray &m2);
} // namespace srp

// The proof-of-work gate in front of the sign-in: issues challenges and accepts a
// stamp once, when it has enough zero bits, a fresh date and a challenge issued here.
class HashcashGate {
public:
    explicit HashcashGate(int bits) : m_bits(bits) {}
    int bits() const { return m_bits; }
    QString issue(const QString &challenge);
    // An empty text when the stamp passes; otherwise why it does not. `consume`
    // marks it used, so it is refused when it comes again.
    QString check(const QByteArray &stamp, bool consume);
    void clear();

private:
    int m_bits;
    QHash<QString, QDateTime> m_challenges; // challenge -> when issued
    QSet<QByteArray> m_used;
};

} // namespace kbxsandbox
