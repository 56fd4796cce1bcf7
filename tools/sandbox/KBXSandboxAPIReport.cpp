#include "KBXSandboxAPI.h"

#include <QJsonArray>
#include <QJsonValue>

#include <algorithm>
#include <cmath>

namespace kbxsandbox {

namespace {

// Where sales come from; the factor turns the catalogue's dollar price into the
// storefront's own price, as a price tier would.
const Storefront kStorefronts[] = {
    {"US", "USD", 2, 1.0}, {"DE", "EUR", 2, 0.95}, {"FR", "EUR", 2, 0.95}, {"GB", "GBP", 2, 0.8}, {"JP", "JPY", 0, 150.0},
};
constexpr int kStorefrontCount = int(sizeof kStorefronts / sizeof kStorefronts[0]);

const QStringList kReportColumns = {
    QStringLiteral("Provider"), QStringLiteral("Provider Country"), QStringLiteral("SKU"), QStringLiteral("Developer"),
    QStringLiteral("Title"), QStringLiteral("Version"), QStringLiteral("Product Type Identifier"), QStringLiteral("Units"),
    QStringLiteral("Developer Proceeds"), QStringLiteral("Begin Date"), QStringLiteral("End Date"),
    QStringLiteral("Customer Currency"), QStringLiteral("Country Code"), QStringLiteral("Currency of Proceeds"),
    QStringLiteral("Apple Identifier"), QStringLiteral("Customer Price"), QStringLiteral("Promo Code"),
    QStringLiteral("Parent Identifier"), QStringLiteral("Subscription"), QStringLiteral("Period"), QStringLiteral("Category"),
    QStringLiteral("CMB"), QStringLiteral("Device"), QStringLiteral("Supported Platforms"), QStringLiteral("Proceeds Reason"),
    QStringLiteral("Preserved Pricing"), QStringLiteral("Client"), QStringLiteral("Order Type"),
};

double roundTo(double value, int decimals)
{
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

QString amountText(double value, int decimals) { return QString::number(value, 'f', decimals); }

bool isMac(const App &app) { return app.type == QLatin1String("Mac App"); }

// Product types of first-time downloads, updates and re-downloads of an app.
QString appType(const App &app, quint64 h, char kind)
{
    if (isMac(app))
        return kind == 'd' ? QStringLiteral("F1") : kind == 'u' ? QStringLiteral("F7") : QStringLiteral("F3");
    if (kind == 'd') {
        const int pick = int(h % 16);
        return pick < 5    ? QStringLiteral("1")
             : pick < 10   ? QStringLiteral("1F")
             : pick < 13   ? QStringLiteral("1T")
             : pick == 13 ? QStringLiteral("1E")
             : pick == 14 ? QStringLiteral("1EP")
                          : QStringLiteral("1EU");
    }
    static const char *const suffixes[] = {"", "F", "T"};
    return QLatin1Char(kind == 'u' ? '7' : '3') + QLatin1String(suffixes[h % 3]);
}

QString device(const QString &productType)
{
    if (productType.startsWith(QLatin1Char('F')))
        return QStringLiteral("Desktop");
    return productType.endsWith(QLatin1Char('T')) ? QStringLiteral("iPad") : QStringLiteral("iPhone");
}

} // namespace

bool APIService::isPending(const QDate &day) const
{
    return day >= QDate::currentDate().addDays(1 - std::max(0, m_options.pendingDays));
}

bool APIService::hasNoSales(const QDate &day) const
{
    return m_options.noSalesDays.contains(day) || reportRows(day).isEmpty();
}

QList<ReportRow> APIService::reportRows(const QDate &day) const
{
    QList<ReportRow> rows;
    if (!day.isValid() || m_options.noSalesDays.contains(day) || isPending(day))
        return rows;
    const quint64 julian = quint64(day.toJulianDay());
    for (const App &app : m_team->apps) {
        if (!app.onSale())
            continue;
        const QString platform = isMac(app) ? QStringLiteral("macOS") : QStringLiteral("iOS");
        const QString category = app.appType == QLatin1String("Game") ? QStringLiteral("Games") : QStringLiteral("Productivity");

        // One content item's sales on the day, split over the storefronts, with a
        // refund now and then that the split makes up for.
        const auto addSales = [&](const QString &appleId, double price, const ReportRow &shape, auto typeOf) {
            const int units = m_catalogue.figure(*m_team, appleId, day).units;
            if (units <= 0)
                return;
            const quint64 r = mix(11, appleId.toULongLong(), julian);
            int parts[kStorefrontCount] = {};
            int weights = 0, given = 0;
            for (int s = 0; s < kStorefrontCount; ++s)
                weights += 1 + int((r >> (6 * s)) % 7);
            for (int s = 0; s < kStorefrontCount; ++s) {
                parts[s] = units * (1 + int((r >> (6 * s)) % 7)) / weights;
                given += parts[s];
            }
            parts[(r >> 40) % kStorefrontCount] += units - given;
            const int refundAt = price > 0 && (r >> 44) % 5 == 0 ? int((r >> 48) % kStorefrontCount) : -1;
            if (refundAt >= 0)
                ++parts[refundAt];
            for (int s = 0; s < kStorefrontCount; ++s) {
                const Storefront &sf = kStorefronts[s];
                const auto row = [&](int n) {
                    ReportRow out = shape;
                    out.appleId = appleId;
                    out.storefront = &sf;
                    out.units = n;
                    out.productType = typeOf(r >> (3 * s), s);
                    out.device = device(out.productType);
                    out.customerPrice = roundTo(price * sf.factor, sf.decimals);
                    out.proceedsPerUnit = roundTo(price * 0.7 * sf.factor, sf.decimals);
                    if (!out.subscription.isEmpty())
                        out.subscription = (r >> (50 + s)) & 1 ? QStringLiteral("Renewal") : QStringLiteral("New");
                    rows.append(out);
                };
                if (parts[s] > 0)
                    row(parts[s]);
                if (s == refundAt)
                    row(-1);
            }
        };

        ReportRow appShape;
        appShape.sku = app.vendorId;
        appShape.title = app.name;
        appShape.version = app.liveVersion();
        appShape.category = category;
        appShape.platform = platform;
        addSales(QString::number(app.adamId), app.price, appShape, [&](quint64 h, int) { return appType(app, h, 'd'); });

        // Updates and re-downloads, which sell nothing and count for nothing.
        for (const char kind : {'u', 'r'}) {
            const quint64 h = mix(kind == 'u' ? 12 : 13, quint64(app.adamId), julian);
            if (h % (kind == 'u' ? 3 : 4) != 0)
                continue;
            ReportRow extra = appShape;
            extra.appleId = QString::number(app.adamId);
            extra.storefront = &kStorefronts[(h >> 8) % kStorefrontCount];
            extra.units = 1 + int((h >> 16) % 30);
            extra.productType = appType(app, h >> 24, kind);
            extra.device = device(extra.productType);
            extra.customerPrice = 0;
            extra.proceedsPerUnit = 0;
            extra.counted = false;
            rows.append(extra);
        }

        for (const InAppPurchase &iap : app.purchases) {
            if (!iap.onSale())
                continue;
            ReportRow shape;
            shape.sku = iap.vendorId;
            shape.title = iap.referenceName;
            shape.parentId = app.vendorId;
            shape.category = category;
            shape.platform = platform;
            const bool renewable = isAutoRenewable(iap);
            const bool nonRenewing = iap.addOnType == QLatin1String("ITC.addons.type.nonRenewable");
            if (renewable) {
                shape.subscription = QStringLiteral("New");
                shape.period = iap.adamId % 2 ? QStringLiteral("1 Year") : QStringLiteral("1 Month");
            }
            addSales(QString::number(iap.adamId), iap.price, shape, [&](quint64, int) {
                if (renewable)
                    return QStringLiteral("IAY");
                if (nonRenewing)
                    return QStringLiteral("IA9");
                return isMac(app) ? QStringLiteral("FI1") : QStringLiteral("IA1");
            });
        }
    }
    return rows;
}

QByteArray APIService::reportText(const QDate &day) const
{
    const QString date = day.toString(QStringLiteral("MM/dd/yyyy"));
    QByteArray out = kReportColumns.join(QLatin1Char('\t')).toUtf8() + '\n';
    for (const ReportRow &row : reportRows(day)) {
        const int decimals = row.storefront->decimals;
        const QStringList fields = {
            QStringLiteral("APPLE"), QStringLiteral("US"), row.sku, m_team->name, row.title, row.version, row.productType,
            QString::number(row.units), amountText(row.proceedsPerUnit, decimals), date, date,
            QLatin1String(row.storefront->currency), QLatin1String(row.storefront->country),
            QLatin1String(row.storefront->currency), row.appleId, amountText(row.customerPrice, decimals), QString(),
            row.parentId, row.subscription, row.period, row.category, QString(), row.device, row.platform, QString(), QString(),
            QString(), QString(),
        };
        out += fields.join(QLatin1Char('\t')).toUtf8() + '\n';
    }
    return out;
}

QJsonObject APIService::expected(const QDate &first, const QDate &last) const
{
    // The store keeps "readyForSale" for an approved purchase and the API's state otherwise.
    QJsonArray apps;
    for (const App &app : m_team->apps) {
        QJsonArray purchases;
        for (const InAppPurchase &iap : app.purchases) {
            const QString state = apiStateOf(iap);
            purchases.append(QJsonObject{{QStringLiteral("adamId"), QString::number(iap.adamId)},
                                         {QStringLiteral("title"), iap.referenceName},
                                         {QStringLiteral("productId"), iap.vendorId},
                                         {QStringLiteral("kind"), apiKindOf(iap)},
                                         {QStringLiteral("autoRenewable"), isAutoRenewable(iap)},
                                         {QStringLiteral("state"), state},
                                         {QStringLiteral("status"), state == QLatin1String("APPROVED") ? QStringLiteral("readyForSale") : state},
                                         {QStringLiteral("onSale"), iap.onSale()}});
        }
        // The lookup service knows live apps only; the largest icon it names.
        const bool listed = app.onSale() && app.hasIcon;
        const QString icon = m_catalogue.iconUrl(app.adamId).replace(QStringLiteral("60x60"), QStringLiteral("512x512"));
        apps.append(QJsonObject{{QStringLiteral("adamId"), QString::number(app.adamId)},
                                {QStringLiteral("name"), app.name},
                                {QStringLiteral("bundleId"), app.bundleId},
                                {QStringLiteral("vendorId"), app.vendorId},
                                {QStringLiteral("iconUrl"), listed ? QJsonValue(icon) : QJsonValue()},
                                {QStringLiteral("onSale"), app.onSale()},
                                {QStringLiteral("purchases"), purchases}});
    }

    struct Cell {
        qint64 units = 0;
        QMap<QString, double> amounts;
    };
    QList<QDate> dates;
    for (QDate d = first; d.isValid() && d <= last; d = d.addDays(1))
        dates.append(d);
    QHash<QString, QList<Cell>> cells; // content id -> one cell per date
    for (int i = 0; i < dates.size(); ++i) {
        for (const ReportRow &row : reportRows(dates[i])) {
            if (!row.counted)
                continue;
            QList<Cell> &list = cells[row.appleId];
            if (list.isEmpty())
                list.resize(dates.size());
            list[i].units += row.units;
            list[i].amounts[QLatin1String(row.storefront->currency)] += row.units * row.proceedsPerUnit;
        }
    }
    const auto dollars = [this](const QMap<QString, double> &amounts, const QDate &day) {
        // Rates are per euro: an amount goes to euros, then to dollars.
        QMap<QString, double> rates = ratesFor(day);
        rates.insert(QStringLiteral("EUR"), 1.0);
        double sum = 0;
        for (auto it = amounts.cbegin(); it != amounts.cend(); ++it) {
            if (it.key() == QLatin1String("USD"))
                sum += it.value();
            else if (rates.value(it.key()) > 0)
                sum += it.value() / rates.value(it.key()) * rates.value(QStringLiteral("USD"));
        }
        return Catalogue::roundCents(sum);
    };
    const auto amountsJson = [](const QMap<QString, double> &amounts) {
        QJsonObject o;
        for (auto it = amounts.cbegin(); it != amounts.cend(); ++it)
            if (std::abs(it.value()) >= 0.005)
                o.insert(it.key(), roundTo(it.value(), it.key() == QLatin1String("JPY") ? 0 : 2));
        return o;
    };

    struct Item {
        QString id;
        qint64 units = 0;
    };
    QList<Item> items;
    for (auto it = cells.cbegin(); it != cells.cend(); ++it) {
        qint64 units = 0;
        for (const Cell &c : it.value())
            units += c.units;
        items.append({it.key(), units});
    }
    std::sort(items.begin(), items.end(), [](const Item &a, const Item &b) {
        return a.units != b.units ? a.units > b.units : a.id.toLongLong() < b.id.toLongLong();
    });

    QJsonArray days, pendingDays, noSalesDays, ranked, figures, totals;
    QJsonObject rates;
    QList<Cell> totalCells(dates.size());
    QList<double> totalDollars(dates.size(), 0);
    for (const QDate &d : dates) {
        days.append(Catalogue::dayText(d));
        if (isPending(d))
            pendingDays.append(Catalogue::dayText(d));
        else if (hasNoSales(d))
            noSalesDays.append(Catalogue::dayText(d));
        QJsonObject dayRates;
        const QMap<QString, double> r = ratesFor(d);
        for (auto it = r.cbegin(); it != r.cend(); ++it)
            dayRates.insert(it.key(), it.value());
        rates.insert(Catalogue::dayText(d), dayRates);
    }
    for (const Item &item : std::as_const(items)) {
        const QList<Cell> &list = cells[item.id];
        QString title, appId;
        bool purchase = false;
        for (const App &app : m_team->apps) {
            if (QString::number(app.adamId) == item.id) {
                title = app.name;
                appId = item.id;
            }
            for (const InAppPurchase &iap : app.purchases)
                if (QString::number(iap.adamId) == item.id) {
                    title = iap.referenceName;
                    appId = QString::number(app.adamId);
                    purchase = true;
                }
        }
        QJsonArray perDay;
        double proceeds = 0;
        QMap<QString, double> amounts;
        for (int i = 0; i < dates.size(); ++i) {
            const double value = dollars(list[i].amounts, dates[i]);
            QJsonObject point{{QStringLiteral("day"), days[i]},
                              {QStringLiteral("units"), list[i].units},
                              {QStringLiteral("proceeds"), value},
                              {QStringLiteral("amounts"), amountsJson(list[i].amounts)}};
            if (isPending(dates[i]))
                point.insert(QStringLiteral("pending"), true);
            perDay.append(point);
            proceeds += value;
            totalDollars[i] += value;
            totalCells[i].units += list[i].units;
            for (auto it = list[i].amounts.cbegin(); it != list[i].amounts.cend(); ++it) {
                amounts[it.key()] += it.value();
                totalCells[i].amounts[it.key()] += it.value();
            }
        }
        ranked.append(item.id);
        figures.append(QJsonObject{{QStringLiteral("contentId"), item.id},
                                   {QStringLiteral("kind"), purchase ? QStringLiteral("iap") : QStringLiteral("app")},
                                   {QStringLiteral("title"), title},
                                   {QStringLiteral("appAdamId"), appId},
                                   {QStringLiteral("units"), item.units},
                                   {QStringLiteral("proceeds"), Catalogue::roundCents(proceeds)},
                                   {QStringLiteral("amounts"), amountsJson(amounts)},
                                   {QStringLiteral("days"), perDay}});
    }
    for (int i = 0; i < dates.size(); ++i) {
        QJsonObject point{{QStringLiteral("day"), days[i]},
                          {QStringLiteral("units"), totalCells[i].units},
                          {QStringLiteral("proceeds"), Catalogue::roundCents(totalDollars[i])},
                          {QStringLiteral("amounts"), amountsJson(totalCells[i].amounts)}};
        if (isPending(dates[i]))
            point.insert(QStringLiteral("pending"), true);
        totals.append(point);
    }

    return QJsonObject{{QStringLiteral("providerId"), QLatin1String(kAPIVendorNumber)},
                       {QStringLiteral("name"), QStringLiteral("Vendor ") + QLatin1String(kAPIVendorNumber)},
                       {QStringLiteral("team"), QString::number(m_team->providerId)},
                       {QStringLiteral("issuerID"), QLatin1String(kAPIIssuerID)},
                       {QStringLiteral("keyID"), QLatin1String(kAPIKeyID)},
                       {QStringLiteral("seed"), QString::number(m_catalogue.seed())},
                       {QStringLiteral("currency"), QStringLiteral("USD")},
                       {QStringLiteral("first"), Catalogue::dayText(first)},
                       {QStringLiteral("last"), Catalogue::dayText(last)},
                       {QStringLiteral("apps"), apps},
                       {QStringLiteral("days"), days},
                       {QStringLiteral("pendingDays"), pendingDays},
                       {QStringLiteral("noSalesDays"), noSalesDays},
                       {QStringLiteral("rates"), rates},
                       {QStringLiteral("ranked"), ranked},
                       {QStringLiteral("figures"), figures},
                       {QStringLiteral("totals"), totals}};
}

} // namespace kbxsandbox
