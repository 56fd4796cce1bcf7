#include "application/KBXAPIKey.h"
#include "support/KBXTestEnv.h"
#include "support/KBXTestKeys.h"

#include <QTest>

class TestAPIKeyCredentials : public QObject {
    Q_OBJECT
    QByteArray m_key;

private Q_SLOTS:
    void initTestCase()
    {
        kbxtest::isolateXdg();
        m_key = kbxtest::generateKey();
        QVERIFY(!m_key.isEmpty());
    }

    // Each row changes one field of good credentials; the first problem is named.
    void firstProblemIsNamed_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("message"); // empty: accepted
        QTest::newRow("good") << "" << "" << "";
        QTest::newRow("upper-case issuer") << "issuer" << "69A6DE70-03DB-47E3-E053-5B8C7C11A4D1" << "";
        QTest::newRow("spaces around the fields") << "issuer" << " 69a6de70-03db-47e3-e053-5b8c7c11a4d1 " << "";
        QTest::newRow("no issuer") << "issuer" << "  " << "Enter the issuer ID.";
        QTest::newRow("issuer without dashes") << "issuer" << "69a6de7003db47e3e0535b8c7c11a4d1" << "issuer ID is a UUID";
        QTest::newRow("issuer not hex") << "issuer" << "69a6de70-03db-47e3-e053-5b8c7c11a4dz" << "issuer ID is a UUID";
        QTest::newRow("no key ID") << "keyID" << "" << "Enter the key ID.";
        QTest::newRow("key ID lower case") << "keyID" << "kbx2sandbx" << "ten upper-case letters and digits";
        QTest::newRow("key ID too short") << "keyID" << "KBX2SAND" << "ten upper-case letters and digits";
        QTest::newRow("key ID too long") << "keyID" << "KBX2SANDBXX" << "ten upper-case letters and digits";
        QTest::newRow("no key") << "key" << "" << "Choose the key's .p8 file.";
        QTest::newRow("not a key") << "key" << "hello" << "not a PEM private key";
        QTest::newRow("P-384 key") << "key" << "P-384" << "P-256";
        QTest::newRow("no vendor") << "vendor" << "" << "Enter the vendor number.";
        QTest::newRow("vendor with letters") << "vendor" << "8501234A" << "digits only";
    }
    void firstProblemIsNamed()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QString, message);
        KBXAPIKeyCredentials credentials{"69a6de70-03db-47e3-e053-5b8c7c11a4d1", "KBX2SANDBX", m_key, "85012345", {}};
        if (field == "issuer")
            credentials.issuerID = value;
        else if (field == "keyID")
            credentials.keyID = value;
        else if (field == "vendor")
            credentials.vendorNumber = value;
        else if (field == "key")
            credentials.privateKey = value == "P-384" ? kbxtest::generateKey(value) : value.toLatin1();
        const QString problem = validateAPIKeyCredentials(credentials);
        if (message.isEmpty())
            QVERIFY2(problem.isNull(), qPrintable(problem));
        else
            QVERIFY2(problem.contains(message), qPrintable(problem));
    }
};

QTEST_GUILESS_MAIN(TestAPIKeyCredentials)
#include "test_apikey_credentials.moc"
