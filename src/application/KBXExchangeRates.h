#pragma once

#include <QByteArray>
#include <QDate>
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <variant>

class KBXConnectAPI;

// The euro foreign exchange reference rates the European Central Bank publishes
// each working day: how many units of a currency one euro buys. Report amounts are
// converted to US dollars through the euro with the rates of the amount's day, or
// of the last working day before it.
class KBXExchangeRates {
public:
    // Parses the ECB's XML (<Cube time="YYYY-MM-DD"><Cube currency="USD" rate="1.0823"/>...).
    // A message when the text holds no rates at all; days or entries that are
    // malformed are skipped.
    static std::variant<KBXExchangeRates, QString> parse(const QByteArray &xml);

    bool isEmpty() const { return m_days.isEmpty(); }
    QDate firstDay() const;
    QDate lastDay() const;
    // Units of `currency` per euro on `day` or the last day before it that has it;
    // 1 for "EUR". Nothing when no such day is known.
    std::optional<double> rate(const QString &currency, const QDate &day) const;
    // `amount` in `currency` as US dollars on `day`; nothing when a rate is missing.
    std::optional<double> toUSD(double amount, const QString &currency, const QDate &day) const;

    struct Total {
        double usd = 0;
        QStringList leftOut; // currencies without a rate, left out of `usd`
    };
    // The sum of amounts per currency in US dollars.
    Total totalInUSD(const QMap<QString, double> &amounts, const QDate &day) const;
    // The same without rates: only the dollar amounts count.
    static Total totalWithoutRates(const QMap<QString, double> &amounts);

    // The cache file under the XDG cache folder.
    static QString cacheFile();
    // The cached rates when the cache was fetched today (KBXClock's local day) or,
    // with `evenStale`, whenever it was; nothing when there is none or it is unreadable.
    static std::optional<KBXExchangeRates> cached(bool evenStale = false);
    // Writes `xml` as the cache, stamped with KBXClock's now. False on failure.
    static bool storeCache(const QByteArray &xml);

    using RatesCompletion = std::function<void(const std::optional<KBXExchangeRates> &rates)>;
    // The rates: today's cache, else a fresh download (stored in the cache), else the
    // stale cache; nothing when no rates can be had. Downloads at most once a day
    // while a fetched file is cached.
    static void obtain(KBXConnectAPI *api, RatesCompletion completion);

private:
    QMap<QDate, QHash<QString, double>> m_days;
};
