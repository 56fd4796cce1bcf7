// The sandbox's App Store Connect API, lookup service and rates file, as a client
// of its own (with its own token signer and report reader) sees them.

#include "support/KBXSandboxProcess.h"
#include "support/KBXTestEnv.h"

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QSet>
#include <QXmlStreamReader>
#include <QtTest>

#include <openssl/bio.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zlib.h>

#include <memory>

using namespace kbxtest;

namespace {

const QString kIssuer = QStringLiteral("69a6de70-03db-47e3-e053-5b8c7c11a4d1");
const QString kKeyId = QStringLiteral("KBX2SANDBX");
const QByteArray kVendor = "85012345";

struct KeyFree { void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); } };
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key readKey(const QByteArray &pem)
{
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    Key key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return key;
}

QByteArray b64url(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// An ES256 token; the signature in the JOSE form (r and s, 32 bytes each) unless
// `der` asks for OpenSSL's own DER form.
QByteArray signToken(EVP_PKEY *key, const QJsonObject &header, const QJsonObject &claims, bool der = false)
{
    const QByteArray input = b64url(QJsonDocument(header).toJson(QJsonDocument::Compact)) + '.'
        + b64url(QJsonDocument(claims).toJson(QJsonDocument::Compact));
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    size_t length = 0;
    QByteArray signature;
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1
        && EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char *>(input.constData()), size_t(input.size())) == 1) {
        signature.resize(qsizetype(length));
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(signature.data()), &length,
                       reinterpret_cast<const unsigned char *>(input.constData()), size_t(input.size()));
        signature.resize(qsizetype(length));
    }
    EVP_MD_CTX_free(ctx);
    if (!der) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(signature.constData());
        ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, long(signature.size()));
        QByteArray raw(64, '\0');
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char *>(raw.data()), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char *>(raw.data()) + 32, 32);
        ECDSA_SIG_free(sig);
        signature = raw;
    }
    return input + '.' + b64url(signature);
}

QJsonObject goodHeader() { return {{QStringLiteral("alg"), QStringLiteral("ES256")}, {QStringLiteral("kid"), kKeyId}, {QStringLiteral("typ"), QStringLiteral("JWT")}}; }

QJsonObject goodClaims()
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    return {{QStringLiteral("iss"), kIssuer}, {QStringLiteral("iat"), now}, {QStringLiteral("exp"), now + 1200},
            {QStringLiteral("aud"), QStringLiteral("appstoreconnect-v1")}};
}

QByteArray gunzip(const QByteArray &data)
{
    z_stream stream = {};
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return {};
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    QByteArray out;
    char buffer[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, qsizetype(sizeof buffer - stream.avail_out));
    }
    inflateEnd(&stream);
    return rc == Z_STREAM_END ? out : QByteArray();
}

// A client of the sandbox's API with the key the sandbox hands out.
struct Api {
    KBXSandboxProcess &sbx;
    Key key;

    explicit Api(KBXSandboxProcess &s)
        : sbx(s)
        , key(readKey(s.request(QStringLiteral("api"), "GET", "/__sandbox/api-key").json()[QLatin1String("privateKey")].toString().toLatin1()))
    {
    }
    SandboxReply get(const QByteArray &target) const
    {
        return sbx.request(QStringLiteral("api"), "GET", target, {},
                           {{"Authorization", "Bearer " + signToken(key.get(), goodHeader(), goodClaims())}});
    }
    // A links.next URL as a request target.
    QByteArray target(const QString &url) const
    {
        return url.mid(sbx.baseUrl(QStringLiteral("api")).size()).toUtf8();
    }
    QByteArray reportTarget(const QString &day, const QByteArray &vendor = kVendor) const
    {
        return "/v1/salesReports?filter%5Bfrequency%5D=DAILY&filter%5BreportType%5D=SALES&filter%5BreportSubType%5D=SUMMARY"
               "&filter%5Bversion%5D=1_0&filter%5BvendorNumber%5D=" + vendor + "&filter%5BreportDate%5D=" + day.toLatin1();
    }
};

// Rates per euro by day, as the file gives them.
QMap<QDate, QMap<QString, double>> parseRates(const QByteArray &xml)
{
    QMap<QDate, QMap<QString, double>> out;
    QXmlStreamReader reader(xml);
    QDate day;
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement || reader.name() != QLatin1String("Cube"))
            continue;
        const auto attributes = reader.attributes();
        if (attributes.hasAttribute(QLatin1String("time")))
            day = QDate::fromString(attributes.value(QLatin1String("time")).toString(), QStringLiteral("yyyy-MM-dd"));
        else if (attributes.hasAttribute(QLatin1String("currency")))
            out[day].insert(attributes.value(QLatin1String("currency")).toString(),
                            attributes.value(QLatin1String("rate")).toString().toDouble());
    }
    return reader.hasError() ? QMap<QDate, QMap<QString, double>>() : out;
}

const QStringList kColumns = {
    QStringLiteral("Provider"), QStringLiteral("Provider Country"), QStringLiteral("SKU"), QStringLiteral("Developer"),
    QStringLiteral("Title"), QStringLiteral("Version"), QStringLiteral("Product Type Identifier"), QStringLiteral("Units"),
    QStringLiteral("Developer Proceeds"), QStringLiteral("Begin Date"), QStringLiteral("End Date"),
    QStringLiteral("Customer Currency"), QStringLiteral("Country Code"), QStringLiteral("Currency of Proceeds"),
    QStringLiteral("Apple Identifier"), QStringLiteral("Customer Price"), QStringLiteral("Promo Code"),
    QStringLiteral("Parent Identifier"), QStringLiteral("Subscription"), QStringLiteral("Period"), QStringLiteral("Category"),
    QStringLiteral("CMB"), QStringLiteral("Device"), QStringLiteral("Supported Platforms"), QStringLiteral("Proceeds Reason"),
    QStringLiteral("Preserved Pricing"), QStringLiteral("Client"), QStringLiteral("Order Type"),
};
const QSet<QString> kCounted = {QStringLiteral("1"),   QStringLiteral("1F"),  QStringLiteral("1T"),  QStringLiteral("1E"),
                                QStringLiteral("1EP"), QStringLiteral("1EU"), QStringLiteral("F1"),  QStringLiteral("IA1"),
                                QStringLiteral("IA9"), QStringLiteral("IAY"), QStringLiteral("IAC"), QStringLiteral("FI1")};
const QSet<QString> kIgnored = {QStringLiteral("7"), QStringLiteral("7F"), QStringLiteral("7T"), QStringLiteral("F7"),
                                QStringLiteral("3"), QStringLiteral("3F"), QStringLiteral("3T"), QStringLiteral("F3")};

} // namespace

class TestSandboxApi : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { kbxtest::isolateXdg(); }

    void tokensAreChecked_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("status");
        QTest::newRow("good") << QString() << 200;
        QTest::newRow("no token") << QStringLiteral("none") << 401;
        QTest::newRow("expired") << QStringLiteral("expired") << 401;
        QTest::newRow("lives over 20 minutes") << QStringLiteral("long") << 401;
        QTest::newRow("issued in the future") << QStringLiteral("future") << 401;
        QTest::newRow("another key") << QStringLiteral("other key") << 401;
        QTest::newRow("another audience") << QStringLiteral("aud") << 401;
        QTest::newRow("another issuer") << QStringLiteral("iss") << 401;
        QTest::newRow("another key id") << QStringLiteral("kid") << 401;
        QTest::newRow("DER signature") << QStringLiteral("der") << 401;
        QTest::newRow("tampered claims") << QStringLiteral("tampered") << 401;
    }
    void tokensAreChecked()
    {
        QFETCH(QString, change);
        QFETCH(int, status);
        KBXSandboxProcess sbx;
        QVERIFY2(sbx.start({QStringLiteral("--apps"), QStringLiteral("3")}), qPrintable(sbx.errorString()));
        const Api api(sbx);
        QVERIFY(api.key);
        Key other(EVP_EC_gen("P-256"));
        QJsonObject header = goodHeader();
        QJsonObject claims = goodClaims();
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        if (change == QLatin1String("expired")) {
            claims[QStringLiteral("iat")] = now - 1300;
            claims[QStringLiteral("exp")] = now - 100;
        } else if (change == QLatin1String("long")) {
            claims[QStringLiteral("exp")] = now + 1201;
        } else if (change == QLatin1String("future")) {
            claims[QStringLiteral("iat")] = now + 600;
        } else if (change == QLatin1String("aud")) {
            claims[QStringLiteral("aud")] = QStringLiteral("appstoreconnect-v2");
        } else if (change == QLatin1String("iss")) {
            claims[QStringLiteral("iss")] = QStringLiteral("69a6de70-03db-47e3-e053-5b8c7c11a4d2");
        } else if (change == QLatin1String("kid")) {
            header[QStringLiteral("kid")] = QStringLiteral("KBX2OTHER0");
        }
        QByteArray token = signToken(change == QLatin1String("other key") ? other.get() : api.key.get(), header, claims,
                                     change == QLatin1String("der"));
        if (change == QLatin1String("tampered")) {
            QList<QByteArray> parts = token.split('.');
            claims[QStringLiteral("exp")] = now + 1000;
            parts[1] = b64url(QJsonDocument(claims).toJson(QJsonDocument::Compact));
            token = parts.join('.');
        }
        QList<QPair<QByteArray, QByteArray>> headers;
        if (change != QLatin1String("none"))
            headers.append({"Authorization", "Bearer " + token});
        const SandboxReply reply = sbx.request(QStringLiteral("api"), "GET", "/v1/apps?limit=1", {}, headers);
        QCOMPARE(reply.status, status);
        if (status == 401) {
            const QJsonObject error = reply.json()[QLatin1String("errors")][0].toObject();
            QCOMPARE(error[QLatin1String("status")].toString(), QStringLiteral("401"));
            QCOMPARE(error[QLatin1String("code")].toString(), QStringLiteral("NOT_AUTHORIZED"));
        }
    }

    // --write-api-key writes the key it serves, readable by its owner only, and
    // --api-key-file makes another sandbox accept tokens of that key.
    void keyFileRoundTrip()
    {
        const QString path = QDir(tempRoot().isEmpty() ? QDir::tempPath() : tempRoot()).filePath(QStringLiteral("sandbox-key.p8"));
        QFile::remove(path);
        KBXSandboxProcess first;
        QVERIFY2(first.start({QStringLiteral("--apps"), QStringLiteral("2"), QStringLiteral("--write-api-key"), path}),
                 qPrintable(first.errorString()));
        const QJsonObject info = first.request(QStringLiteral("api"), "GET", "/__sandbox/api-key").json();
        QCOMPARE(info[QLatin1String("issuerID")].toString(), kIssuer);
        QCOMPARE(info[QLatin1String("keyID")].toString(), kKeyId);
        QCOMPARE(info[QLatin1String("vendorNumber")].toString().toLatin1(), kVendor);
        QCOMPARE(info[QLatin1String("team")].toString(), QLatin1String(sandbox::kSharedTeam));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther),
                 QFileDevice::Permissions());
        const QByteArray pem = file.readAll();
        QVERIFY(pem.startsWith("-----BEGIN PRIVATE KEY-----"));
        QCOMPARE(QString::fromLatin1(pem), info[QLatin1String("privateKey")].toString());
        file.close();

        KBXSandboxProcess second;
        QVERIFY2(second.start({QStringLiteral("--apps"), QStringLiteral("2"), QStringLiteral("--api-key-file"), path}),
                 qPrintable(second.errorString()));
        Key key = readKey(pem);
        const QByteArray token = signToken(key.get(), goodHeader(), goodClaims());
        QCOMPARE(second.request(QStringLiteral("api"), "GET", "/v1/apps", {}, {{"Authorization", "Bearer " + token}}).status, 200);

        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
        file.close();
        KBXSandboxProcess third;
        QVERIFY(!third.start({QStringLiteral("--api-key-file"), path}));
    }

    // Every app comes once over the pages; every purchase of an app comes either as an
    // in-app purchase or as a subscription of one of its groups.
    void catalogueIsPaged()
    {
        KBXSandboxProcess sbx;
        QVERIFY2(sbx.start({QStringLiteral("--apps"), QStringLiteral("12")}), qPrintable(sbx.errorString()));
        const Api api(sbx);
        const QJsonObject expected = sbx.request(QStringLiteral("api"), "GET", "/__sandbox/expected?apiKey=1").json();
        const QJsonArray apps = expected[QLatin1String("apps")].toArray();
        QCOMPARE(apps.size(), 12);

        QStringList ids;
        int pages = 0;
        QByteArray target = "/v1/apps?limit=5&fields%5Bapps%5D=name,sku,bundleId";
        while (!target.isEmpty() && pages < 10) {
            const SandboxReply reply = api.get(target);
            QCOMPARE(reply.status, 200);
            ++pages;
            for (const QJsonValue &app : reply.json()[QLatin1String("data")].toArray()) {
                QCOMPARE(app[QLatin1String("type")].toString(), QStringLiteral("apps"));
                QCOMPARE(app[QLatin1String("attributes")].toObject().keys(),
                         (QStringList{QStringLiteral("bundleId"), QStringLiteral("name"), QStringLiteral("sku")}));
                ids.append(app[QLatin1String("id")].toString());
            }
            const QJsonValue next = reply.json()[QLatin1String("links")][QLatin1String("next")];
            target = next.isString() ? api.target(next.toString()) : QByteArray();
        }
        QCOMPARE(pages, 3);
        QStringList expectedIds;
        for (const QJsonValue &app : apps)
            expectedIds.append(app[QLatin1String("adamId")].toString());
        QCOMPARE(ids, expectedIds);
        QCOMPARE(api.get("/v1/apps?limit=201").status, 400);
        QCOMPARE(api.get("/v1/apps/999/inAppPurchasesV2").status, 404);

        bool approved = false, other = false, subscriptions = false;
        for (const QJsonValue &app : apps) {
            const QByteArray base = "/v1/apps/" + app[QLatin1String("adamId")].toString().toLatin1();
            QMap<QString, QString> served; // id -> "kind state"
            const SandboxReply iaps = api.get(base + "/inAppPurchasesV2?limit=200");
            QCOMPARE(iaps.status, 200);
            for (const QJsonValue &p : iaps.json()[QLatin1String("data")].toArray())
                served.insert(p[QLatin1String("id")].toString(), p[QLatin1String("attributes")][QLatin1String("inAppPurchaseType")].toString()
                                                                  + QLatin1Char(' ') + p[QLatin1String("attributes")][QLatin1String("state")].toString());
            target = base + "/subscriptionGroups?limit=1&include=subscriptions";
            while (!target.isEmpty()) {
                const SandboxReply groups = api.get(target);
                QCOMPARE(groups.status, 200);
                for (const QJsonValue &s : groups.json()[QLatin1String("included")].toArray()) {
                    QCOMPARE(s[QLatin1String("type")].toString(), QStringLiteral("subscriptions"));
                    served.insert(s[QLatin1String("id")].toString(),
                                  QStringLiteral("AUTO_RENEWABLE_SUBSCRIPTION ") + s[QLatin1String("attributes")][QLatin1String("state")].toString());
                    subscriptions = true;
                }
                const QJsonValue next = groups.json()[QLatin1String("links")][QLatin1String("next")];
                target = next.isString() ? api.target(next.toString()) : QByteArray();
            }
            QMap<QString, QString> wanted;
            for (const QJsonValue &p : app[QLatin1String("purchases")].toArray()) {
                wanted.insert(p[QLatin1String("adamId")].toString(),
                              p[QLatin1String("kind")].toString() + QLatin1Char(' ') + p[QLatin1String("state")].toString());
                QCOMPARE(p[QLatin1String("state")].toString() == QLatin1String("APPROVED"), p[QLatin1String("onSale")].toBool());
                approved |= p[QLatin1String("state")].toString() == QLatin1String("APPROVED");
                other |= p[QLatin1String("state")].toString() != QLatin1String("APPROVED");
            }
            QCOMPARE(served, wanted);
        }
        QVERIFY(approved && other && subscriptions);
    }

    // The reports of the window, read by product type, add up to the expected figures
    // per content, day and currency; the dollars follow from the rates file. Today
    // and yesterday are not published; one day has no sales.
    void reportsAddUpToExpected()
    {
        KBXSandboxProcess sbx;
        QVERIFY2(sbx.start({QStringLiteral("--apps"), QStringLiteral("12"), QStringLiteral("--pending-days"), QStringLiteral("2"),
                            QStringLiteral("--no-sales-day"), QStringLiteral("today-4")}),
                 qPrintable(sbx.errorString()));
        const Api api(sbx);
        const QJsonObject expected = sbx.request(QStringLiteral("api"), "GET", "/__sandbox/expected?apiKey=1").json();
        const QDate today = QDate::currentDate();
        const auto text = [](const QDate &d) { return d.toString(QStringLiteral("yyyy-MM-dd")); };
        QCOMPARE(expected[QLatin1String("pendingDays")].toArray(), (QJsonArray{text(today.addDays(-1)), text(today)}));
        QCOMPARE(expected[QLatin1String("noSalesDays")].toArray(), QJsonArray{text(today.addDays(-4))});

        const SandboxReply ratesReply = sbx.request(QStringLiteral("rates"), "GET", "/stats/eurofxref/eurofxref-hist-90d.xml");
        QCOMPARE(ratesReply.status, 200);
        const auto rates = parseRates(ratesReply.body);
        QVERIFY(!rates.isEmpty());

        QHash<QString, QString> skuOfApp;
        for (const QJsonValue &app : expected[QLatin1String("apps")].toArray())
            skuOfApp.insert(app[QLatin1String("adamId")].toString(), app[QLatin1String("vendorId")].toString());
        QHash<QString, QString> appOf; // content id -> app id
        for (const QJsonValue &f : expected[QLatin1String("figures")].toArray())
            appOf.insert(f[QLatin1String("contentId")].toString(), f[QLatin1String("appAdamId")].toString());

        // content id -> day -> (units, amounts)
        struct Cell {
            qint64 units = 0;
            QMap<QString, double> amounts;
        };
        QHash<QString, QHash<QString, Cell>> read;
        QSet<QString> currencies, typesSeen;
        bool refund = false, subscription = false;
        for (const QJsonValue &dayValue : expected[QLatin1String("days")].toArray()) {
            const QString day = dayValue.toString();
            const SandboxReply reply = api.get(api.reportTarget(day));
            if (expected[QLatin1String("pendingDays")].toArray().contains(day) || expected[QLatin1String("noSalesDays")].toArray().contains(day)) {
                QCOMPARE(reply.status, 404);
                continue;
            }
            QCOMPARE(reply.status, 200);
            QCOMPARE(reply.header("Content-Type"), QByteArray("application/a-gzip"));
            const QList<QByteArray> lines = gunzip(reply.body).split('\n');
            QVERIFY(lines.size() > 2);
            const QStringList header = QString::fromUtf8(lines[0]).split(QLatin1Char('\t'));
            QCOMPARE(header, kColumns);
            const auto column = [&](const QStringList &fields, const char *name) { return fields.value(header.indexOf(QLatin1String(name))); };
            for (qsizetype i = 1; i < lines.size(); ++i) {
                if (lines[i].isEmpty())
                    continue;
                const QStringList fields = QString::fromUtf8(lines[i]).split(QLatin1Char('\t'));
                QCOMPARE(fields.size(), kColumns.size());
                QCOMPARE(column(fields, "Begin Date"), QDate::fromString(day, QStringLiteral("yyyy-MM-dd")).toString(QStringLiteral("MM/dd/yyyy")));
                const QString type = column(fields, "Product Type Identifier");
                typesSeen.insert(type);
                QVERIFY2(kCounted.contains(type) || kIgnored.contains(type), qPrintable(type));
                if (!kCounted.contains(type))
                    continue;
                const QString id = column(fields, "Apple Identifier");
                const QString parent = column(fields, "Parent Identifier");
                if (type.startsWith(QLatin1String("IA")) || type == QLatin1String("FI1"))
                    QCOMPARE(parent, skuOfApp.value(appOf.value(id)));
                else
                    QVERIFY(parent.isEmpty());
                const int units = column(fields, "Units").toInt();
                const QString currency = column(fields, "Currency of Proceeds");
                Cell &cell = read[id][day];
                cell.units += units;
                cell.amounts[currency] += units * column(fields, "Developer Proceeds").toDouble();
                currencies.insert(currency);
                refund |= units < 0;
                subscription |= !column(fields, "Subscription").isEmpty();
            }
        }
        QVERIFY(currencies.contains(QSet<QString>{QStringLiteral("USD"), QStringLiteral("EUR"), QStringLiteral("GBP"), QStringLiteral("JPY")}));
        QVERIFY(refund && subscription);
        QVERIFY(typesSeen.contains(QStringLiteral("7")) || typesSeen.contains(QStringLiteral("7F")) || typesSeen.contains(QStringLiteral("F7")));
        QVERIFY(typesSeen.contains(QStringLiteral("3")) || typesSeen.contains(QStringLiteral("3F")) || typesSeen.contains(QStringLiteral("F3")));

        const auto dollars = [&](const QMap<QString, double> &amounts, const QString &dayText) {
            const QDate day = QDate::fromString(dayText, QStringLiteral("yyyy-MM-dd"));
            auto it = rates.upperBound(day); // the day's rates or the last before it
            if (it == rates.begin())
                return qQNaN();
            --it;
            double sum = 0;
            for (auto a = amounts.cbegin(); a != amounts.cend(); ++a)
                sum += a.key() == QLatin1String("USD") ? a.value()
                     : a.value() / (a.key() == QLatin1String("EUR") ? 1.0 : it->value(a.key())) * it->value(QStringLiteral("USD"));
            return sum;
        };
        const QJsonArray figures = expected[QLatin1String("figures")].toArray();
        QVERIFY(!figures.isEmpty());
        QCOMPARE(figures.size(), read.size());
        for (const QJsonValue &f : figures) {
            const QString id = f[QLatin1String("contentId")].toString();
            QVERIFY2(read.contains(id), qPrintable(id));
            for (const QJsonValue &d : f[QLatin1String("days")].toArray()) {
                const QString day = d[QLatin1String("day")].toString();
                const Cell cell = read[id].value(day);
                QCOMPARE(d[QLatin1String("units")].toInteger(), cell.units);
                const QJsonObject amounts = d[QLatin1String("amounts")].toObject();
                for (auto a = cell.amounts.cbegin(); a != cell.amounts.cend(); ++a)
                    QVERIFY2(qAbs(amounts.value(a.key()).toDouble() - a.value()) < 0.005, qPrintable(id + QLatin1Char(' ') + day + QLatin1Char(' ') + a.key()));
                QVERIFY2(qAbs(d[QLatin1String("proceeds")].toDouble() - dollars(cell.amounts, day)) < 0.006, qPrintable(id + QLatin1Char(' ') + day));
            }
        }
    }

    void reportErrors_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<bool>("forbidden");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("detail");
        const QByteArray all = "/v1/salesReports?filter[frequency]=DAILY&filter[reportType]=SALES&filter[reportSubType]=SUMMARY&filter[version]=1_0";
        const QByteArray dayBefore = QDate::currentDate().addDays(-2).toString(QStringLiteral("yyyy-MM-dd")).toLatin1();
        const QByteArray tomorrow = QDate::currentDate().addDays(1).toString(QStringLiteral("yyyy-MM-dd")).toLatin1();
        QTest::newRow("unknown vendor") << all + "&filter[vendorNumber]=85000000&filter[reportDate]=" + dayBefore << false << 404
                                        << QStringLiteral("The vendor number provided is not valid.");
        QTest::newRow("tomorrow") << all + "&filter[vendorNumber]=85012345&filter[reportDate]=" + tomorrow << false << 404
                                  << QStringLiteral("Report is not available yet. Daily reports for the Americas are available by 5 am Pacific Time; "
                                                    "Japan, Australia, and New Zealand by 5 am Japan Standard Time; and 5 am Central European Time "
                                                    "for all other territories.");
        QTest::newRow("no date") << all + "&filter[vendorNumber]=85012345" << false << 400 << QString();
        QTest::newRow("bad date") << all + "&filter[vendorNumber]=85012345&filter[reportDate]=12/01/2026" << false << 400 << QString();
        QTest::newRow("weekly") << QByteArray(all).replace("DAILY", "WEEKLY") + "&filter[vendorNumber]=85012345&filter[reportDate]=" + dayBefore
                                << false << 400 << QString();
        QTest::newRow("key without the role") << all + "&filter[vendorNumber]=85012345&filter[reportDate]=" + dayBefore << true << 403
                                              << QString();
        QTest::newRow("published") << all + "&filter[vendorNumber]=85012345&filter[reportDate]=" + dayBefore << false << 200 << QString();
    }
    void reportErrors()
    {
        QFETCH(QByteArray, target);
        QFETCH(bool, forbidden);
        QFETCH(int, status);
        QFETCH(QString, detail);
        KBXSandboxProcess sbx;
        QVERIFY2(sbx.start({QStringLiteral("--apps"), QStringLiteral("4")}), qPrintable(sbx.errorString()));
        const Api api(sbx);
        if (forbidden)
            QVERIFY(sbx.setFault(QStringLiteral("api"), QStringLiteral("/v1/salesReports"), QStringLiteral("status"), 403));
        const SandboxReply reply = api.get(target);
        QCOMPARE(reply.status, status);
        if (status == 200)
            return;
        const QJsonObject error = reply.json()[QLatin1String("errors")][0].toObject();
        QCOMPARE(error[QLatin1String("status")].toString(), QString::number(status));
        if (forbidden)
            QCOMPARE(error[QLatin1String("code")].toString(), QStringLiteral("FORBIDDEN_ERROR"));
        if (!detail.isEmpty())
            QCOMPARE(error[QLatin1String("detail")].toString(), detail);
    }

    // A team without apps has no sales on any published day.
    void emptyTeamHasNoSales()
    {
        KBXSandboxProcess sbx;
        QVERIFY2(sbx.start({QStringLiteral("--apps"), QStringLiteral("0")}), qPrintable(sbx.errorString()));
        const Api api(sbx);
        const SandboxReply reply = api.get(api.reportTarget(QDate::currentDate().addDays(-3).toString(QStringLiteral("yyyy-MM-dd"))));
        QCOMPARE(reply.status, 404);
        QCOMPARE(reply.json()[QLatin1String("errors")][0][QLatin1String("detail")].toString(),
                 QStringLiteral("There were no sales for the date specified."));
    }

    // The lookup service answers live apps only, at most 100 ids at a time, with icons
    // the icon host serves; the rates file has the three currencies on every fixing.
    void lookupAndRates()
    {
        KBXSandboxProcess sbx;
        QVERIFY2(sbx.start({QStringLiteral("--apps"), QStringLiteral("12")}), qPrintable(sbx.errorString()));
        // App 0 is on sale, app 1 never is; the last id belongs to nobody.
        const SandboxReply reply = sbx.request(QStringLiteral("lookup"), "GET", "/lookup?id=1410000000,1410000001,1499999999");
        QCOMPARE(reply.status, 200);
        const QJsonObject found = QJsonDocument::fromJson(reply.body).object();
        QCOMPARE(found[QLatin1String("resultCount")].toInt(), 1);
        const QJsonObject result = found[QLatin1String("results")][0].toObject();
        QCOMPARE(result[QLatin1String("trackId")].toInteger(), 1410000000);
        for (const char *size : {"artworkUrl60", "artworkUrl100", "artworkUrl512"}) {
            const QString url = result[QLatin1String(size)].toString();
            QVERIFY2(url.startsWith(sbx.baseUrl(QStringLiteral("images"))), size);
            const SandboxReply icon = sbx.request(QStringLiteral("images"), "GET", url.mid(sbx.baseUrl(QStringLiteral("images")).size()).toLatin1());
            QCOMPARE(icon.status, 200);
        }
        QByteArrayList many;
        for (int i = 0; i < 101; ++i)
            many.append(QByteArray::number(1410000000 + i));
        QCOMPARE(sbx.request(QStringLiteral("lookup"), "GET", "/lookup?id=" + many.join(',')).status, 400);

        const auto rates = parseRates(sbx.request(QStringLiteral("rates"), "GET", "/stats/eurofxref/eurofxref-hist-90d.xml").body);
        QVERIFY(rates.size() > 55);
        QVERIFY(rates.firstKey() > QDate::currentDate().addDays(-90));
        QVERIFY(rates.lastKey() >= QDate::currentDate().addDays(-3));
        for (auto it = rates.cbegin(); it != rates.cend(); ++it) {
            QVERIFY(it.key().dayOfWeek() < 6);
            for (const char *currency : {"USD", "GBP", "JPY"})
                QVERIFY(it->value(QLatin1String(currency)) > 0);
        }
    }
};

QTEST_GUILESS_MAIN(TestSandboxApi)
#include "test_sandbox_api.moc"
