// The decoding of an HTTP reply. The input is the reply as it arrives: a status
// line ("HTTP/1.1 200 OK" or just "200"), header lines, an empty line and the body.
// A reply either fails with an error that carries it, or succeeds with the body as
// received and, in JSON mode, nothing or a JSON object or array.

#include "KBXFuzz.h"

#include "api/KBXHTTPReply.h"

#include <QJsonDocument>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KBXFuzz::setUpOnce();
    const QByteArray input = KBXFuzz::bytes(data, size);
    qsizetype split = input.indexOf("\r\n\r\n");
    qsizetype skip = 4;
    if (split < 0) {
        split = input.indexOf("\n\n");
        skip = 2;
    }
    const QByteArray head = split < 0 ? input : input.left(split);
    const QByteArray body = split < 0 ? QByteArray() : input.mid(split + skip);

    auto response = std::make_shared<KBXHTTPResponse>();
    response->url = QStringLiteral("http://127.0.0.1:8000/fuzz?token=secret");
    const QList<QByteArray> lines = head.split('\n');
    QByteArray statusLine = lines.value(0).trimmed();
    if (statusLine.startsWith("HTTP/"))
        statusLine = statusLine.mid(statusLine.indexOf(' ') + 1);
    response->statusCode = statusLine.left(statusLine.indexOf(' ') < 0 ? statusLine.size() : statusLine.indexOf(' '))
                               .toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            response->headerLines.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    (void)response->header(QStringLiteral("Set-Cookie"));

    for (const bool jsonMode : {true, false}) {
        const KBXHTTPReply::Outcome outcome =
            KBXHTTPReply::validateAndDecode(response, body, jsonMode, response->url);
        if (outcome.ok) {
            KBX_FUZZ_CHECK(response->statusCode >= 200 && response->statusCode <= 299);
            KBX_FUZZ_CHECK(outcome.result.bytes == body);
            if (outcome.result.hasJson()) {
                KBX_FUZZ_CHECK(jsonMode);
                KBX_FUZZ_CHECK(outcome.result.json.isObject() || outcome.result.json.isArray());
            }
        } else {
            KBX_FUZZ_CHECK(!outcome.error.domain.isEmpty());
            KBX_FUZZ_CHECK(outcome.error.response == response);
            // The query may carry keys or tokens: an error never names it.
            KBX_FUZZ_CHECK(!outcome.error.failingUrl.contains(QLatin1String("secret")));
            (void)outcome.error.toString();
        }
    }

    QString text;
    (void)KBXHTTPReply::decodeText(body, response->charset(), &text);
    // The URL helpers see the first header line as an address.
    const QString url = QString::fromUtf8(lines.value(0));
    const QString safe = KBXHTTPReply::safeUrl(url);
    (void)KBXHTTPReply::hostOf(url);
    (void)KBXHTTPReply::statusText(response->statusCode);
    (void)safe;
    return 0;
}
