#pragma once

#include <QByteArray>
#include <QString>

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
