#include "api/KBXAPIKeySigner.h"

#include "util/KBXClock.h"
#include "util/KBXLog.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {

struct PKeyDeleter {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

// Reads a private key from PEM text and checks that it is a P-256 key; the reason
// in `problem` when not.
PKey readKey(const QByteArray &pem, QString *problem)
{
    const auto fail = [problem](const QString &text) {
        if (problem)
            *problem = text;
        return PKey();
    };
    const QByteArray trimmed = pem.trimmed();
    if (trimmed.isEmpty())
        return fail(QStringLiteral("The key file is empty."));
    if (!trimmed.contains("-----BEGIN"))
        return fail(QStringLiteral("The key file is not a PEM private key (.p8)."));
    if (trimmed.contains("-----BEGIN ENCRYPTED PRIVATE KEY"))
        return fail(QStringLiteral("The key file is encrypted; use the .p8 file as downloaded from App Store Connect."));
    if (trimmed.contains("-----BEGIN PUBLIC KEY") || trimmed.contains("-----BEGIN CERTIFICATE"))
        return fail(QStringLiteral("The key file holds no private key."));

    BIO *bio = BIO_new_mem_buf(trimmed.constData(), int(trimmed.size()));
    if (!bio)
        return fail(QStringLiteral("The key could not be read."));
    // A null passphrase callback with an empty passphrase: never prompts.
    static char noPassphrase[] = "";
    EVP_PKEY *raw = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, noPassphrase);
    BIO_free(bio);
    ERR_clear_error();
    PKey key(raw);
    if (!key)
        return fail(QStringLiteral("The key file is not a readable private key (.p8)."));
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC)
        return fail(QStringLiteral("The key is not an elliptic-curve key; App Store Connect keys are P-256 keys."));
    char group[64] = {};
    size_t groupLength = 0;
    if (!EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLength)
        || QByteArray(group, qsizetype(groupLength)) != "prime256v1") {
        ERR_clear_error();
        return fail(QStringLiteral("The key is not on the P-256 curve; App Store Connect keys are P-256 keys."));
    }
    if (problem)
        *problem = QString();
    return key;
}

} // namespace

struct KBXAPIKeySigner::Private {
    PKey key;
    QString token;
    QString issuer;
    QString keyID;
    qint64 issuedAt = 0;
    qint64 expires = 0;
};

KBXAPIKeySigner::KBXAPIKeySigner(std::unique_ptr<Private> p) : d(std::move(p)) {}

KBXAPIKeySigner::~KBXAPIKeySigner() = default;

std::shared_ptr<KBXAPIKeySigner> KBXAPIKeySigner::fromPEM(const QByteArray &pem, QString *error)
{
    QString problem;
    PKey key = readKey(pem, &problem);
    if (error)
        *error = problem;
    if (!key)
        return nullptr;
    auto p = std::make_unique<Private>();
    p->key = std::move(key);
    return std::shared_ptr<KBXAPIKeySigner>(new KBXAPIKeySigner(std::move(p)));
}

QString KBXAPIKeySigner::keyProblem(const QByteArray &pem)
{
    QString problem;
    readKey(pem, &problem);
    return problem;
}

QByteArray KBXAPIKeySigner::base64url(const QByteArray &data)
{
    return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray KBXAPIKeySigner::sign(const QByteArray &data) const
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx)
        return {};
    QByteArray der;
    size_t length = 0;
    bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, d->key.get()) == 1
        && EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char *>(data.constData()),
                          size_t(data.size())) == 1;
    if (ok) {
        der.resize(qsizetype(length));
        ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(der.data()), &length,
                            reinterpret_cast<const unsigned char *>(data.constData()), size_t(data.size())) == 1;
        der.resize(qsizetype(length));
    }
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        ERR_clear_error();
        return {};
    }
    // DER (SEQUENCE of two INTEGERs) to r ‖ s, each left-padded to 32 bytes.
    const unsigned char *cursor = reinterpret_cast<const unsigned char *>(der.constData());
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &cursor, long(der.size()));
    if (!sig) {
        ERR_clear_error();
        return {};
    }
    const BIGNUM *r = nullptr;
    const BIGNUM *s = nullptr;
    ECDSA_SIG_get0(sig, &r, &s);
    QByteArray jose(64, '\0');
    ok = BN_bn2binpad(r, reinterpret_cast<unsigned char *>(jose.data()), 32) == 32
        && BN_bn2binpad(s, reinterpret_cast<unsigned char *>(jose.data()) + 32, 32) == 32;
    ECDSA_SIG_free(sig);
    return ok ? jose : QByteArray();
}

QByteArray KBXAPIKeySigner::publicKeyPEM() const
{
    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio)
        return {};
    QByteArray out;
    if (PEM_write_bio_PUBKEY(bio, d->key.get()) == 1) {
        char *data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        out = QByteArray(data, qsizetype(length));
    }
    BIO_free(bio);
    return out;
}

QString KBXAPIKeySigner::token(const QString &issuer, const QString &keyID)
{
    const qint64 now = qint64(KBXClock::nowSeconds());
    // A clock set back before the cached token's issue time also renews it.
    if (!d->token.isEmpty() && issuer == d->issuer && keyID == d->keyID && now >= d->issuedAt
        && now < d->expires - RenewBeforeSeconds)
        return d->token;

    const QJsonObject header{{QStringLiteral("alg"), QStringLiteral("ES256")},
                             {QStringLiteral("kid"), keyID},
                             {QStringLiteral("typ"), QStringLiteral("JWT")}};
    const QJsonObject claims{{QStringLiteral("iss"), issuer},
                             {QStringLiteral("iat"), now},
                             {QStringLiteral("exp"), now + LifetimeSeconds},
                             {QStringLiteral("aud"), QLatin1String(Audience)}};
    const QByteArray signingInput = base64url(QJsonDocument(header).toJson(QJsonDocument::Compact)) + '.'
        + base64url(QJsonDocument(claims).toJson(QJsonDocument::Compact));
    const QByteArray signature = sign(signingInput);
    if (signature.isEmpty()) {
        KBXLogError(QStringLiteral("Could not sign the App Store Connect API token"));
        reset();
        return {};
    }
    d->token = QString::fromLatin1(signingInput + '.' + base64url(signature));
    d->issuer = issuer;
    d->keyID = keyID;
    d->issuedAt = now;
    d->expires = now + LifetimeSeconds;
    KBXLog::addSecret(d->token);
    return d->token;
}

void KBXAPIKeySigner::reset()
{
    d->token.clear();
    d->issuedAt = d->expires = 0;
}
