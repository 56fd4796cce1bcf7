/*
 * Checks what a user enters for an App Store Connect API key account, without making a request,
 * and reads the key file. Validation trims the fields and tests them in a fixed order: issuer ID,
 * key ID, private key, then vendor number. The first problem it finds comes back as a sentence for
 * the user.
 */
#include "application/KBXAPIKey.h"

#include "api/KBXAPIKeySigner.h"

#include <QFile>
#include <QRegularExpression>

QString validateAPIKeyCredentials(const KBXAPIKeyCredentials &credentials)
{
    // The patterns are static, so each is compiled once per process and then shared by every call.
    static const QRegularExpression issuerFormat(
        QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
    static const QRegularExpression keyIDFormat(QStringLiteral("^[A-Z0-9]{10}$"));
    static const QRegularExpression vendorFormat(QStringLiteral("^[0-9]+$"));

    const QString issuer = credentials.issuerID.trimmed();
    const QString keyID = credentials.keyID.trimmed();
    const QString vendor = credentials.vendorNumber.trimmed();
    if (issuer.isEmpty())
        return QStringLiteral("Enter the issuer ID.");
    if (!issuerFormat.match(issuer).hasMatch())
        return QStringLiteral("The issuer ID is a UUID such as 57246542-96fe-1a63-e053-0824d011072a.");
    if (keyID.isEmpty())
        return QStringLiteral("Enter the key ID.");
    if (!keyIDFormat.match(keyID).hasMatch())
        return QStringLiteral("The key ID is ten upper-case letters and digits, such as 2X9R4HXF34.");
    if (credentials.privateKey.trimmed().isEmpty())
        return QStringLiteral("Choose the key's .p8 file.");
    // A null text from keyProblem means the key parsed; any other text is passed to the user as it
    // is.
    if (const QString problem = KBXAPIKeySigner::keyProblem(credentials.privateKey); !problem.isNull())
        return problem;
    if (vendor.isEmpty())
        return QStringLiteral("Enter the vendor number.");
    if (!vendorFormat.match(vendor).hasMatch())
        return QStringLiteral("The vendor number is made of digits only, such as 85012345.");
    return {};
}

std::optional<QByteArray> readAPIKeyFile(const QString &path, QString *reason)
{
    // An empty path gives an empty key rather than none, so validation later reports "Choose the
    // key's .p8 file."
    if (path.isEmpty())
        return QByteArray();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (reason)
            *reason = file.errorString();
        return std::nullopt;
    }
    // At most 65536 bytes are read; the rest of a larger file is silently left out.
    return file.read(64 * 1024);
}
