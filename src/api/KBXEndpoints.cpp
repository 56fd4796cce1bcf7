/*
 * Reads the KORBEX_ENDPOINTS override into the eight service bases. parse() starts from the
 * defaults and splits the value at commas. It maps each name to its field, refuses unknown or
 * repeated names, and validates each base with checkBase(), stopping at the first bad entry.
 * parseComplete() runs parse() and then also requires all eight names. fromEnvironmentOrExit()
 * applies that to the environment and ends the process on a message. In every variant, index 0
 * holds the value and index 1 an error text.
 */
#include "api/KBXEndpoints.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// scheme://host[:port][/prefix]; the host is a name, an IPv4 address or a bracketed
// IPv6 address. No user info, query or fragment.
const QRegularExpression &baseExpression()
{
    // Capture 1 is the scheme, 2 the host (a name or dotted IPv4, or a bracketed IPv6 text), 3 the
    // port of up to five digits and 4 the path prefix. The host, the port's range and the path get
    // further checks below.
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
    const QString host = m.captured(2);
    if (host.startsWith(QLatin1Char('['))) {
        // QUrl checks the address's form.
        const QUrl probe(QStringLiteral("http://") + host + QLatin1Char('/'), QUrl::StrictMode);
        // Requiring a colon in QUrl's host refuses a bracketed text that holds no IPv6 address,
        // even if QUrl accepted it.
        if (!probe.isValid() || !probe.host().contains(QLatin1Char(':')))
            return std::variant<QString, QString>(std::in_place_index<1>,
                QStringLiteral("\"%1\" is not an IPv6 address").arg(host));
    } else {
        // A host name of dot-separated labels: none empty, none over 63 characters,
        // none starting or ending with a hyphen.
        const QStringList labels = host.split(QLatin1Char('.'));
        // A dotted IPv4 address passes as a name of numeric labels. "a..b" fails on its empty
        // label, and "-a.b" fails on its leading hyphen.
        const bool valid = host.size() <= 253 && std::all_of(labels.begin(), labels.end(), [](const QString &label) {
            return !label.isEmpty() && label.size() <= 63 && !label.startsWith(QLatin1Char('-'))
                && !label.endsWith(QLatin1Char('-'));
        });
        if (!valid)
            return std::variant<QString, QString>(std::in_place_index<1>,
                QStringLiteral("\"%1\" is not a valid host").arg(host));
    }
    // The regex admits "0" and "70000"; only 1 to 65535 pass here.
    if (m.capturedLength(3) > 0) {
        const int port = m.captured(3).toInt();
        if (port < 1 || port > 65535)
            return std::variant<QString, QString>(std::in_place_index<1>,
                QStringLiteral("port %1 is out of range").arg(m.captured(3)));
    }
    QString cleaned = base;
    while (cleaned.endsWith(QLatin1Char('/')))
        cleaned.chop(1);
    // QUrl checks the cleaned text as a whole in strict mode, as a last check after the regex.
    const QUrl url(cleaned, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::variant<QString, QString>(std::in_place_index<1>, QStringLiteral("no valid host"));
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
    e.api = QStringLiteral("https://api.appstoreconnect.apple.com");
    e.lookup = QStringLiteral("https://itunes.apple.com");
    e.rates = QStringLiteral("https://www.ecb.europa.eu");
    return e;
}

std::variant<KBXEndpoints, QString> KBXEndpoints::parse(const QString &value)
{
    using Result = std::variant<KBXEndpoints, QString>;
    const QString prefix = QLatin1String(EnvironmentVariable) + QStringLiteral(": ");
    KBXEndpoints endpoints = defaults();
    // A value of only whitespace gives the defaults unchanged.
    if (value.trimmed().isEmpty())
        return endpoints;

    QStringList seen;
    // Empty parts are kept, so a doubled or trailing comma reaches the empty-entry error.
    const QStringList entries = value.split(QLatin1Char(','));
    for (const QString &raw : entries) {
        const QString entry = raw.trimmed();
        const auto bad = [&](const QString &why) {
            return Result(std::in_place_index<1>,
                prefix + QStringLiteral("bad entry \"%1\": %2").arg(entry, why));
        };
        if (entry.isEmpty())
            return Result(std::in_place_index<1>, prefix + QStringLiteral("empty entry in \"%1\"").arg(value));
        // eq is -1 when there is no '=' and 0 when the entry starts with one; both are refused.
        // The base is everything after the first '='.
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
        else if (name == QLatin1String("api"))
            slot = &endpoints.api;
        else if (name == QLatin1String("lookup"))
            slot = &endpoints.lookup;
        else if (name == QLatin1String("rates"))
            slot = &endpoints.rates;
        if (!slot)
            return bad(QStringLiteral("unknown name \"%1\" (known: %2)").arg(name, names().join(QStringLiteral(", "))));
        // A repeated name is refused before its second base is checked. Because every return exits
        // before the endpoints are returned, none of the overrides is applied.
        if (seen.contains(name))
            return bad(QStringLiteral("\"%1\" is given more than once").arg(name));
        seen << name;

        // The checked base, without trailing slashes, replaces the default in its field.
        const auto checked = checkBase(base);
        if (checked.index() == 1)
            return bad(std::get<1>(checked));
        *slot = std::get<0>(checked);
    }
    return endpoints;
}

QStringList KBXEndpoints::names()
{
    return {QStringLiteral("identity"), QStringLiteral("itc"),    QStringLiteral("asc"),
            QStringLiteral("reporting"), QStringLiteral("session"), QStringLiteral("api"),
            QStringLiteral("lookup"),    QStringLiteral("rates")};
}

std::variant<KBXEndpoints, QString> KBXEndpoints::parseComplete(const QString &value)
{
    using Result = std::variant<KBXEndpoints, QString>;
    auto parsed = parse(value);
    if (parsed.index() == 1)
        return parsed;
    // Once parse() has succeeded, every entry has a known, unrepeated name, so the text before
    // each first '=' yields exactly the names given.
    QStringList given;
    for (const QString &raw : value.split(QLatin1Char(','))) {
        const QString name = raw.section(QLatin1Char('='), 0, 0).trimmed();
        if (!name.isEmpty())
            given << name;
    }
    QStringList missing;
    for (const QString &name : names())
        if (!given.contains(name))
            missing << name;
    // For example, a value naming only identity and itc reports the other six as missing.
    if (!missing.isEmpty())
        return Result(std::in_place_index<1>,
            QLatin1String(EnvironmentVariable)
                + QStringLiteral(": missing %1; when set it must name all eight services (%2), "
                                 "so that no request goes to a host it does not name")
                      .arg(missing.join(QStringLiteral(", ")), names().join(QStringLiteral(", "))));
    return parsed;
}

KBXEndpoints KBXEndpoints::fromEnvironmentOrExit()
{
    const QString value = qEnvironmentVariable(EnvironmentVariable);
    // An unset or empty variable bypasses parseComplete(), which would otherwise report all eight
    // names as missing.
    auto parsed = value.trimmed().isEmpty() ? std::variant<KBXEndpoints, QString>(defaults()) : parseComplete(value);
    if (parsed.index() == 1) {
        const QByteArray message = std::get<1>(parsed).toLocal8Bit();
        std::fprintf(stderr, "%s\n", message.constData());
        std::fflush(stderr);
        // The process exits with code 2 after the message is flushed to standard error, before any
        // request is made.
        std::exit(2);
    }
    return std::get<0>(parsed);
}

QString KBXEndpoints::reportingHost() const
{
    // For a bracketed IPv6 base, QUrl gives the address without its brackets.
    return QUrl(reporting).host();
}

QString KBXEndpoints::toEnvironmentValue() const
{
    // The names follow the order of names(), each with its stored base.
    return QStringLiteral("identity=%1,itc=%2,asc=%3,reporting=%4,session=%5,api=%6,lookup=%7,rates=%8")
        .arg(identity, itc, asc, reporting, session, api, lookup, rates);
}
