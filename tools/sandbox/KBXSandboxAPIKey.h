#pragma once

#include <QByteArray>
#include <QString>

typedef struct evp_pkey_st EVP_PKEY;

// The sandbox's App Store Connect API key: its fixed issuer, key id and vendor
// number, the P-256 key pair it signs with, and the check of every bearer token.
namespace kbxsandbox {

inline constexpr auto kAPIIssuerID = "69a6de70-03db-47e3-e053-5b8c7c11a4d1";
inline constexpr auto kAPIKeyID = "KBX2SANDBX";
inline constexpr auto kAPIVendorNumber = "85012345";
inline constexpr auto kAPIAudience = "appstoreconnect-v1";
inline constexpr qint64 kAPIMaxTokenLifetime = 1200; // seconds from "iat" to "exp"
inline constexpr qint64 kAPIClockSkew = 60;          // how far "iat" may lie ahead of the sandbox's clock

class APIKey {
public:
    APIKey();
    ~APIKey();
    APIKey(const APIKey &) = delete;
    APIKey &operator=(const APIKey &) = delete;

    // A new P-256 key pair.
    bool generate(QString *error);
    // A PEM file with a P-256 private key (PKCS#8 or the older EC form).
    bool load(const QString &path, QString *error);
    // The private key as a PKCS#8 PEM file readable by its owner only.
    bool write(const QString &path, QString *error) const;
    // "-----BEGIN PRIVATE KEY-----..." (PKCS#8).
    QByteArray privateKeyPem() const;

    // Checks the "Authorization" header's bearer token at the time `now` (seconds
    // since the epoch): an ES256 signature of this key in the JOSE form, the key id,
    // the issuer, the audience and the lifetime. Returns an empty text when it is
    // good, otherwise why it is not.
    QString verify(const QByteArray &authorization, qint64 now) const;

private:
    EVP_PKEY *m_key = nullptr;
};

} // namespace kbxsandbox
