#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

// Signs the bearer tokens of the App Store Connect API with a team key: an ES256
// JSON Web Token whose header names the key ({"alg":"ES256","kid":KEY,"typ":"JWT"})
// and whose claims name the issuer, the audience "appstoreconnect-v1" and a life
// of twenty minutes. The key is the P-256 private key of the .p8 file (PKCS#8, PEM);
// the signature is in the JOSE form (r and s, 32 bytes each), not DER.
//
// A token is reused until a minute before it expires; time comes from KBXClock.
// Used on the main thread only.
class KBXAPIKeySigner {
public:
    static constexpr qint64 LifetimeSeconds = 20 * 60;
    static constexpr qint64 RenewBeforeSeconds = 60;
    static constexpr const char *Audience = "appstoreconnect-v1";

    // The signer of the key in `pem`, or null with a sentence for the user in
    // `error` when the text is not a P-256 private key.
    static std::shared_ptr<KBXAPIKeySigner> fromPEM(const QByteArray &pem, QString *error = nullptr);
    // Why `pem` is not a usable key, or a null text when it is.
    static QString keyProblem(const QByteArray &pem);

    ~KBXAPIKeySigner();
    KBXAPIKeySigner(const KBXAPIKeySigner &) = delete;
    KBXAPIKeySigner &operator=(const KBXAPIKeySigner &) = delete;

    // A token for this issuer and key ID: the cached one while it has more than a
    // minute left and was made for the same issuer and key ID, a fresh one otherwise.
    // Empty only when signing fails (logged).
    QString token(const QString &issuer, const QString &keyID);
    // Forgets the cached token (the service refused it).
    void reset();

    // The ES256 signature of `data` in the JOSE form (64 bytes); empty on failure.
    QByteArray sign(const QByteArray &data) const;
    // The public key in PEM (SubjectPublicKeyInfo), for checks.
    QByteArray publicKeyPEM() const;

    // Base64url without padding, as tokens carry their parts.
    static QByteArray base64url(const QByteArray &data);

private:
    struct Private;
    explicit KBXAPIKeySigner(std::unique_ptr<Private> d);
    std::unique_ptr<Private> d;
};
