// The service key and CSRF token scraped from the scripts the services send: either
// nothing, or a piece of the script that holds no line break (key) or terminator (token).

#include "KBXFuzz.h"

#include "api/ItunesClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KBXFuzz::setUpOnce();
    const QByteArray body = KBXFuzz::bytes(data, size);
    const QString text = QString::fromUtf8(body);

    if (const auto key = ItunesClient::serviceKeyFromScript(body)) {
        KBX_FUZZ_CHECK(text.contains(QStringLiteral("itcServiceKey = '") + *key + QLatin1Char('\'')));
        KBX_FUZZ_CHECK(!key->contains(QLatin1Char('\n')));
    }
    if (const auto token = ItunesClient::csrfTokenFromScript(body)) {
        KBX_FUZZ_CHECK(text.contains(QStringLiteral("injectTokens(\"CSRF\", \"") + *token + QStringLiteral("\");")));
        KBX_FUZZ_CHECK(!token->contains(QStringLiteral("\");")));
    }
    return 0;
}
