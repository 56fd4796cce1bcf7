#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

// The proof of work Apple's identity service asks for before a sign-in: a version-1
// Hashcash stamp "1:<bits>:<yyyyMMddHHmmss UTC>:<challenge>::<counter>" whose SHA-1
// digest starts with at least <bits> zero bits.
namespace KBXHashcash {

// The largest bit count minted; each extra bit doubles the expected work, so a
// larger demand is refused instead of spinning for hours.
inline constexpr int MaxBits = 32;

// The stamp with the lowest counter (counting up from 0) whose digest has `bits`
// leading zero bits, dated `when` (UTC). Nothing when bits is negative or above
// MaxBits, or the challenge holds a ":" or a line break.
std::optional<QByteArray> mint(int bits, const QString &challenge, const QDateTime &when);

// Whether `stamp`'s SHA-1 digest starts with at least `bits` zero bits.
bool hasLeadingZeroBits(const QByteArray &stamp, int bits);

} // namespace KBXHashcash
