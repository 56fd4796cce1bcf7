#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// What a user gives to add an App Store Connect API key account: the team key
// made under Users and Access, Integrations, and the team's vendor number.
struct KBXAPIKeyCredentials {
    QString issuerID;       // the issuer's UUID
    QString keyID;          // ten upper-case letters and digits
    QByteArray privateKey;  // the contents of the key's .p8 file (PKCS#8, PEM)
    QString vendorNumber;   // digits
    QString name;           // empty: "Vendor <number>"
};

// The first thing wrong with the credentials as a sentence for the user, or a
// null text when the fields have their formats and the key parses as a P-256
// private key. Makes no request.
QString validateAPIKeyCredentials(const KBXAPIKeyCredentials &credentials);

// The contents of a key's .p8 file (at most 64 KB: a key is a few hundred bytes, so
// anything larger is not one and fails validation). An empty path gives an empty
// key; a file that cannot be read gives none, and the reason in reason.
std::optional<QByteArray> readAPIKeyFile(const QString &path, QString *reason);
