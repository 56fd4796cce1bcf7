#include "application/KBXAPIKey.h"

QString validateAPIKeyCredentials(const KBXAPIKeyCredentials &credentials)
{
    if (credentials.issuerID.trimmed().isEmpty())
        return QStringLiteral("Enter the issuer ID.");
    if (credentials.keyID.trimmed().isEmpty())
        return QStringLiteral("Enter the key ID.");
    if (credentials.privateKey.isEmpty())
        return QStringLiteral("Choose the key's .p8 file.");
    if (credentials.vendorNumber.trimmed().isEmpty())
        return QStringLiteral("Enter the vendor number.");
    return {};
}
