#include "api/ItunesClientReplies.h"

#include "util/KBXLog.h"

#include <QStringDecoder>
#include <QUrl>

namespace kbxitunes {

KBXError clientError(qint64 code)
{
    return KBXError(QString::fromLatin1(KBXErrorDomain::Korbex), code);
}

// The body as UTF-8 text; invalid UTF-8 gives a null text (no marker can match).
QString utf8Text(const QByteArray &body)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(body);
    if (decoder.hasError())
        return QString();
    return text;
}

// A value placed into one path segment: characters that would change the path
// (a slash, "?", "#", spaces...) are percent-encoded; plain ids stay as they are.
QString pathSegment(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

std::optional<QJsonArray> arrayOrNothing(const QJsonValue &value)
{
    if (value.isArray())
        return value.toArray();
    return std::nullopt;
}

// The header table as a dictionary description for the log.
QString describeHeaders(const QMap<QString, QString> &headers)
{
    QString text = QStringLiteral("{\n");
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        text += QStringLiteral("    \"%1\" = \"%2\";\n").arg(it.key(), it.value());
    text += QLatin1Char('}');
    return text;
}

// The failure callback of a request whose completion takes only an error: while
// the client lives it logs logLine (unless null) and passes the error on.
KBXHTTPSession::Failure passError(const QPointer<ItunesClient> &self, const ItunesClient::ErrorCompletion &completion,
                                  const QString &logLine)
{
    return [self, completion, logLine](const KBXHTTPTask &, const KBXError &error) {
        if (!self)
            return;
        if (!logLine.isNull())
            KBXLogError(logLine);
        if (completion)
            completion(error);
    };
}

// The same, logging the error itself.
KBXHTTPSession::Failure logAndPassError(const QPointer<ItunesClient> &self,
                                        const ItunesClient::ErrorCompletion &completion)
{
    return [self, completion](const KBXHTTPTask &, const KBXError &error) {
        if (!self)
            return;
        KBXLogError(error.toString());
        if (completion)
            completion(error);
    };
}

} // namespace kbxitunes
