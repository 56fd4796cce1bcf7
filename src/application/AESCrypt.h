#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The password cipher: AES-256-CBC with a zero initialisation vector and PKCS#7
// padding, the key being the SHA-256 digest of the pass phrase, the cipher text
// carried as Base64 text. Stateless; safe to call from any thread.
class AESCrypt
{
public:
    // Cipher text of plainText as Base64; the empty text when encryption fails.
    static QString encrypt(const QString &plainText, const QString &passPhrase);
    // Plain text, or none when the input does not decrypt (bad length, bad padding,
    // wrong pass phrase) or is not valid UTF-8. Never reports an error otherwise.
    static std::optional<QString> decrypt(const QString &base64Text, const QString &passPhrase);

    // Standard alphabet, "=" padding, no line breaks; empty data gives the empty text.
    static QString base64Encode(const QByteArray &data);
    // Lenient decoding: characters outside the alphabet are skipped, and decoding
    // ends at the first "=", which completes a last group of one or two bytes.
    static QByteArray base64Decode(const QString &text);
};
