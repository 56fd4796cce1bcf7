#include "api/KBXAPIKeySigner.h"
#include "support/KBXTestEnv.h"
#include "support/KBXTestKeys.h"
#include "util/KBXClock.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

// One DER INTEGER of a big-endian unsigned value: leading zeros dropped, a zero
// byte in front when the top bit is set.
QByteArray derInteger(QByteArray value)
{
    while (value.size() > 1 && value[0] == '\0')
        value.remove(0, 1);
    if (uchar(value[0]) & 0x80)
        value.prepend('\0');
    return QByteArray(1, 0x02) + char(value.size()) + value;
}

// The JOSE signature (r ‖ s) as the DER SEQUENCE openssl verifies.
QByteArray joseToDer(const QByteArray &jose)
{
    const QByteArray body = derInteger(jose.left(32)) + derInteger(jose.mid(32));
    return QByteArray(1, 0x30) + char(body.size()) + body;
}

QByteArray fromBase64url(const QByteArray &part)
{
    return QByteArray::fromBase64(part, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
}

const QString Issuer = QStringLiteral("69a6de70-03db-47e3-e053-5b8c7c11a4d1");
const QString KeyID = QStringLiteral("KBX2SANDBX");
const qint64 T0 = 1781000000; // a fixed "now"

} // namespace

class TestConnectAPIToken : public QObject {
    Q_OBJECT
    QByteArray m_key;
    QByteArray m_publicKey;
    QTemporaryDir m_dir;
    qint64 m_now = T0;

    // openssl's verdict on `signature` (JOSE form) over `data`.
    bool opensslVerifies(const QByteArray &data, const QByteArray &signature)
    {
        const QString dataFile = m_dir.filePath(QStringLiteral("data"));
        const QString sigFile = m_dir.filePath(QStringLiteral("sig.der"));
        const QString keyFile = m_dir.filePath(QStringLiteral("pub.pem"));
        for (const auto &[path, bytes] : {std::pair{dataFile, data}, std::pair{sigFile, joseToDer(signature)},
                                          std::pair{keyFile, m_publicKey}}) {
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
                return false;
        }
        int exitCode = -1;
        const QByteArray out =
            kbxtest::openssl({"dgst", "-sha256", "-verify", keyFile, "-signature", sigFile, dataFile}, {}, &exitCode);
        return exitCode == 0 && out.contains("Verified OK");
    }

private Q_SLOTS:
    void initTestCase()
    {
        kbxtest::isolateXdg();
        QVERIFY(m_dir.isValid());
        m_key = kbxtest::generateKey();
        QVERIFY2(m_key.contains("-----BEGIN PRIVATE KEY-----"), m_key.constData());
        m_publicKey = kbxtest::publicKeyOf(m_key);
        QVERIFY(m_publicKey.contains("PUBLIC KEY"));
        KBXClock::setOverride([this] { return QDateTime::fromSecsSinceEpoch(m_now, Qt::UTC); });
    }
    void cleanupTestCase() { KBXClock::setOverride({}); }

    void tokenHasTheClaimsAndAnES256SignatureOpenSSLAccepts()
    {
        m_now = T0;
        auto signer = KBXAPIKeySigner::fromPEM(m_key);
        QVERIFY(signer);
        const QString token = signer->token(Issuer, KeyID);
        QVERIFY2(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+$"))
                     .match(token)
                     .hasMatch(),
                 qPrintable(token)); // base64url, no padding
        const QList<QByteArray> parts = token.toLatin1().split('.');
        const QJsonObject header = QJsonDocument::fromJson(fromBase64url(parts[0])).object();
        const QJsonObject claims = QJsonDocument::fromJson(fromBase64url(parts[1])).object();
        QCOMPARE(header, (QJsonObject{{"alg", "ES256"}, {"kid", KeyID}, {"typ", "JWT"}}));
        QCOMPARE(claims, (QJsonObject{{"iss", Issuer}, {"iat", T0}, {"exp", T0 + 1200}, {"aud", "appstoreconnect-v1"}}));
        const QByteArray signature = fromBase64url(parts[2]);
        QCOMPARE(signature.size(), 64);
        QVERIFY(opensslVerifies(parts[0] + '.' + parts[1], signature));
        // The check is not vacuous: another signing input fails it.
        QVERIFY(!opensslVerifies(parts[0] + '.' + parts[1] + 'x', signature));

        // Signatures whose r or s is shorter than 32 bytes keep their place.
        for (int i = 0; i < 12; ++i) {
            const QByteArray data = "message " + QByteArray::number(i);
            const QByteArray jose = signer->sign(data);
            QCOMPARE(jose.size(), 64);
            QVERIFY2(opensslVerifies(data, jose), data.constData());
        }
    }

    // Each step moves the clock to T0 + offset and asks for a token; the token is
    // the previous one or a fresh one issued at that moment.
    void tokenIsReusedUntilAMinuteBeforeItExpires_data()
    {
        QTest::addColumn<QList<qint64>>("offsets");
        QTest::addColumn<QStringList>("issuers");
        QTest::addColumn<QList<bool>>("fresh");
        QTest::newRow("reused within its life")
            << QList<qint64>{0, 1, 600, 1139} << QStringList{Issuer, Issuer, Issuer, Issuer}
            << QList<bool>{true, false, false, false};
        QTest::newRow("renewed a minute before expiry")
            << QList<qint64>{0, 1140, 1141, 2279, 2280} << QStringList{Issuer, Issuer, Issuer, Issuer, Issuer}
            << QList<bool>{true, true, false, false, true};
        QTest::newRow("renewed after expiry") << QList<qint64>{0, 5000} << QStringList{Issuer, Issuer}
                                              << QList<bool>{true, true};
        QTest::newRow("clock set back") << QList<qint64>{100, 50} << QStringList{Issuer, Issuer}
                                        << QList<bool>{true, true};
        QTest::newRow("another issuer") << QList<qint64>{0, 10, 20} << QStringList{Issuer, "other", Issuer}
                                        << QList<bool>{true, true, true};
    }
    void tokenIsReusedUntilAMinuteBeforeItExpires()
    {
        QFETCH(QList<qint64>, offsets);
        QFETCH(QStringList, issuers);
        QFETCH(QList<bool>, fresh);
        auto signer = KBXAPIKeySigner::fromPEM(m_key);
        QVERIFY(signer);
        QString previous;
        qint64 issuedAt = 0;
        for (qsizetype i = 0; i < offsets.size(); ++i) {
            m_now = T0 + offsets[i];
            const QString token = signer->token(issuers[i], KeyID);
            const QJsonObject claims =
                QJsonDocument::fromJson(fromBase64url(token.toLatin1().split('.').value(1))).object();
            if (fresh[i]) {
                QVERIFY2(token != previous, qPrintable(QString::number(i)));
                issuedAt = m_now;
            } else {
                QCOMPARE(token, previous);
            }
            QCOMPARE(claims.value("iat").toInteger(), issuedAt);
            QCOMPARE(claims.value("iss").toString(), issuers[i]);
            previous = token;
        }
        // A refused token is forgotten: the next request gets a new one.
        signer->reset();
        QVERIFY(signer->token(issuers.last(), KeyID) != previous);
        // Another key ID never reuses the token either.
        const QString other = signer->token(issuers.last(), QStringLiteral("ZZZZZZZZZZ"));
        QCOMPARE(QJsonDocument::fromJson(fromBase64url(other.toLatin1().split('.').value(0))).object().value("kid"),
                 QJsonValue("ZZZZZZZZZZ"));
    }

    void keysThatAreNotP256PrivateKeysAreRefused_data()
    {
        QTest::addColumn<QByteArray>("pem");
        QTest::addColumn<QString>("message");
        const QByteArray key = kbxtest::generateKey();
        QTest::newRow("empty") << QByteArray() << "empty";
        QTest::newRow("not PEM") << QByteArray("just some text\n") << "not a PEM";
        QTest::newRow("public key") << kbxtest::publicKeyOf(key) << "no private key";
        QTest::newRow("damaged body") << QByteArray(key).replace(40, 8, "AAAAAAAA") << "not a readable";
        QTest::newRow("cut short") << key.left(key.size() / 2) << "not a readable";
        QTest::newRow("P-384") << kbxtest::generateKey(QStringLiteral("P-384")) << "P-256 curve";
        QTest::newRow("RSA") << kbxtest::generateKey(QStringLiteral("RSA")) << "not an elliptic-curve";
        QTest::newRow("encrypted")
            << kbxtest::openssl({"pkcs8", "-topk8", "-v2", "aes-256-cbc", "-passout", "pass:secret"}, key)
            << "encrypted";
    }
    void keysThatAreNotP256PrivateKeysAreRefused()
    {
        QFETCH(QByteArray, pem);
        QFETCH(QString, message);
        QString error;
        QVERIFY(!KBXAPIKeySigner::fromPEM(pem, &error));
        QVERIFY2(error.contains(message), qPrintable(error));
        QCOMPARE(KBXAPIKeySigner::keyProblem(pem), error);
    }

    void keyWithSurroundingWhitespaceIsRead()
    {
        QString error = QStringLiteral("unset");
        QVERIFY(KBXAPIKeySigner::fromPEM("\n  " + m_key + "\r\n\n", &error));
        QVERIFY(error.isNull());
        QVERIFY(KBXAPIKeySigner::keyProblem(m_key).isNull());
        QCOMPARE(KBXAPIKeySigner::fromPEM(m_key)->publicKeyPEM(), m_publicKey);
    }
};

QTEST_GUILESS_MAIN(TestConnectAPIToken)
#include "test_connect_api_token.moc"
