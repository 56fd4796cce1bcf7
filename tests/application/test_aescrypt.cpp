#include "application/AESCrypt.h"
#include "support/KBXTestEnv.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

namespace {
const QString kPassPhrase = QStringLiteral("Vt3KpXw9RmZq2LhNc7YbGf4DsJ8eUa6TyQo1MiWv5HzEr0BnPk");

// The openssl command line as the independent implementation: same key derivation
// (SHA-256 of the pass phrase, computed here with Qt's own digest) and zero IV.
// Returns stdout, or a null array when openssl fails.
QByteArray opensslEnc(const QByteArray &input, const QString &passPhrase, bool decrypt)
{
    const QByteArray key = QCryptographicHash::hash(passPhrase.toUtf8(), QCryptographicHash::Sha256).toHex();
    QStringList args{QStringLiteral("enc"), QStringLiteral("-aes-256-cbc"), QStringLiteral("-K"),
                     QString::fromLatin1(key), QStringLiteral("-iv"), QString(32, QLatin1Char('0'))};
    if (decrypt)
        args << QStringLiteral("-d");
    QProcess p;
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForStarted())
        return {};
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return {};
    QByteArray out = p.readAllStandardOutput();
    if (out.isNull())
        out = QByteArray("");
    return out;
}
} // namespace

class TestAESCrypt : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void agreesWithOpenssl_data();
    void agreesWithOpenssl();
    void lenientBase64_data();
    void lenientBase64();
    void badInputGivesNone_data();
    void badInputGivesNone();
    void base64Encoding_data();
    void base64Encoding();
};

void TestAESCrypt::initTestCase()
{
    kbxtest::isolateXdg();
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
        QFAIL("the openssl command line is needed (scripts/deps installs it)");
}

void TestAESCrypt::agreesWithOpenssl_data()
{
    QTest::addColumn<QString>("plain");
    QTest::addColumn<QString>("passPhrase");
    QTest::newRow("empty password") << QString() << kPassPhrase;
    QTest::newRow("short") << QStringLiteral("hunter2") << kPassPhrase;
    QTest::newRow("one block exactly") << QStringLiteral("0123456789abcdef") << kPassPhrase;
    QTest::newRow("non-ASCII") << QStringLiteral("p\u00e4ssw\u00f6rd \u5bc6\u7801 \U0001F511") << kPassPhrase;
    QTest::newRow("long") << QString(1000, QLatin1Char('x')) << kPassPhrase;
    QTest::newRow("empty pass phrase") << QStringLiteral("secret") << QString();
    QTest::newRow("non-ASCII pass phrase") << QStringLiteral("secret") << QStringLiteral("cl\u00e9");
}

void TestAESCrypt::agreesWithOpenssl()
{
    QFETCH(QString, plain);
    QFETCH(QString, passPhrase);
    const QString cipher = AESCrypt::encrypt(plain, passPhrase);
    const QByteArray expectedBytes = opensslEnc(plain.toUtf8(), passPhrase, false);
    QVERIFY(!expectedBytes.isNull());
    QCOMPARE(cipher, QString::fromLatin1(expectedBytes.toBase64()));
    QCOMPARE(AESCrypt::base64Decode(cipher), expectedBytes);
    QCOMPARE(cipher.size() % 4, 0);
    QVERIFY(cipher.size() >= 24);
    if (plain.isEmpty())
        QCOMPARE(cipher.size(), 24);
    QCOMPARE(AESCrypt::encrypt(plain, passPhrase), cipher); // fixed IV: deterministic

    const auto back = AESCrypt::decrypt(cipher, passPhrase);
    QVERIFY(back.has_value());
    QVERIFY(!back->isNull());
    QCOMPARE(*back, plain);
    QCOMPARE(opensslEnc(expectedBytes, passPhrase, true), plain.toUtf8());
}

void TestAESCrypt::lenientBase64_data()
{
    const QString c = AESCrypt::encrypt(QStringLiteral("correct horse"), kPassPhrase);
    QTest::addColumn<QString>("text");
    QTest::newRow("as is") << c;
    QTest::newRow("line breaks and blanks") << c.left(5) + QStringLiteral("\n ") + c.mid(5, 10)
            + QStringLiteral("\r\n\t") + c.mid(15);
    QTest::newRow("foreign characters") << QStringLiteral("*") + c.left(8) + QStringLiteral("-_.\u00e9") + c.mid(8);
    QTest::newRow("text after the first =") << c + QStringLiteral("AAAA==BBBB");
}

void TestAESCrypt::lenientBase64()
{
    QFETCH(QString, text);
    QCOMPARE(AESCrypt::decrypt(text, kPassPhrase), std::optional<QString>(QStringLiteral("correct horse")));
}

void TestAESCrypt::badInputGivesNone_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("passPhrase");
    const QString good = AESCrypt::encrypt(QStringLiteral("secret"), kPassPhrase);
    // A cipher whose plain bytes are not UTF-8, and one ending inside a UTF-8 sequence.
    const QByteArray latin1 = opensslEnc(QByteArray("caf\xe9"), kPassPhrase, false);
    const QByteArray truncated = opensslEnc(QByteArray("caf\xc3"), kPassPhrase, false);
    QVERIFY(!latin1.isNull() && !truncated.isNull());
    QTest::newRow("no text") << QString() << kPassPhrase;
    QTest::newRow("only foreign characters") << QStringLiteral("!!!! ****") << kPassPhrase;
    QTest::newRow("only padding") << QStringLiteral("====") << kPassPhrase;
    QTest::newRow("not a block multiple") << good.left(good.size() - 4) << kPassPhrase;
    QTest::newRow("one byte short") << QString::fromLatin1(AESCrypt::base64Decode(good).chopped(1).toBase64()) << kPassPhrase;
    QTest::newRow("stops at early =") << good.left(8) + QStringLiteral("=") + good.mid(8) << kPassPhrase;
    QTest::newRow("wrong pass phrase") << good << QStringLiteral("not the pass phrase");
    QTest::newRow("invalid UTF-8") << QString::fromLatin1(latin1.toBase64()) << kPassPhrase;
    QTest::newRow("truncated UTF-8") << QString::fromLatin1(truncated.toBase64()) << kPassPhrase;
    QTest::newRow("huge garbage") << QString(102400, QLatin1Char('A')) << kPassPhrase;
}

void TestAESCrypt::badInputGivesNone()
{
    QFETCH(QString, text);
    QFETCH(QString, passPhrase);
    QCOMPARE(AESCrypt::decrypt(text, passPhrase), std::nullopt);
}

void TestAESCrypt::base64Encoding_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("one byte") << QByteArray("f") << QStringLiteral("Zg==");
    QTest::newRow("two bytes") << QByteArray("fo") << QStringLiteral("Zm8=");
    QTest::newRow("three bytes") << QByteArray("foo") << QStringLiteral("Zm9v");
    QTest::newRow("all high bits") << QByteArray("\xff\xfe\xfd\xfc", 4) << QStringLiteral("//79/A==");
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all += char(i);
    QTest::newRow("every byte") << all << QString::fromLatin1(all.toBase64());
}

void TestAESCrypt::base64Encoding()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, text);
    QCOMPARE(AESCrypt::base64Encode(data), text);
    QCOMPARE(AESCrypt::base64Decode(text), data);
    QString unpadded = text;
    unpadded.remove(QLatin1Char('='));
    QCOMPARE(AESCrypt::base64Decode(unpadded), data); // missing padding is tolerated
    if (!text.contains(QLatin1Char('=')))
        QCOMPARE(AESCrypt::base64Decode(text + QStringLiteral("Q")), data); // a lone character carries no byte
}

QTEST_GUILESS_MAIN(TestAESCrypt)
#include "test_aescrypt.moc"
