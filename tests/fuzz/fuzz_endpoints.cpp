// KORBEX_ENDPOINTS: a value either gives a message or endpoints that the value they
// print back reproduces exactly; a complete value names a base for every service.

#include "KBXFuzz.h"

#include "api/KBXEndpoints.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KBXFuzz::setUpOnce();
    const QString value = QString::fromUtf8(KBXFuzz::bytes(data, size));

    const auto parsed = KBXEndpoints::parse(value);
    if (const auto *endpoints = std::get_if<KBXEndpoints>(&parsed)) {
        const auto again = KBXEndpoints::parse(endpoints->toEnvironmentValue());
        KBX_FUZZ_CHECK(std::holds_alternative<KBXEndpoints>(again));
        KBX_FUZZ_CHECK(std::get<KBXEndpoints>(again) == *endpoints);
        (void)endpoints->reportingHost();
    } else {
        KBX_FUZZ_CHECK(!std::get<QString>(parsed).isEmpty());
    }

    const auto complete = KBXEndpoints::parseComplete(value);
    if (const auto *endpoints = std::get_if<KBXEndpoints>(&complete)) {
        // Whatever parseComplete() accepts, parse() accepts the same way.
        KBX_FUZZ_CHECK(std::holds_alternative<KBXEndpoints>(parsed));
        KBX_FUZZ_CHECK(std::get<KBXEndpoints>(parsed) == *endpoints);
        for (const QString &base : {endpoints->identity, endpoints->itc, endpoints->asc, endpoints->reporting,
                                    endpoints->session, endpoints->api, endpoints->lookup, endpoints->rates})
            KBX_FUZZ_CHECK(base.startsWith(QLatin1String("http://")) || base.startsWith(QLatin1String("https://")));
    } else {
        KBX_FUZZ_CHECK(!std::get<QString>(complete).isEmpty());
    }
    return 0;
}
