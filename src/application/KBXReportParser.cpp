#include "application/KBXReportParser.h"

#include "store/KBXStoreContext.h"
#include "util/KBXCalendarDay.h"
#include "util/KBXJsonText.h"
#include "util/KBXJsonView.h"
#include "util/KBXLog.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QVarLengthArray>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace {

// The replies are read either from a QJsonValue or in place from a KBXJsonView;
// the parsers below are written once for both.
using ViewValue = KBXJsonView::Value;

// The first element of an array value, or undefined.
QJsonValue firstOf(const QJsonValue &value)
{
    const QJsonArray array = value.toArray();
    return array.isEmpty() ? QJsonValue(QJsonValue::Undefined) : array.first();
}

ViewValue firstOf(const ViewValue &value)
{
    return value.toArray().first();
}

// The text of a value for the log (one line, however the reply was laid out).
QString logText(const QJsonValue &value)
{
    return KBXJsonText(value);
}

QString logText(const ViewValue &value)
{
    return KBXJsonText(value.toJsonValue());
}

// A number, or a text holding one; none for anything else.
template <typename Json>
std::optional<double> numberOf(const Json &value)
{
    if (value.isDouble())
        return value.toDouble();
    if (value.isString()) {
        bool ok = false;
        const double d = value.toString().trimmed().toDouble(&ok);
        if (ok && std::isfinite(d))
            return d;
    }
    return std::nullopt;
}

// The whole part of a number, kept inside the range of the stored units.
qint64 wholeUnits(double value)
{
    const double whole = std::trunc(value);
    constexpr double limit = 9.2e18;
    if (whole >= limit)
        return std::numeric_limits<qint64>::max();
    if (whole <= -limit)
        return std::numeric_limits<qint64>::min();
    return qint64(whole);
}

// The first version set whose deliverable version is a dictionary in the state
// "readyForSale".
template <typename Json>
std::optional<std::decay_t<decltype(std::declval<Json>().toObject())>> readyDeliverableVersion(const Json &versionSets)
{
    for (const auto &set : versionSets.toArray()) {
        const Json deliverable = set.toObject().value(QLatin1String("deliverableVersion"));
        if (!deliverable.isObject())
            continue;
        const auto version = deliverable.toObject();
        if (version.value(QLatin1String("stateKey")).toString() == QLatin1String("readyForSale"))
            return version;
    }
    return std::nullopt;
}

// The text form of a number, as textOf() gives it.
QString numberText(double d)
{
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18)
        return QString::number(qint64(d));
    return QString::number(d, 'g', QLocale::FloatingPointShortest);
}

template <typename Json>
QString textOfValue(const Json &value)
{
    if (value.isString())
        return value.toString();
    if (value.isDouble())
        return numberText(value.toDouble());
    return QString();
}

template <typename Json>
QString textOrEmptyForNullOf(const Json &value)
{
    if (value.isNull())
        return QStringLiteral("");
    return textOfValue(value);
}

// One purchase entry, its fields read through `field`. The owner is the app of the
// first entry that names one. Returns false when the store failed (the transaction
// reports it).
template <typename Field>
bool parseIAPEntry(KBXStoreContext &context, std::optional<KBMObjectId> &owner, const Field &field)
{
    using F = KBXIAPEntries::Field;
    const QString adamID = textOfValue(field(F::AdamId));

    if (!owner) {
        const QString appID = textOfValue(firstOf(field(F::PurpleSoftwareAdamIds)));
        if (!appID.isEmpty())
            owner = context.findAppIdByAdamID(appID);
    }

    if (adamID.isEmpty()) {
        // Without its id a purchase cannot be told apart from any other.
        KBXNSLog(QStringLiteral("ERROR: Can't get adamId in parseIAPData :(."));
        return true;
    }

    std::optional<KBMIAPInfo> iap = context.findIAPInfoByAdamID(adamID);
    if (!iap && context.error())
        return false;
    KBMIAPInfo values = iap.value_or(KBMIAPInfo());
    if (owner)
        values.belongTo = *owner;
    values.name = textOfValue(field(F::Title));
    values.category = textOfValue(field(F::Category));
    values.adamID = adamID;
    values.status = textOfValue(field(F::Status));
    // A new purchase is written in one insert, a known one in one update.
    return iap ? context.update(values) : bool(context.insertIAPInfo(values));
}

template <typename Json>
void parseSummaryOf(KBXStoreContext &context, const Json &reply, const QString &currentProviderId)
{
    const auto summaries = reply.toObject().value(QLatin1String("data")).toObject()
                               .value(QLatin1String("summaries")).toArray();
    if (summaries.isEmpty())
        return;

    std::optional<KBMTeam> team;
    if (!currentProviderId.isEmpty())
        team = context.findTeamByProviderId(currentProviderId);

    const bool logsSummaries = KBXLog::level() != KBXLogLevel::Off;
    for (const auto &entry : summaries) {
        if (logsSummaries) // the text of a summary costs more than storing it
            KBXNSLog(QStringLiteral("Summary:%1").arg(logText(Json(entry))));
        const auto summary = entry.toObject();
        const auto version = readyDeliverableVersion(Json(summary.value(QLatin1String("versionSets"))));
        if (!version)
            continue;
        // An app is keyed by its id: a summary without one cannot be stored.
        const QString adamID = textOfValue(summary.value(QLatin1String("adamId")));
        if (adamID.isEmpty())
            continue;

        // Every column is written: an app already stored is found by its id alone,
        // a new one is inserted with its values.
        KBMApp app;
        app.belongTo = team ? team->id : 0;
        app.adamID = adamID;
        app.name = textOrEmptyForNullOf(summary.value(QLatin1String("name")));
        app.bundleID = textOrEmptyForNullOf(summary.value(QLatin1String("bundleId")));
        app.type = textOrEmptyForNullOf(summary.value(QLatin1String("type")));
        app.appType = textOrEmptyForNullOf(summary.value(QLatin1String("appType")));
        app.vendorID = textOrEmptyForNullOf(summary.value(QLatin1String("vendorId")));
        app.iconUrl = textOrEmptyForNullOf(summary.value(QLatin1String("iconUrl")));
        app.version = textOrEmptyForNullOf(version->value(QLatin1String("version")));
        const std::optional<KBMObjectId> id = context.findAppIdByAdamID(adamID);
        if (context.error())
            return; // the store failed; the transaction reports it
        if (id) {
            app.id = *id;
            if (!context.update(app))
                return;
        } else if (!context.insertApp(app)) {
            return;
        }
    }
}

template <typename Json>
bool parseSalesOf(KBXStoreContext &context, const Json &series)
{
    const auto allSeries = series.toArray();
    if (allSeries.isEmpty())
        return false;
    bool newSales = false;
    // Every series names the same few days; each is turned into its day key once
    // (in the local time zone of this parse, which the conversion asks the system for).
    QHash<QString, std::optional<double>> dayKeys;
    const auto dayKeyOf = [&dayKeys](const QString &text) {
        auto it = dayKeys.constFind(text);
        if (it == dayKeys.constEnd())
            it = dayKeys.insert(text, KBXCalendarDay::dayKeyFromDayText(text));
        return *it;
    };
    // The owners are looked up by adamID once for the whole reply, and each owner's
    // records of the series' days in one query.
    const QHash<QString, KBMObjectId> appIds = context.appIdsByAdamID();
    QHash<QString, KBMObjectId> iapIds = context.iapInfoIdsByAdamID();
    if (context.error())
        return false; // the store failed; the transaction reports it
    QVarLengthArray<KBMSaleFigures, 16> kept; // the owner's usable points
    QVarLengthArray<KBMSaleRecord, 16> known;
    // An owner's days in the order they first come, each with its last point's
    // figures, and the owner's first stored record of that day (-1: none).
    struct Day {
        KBMSaleFigures figures;
        qsizetype known;
    };
    QVarLengthArray<Day, 16> days;
    QVarLengthArray<KBMSaleFigures, 16> newDays;
    for (const auto &value : allSeries) {
        const auto entry = value.toObject();
        const QString contentID = textOfValue(firstOf(Json(entry.value(QLatin1String("metadata")))).toObject()
                                                  .value(QLatin1String("key")));
        if (contentID.isEmpty())
            continue;

        KBMSaleOwner owner;
        bool created = false;
        if (const auto app = appIds.constFind(contentID); app != appIds.constEnd()) {
            owner = KBMSaleOwner::app(*app);
        } else if (const auto iap = iapIds.constFind(contentID); iap != iapIds.constEnd()) {
            owner = KBMSaleOwner::iapInfo(*iap);
        } else {
            KBMIAPInfo values;
            values.adamID = contentID;
            const std::optional<KBMIAPInfo> inserted = context.insertIAPInfo(values);
            if (!inserted)
                return false; // the store failed; the transaction reports it
            iapIds.insert(contentID, inserted->id);
            owner = KBMSaleOwner::iapInfo(inserted->id);
            created = true;
        }

        kept.clear();
        for (const auto &pointValue : entry.value(QLatin1String("data")).toArray()) {
            const auto point = pointValue.toObject();
            // A day that is not a date, or figures that are not numbers, would be
            // stored under a made-up day or as made-up sales: such points are left out.
            const std::optional<double> day = dayKeyOf(point.value(QLatin1String("day")).toString());
            if (!day)
                continue;
            const Json unitsValue = point.value(QLatin1String("units_utc"));
            const std::optional<double> units = unitsValue.isNull() ? std::optional<double>(0) : numberOf(unitsValue);
            if (!units)
                continue;
            const float proceeds = float(numberOf(Json(point.value(QLatin1String("Royalty_utc")))).value_or(0));
            kept.append({*day, wholeUnits(*units), proceeds});
        }
        if (kept.isEmpty())
            continue;

        known.clear();
        if (!created) { // a purchase created just now has no records yet
            double first = kept.front().day;
            double last = first;
            for (const KBMSaleFigures &point : kept) {
                first = std::min(first, point.day);
                last = std::max(last, point.day);
            }
            for (const KBMSaleRecord &record : context.saleRecordsOfOwnerBetween(owner, first, last))
                known.append(record);
            if (context.error())
                return false;
        }

        // A day named twice ends with its last figures; the units count as risen when
        // any point of the day went above the figure before it (the stored one, for a
        // day already stored). A day not stored yet is a new sale in any case.
        days.clear();
        for (const KBMSaleFigures &point : kept) {
            qsizetype at = -1;
            for (qsizetype i = 0; i < days.size() && at < 0; ++i)
                if (days[i].figures.day == point.day)
                    at = i;
            if (at >= 0) {
                newSales = newSales || days[at].figures.units < point.units;
                days[at].figures = point;
                continue;
            }
            qsizetype found = -1; // the records come in id order
            for (qsizetype i = 0; i < known.size() && found < 0; ++i)
                if (known[i].date == point.day)
                    found = i;
            newSales = newSales || found < 0 || known[found].units.value_or(0) < point.units;
            days.append({point, found});
        }

        newDays.clear();
        for (const Day &day : days) {
            if (day.known < 0) {
                newDays.append(day.figures);
                continue;
            }
            const KBMSaleWrite write = context.writeSaleRecord(owner, day.figures.day, day.figures.units,
                                                               day.figures.proceeds, known[day.known]);
            if (!write.ok)
                return false;
        }
        // The new days of the owner go in together.
        if (!newDays.isEmpty() && !context.insertSaleRecords(owner, newDays.constData(), newDays.size()))
            return false;
    }
    return newSales;
}

} // namespace

namespace KBXReportParser {

QString textOf(const QJsonValue &value)
{
    return textOfValue(value);
}

QString textOrEmptyForNull(const QJsonValue &value)
{
    return textOrEmptyForNullOf(value);
}

void parseSummary(KBXStoreContext &context, const QJsonValue &reply, const QString &currentProviderId)
{
    parseSummaryOf(context, reply, currentProviderId);
}

void parseSummary(KBXStoreContext &context, const KBXJsonView::Value &reply, const QString &currentProviderId)
{
    parseSummaryOf(context, reply, currentProviderId);
}

void parseIAPs(KBXStoreContext &context, const QJsonValue &entries)
{
    std::optional<KBMObjectId> owner;
    for (const QJsonValue &value : entries.toArray()) {
        const QJsonObject entry = value.toObject();
        const auto field = [&entry](KBXIAPEntries::Field f) { return entry.value(KBXIAPEntries::entryKey(f)); };
        if (!parseIAPEntry(context, owner, field))
            return;
    }
}

void parseIAPs(KBXStoreContext &context, const KBXIAPEntries &entries)
{
    std::optional<KBMObjectId> owner;
    for (const KBXJsonView::Value item : entries.items()) {
        if (!item.isObject())
            continue; // no entry
        const auto field = [&item](KBXIAPEntries::Field f) { return KBXIAPEntries::field(item, f); };
        if (!parseIAPEntry(context, owner, field))
            return;
    }
}

bool parseSales(KBXStoreContext &context, const QJsonValue &series)
{
    return parseSalesOf(context, series);
}

bool parseSales(KBXStoreContext &context, const KBXJsonView::Value &series)
{
    return parseSalesOf(context, series);
}

} // namespace KBXReportParser
