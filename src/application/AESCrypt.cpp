#include "application/AESCrypt.h"


#include <QCryptographicHash>
#include <QStringDecoder>

#include <openssl/evp.h>

#include <memory>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char16_t c)
{
    if (c >= u'A' && c <= u'Z')
        return c - u'A';
    if (c >= u'a' && c <= u'z')
        return c - u'a' + 26;
    if (c >= u'0' && c <= u'9')
        return c - u'0' + 52;
    if (c == u'+')
        return 62;
    if (c == u'/')
        return 63;
    return -1;
}

QByteArray keyFor(const QString &passPhrase)
{
    return QCryptographicHash::hash(passPhrase.toUtf8(), QCryptographicHash::Sha256);
}

// Runs AES-256-CBC with the zero IV and PKCS#7 padding; none on any failure.
std::optional<QByteArray> crypt(const QByteArray &input, const QString &passPhrase, bool encrypting)
{
    const QByteArray key = keyFor(passPhrase);
    if (key.size() != 32)
        return std::nullopt;
    if (!encrypting && (input.isEmpty() || input.size() % 16 != 0))
        return std::nullopt;
    // libcrypto is loaded on first use; without it the context is null.
    const std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX *)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx)
        return std::nullopt;
    const unsigned char iv[16] = {};
    const auto *k = reinterpret_cast<const unsigned char *>(key.constData());
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k, iv, encrypting ? 1 : 0) != 1)
        return std::nullopt;
    QByteArray out(input.size() + 16, '\0');
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    int written = 0, last = 0;
    if (EVP_CipherUpdate(ctx.get(), o, &written, reinterpret_cast<const unsigned char *>(input.constData()),
                         int(input.size()))
        != 1)
        return std::nullopt;
    if (EVP_CipherFinal_ex(ctx.get(), o + written, &last) != 1)
        return std::nullopt;
    out.resize(written + last);
    return out;
}

} // namespace

QString AESCrypt::encrypt(const QString &plainText, const QString &passPhrase)
{
    const auto cipher = crypt(plainText.toUtf8(), passPhrase, true);
    return cipher ? base64Encode(*cipher) : QString();
}

std::optional<QString> AESCrypt::decrypt(const QString &base64Text, const QString &passPhrase)
{
    const auto plain = crypt(base64Decode(base64Text), passPhrase, false);
    if (!plain)
        return std::nullopt;
    // Keep a leading byte-order mark as a character (the bytes are read as they are);
    // stateless, so that a truncated last sequence counts as invalid.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom | QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(*plain);
    if (decoder.hasError())
        return std::nullopt;
    if (text.isNull())
        text = QStringLiteral(""); // decrypted empty text is a value, not none
    return text;
}

QString AESCrypt::base64Encode(const QByteArray &data)
{
    QString out;
    out.reserve((data.size() + 2) / 3 * 4);
    const auto *bytes = reinterpret_cast<const unsigned char *>(data.constData());
    const qsizetype n = data.size();
    for (qsizetype i = 0; i < n; i += 3) {
        const unsigned b0 = bytes[i];
        const unsigned b1 = i + 1 < n ? bytes[i + 1] : 0;
        const unsigned b2 = i + 2 < n ? bytes[i + 2] : 0;
        out += QLatin1Char(kAlphabet[b0 >> 2]);
        out += QLatin1Char(kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)]);
        out += i + 1 < n ? QLatin1Char(kAlphabet[((b1 & 0x0f) << 2) | (b2 >> 6)]) : QLatin1Char('=');
        out += i + 2 < n ? QLatin1Char(kAlphabet[b2 & 0x3f]) : QLatin1Char('=');
    }
    return out;
}

QByteArray AESCrypt::base64Decode(const QString &text)
{
    QByteArray out;
    out.reserve(text.size() / 4 * 3 + 3);
    quint32 group = 0;
    int count = 0;
    for (const QChar ch : text) {
        if (ch == QLatin1Char('='))
            break;
        const int v = sextet(ch.unicode());
        if (v < 0)
            continue;
        group = (group << 6) | quint32(v);
        if (++count == 4) {
            out += char((group >> 16) & 0xff);
            out += char((group >> 8) & 0xff);
            out += char(group & 0xff);
            group = 0;
            count = 0;
        }
    }
    // A last group of two or three characters carries one or two bytes; a single
    // stray character carries less than a byte and is dropped.
    if (count == 2) {
        out += char((group >> 4) & 0xff);
    } else if (count == 3) {
        out += char((group >> 10) & 0xff);
        out += char((group >> 2) & 0xff);
    }
    return out;
}
