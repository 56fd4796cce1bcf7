#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Private keys made by the openssl command for the tests of token signing, so the
// keys and the checks of the signatures do not depend on the code under test.
namespace kbxtest {

// Runs openssl with `arguments` and `input` on standard input; its standard output,
// or an empty array when it fails.
inline QByteArray openssl(const QStringList &arguments, const QByteArray &input = {}, int *exitCode = nullptr)
{
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForStarted(10000))
        return {};
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(30000);
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 ? process.readAllStandardOutput()
                                                                                    : QByteArray();
}

// A fresh private key in PKCS#8 PEM, as App Store Connect hands out (.p8):
// "P-256", "P-384" or "RSA".
inline QByteArray generateKey(const QString &kind = QStringLiteral("P-256"))
{
    if (kind == QLatin1String("RSA"))
        return openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
    return openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + kind});
}

// The public key of a private key in PEM.
inline QByteArray publicKeyOf(const QByteArray &privatePEM)
{
    return openssl({"pkey", "-pubout"}, privatePEM);
}

} // namespace kbxtest
