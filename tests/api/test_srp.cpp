// The SRP-6a client and the Hashcash minting, checked against independent
// implementations: Debian's python3-srp (RFC 5054 padding, no user name in x) for
// the client's numbers, RFC 5054's own test vectors for the formulas it shares,
// OpenSSL's command line for the password key, a separate SHA-1 for the stamps.

#include "api/KBXHashcash.h"
#include "api/KBXSrp.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

namespace {

// Strips the spaces used to group the RFC's hex words, then decodes the rest as hex into raw
// bytes.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// RFC 5054, appendix B (1024-bit group, SHA-1, I = "alice", P = "password123").
const QByteArray RfcN = hex(
    "EEAF0AB9 ADB38DD6 9C33F80A FA8FC5E8 60726187 75FF3C0B 9EA2314C 9C256576 D674DF74 96EA81D3 383B4813 D692C6E0"
    "E0D5D8E2 50B98BE4 8E495C1D 6089DAD1 5DC7D7B4 6154D6B6 CE8EF4AD 69B15D49 82559B29 7BCF1885 C529F566 660E57EC"
    "68EDBC3C 05726CC0 2FD4CBF4 976EAA9A FD5138FE 8376435B 9FC61D2F C0EB06E3");
const QByteArray RfcK = hex("7556AA04 5AEF2CDD 07ABAF0F 665C3E81 8913186F");
const QByteArray RfcX = hex("94B7555A ABE9127C C58CCF49 93DB6CF8 4D16C124");
// The trailing underscore marks the private exponent a, kept apart from the public value RfcA; the
// test checks that g raised to it modulo N gives RfcA.
const QByteArray RfcA_ = hex("60975527 035CF2AD 1989806F 0407210B C81EDC04 E2762A56 AFD529DD DA2D4393");
const QByteArray RfcA = hex(
    "61D5E490 F6F1B795 47B0704C 436F523D D0E560F0 C64115BB 72557EC4 4352E890 3211C046 92272D8B 2D1A5358 A2CF1B6E"
    "0BFCF99F 921530EC 8E393561 79EAE45E 42BA92AE ACED8251 71E1E8B9 AF6D9C03 E1327F44 BE087EF0 6530E69F 66615261"
    "EEF54073 CA11CF58 58F0EDFD FE15EFEA B349EF5D 76988A36 72FAC47B 0769447B");
const QByteArray RfcB = hex(
    "BD0C6151 2C692C0C B6D041FA 01BB152D 4916A1E7 7AF46AE1 05393011 BAF38964 DC46A067 0DD125B9 5A981652 236F99D9"
    "B681CBF8 7837EC99 6C6DA044 53728610 D0C6DDB5 8B318885 D7D82C7F 8DEB75CE 7BD4FBAA 37089E6F 9C6059F3 88838E7A"
    "00030B33 1EB76840 910440B1 B27AAEAE EB4012B7 D7665238 A8E3FB00 4B117B58");
const QByteArray RfcU = hex("CE38B959 3487DA98 554ED47D 70A7AE5F 462EF019");
const QByteArray RfcS = hex(
    "B0DC82BA BCF30674 AE450C02 87745E79 90A3381F 63B387AA F271A10D 233861E3 59B48220 F7C4693C 9AE12B0A 6F67809F"
    "0876E2D0 13800D6C 41BB59B6 D5979B5C 00A172B4 A2A5903A 0BDCAF8A 709585EB 2AFAFA8F 3499B200 210DCC1F 10EB3394"
    "3CD67FC8 8A2F39A4 BE5BEC4E C0A3212D C346D7E4 74B29EDE 8A469FFE CA686E5A");

// python3-srp as the service: both of its back ends (pure Python and OpenSSL via
// ctypes), configured as Apple runs SRP, with the given ephemerals. Prints A, B,
// the user's M and the verifier's H_AMK (null when it refused the user's M).
const char *const PythonServer = R"PY(
import hashlib, json, sys
import srp._pysrp as pysrp
mods = [('pysrp', pysrp)]
try:
    import srp._ctsrp as ctsrp
    mods.append(('ctsrp', ctsrp))
except Exception:
    pass
q = json.load(sys.stdin)
I = q['I'].encode('utf-8'); p = bytes.fromhex(q['p']); s = bytes.fromhex(q['s'])
a = bytes.fromhex(q['a']); b = bytes.fromhex(q['b'])
out = {}
for name, m in mods:
    m.rfc5054_enable(); m.no_username_in_x()
pysrp.rfc5054_enable(); pysrp.no_username_in_x()
N, g = pysrp.get_ng(pysrp.NG_2048, None, None)
# x as the users compute it: the salt read as a number (leading zero bytes drop out).
v = pysrp.long_to_bytes(pow(g, pysrp.gen_x(hashlib.sha256, pysrp.bytes_to_long(s), I, p), N))
for name, m in mods:
    user = m.User(I, p, hash_alg=m.SHA256, ng_type=m.NG_2048, bytes_a=a)
    _, A = user.start_authentication()
    ver = m.Verifier(I, s, v, A, hash_alg=m.SHA256, ng_type=m.NG_2048, bytes_b=b)
    s2, B = ver.get_challenge()
    M = user.process_challenge(s2, B)
    HAMK = ver.verify_session(M)
    out[name] = {'A': A.hex(), 'B': B.hex(), 'M': M.hex(), 'HAMK': HAMK.hex() if HAMK else None}
print(json.dumps(out))
)PY";

// A fixed interpreter path, so the checks run the system python3 that python3-srp is installed
// for, not whichever python3 comes first on PATH.
const QString SystemPython = QStringLiteral("/usr/bin/python3");

// True only when python3 starts, exits normally within 20 s and can import srp; otherwise the
// comparison test skips.
bool pythonSrpAvailable()
{
    QProcess p;
    p.start(SystemPython, {QStringLiteral("-c"), QStringLiteral("import srp")});
    return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Writes the query as compact JSON and closes stdin so the script's json.load returns. A time-out
// or non-zero exit logs stderr and yields an empty object, which then fails the contains("pysrp")
// check.
QJsonObject runPythonServer(const QJsonObject &query)
{
    QProcess p;
    p.start(SystemPython, {QStringLiteral("-c"), QString::fromLatin1(PythonServer)});
    p.write(QJsonDocument(query).toJson(QJsonDocument::Compact));
    p.closeWriteChannel();
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        qWarning("python3-srp failed: %s", p.readAllStandardError().constData());
        return {};
    }
    return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
}

// Counts zero bits from the top of the digest: each zero byte adds 8, the first non-zero byte adds
// its own leading zeros, and counting stops there. For bytes 00 00 1F the result is 8 + 8 + 3 =
// 19.
int leadingZeroBits(const QByteArray &digest)
{
    int n = 0;
    for (const char c : digest) {
        const auto byte = quint8(c);
        if (byte == 0) {
            n += 8;
            continue;
        }
        for (int bit = 7; bit >= 0 && !(byte & (1 << bit)); --bit)
            ++n;
        break;
    }
    return n;
}

} // namespace

class TestSrp : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The formulas the exchange shares with RFC 5054: k, A, u and S from the RFC's
    // numbers (the RFC's x contains the user name, so x itself is taken as given).
    void rfc5054Vectors()
    {
        // The generator 2 as a single byte.
        const QByteArray g(1, '\x02');
        // The hash is passed by name, so these RFC checks run under SHA-1 while the client itself
        // uses SHA-256.
        QCOMPARE(KBXSrp::Math::multiplier("SHA1", RfcN, g).toHex(), RfcK.toHex());
        QCOMPARE(KBXSrp::Math::power(g, RfcA_, RfcN).toHex(), RfcA.toHex());
        QCOMPARE(KBXSrp::Math::scrambler("SHA1", RfcA, RfcB, RfcN).toHex(), RfcU.toHex());
        // x is taken as given from the RFC because the RFC hashes the user name into it, which
        // this client leaves out.
        QCOMPARE(KBXSrp::Math::clientSecret(RfcN, g, RfcK, RfcA_, RfcB, RfcX, RfcU).toHex(), RfcS.toHex());
        // The 2048-bit group is RFC 5054's (its first and last words).
        QCOMPARE(KBXSrp::groupPrime().size(), 256);
        // Only the first and last four bytes are compared, together with the 256-byte size.
        QVERIFY(KBXSrp::groupPrime().toHex().startsWith("ac6bdb41"));
        QVERIFY(KBXSrp::groupPrime().toHex().endsWith("9e4aff73"));
    }

    void clientMatchesPythonSrp_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QByteArray>("salt");
        QTest::addColumn<QByteArray>("a");
        QTest::addColumn<QByteArray>("b");
        // The first two rows share account, password, salt and ephemerals, so only the protocol
        // differs between them.
        QTest::newRow("s2k") << "dev@example.test" << "Sandbox-Pass-1" << "s2k" << hex("9b3c1d2e4f5a6b7c8d9e0f1a2b3c4d5e")
                             << hex("a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90")
                             << hex("f0e1d2c3b4a5968778695a4b3c2d1e0ff0e1d2c3b4a5968778695a4b3c2d1e0f");
        QTest::newRow("s2k_fo") << "dev@example.test" << "Sandbox-Pass-1" << "s2k_fo"
                                << hex("9b3c1d2e4f5a6b7c8d9e0f1a2b3c4d5e")
                                << hex("a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90")
                                << hex("f0e1d2c3b4a5968778695a4b3c2d1e0ff0e1d2c3b4a5968778695a4b3c2d1e0f");
        // A leading zero byte drops out of the salt inside x and M1, as in python3-srp.
        QTest::newRow("salt with a leading zero byte")
            << "Dev@Example.test" << "pässwörd \"quoted\"" << "s2k" << hex("00ff00112233445566778899aabbccdd")
            << hex("8000000000000000000000000000000000000000000000000000000000000001")
            << hex("c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00");
        // Exercises UTF-8 in the user name together with a zero-length password.
        QTest::newRow("non-ASCII account, empty password")
            << QStringLiteral("j\u00fcrgen@b\u00e4ckerei.test") << "" << "s2k_fo" << hex("0102030405060708")
            << hex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff")
            << hex("8badf00d8badf00d8badf00d8badf00d8badf00d8badf00d8badf00d8badf00d");
    }
    void clientMatchesPythonSrp()
    {
        QFETCH(QString, account);
        QFETCH(QString, password);
        QFETCH(QString, protocol);
        QFETCH(QByteArray, salt);
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, b);
        if (!pythonSrpAvailable())
            QSKIP("python3-srp is not installed (scripts/deps installs it)");

        // The key is derived with 1000 iterations and passed to the script as p, so python3-srp
        // builds its verifier from the same key the client uses.
        const QByteArray key = KBXSrp::passwordKey(password.toUtf8(), salt, 1000, *KBXSrp::protocolFromName(protocol));
        QCOMPARE(key.size(), 32);
        const QJsonObject servers = runPythonServer({{"I", account},
                                                     {"p", QString::fromLatin1(key.toHex())},
                                                     {"s", QString::fromLatin1(salt.toHex())},
                                                     {"a", QString::fromLatin1(a.toHex())},
                                                     {"b", QString::fromLatin1(b.toHex())}});
        // The pure-Python back end must be present; the ctypes back end is compared too whenever
        // it loaded.
        QVERIFY(servers.contains("pysrp"));
        for (auto it = servers.begin(); it != servers.end(); ++it) {
            const QJsonObject py = it.value().toObject();
            // A fresh client per back end, because an exponent is used for only one challenge.
            KBXSrp::Client client(a);
            QVERIFY(client.isValid());
            // A depends only on a and the group, so it must equal the script's A digit for digit.
            QCOMPARE(client.publicKey().toHex(), py.value("A").toString().toLatin1());
            QString error;
            QVERIFY2(client.processChallenge(account.toUtf8(), key, salt, QByteArray::fromHex(py.value("B").toString().toLatin1()),
                                             &error),
                     qPrintable(error));
            QCOMPARE(client.m1().toHex(), py.value("M").toString().toLatin1());
            // The service accepted that proof and answers with what the client expects.
            QVERIFY2(py.value("HAMK").isString(), qPrintable(it.key()));
            // m2 is the H_AMK the client expects; matching the verifier's value shows both sides
            // derived the same session key.
            QCOMPARE(client.m2().toHex(), py.value("HAMK").toString().toLatin1());
        }
    }

    // A client uses its exponent once and refuses a B that is 0 modulo N.
    void unusableChallengesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("b");
        // Every row is a multiple of N (0, N, 2N) or empty, so each one is 0 modulo N.
        const QByteArray n = KBXSrp::groupPrime();
        QTest::newRow("zero") << QByteArray(1, '\0');
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("N") << n;
        QTest::newRow("N with leading zeros") << QByteArray(3, '\0') + n;
        // 2N: N shifted left by one bit.
        QByteArray twoN(n.size() + 1, '\0');
        // Doubles N byte by byte from the lowest byte, carrying each top bit into the next byte
        // up; the array is one byte longer to hold the final carry.
        int carry = 0;
        for (qsizetype i = n.size() - 1; i >= 0; --i) {
            const int v = (quint8(n.at(i)) << 1) | carry;
            twoN[i + 1] = char(v & 0xff);
            carry = v >> 8;
        }
        twoN[0] = char(carry);
        QTest::newRow("2N") << twoN;
    }
    void unusableChallengesAreRefused()
    {
        QFETCH(QByteArray, b);
        // A default-constructed client makes its own exponent.
        KBXSrp::Client client;
        QVERIFY(client.isValid());
        QString error;
        // The refusal must come with an error text and leave both proofs empty.
        QVERIFY(!client.processChallenge("a@b.test", QByteArray(32, 'k'), "salt", b, &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(client.m1().isEmpty() && client.m2().isEmpty());
        // The exponent is gone: even a good B is refused now.
        QVERIFY(!client.processChallenge("a@b.test", QByteArray(32, 'k'), "salt", QByteArray(1, '\x05'), &error));
        QVERIFY(!KBXSrp::Client(QByteArray(32, '\0')).isValid());
    }

    // The password key against OpenSSL's own PBKDF2 on the command line.
    void passwordKeyMatchesOpenSsl_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QByteArray>("salt");
        QTest::addColumn<int>("iterations");
        QTest::newRow("s2k") << "Sandbox-Pass-1" << "s2k" << hex("9b3c1d2e4f5a6b7c8d9e0f1a2b3c4d5e") << 20309;
        QTest::newRow("s2k_fo") << "Sandbox-Pass-1" << "s2k_fo" << hex("9b3c1d2e4f5a6b7c8d9e0f1a2b3c4d5e") << 20309;
        QTest::newRow("one iteration, non-ASCII") << "pässwörd" << "s2k_fo" << hex("00") << 1;
    }
    void passwordKeyMatchesOpenSsl()
    {
        QFETCH(QString, password);
        QFETCH(QString, protocol);
        QFETCH(QByteArray, salt);
        QFETCH(int, iterations);
        const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
        if (openssl.isEmpty())
            QSKIP("the openssl command is not installed");
        // For s2k the SHA-256 digest of the password is the PBKDF2 password; for s2k_fo its 64 hex
        // digits are used instead.
        QByteArray digest = QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha256);
        if (protocol == QLatin1String("s2k_fo"))
            digest = digest.toHex(); // the 64 lower-case digits as the PBKDF2 password
        QProcess p;
        // The password and salt go in as hex, so any byte, including those of non-ASCII text,
        // survives the command line.
        p.start(openssl, {"kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                          "hexpass:" + QString::fromLatin1(digest.toHex()), "-kdfopt",
                          "hexsalt:" + QString::fromLatin1(salt.toHex()), "-kdfopt",
                          "iter:" + QString::number(iterations), "PBKDF2"});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitCode(), 0);
        // openssl prints the key as colon-separated hex, so the colons are stripped before
        // decoding.
        const QByteArray expected = QByteArray::fromHex(p.readAllStandardOutput().trimmed().replace(':', ""));
        QCOMPARE(expected.size(), 32);
        QCOMPARE(KBXSrp::passwordKey(password.toUtf8(), salt, iterations, *KBXSrp::protocolFromName(protocol)).toHex(),
                 expected.toHex());
        // Zero iterations yields an empty key rather than a derived one.
        QVERIFY(KBXSrp::passwordKey(password.toUtf8(), salt, 0, KBXSrp::Protocol::S2k).isEmpty());
        // Protocol names are case-sensitive: "S2K" is not recognised.
        QVERIFY(!KBXSrp::protocolFromName(QStringLiteral("S2K")));
    }

    void hashcashStamps_data()
    {
        QTest::addColumn<int>("bits");
        QTest::addColumn<QString>("challenge");
        QTest::newRow("none asked") << 0 << "4d7a8f0e";
        QTest::newRow("one bit") << 1 << "c";
        QTest::newRow("Apple's usual 11") << 11 << "ab12cd34-ef56-7890-aaaa-bbbbccccdddd";
        QTest::newRow("16") << 16 << "x";
    }
    void hashcashStamps()
    {
        QFETCH(int, bits);
        QFETCH(QString, challenge);
        const QDateTime when(QDate(2026, 3, 4), QTime(5, 6, 7), QTimeZone::utc());
        // The time is handed over in a +1 h zone, yet the prefix expects 05:06:07, so mint writes
        // the UTC clock time.
        const auto stamp = KBXHashcash::mint(bits, challenge, when.toTimeZone(QTimeZone(3600)));
        QVERIFY(stamp);
        // Stamp layout: version 1, bits, time, challenge, an empty field, then the counter.
        const QString prefix = QStringLiteral("1:%1:20260304050607:%2::").arg(bits).arg(challenge);
        QVERIFY2(QString::fromLatin1(*stamp).startsWith(prefix), stamp->constData());
        bool ok = false;
        const qulonglong counter = stamp->mid(prefix.size()).toULongLong(&ok);
        QVERIFY(ok);
        // Both the independent bit count and hasLeadingZeroBits must accept the stamp.
        QVERIFY(leadingZeroBits(QCryptographicHash::hash(*stamp, QCryptographicHash::Sha1)) >= bits);
        QVERIFY(KBXHashcash::hasLeadingZeroBits(*stamp, bits));
        // The lowest counter that works: every smaller one fails.
        for (qulonglong c = 0; c < counter; ++c)
            QVERIFY(leadingZeroBits(QCryptographicHash::hash(prefix.toLatin1() + QByteArray::number(c),
                                                             QCryptographicHash::Sha1))
                    < bits);
    }

    void hashcashRefusals()
    {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // Refuses bits above MaxBits, negative bits, and a challenge containing ':', which would
        // add a field to the stamp.
        QVERIFY(!KBXHashcash::mint(KBXHashcash::MaxBits + 1, QStringLiteral("c"), now));
        QVERIFY(!KBXHashcash::mint(-1, QStringLiteral("c"), now));
        QVERIFY(!KBXHashcash::mint(4, QStringLiteral("a:b"), now));
        // 161 exceeds the 160 bits of a SHA-1 digest, so no input can pass.
        QVERIFY(!KBXHashcash::hasLeadingZeroBits("anything", 161));
    }
};

// The hashcash and SRP checks need no GUI, only a QCoreApplication.
QTEST_GUILESS_MAIN(TestSrp)
#include "test_srp.moc"
