/*
 * Builds injectable faults from text of the form SERVICE:PATH=KIND[:VALUE][@COUNT|@always] or from
 * a JSON object, checks them, and decides whether a fault applies to a request. parse and fromJson
 * both fill in the service, path, method and count, then pass the kind and value text to
 * finishFault. finishFault checks the kind against kKinds, the value's range, a redirect's URL,
 * the service name and the path. matches is asked per request; a count of 0 disables a fault and
 * -1 never runs out.
 */
#include "KBXSandboxFault.h"

#include <QJsonValue>
#include <QUrl>

namespace kbxsandbox {

namespace {
// Each kind's name and whether it needs a number; toJson looks a name up by the enum's integer
// value, so this order must follow the Kind enum.
const struct { const char *name; Fault::Kind kind; bool needsValue; } kKinds[] = {
    {"status", Fault::Kind::Status, true}, {"delay", Fault::Kind::Delay, true},
    {"html", Fault::Kind::Html, false},     {"drop", Fault::Kind::Drop, false},
    {"notjson", Fault::Kind::NotJson, false}, {"hang", Fault::Kind::Hang, false},
    {"nocookie", Fault::Kind::NoCookie, false}, {"redirect", Fault::Kind::Redirect, true},
    {"oversize", Fault::Kind::Oversize, true}, {"pad", Fault::Kind::Pad, true},
};

bool isRedirectStatus(int v)
{
    return v == 301 || v == 302 || v == 303 || v == 307 || v == 308;
}

bool finishFault(Fault &fault, const QString &kind, const QString &value, bool hasValue, QString *error)
{
    for (const auto &k : kKinds) {
        if (kind != QLatin1String(k.name))
            continue;
        fault.kind = k.kind;
        // The whole value is the number unless a redirect splits it below.
        QString number = value;
        if (k.kind == Fault::Kind::Redirect) {
            // "STATUS:URL" in the text form; the JSON form brings the URL in "location".
            const qsizetype sep = value.indexOf(QLatin1Char(':'));
            if (sep > 0) {
                number = value.left(sep);
                fault.location = value.mid(sep + 1);
            }
            // Without a URL the location is empty and fails this check, so a redirect always needs
            // a location.
            const QUrl url(fault.location, QUrl::StrictMode);
            if (!url.isValid() || url.isRelative() || url.host().isEmpty()) {
                *error = QStringLiteral("fault kind \"redirect\" needs STATUS:URL with an absolute URL");
                return false;
            }
        }
        if (k.needsValue) {
            bool ok = false;
            const int v = number.toInt(&ok);
            // Accepted ranges: status 100–599, delay 0–600000, redirect only 301, 302, 303, 307 or
            // 308, oversize at least 1, pad 1 to 64 << 20 (67108864).
            if (!hasValue || !ok || v < 0 || (k.kind == Fault::Kind::Status && (v < 100 || v > 599))
                || (k.kind == Fault::Kind::Delay && v > 600000)
                || (k.kind == Fault::Kind::Redirect && !isRedirectStatus(v))
                || (k.kind == Fault::Kind::Oversize && v < 1)
                || (k.kind == Fault::Kind::Pad && (v < 1 || v > (64 << 20)))) {
                *error = QStringLiteral("fault kind \"%1\" needs a valid value").arg(kind);
                return false;
            }
            fault.value = v;
        }
        // "*" stands for every service; any other name must be one of serviceNames().
        if (!serviceNames().contains(fault.service) && fault.service != QLatin1String("*")) {
            *error = QStringLiteral("unknown service \"%1\"").arg(fault.service);
            return false;
        }
        if (fault.path.isEmpty()) {
            *error = QStringLiteral("empty fault path");
            return false;
        }
        return true;
    }
    *error = QStringLiteral("unknown fault kind \"%1\" (known: %2)").arg(kind, Fault::kindNames().join(QStringLiteral(", ")));
    return false;
}
} // namespace

QStringList serviceNames()
{
    return {QStringLiteral("identity"), QStringLiteral("itc"), QStringLiteral("asc"),
            QStringLiteral("reporting"), QStringLiteral("session"), QStringLiteral("images"),
            QStringLiteral("api"),       QStringLiteral("lookup"),  QStringLiteral("rates")};
}

QStringList Fault::kindNames()
{
    QStringList names;
    for (const auto &k : kKinds)
        names.append(QLatin1String(k.name));
    return names;
}

bool Fault::matches(const QString &svc, const QByteArray &m, const QByteArray &p) const
{
    // A count of 0 means the fault is used up; -1 never reaches 0.
    if (remaining == 0)
        return false;
    if (service != QLatin1String("*") && service != svc)
        return false;
    // An empty method matches every method; otherwise the comparison ignores case.
    if (!method.isEmpty() && method.compare(QLatin1String(m), Qt::CaseInsensitive) != 0)
        return false;
    const QString sent = QString::fromUtf8(p);
    if (path.endsWith(QLatin1Char('*')))
        return sent.startsWith(path.left(path.size() - 1));
    return sent == path;
}

QJsonObject Fault::toJson() const
{
    QJsonObject o{{QStringLiteral("service"), service}, {QStringLiteral("path"), path},
                  {QStringLiteral("kind"), kindNames().value(int(kind))}, {QStringLiteral("value"), value},
                  {QStringLiteral("count"), remaining < 0 ? QJsonValue(QStringLiteral("always")) : QJsonValue(remaining)}};
    if (!method.isEmpty())
        o.insert(QStringLiteral("method"), method);
    if (kind == Kind::Redirect)
        o.insert(QStringLiteral("location"), location);
    return o;
}

std::optional<Fault> Fault::parse(const QString &text, QString *error)
{
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    // The path (sent without its query) holds no "=", a redirect's URL may.
    const qsizetype equals = colon < 0 ? -1 : text.indexOf(QLatin1Char('='), colon + 1);
    // The colon must not come first, and at least one path character must sit between the colon
    // and "=".
    if (colon <= 0 || equals <= colon + 1) {
        *error = QStringLiteral("fault \"%1\" is not SERVICE:PATH=KIND[:VALUE][@COUNT|@always]").arg(text);
        return std::nullopt;
    }
    Fault fault;
    fault.service = text.left(colon);
    fault.path = text.mid(colon + 1, equals - colon - 1);
    QString rest = text.mid(equals + 1);
    const qsizetype at = rest.lastIndexOf(QLatin1Char('@'));
    const QString countText = at < 0 ? QString() : rest.mid(at + 1);
    const bool countGiven = at >= 0
        && (countText == QLatin1String("always") || (!countText.isEmpty() && !countText.contains(QLatin1Char('/'))
                                                     && !countText.contains(QLatin1Char(':'))));
    if (countGiven) {
        const QString count = rest.mid(at + 1);
        rest.truncate(at);
        bool ok = false;
        if (count == QLatin1String("always")) {
            fault.remaining = -1;
        } else if (const int n = count.toInt(&ok); ok && n > 0) {
            fault.remaining = n;
        } else {
            *error = QStringLiteral("fault \"%1\": count must be a positive number or \"always\"").arg(text);
            return std::nullopt;
        }
    }
    // The kind runs up to the first colon; any colon, even with nothing after it, counts as a
    // value being given.
    const qsizetype valueSep = rest.indexOf(QLatin1Char(':'));
    const QString kind = valueSep < 0 ? rest : rest.left(valueSep);
    const QString value = valueSep < 0 ? QString() : rest.mid(valueSep + 1);
    if (!finishFault(fault, kind, value, valueSep >= 0, error)) {
        *error = QStringLiteral("fault \"%1\": %2").arg(text, *error);
        return std::nullopt;
    }
    return fault;
}

std::optional<Fault> Fault::fromJson(const QJsonObject &o, QString *error)
{
    Fault fault;
    fault.location = o.value(QLatin1String("location")).toString();
    // A missing service or path defaults to "*", which matches every service and every path.
    fault.service = o.value(QLatin1String("service")).toString(QStringLiteral("*"));
    fault.path = o.value(QLatin1String("path")).toString(QStringLiteral("*"));
    fault.method = o.value(QLatin1String("method")).toString();
    const QJsonValue count = o.value(QLatin1String("count"));
    if (count.isString() && count.toString() == QLatin1String("always")) {
        fault.remaining = -1;
    } else if (count.isDouble() && count.toDouble() >= 1 && count.toDouble() <= 1e9) {
        fault.remaining = count.toInt();
    } else if (!count.isUndefined() && !count.isNull()) {
        *error = QStringLiteral("\"count\" must be a positive number or \"always\"");
        return std::nullopt;
    }
    const QJsonValue value = o.value(QLatin1String("value"));
    const bool hasValue = value.isDouble() || value.isString();
    // Numbers are written without decimals (302.0 gives "302"); strings pass through unchanged, so
    // JSON may also send "302:URL".
    const QString valueText = value.isDouble() ? QString::number(value.toDouble(), 'f', 0) : value.toString();
    if (!finishFault(fault, o.value(QLatin1String("kind")).toString(), valueText, hasValue, error))
        return std::nullopt;
    return fault;
}

} // namespace kbxsandbox
