/*
 * Reads the European Central Bank's rate history XML into a map from day to per-currency rates,
 * converts amounts to US dollars through the euro, and keeps a cache file of the downloaded XML.
 * obtain is the entry point: today's cache first, else a download through the connect API, else
 * the cache of an earlier day. Both the cache and the download go through parse, and obtain writes
 * the cache only after parse has accepted the bytes.
 */
#include "application/KBXExchangeRates.h"

#include "api/KBXConnectAPI.h"
#include "platform/KBXPaths.h"
#include "util/KBXClock.h"
#include "util/KBXLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QXmlStreamReader>

#include <cmath>

std::variant<KBXExchangeRates, QString> KBXExchangeRates::parse(const QByteArray &xml)
{
    using Result = std::variant<KBXExchangeRates, QString>;
    KBXExchangeRates rates;
    QXmlStreamReader reader(xml);
    QDate day;
    int skipped = 0;
    while (!reader.atEnd()) {
        // Only Cube start elements count; every other token is passed over.
        if (reader.readNext() != QXmlStreamReader::StartElement || reader.name() != QLatin1String("Cube"))
            continue;
        const QXmlStreamAttributes attributes = reader.attributes();
        if (attributes.hasAttribute(QLatin1String("time"))) {
            // The day carries over to the currency Cubes that follow; an invalid time leaves it
            // invalid, so each of those rates is skipped and counted too.
            day = QDate::fromString(attributes.value(QLatin1String("time")).toString(), Qt::ISODate);
            if (!day.isValid())
                ++skipped;
        } else if (attributes.hasAttribute(QLatin1String("currency"))) {
            const QString currency = attributes.value(QLatin1String("currency")).toString().trimmed();
            bool ok = false;
            const double rate = attributes.value(QLatin1String("rate")).toString().toDouble(&ok);
            // Real rates lie far inside these bounds; outside them a rate is damage.
            if (!day.isValid() || currency.size() != 3 || !ok || !(rate > 1e-6 && rate < 1e9)) {
                ++skipped;
                continue;
            }
            rates.m_days[day].insert(currency, rate);
        }
    }
    // A well-formedness error rejects the whole file, even when rates were read before it.
    if (reader.hasError())
        return Result(std::in_place_index<1>,
                      QStringLiteral("The exchange rates file is not well-formed XML (line %1: %2).")
                          .arg(reader.lineNumber())
                          .arg(reader.errorString()));
    // A file of valid XML with no usable rate is refused, so an empty rate set is never returned.
    if (rates.isEmpty())
        return Result(std::in_place_index<1>, QStringLiteral("The exchange rates file holds no rates."));
    if (skipped > 0)
        KBXLogWarning(QStringLiteral("%1 malformed entries of the exchange rates file were skipped").arg(skipped));
    return rates;
}

QDate KBXExchangeRates::firstDay() const
{
    return m_days.isEmpty() ? QDate() : m_days.firstKey();
}

QDate KBXExchangeRates::lastDay() const
{
    return m_days.isEmpty() ? QDate() : m_days.lastKey();
}

std::optional<double> KBXExchangeRates::rate(const QString &currency, const QDate &day) const
{
    if (currency == QLatin1String("EUR"))
        return 1.0;
    // The newest day not after `day` that lists the currency.
    auto it = m_days.upperBound(day);
    while (it != m_days.begin()) {
        --it;
        const auto found = it.value().constFind(currency);
        if (found != it.value().constEnd())
            return found.value();
    }
    return std::nullopt;
}

std::optional<double> KBXExchangeRates::toUSD(double amount, const QString &currency, const QDate &day) const
{
    if (currency == QLatin1String("USD"))
        return amount;
    const std::optional<double> from = rate(currency, day);
    // Both rates may come from different days when one currency is missing on the newest day.
    const std::optional<double> usd = rate(QStringLiteral("USD"), day);
    if (!from || !usd)
        return std::nullopt;
    // Amount to euros, then euros to dollars: 100 GBP at 0.85 per euro with USD at 1.08 gives 100
    // / 0.85 * 1.08 ≈ 127.06.
    return amount / *from * *usd;
}

KBXExchangeRates::Total KBXExchangeRates::totalInUSD(const QMap<QString, double> &amounts, const QDate &day) const
{
    Total total;
    for (auto it = amounts.begin(); it != amounts.end(); ++it) {
        // A currency without a rate goes to leftOut, and its amount is not added.
        if (const std::optional<double> usd = toUSD(it.value(), it.key(), day))
            total.usd += *usd;
        else
            total.leftOut << it.key();
    }
    return total;
}

KBXExchangeRates::Total KBXExchangeRates::totalWithoutRates(const QMap<QString, double> &amounts)
{
    Total total;
    for (auto it = amounts.begin(); it != amounts.end(); ++it) {
        // Without rates only the "USD" key is added; every other key goes to leftOut.
        if (it.key() == QLatin1String("USD"))
            total.usd += it.value();
        else
            total.leftOut << it.key();
    }
    return total;
}

QString KBXExchangeRates::cacheFile()
{
    return QDir(KBXPaths::cacheDir()).filePath(QStringLiteral("eurofxref-hist-90d.xml"));
}

std::optional<KBXExchangeRates> KBXExchangeRates::cached(bool evenStale)
{
    const QString path = cacheFile();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    if (!evenStale) {
        // Fresh: stamped today. A stamp in the future (a clock set back) is stale.
        const QDateTime stamp = QFileInfo(file).lastModified();
        const QDateTime now = KBXClock::now();
        // Stale when the local dates differ, or when the stamp is more than 60 seconds ahead of
        // now.
        if (stamp.toLocalTime().date() != now.toLocalTime().date() || stamp > now.addSecs(60))
            return std::nullopt;
    }
    auto parsed = parse(file.readAll());
    if (parsed.index() == 1) {
        KBXLogWarning(QStringLiteral("The cached exchange rates were not used: %1").arg(std::get<1>(parsed)));
        return std::nullopt;
    }
    return std::get<0>(std::move(parsed));
}

bool KBXExchangeRates::storeCache(const QByteArray &xml)
{
    const QString path = cacheFile();
    QSaveFile save(path);
    // QSaveFile writes to a temporary file and replaces the cache only on commit, so a failed
    // write leaves the earlier cache as it was.
    if (!save.open(QIODevice::WriteOnly) || save.write(xml) != xml.size() || !save.commit()) {
        KBXLogWarning(QStringLiteral("The exchange rates could not be cached in %1").arg(path));
        return false;
    }
    KBXPaths::tightenFile(path);
    // Restamped with KBXClock's now, the clock cached() compares against; false here still leaves
    // the written file in place.
    QFile stamp(path);
    return stamp.open(QIODevice::ReadWrite)
        && stamp.setFileTime(KBXClock::now(), QFileDevice::FileModificationTime);
}

void KBXExchangeRates::obtain(KBXConnectAPI *api, RatesCompletion completion)
{
    if (std::optional<KBXExchangeRates> fresh = cached()) {
        completion(fresh);
        return;
    }
    // The fallback hands on the stale cache, or nothing when there is none.
    const auto fallBack = [completion](const QString &why) {
        std::optional<KBXExchangeRates> stale = cached(true);
        KBXLogWarning(stale ? QStringLiteral("%1; the rates cached before are used").arg(why)
                            : QStringLiteral("%1; no rates are at hand").arg(why));
        completion(stale);
    };
    if (!api) {
        fallBack(QStringLiteral("No exchange rates were downloaded today"));
        return;
    }
    // A download error or an unparsable reply falls back to the stale cache.
    api->ratesFile([completion, fallBack](const KBXOptError &error, const QByteArray &bytes) {
        if (error) {
            fallBack(error->description);
            return;
        }
        auto parsed = parse(bytes);
        if (parsed.index() == 1) {
            fallBack(std::get<1>(parsed));
            return;
        }
        // A failed cache write is only logged; the parsed rates are still delivered.
        storeCache(bytes);
        completion(std::get<0>(std::move(parsed)));
    });
}
