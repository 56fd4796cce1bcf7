/*
 * Reads headers from a stored HTTP reply and renders errors as one log line. header scans every
 * line without regard to case, and mimeType and charset parse the Content-Type value it returns.
 */
#include "util/KBXError.h"

#include <QStringList>

QString KBXHTTPResponse::header(const QString &name) const
{
    const QByteArray wanted = name.toLatin1().toLower();
    QStringList values;
    // found, rather than values, tells a missing header from a present one. A missing header gives
    // the null QString that mimeType tests with isNull.
    bool found = false;
    for (const auto &line : headerLines) {
        if (line.first.toLower() == wanted) {
            values << QString::fromLatin1(line.second);
            found = true;
        }
    }
    if (!found)
        return QString();
    return values.join(QStringLiteral(", "));
}

QString KBXHTTPResponse::mimeType() const
{
    const QString type = header(QStringLiteral("Content-Type"));
    if (type.isNull())
        return QString();
    // For example, "Text/HTML; charset=UTF-8" gives "text/html".
    return type.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
}

QString KBXHTTPResponse::charset() const
{
    const QString type = header(QStringLiteral("Content-Type"));
    const QStringList parts = type.split(QLatin1Char(';'));
    // Part 0 is the media type, so parameters start at index 1. The first charset parameter wins,
    // its case is kept, and one pair of surrounding quotes is dropped: charset="utf-8" gives
    // utf-8.
    for (int i = 1; i < parts.size(); ++i) {
        const QString p = parts.at(i).trimmed();
        if (p.startsWith(QLatin1String("charset="), Qt::CaseInsensitive)) {
            QString value = p.mid(8).trimmed();
            if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
                value = value.mid(1, value.size() - 2);
            return value;
        }
    }
    return QString();
}

KBXError::KBXError(QString d, qint64 c, QString desc)
    : domain(std::move(d)), code(c), description(std::move(desc))
{
}

QString KBXError::toString() const
{
    // Each optional piece is appended only when present. The underlying error is rendered
    // recursively inside the parentheses.
    QString text = QStringLiteral("Error Domain=%1 Code=%2").arg(domain).arg(code);
    if (!description.isEmpty())
        text += QStringLiteral(" \"%1\"").arg(description);
    if (!failingUrl.isEmpty())
        text += QStringLiteral(" URL=%1").arg(failingUrl);
    if (underlying)
        text += QStringLiteral(" (underlying: %1)").arg(underlying->toString());
    return text;
}
