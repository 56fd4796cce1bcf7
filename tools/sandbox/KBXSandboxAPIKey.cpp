#include "KBXSandboxAPIKey.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <optional>

namespace kbxsandbox {

namespace {

struct BioFree { void operator()(BIO *b) const { BIO_free(b); } };
struct MdCtxFree { void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); } };
struct SigFree { void operator()(ECDSA_SIG *s) const { ECDSA_SIG_free(s); } };

bool isP256(EVP_PKEY *key)
{
    if (!key || !EVP_PKEY_is_a(key, "EC"))
        return false;
    char group[64] = {};
    size_t length = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1)
        return false;
    const QByteArray name(group, qsizetype(length));
    return name == "prime256v1" || name == "P-256";
}

std::optional<QByteArray> base64url(const QByteArray &part)
{
    const auto decoded = QByteArray::fromBase64Encoding(
        part, QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || part.contains('='))
        return std::nullopt;
    return *decoded;
}

std::optional<QJsonObject> jsonPart(const QByteArray &part)
{
    const auto bytes = base64url(part);
    if (!bytes)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(*bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

// A whole number of seconds, as JSON numbers carry them.
std::optional<qint64> seconds(const QJsonValue &v)
{
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    if (d < 0 || d > 9e15 || d != double(qint64(d)))
        return std::nullopt;
    return qint64(d);
}

} // namespace

APIKey::APIKey() = default;

APIKey::~APIKey() { EVP_PKEY_free(m_key); }

bool APIKey::generate(QString *error)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    if (!key) {
        *error = QStringLiteral("cannot generate a P-256 key");
        return false;
    }
    EVP_PKEY_free(m_key);
    m_key = key;
    return true;
}

bool APIKey::load(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the API key %1: %2").arg(path, file.errorString());
        return false;
    }
    const QByteArray pem = file.read(64 * 1024);
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!isP256(key)) {
        EVP_PKEY_free(key);
        *error = QStringLiteral("%1 holds no P-256 private key in PEM form").arg(path);
        return false;
    }
    EVP_PKEY_free(m_key);
    m_key = key;
    return true;
}

QByteArray APIKey::privateKeyPem() const
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!m_key || !bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), m_key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, qsizetype(length));
}

bool APIKey::write(const QString &path, QString *error) const
{
    const QByteArray pem = privateKeyPem();
    QFile file(path);
    // Created unreadable to others before the key goes in.
    QFile::remove(path);
    if (pem.isEmpty() || !file.open(QIODevice::WriteOnly | QIODevice::NewOnly)
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || file.write(pem) != pem.size()
        || !file.flush()) {
        *error = QStringLiteral("cannot write the API key %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

QString APIKey::verify(const QByteArray &authorization, qint64 now) const
{
    if (!authorization.startsWith("Bearer "))
        return QStringLiteral("no bearer token");
    const QByteArray token = authorization.mid(7).trimmed();
    const QList<QByteArray> parts = token.split('.');
    if (parts.size() != 3)
        return QStringLiteral("the token has not three parts");
    const auto header = jsonPart(parts[0]);
    const auto claims = jsonPart(parts[1]);
    const auto signature = base64url(parts[2]);
    if (!header || !claims || !signature)
        return QStringLiteral("a part of the token is not base64url JSON");
    if (header->value(QLatin1String("alg")).toString() != QLatin1String("ES256"))
        return QStringLiteral("the algorithm is not ES256");
    if (header->value(QLatin1String("typ")).toString() != QLatin1String("JWT"))
        return QStringLiteral("the type is not JWT");
    if (header->value(QLatin1String("kid")).toString() != QLatin1String(kAPIKeyID))
        return QStringLiteral("unknown key id");
    if (claims->value(QLatin1String("iss")).toString() != QLatin1String(kAPIIssuerID))
        return QStringLiteral("unknown issuer");
    if (claims->value(QLatin1String("aud")).toString() != QLatin1String(kAPIAudience))
        return QStringLiteral("wrong audience");
    const auto iat = seconds(claims->value(QLatin1String("iat")));
    const auto exp = seconds(claims->value(QLatin1String("exp")));
    if (!iat || !exp)
        return QStringLiteral("no issue time or no expiry");
    if (*exp <= now)
        return QStringLiteral("expired");
    if (*iat > now + kAPIClockSkew)
        return QStringLiteral("issued in the future");
    if (*exp <= *iat || *exp - *iat > kAPIMaxTokenLifetime)
        return QStringLiteral("the lifetime is not within 20 minutes");

    // ES256 in the JOSE form: r and s, 32 bytes each.
    if (signature->size() != 64)
        return QStringLiteral("the signature is not 64 bytes");
    std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
    BIGNUM *r = BN_bin2bn(reinterpret_cast<const unsigned char *>(signature->constData()), 32, nullptr);
    BIGNUM *s = BN_bin2bn(reinterpret_cast<const unsigned char *>(signature->constData()) + 32, 32, nullptr);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return QStringLiteral("the signature cannot be read");
    }
    unsigned char *der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig.get(), &der);
    const QByteArray signed_ = parts[0] + '.' + parts[1];
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    const bool good = derLength > 0 && ctx && m_key
        && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, m_key) == 1
        && EVP_DigestVerify(ctx.get(), der, size_t(derLength), reinterpret_cast<const unsigned char *>(signed_.constData()),
                            size_t(signed_.size()))
               == 1;
    OPENSSL_free(der);
    return good ? QString() : QStringLiteral("the signature does not match the key");
}

} // namespace kbxsandbox
