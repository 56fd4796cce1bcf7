/*
 * Serves two read-only endpoints: a reference-rate XML file covering 90 days and a store lookup of
 * apps by id. Rates are not stored. ratesOn derives them from the date through mix and rounds them
 * to each currency's decimals, rates prints the same values, and ratesFor steps back to the
 * nearest day that has them. Lookup searches the catalogue's teams and reports only apps on sale.
 */
#include "KBXSandboxAPI.h"
#include "KBXSandboxReplies.h"

#include <QJsonArray>
#include <QJsonValue>

#include <cmath>

namespace kbxsandbox {

namespace {

inline constexpr int kLookupBatch = 100;
// The file reaches this many calendar days back, today included.
inline constexpr int kRateFileDays = 90;

// The fixings' currencies: a middle value and how far it strays, and the decimals
// the file gives.
const struct { const char *currency; double middle; double spread; int decimals; } kRateCurrencies[] = {
    {"USD", 1.08, 0.03, 4}, {"JPY", 160.0, 5.0, 2}, {"GBP", 0.85, 0.02, 5}, {"CHF", 0.94, 0.02, 4}, {"CAD", 1.47, 0.03, 4},
};

// Days the euro system is closed, besides weekends (Easter aside).
bool isClosingDay(const QDate &day)
{
    // Qt numbers Monday 1 through Sunday 7, so 6 and above is Saturday or Sunday; New Year, 1 May
    // and 25 and 26 December are closed as well.
    if (day.dayOfWeek() >= 6)
        return true;
    const int m = day.month(), d = day.day();
    return (m == 1 && d == 1) || (m == 5 && d == 1) || (m == 12 && (d == 25 || d == 26));
}

KBXLoopbackReply lookupError(int status, const QString &message)
{
    // The error body is JSON but labelled text/javascript, like the successful lookup replies.
    return KBXLoopbackReply::text(compact({{QStringLiteral("errorMessage"), message}, {QStringLiteral("queryParameters"), QJsonObject{}}}),
                                  "text/javascript; charset=utf-8", status);
}

} // namespace

// Walks from today back to 89 days ago, newest first, keeping only open days.
QList<QDate> APIService::rateDays() const
{
    QList<QDate> out;
    const QDate today = QDate::currentDate();
    for (QDate d = today; d > today.addDays(-kRateFileDays); d = d.addDays(-1))
        if (!isClosingDay(d))
            out.append(d);
    return out;
}

QMap<QString, double> APIService::ratesOn(const QDate &day) const
{
    QMap<QString, double> out;
    // Weekends, closing days and an invalid date give an empty map.
    if (!day.isValid() || isClosingDay(day))
        return out;
    int index = 0;
    for (const auto &c : kRateCurrencies) {
        // Each currency gets its own hash from the day's Julian day number and its index in
        // kRateCurrencies. h % 20001 spans 0 to 20000, so the factor runs from -1 to 1 in steps of
        // 0.0001. For USD, h % 20001 = 15000 gives 0.5 × 0.03 = 0.015, a rate of 1.095 before
        // rounding.
        const quint64 h = mix(21, quint64(day.toJulianDay()), quint64(index++));
        const double offset = (double(h % 20001) / 10000.0 - 1.0) * c.spread; // -spread..spread
        // Rounding to the decimals the file prints keeps the map's values equal to the XML text.
        const double scale = std::pow(10.0, c.decimals);
        out.insert(QLatin1String(c.currency), std::round((c.middle + offset) * scale) / scale);
    }
    return out;
}

QMap<QString, double> APIService::ratesFor(const QDate &day) const
{
    // Steps back day by day, up to 13 days before the given one, to the latest day with rates; a
    // Saturday thus usually gets Friday's. An invalid date gives an empty map.
    for (int back = 0; back < 14; ++back) {
        const QMap<QString, double> r = ratesOn(day.addDays(-back));
        if (!r.isEmpty())
            return r;
    }
    return {};
}

KBXLoopbackReply APIService::rates(const KBXLoopbackRequest &request) const
{
    if (request.path() != "/stats/eurofxref/eurofxref-hist-90d.xml")
        return htmlPage(404, QStringLiteral("404 Not Found"));
    if (request.method != "GET" && request.method != "HEAD")
        return methodNotAllowed();
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<gesmes:Envelope xmlns:gesmes=\"http://www.gesmes.org/xml/2002-08-01\" "
                     "xmlns=\"http://www.ecb.int/vocabulary/2002-08-01/eurofxref\">\n"
                     "\t<gesmes:subject>Reference rates</gesmes:subject>\n"
                     "\t<gesmes:Sender>\n\t\t<gesmes:name>European Central Bank</gesmes:name>\n\t</gesmes:Sender>\n"
                     "\t<Cube>\n";
    // Days are listed newest first, each with all five currencies printed to the decimals set in
    // kRateCurrencies.
    for (const QDate &day : rateDays()) {
        xml += "\t\t<Cube time=\"" + Catalogue::dayText(day).toLatin1() + "\">\n";
        const QMap<QString, double> r = ratesOn(day);
        for (const auto &c : kRateCurrencies)
            xml += "\t\t\t<Cube currency=\"" + QByteArray(c.currency) + "\" rate=\""
                + QByteArray::number(r.value(QLatin1String(c.currency)), 'f', c.decimals) + "\"/>\n";
        xml += "\t\t</Cube>\n";
    }
    xml += "\t</Cube>\n</gesmes:Envelope>";
    return KBXLoopbackReply::text(xml, "text/xml");
}

KBXLoopbackReply APIService::lookup(const KBXLoopbackRequest &request) const
{
    if (request.path() != "/lookup")
        return htmlPage(404, QStringLiteral("404 Not Found"));
    if (request.method != "GET")
        return methodNotAllowed();
    QString ids;
    // If several id= items are given, only the last counts. Its value is percent-decoded and split
    // on commas with empty pieces dropped, so "1,,2" is two ids.
    for (const QByteArray &item : request.query().split('&'))
        if (item.startsWith("id="))
            ids = QUrl::fromPercentEncoding(item.mid(3));
    const QStringList list = ids.split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (list.isEmpty())
        return lookupError(400, QStringLiteral("Invalid value(s) for key(s): [id]"));
    if (list.size() > kLookupBatch)
        return lookupError(400, QStringLiteral("Too many ids: at most %1 at a time").arg(kLookupBatch));
    QJsonArray results;
    for (const QString &text : list) {
        bool ok = false;
        const qint64 id = text.trimmed().toLongLong(&ok);
        // A single id that is not a positive whole number fails the whole request.
        if (!ok || id <= 0)
            return lookupError(400, QStringLiteral("Invalid value(s) for key(s): [id]"));
        // The first team holding an app on sale under this id supplies the result. Ids with no app
        // on sale are left out, so resultCount can be below the number of ids.
        for (const Team *team : m_catalogue.teams()) {
            const App *app = m_catalogue.app(*team, id);
            if (!app || !app->onSale())
                continue; // the store knows live apps only
            QJsonObject result{{QStringLiteral("wrapperType"), QStringLiteral("software")},
                               {QStringLiteral("kind"), app->type == QLatin1String("Mac App") ? QStringLiteral("mac-software")
                                                                                              : QStringLiteral("software")},
                               {QStringLiteral("trackId"), double(app->adamId)},
                               {QStringLiteral("trackName"), app->name},
                               {QStringLiteral("bundleId"), app->bundleId},
                               {QStringLiteral("sellerName"), team->name},
                               {QStringLiteral("version"), app->liveVersion()},
                               {QStringLiteral("price"), app->price},
                               {QStringLiteral("currency"), QStringLiteral("USD")}};
            if (app->hasIcon) {
                const QString url60 = m_catalogue.iconUrl(app->adamId);
                result.insert(QStringLiteral("artworkUrl60"), url60);
                // The larger artwork URLs are the 60 one with its "60x60" text swapped for the
                // larger size.
                result.insert(QStringLiteral("artworkUrl100"), QString(url60).replace(QStringLiteral("60x60"), QStringLiteral("100x100")));
                result.insert(QStringLiteral("artworkUrl512"), QString(url60).replace(QStringLiteral("60x60"), QStringLiteral("512x512")));
            }
            results.append(result);
            break;
        }
    }
    const QByteArray body = compact({{QStringLiteral("resultCount"), int(results.size())}, {QStringLiteral("results"), results}});
    // The body is padded with three newlines on each side and labelled text/javascript.
    return KBXLoopbackReply::text("\n\n\n" + body + "\n\n\n", "text/javascript; charset=utf-8");
}

} // namespace kbxsandbox
