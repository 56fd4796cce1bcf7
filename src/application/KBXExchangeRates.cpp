#include "application/KBXExchangeRates.h"

std::variant<KBXExchangeRates, QString> KBXExchangeRates::parse(const QByteArray &)
{
    return QStringLiteral("not yet");
}
QDate KBXExchangeRates::firstDay() const { return {}; }
QDate KBXExchangeRates::lastDay() const { return {}; }
std::optional<double> KBXExchangeRates::rate(const QString &, const QDate &) const { return std::nullopt; }
std::optional<double> KBXExchangeRates::toUSD(double, const QString &, const QDate &) const { return std::nullopt; }
KBXExchangeRates::Total KBXExchangeRates::totalInUSD(const QMap<QString, double> &amounts, const QDate &) const
{
    return totalWithoutRates(amounts);
}
KBXExchangeRates::Total KBXExchangeRates::totalWithoutRates(const QMap<QString, double> &amounts)
{
    Total t;
    for (auto it = amounts.begin(); it != amounts.end(); ++it) {
        if (it.key() == QLatin1String("USD"))
            t.usd += it.value();
        else
            t.leftOut << it.key();
    }
    return t;
}
QString KBXExchangeRates::cacheFile() { return {}; }
std::optional<KBXExchangeRates> KBXExchangeRates::cached(bool) { return std::nullopt; }
bool KBXExchangeRates::storeCache(const QByteArray &) { return false; }
void KBXExchangeRates::obtain(KBXConnectAPI *, RatesCompletion completion) { completion(std::nullopt); }
