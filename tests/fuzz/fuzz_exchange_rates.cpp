// The euro reference rates file: whatever the bytes, either a message or rates
// whose every answer is a positive rate of a day not after the one asked for.

#include "KBXFuzz.h"

#include "application/KBXExchangeRates.h"

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KBXFuzz::setUpOnce();
    const auto parsed = KBXExchangeRates::parse(KBXFuzz::bytes(data, size));
    if (const auto *message = std::get_if<QString>(&parsed)) {
        KBX_FUZZ_CHECK(!message->isEmpty());
        return 0;
    }
    const KBXExchangeRates &rates = std::get<KBXExchangeRates>(parsed);
    KBX_FUZZ_CHECK(!rates.isEmpty() && rates.firstDay() <= rates.lastDay());
    KBX_FUZZ_CHECK(!rates.rate(QStringLiteral("USD"), rates.firstDay().addDays(-1)));
    for (const QString &currency : {QStringLiteral("USD"), QStringLiteral("GBP"), QStringLiteral("JPY")}) {
        for (const QDate &day : {rates.firstDay(), rates.lastDay(), rates.lastDay().addDays(3)}) {
            if (const std::optional<double> rate = rates.rate(currency, day))
                KBX_FUZZ_CHECK(std::isfinite(*rate) && *rate > 0);
            if (const std::optional<double> usd = rates.toUSD(100.0, currency, day))
                KBX_FUZZ_CHECK(std::isfinite(*usd) && *usd > 0);
        }
    }
    KBX_FUZZ_CHECK(rates.rate(QStringLiteral("EUR"), rates.lastDay()) == 1.0);
    return 0;
}
