// The password cipher's decoding. The first byte gives the length of the pass phrase
// that follows it; the rest is the cipher text. What decrypts encrypts back to
// something that decrypts to the same text, and Base64 round trips.

#include "KBXFuzz.h"

#include "application/AESCrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KBXFuzz::setUpOnce();
    const QByteArray input = KBXFuzz::bytes(data, size);
    if (input.isEmpty())
        return 0;
    const qsizetype phraseLength = qMin<qsizetype>(uchar(input.at(0)), input.size() - 1);
    const QString phrase = QString::fromUtf8(input.mid(1, phraseLength));
    const QByteArray rest = input.mid(1 + phraseLength);
    const QString cipherText = QString::fromLatin1(rest);

    if (const auto plain = AESCrypt::decrypt(cipherText, phrase)) {
        const QString again = AESCrypt::encrypt(*plain, phrase);
        KBX_FUZZ_CHECK(!again.isEmpty());
        KBX_FUZZ_CHECK(AESCrypt::decrypt(again, phrase) == plain);
    }

    // The lenient decoder never yields more than three bytes per four characters.
    const QByteArray decoded = AESCrypt::base64Decode(cipherText);
    KBX_FUZZ_CHECK(decoded.size() <= (cipherText.size() / 4 + 1) * 3);
    KBX_FUZZ_CHECK(AESCrypt::base64Decode(AESCrypt::base64Encode(rest)) == rest);

    // Any text survives a round trip through the cipher.
    const QString text = QString::fromUtf8(rest);
    const auto back = AESCrypt::decrypt(AESCrypt::encrypt(text, phrase), phrase);
    KBX_FUZZ_CHECK(back && *back == text);
    return 0;
}
