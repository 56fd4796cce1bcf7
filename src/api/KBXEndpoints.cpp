#include "api/KBXEndpoints.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include <cstdio>
#include <cstdlib>

namespace {

// scheme://host[:port][/prefix]; the host is a name, an IPv4 address or a bracketed
// IPv6 address. No user info, query or fragment.
const QRegularExpression &baseExpression()
{
    static const QRegularExpression re(QStringLiteral(
        "^(https?)://([A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?|\\[[0-9A-Fa-f:.]+\\])"
        "(?::([0-9]{1,5}))?(/[A-Za-z0-9._~!$&'()*+;=:@%/-]*)?$"));
    return re;
}

// Checks one base; returns the base without trailing slashes, or an error text.
std::variant<QString, QString> checkBase(const QString &base)
{
    const QRegularExpressionMatch m = baseExpression().match(base);
    if (!m.hasMatch())
        return std::variant<QString, QString>(std::in_place_index<1>,
            QStringLiteral("expected scheme://host[:port][/prefix] with scheme http or https"));
    if (m.capturedLength(3) > 0) {
        const int port = m.captured(3).toInt();
        if (port < 1 || port > 65535)
            return std::variant<QString, QString>(std::in_place_index<1>,
                QStringLiteral("port %1 is out of range").arg(m.captured(3)));
    }
    QString cleaned = base;
    while (cleaned.endsWith(QLatin1Char('/')))
        cleaned.chop(1);
    return std::variant<QString, QString>(std::in_place_index<0>, cleaned);
}

} // namespace

KBXEndpoints KBXEndpoints::defaults()
{
    KBXEndpoints e;
    e.identity = QStringLiteral("https://idmsa.apple.com");
    e.itc = QStringLiteral("https://itunesconnect.apple.com");
    e.asc = QStringLiteral("https://appstoreconnect.apple.com");
    e.reporting = QStringLiteral("https://reportingitc2.apple.com");
    e.session = QStringLiteral("https://olympus.itunes.apple.com");
    return e;
}

std::variant<KBXEndpoints, QString> KBXEndpoints::parse(const QString &value)
{
    using Result = std::variant<KBXEndpoints, QString>;
    const QString prefix = QLatin1String(EnvironmentVariable) + QStringLiteral(": ");
    KBXEndpoints endpoints = defaults();
    if (value.trimmed().isEmpty())
        return endpoints;

    QStringList seen;
    const QStringList entries = value.split(QLatin1Char(','));
    for (const QString &raw : entries) {
        const QString entry = raw.trimmed();
        const auto bad = [&](const QString &why) {
            return Result(std::in_place_index<1>,
                prefix + QStringLiteral("bad entry \"%1\": %2").arg(entry, why));
        };
        if (entry.isEmpty())
            return Result(std::in_place_index<1>, prefix + QStringLiteral("empty entry in \"%1\"").arg(value));
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        if (eq <= 0)
            return bad(QStringLiteral("expected name=base"));
        const QString name = entry.left(eq).trimmed();
        const QString base = entry.mid(eq + 1).trimmed();

        QString *slot = nullptr;
        if (name == QLatin1String("identity"))
            slot = &endpoints.identity;
        else if (name == QLatin1String("itc"))
            slot = &endpoints.itc;
        else if (name == QLatin1String("asc"))
            slot = &endpoints.asc;
        else if (name == QLatin1String("reporting"))
            slot = &endpoints.reporting;
        else if (name == QLatin1String("session"))
            slot = &endpoints.session;
        if (!slot)
            return bad(QStringLiteral("unknown name \"%1\" (known: identity, itc, asc, reporting, session)").arg(name));
        if (seen.contains(name))
            return bad(QStringLiteral("\"%1\" is given more than once").arg(name));
        seen << name;

        const auto checked = checkBase(base);
        if (checked.index() == 1)
            return bad(std::get<1>(checked));
        *slot = std::get<0>(checked);
    }
    return endpoints;
}

KBXEndpoints KBXEndpoints::fromEnvironmentOrExit()
{
    const QString value = qEnvironmentVariable(EnvironmentVariable);
    auto parsed = parse(value);
    if (parsed.index() == 1) {
        const QByteArray message = std::get<1>(parsed).toLocal8Bit();
        std::fprintf(stderr, "%s\n", message.constData());
        std::fflush(stderr);
        std::exit(2);
    }
    return std::get<0>(parsed);
}

QString KBXEndpoints::reportingHost() const
{
    return QUrl(reporting).host();
}

QString KBXEndpoints::toEnvironmentValue() const
{
    return QStringLiteral("identity=%1,itc=%2,asc=%3,reporting=%4,session=%5")
        .arg(identity, itc, asc, reporting, session);
}
