/*
 * Builds a fixed, seed-driven catalogue of accounts, teams, apps and in-app purchases, and serves
 * it as JSON responses and daily sales figures. The constructor builds the accounts first, then
 * four teams through buildTeam, and then indexes every app and purchase id in m_content as (team
 * index, (app index, purchase index or -1)). Every random-looking choice comes from mix(), which
 * hashes the seed together with small tags and ids, so the same seed always rebuilds the same
 * catalogue and the same figures. figure() derives one item's units for one day, ranked() sums and
 * orders those figures over a date range, and expected() combines the listing, the ranking and
 * per-day totals; summary, addons and userDetail render the stored data into enveloped JSON
 * objects.
 */
#include "KBXSandboxCatalogue.h"

#include <QCryptographicHash>
#include <QJsonValue>

#include <algorithm>
#include <cmath>

namespace kbxsandbox {

namespace {
// Word tables for app names; buildTeam indexes both with modulo 20, so each must keep exactly 20
// entries.
const char *const kAdjectives[] = {"Pocket", "Lunar", "Quiet", "Swift", "Amber", "Crystal", "Tiny", "Bright", "Hidden", "Rapid",
                                   "Cosmic", "Velvet", "Golden", "Frosty", "Pixel", "Noble", "Sunny", "Silent", "Wild", "Clever"};
const char *const kNouns[] = {"Ledger", "Tiles", "Garden", "Runner", "Notes", "Puzzle", "Radio", "Atlas", "Kitchen", "Tracker",
                              "Journal", "Planet", "Harbor", "Studio", "Quest", "Weather", "Budget", "Camera", "Chess", "Timer"};
// kPurchaseNames is indexed with % 10, while kAddOnTypes and kOffSaleStates are indexed with % 4,
// so these entry counts must not change.
const char *const kPurchaseNames[] = {"Gold Pack", "Remove Ads", "Pro Monthly", "Coins 500", "Season Pass",
                                      "Theme Bundle", "Lifetime Unlock", "Hint Pack", "Pro Yearly", "Starter Kit"};
const char *const kAddOnTypes[] = {"ITC.addons.type.consumable", "ITC.addons.type.nonConsumable",
                                   "ITC.addons.type.autoRenewable", "ITC.addons.type.nonRenewable"};
const char *const kOffSaleStates[] = {"missingMetadata", "waitingForReview", "developerRemovedFromSale", "rejected"};
// Indexed with % 6, so the two zeros make about one app in three free; kPurchasePrices is indexed
// with % 4.
const double kAppPrices[] = {0, 0, 0.99, 1.99, 2.99, 4.99};
const double kPurchasePrices[] = {0.99, 1.99, 4.99, 9.99};

// Adds a fixed odd constant, then applies two xor-shift-multiply rounds and a final xor-shift, so
// inputs that differ in one bit give unrelated 64-bit outputs; it is a pure function with no
// state.
quint64 splitmix(quint64 x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// An empty string becomes JSON null, so a missing status or live version is sent as null rather
// than "".
QJsonValue textOrNull(const QString &s) { return s.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(s); }
} // namespace

// Two-step accounts get kTwoStepCode; every other verification value gets kTwoFactorCode.
QString Account::code() const
{
    return QLatin1String(verification == Verification::TwoStep ? kTwoStepCode : kTwoFactorCode);
}

// An app counts as on sale exactly when liveVersion finds a qualifying set.
bool App::onSale() const { return !liveVersion().isEmpty(); }

// Returns the first set, in list order, that has a deliverable and the "readyForSale" state; it
// returns an empty string when none qualifies. Shape-2 apps put a tvOS set first, so the scan has
// to look past it.
QString App::liveVersion() const
{
    for (const VersionSet &set : versionSets)
        if (set.hasDeliverable && set.stateKey == QLatin1String("readyForSale"))
            return set.version;
    return {};
}

// Rounds half away from zero to two decimals, e.g. 4.179 → 417.9 → 418 → 4.18; the result is the
// nearest double, not an exact decimal.
double Catalogue::roundCents(double value) { return std::round(value * 100.0) / 100.0; }

// Chains the seed, a fixed salt and the four inputs through splitmix. Each caller passes its own
// small first value (1 for apps, 2 for purchases, 3 for daily figures), so different streams never
// reuse the same hash for the same ids.
quint64 Catalogue::mix(quint64 a, quint64 b, quint64 c, quint64 d) const
{
    quint64 h = splitmix(m_seed ^ 0x4B4258ull);
    h = splitmix(h ^ a);
    h = splitmix(h ^ b);
    h = splitmix(h ^ c);
    return splitmix(h ^ d);
}

// A negative appsPerTeam gives empty teams, and any value above kMaxApps is capped.
Catalogue::Catalogue(quint64 seed, int appsPerTeam, QString iconBase)
    : m_seed(seed)
    , m_appsPerTeam(std::clamp(appsPerTeam, 0, kMaxApps))
    , m_iconBase(std::move(iconBase))
{
    // Depends only on the seed: the SHA-256 hex of a fixed prefix plus the decimal seed, so the
    // same seed yields the same 64-character key.
    m_serviceKey = QString::fromLatin1(
        QCryptographicHash::hash("itc-service-key:" + QByteArray::number(seed), QCryptographicHash::Sha256).toHex());
    buildAccounts();
    // Team numbers 1 to 4 follow this order and feed every app id, purchase id and hash, so
    // reordering or inserting a team changes the whole catalogue.
    const struct { qint64 id; const char *name; } teams[] = {
        {118000001, "Sandbox Studio"}, {118000002, "Direct Apps Ltd"},
        {118000003, "Two Step Games"}, {118000004, "Factor Two Labs"},
    };
    int number = 1;
    for (const auto &t : teams)
        m_teams.append(buildTeam(t.id, QString::fromLatin1(t.name), number++));
    // Maps each content id string to (team index, (app index, purchase index)), using -1 when the
    // id is the app itself; figure, contentTitle and expected resolve ids through this map. An
    // insert with an id that already exists replaces the earlier entry.
    for (int ti = 0; ti < m_teams.size(); ++ti) {
        const Team &team = m_teams[ti];
        for (int ai = 0; ai < team.apps.size(); ++ai) {
            m_content.insert(QString::number(team.apps[ai].adamId), {ti, {ai, -1}});
            for (int pi = 0; pi < team.apps[ai].purchases.size(); ++pi)
                m_content.insert(QString::number(team.apps[ai].purchases[pi].adamId), {ti, {ai, pi}});
        }
    }
}

// Creates three fixed accounts. Each one shares team 118000001 and holds one other team, so every
// one of the four teams belongs to some account.
void Catalogue::buildAccounts()
{
    Account direct;
    direct.email = QLatin1String(kDirectAccount);
    direct.dsId = 8100000001;
    direct.firstName = QStringLiteral("Dana");
    direct.lastName = QStringLiteral("Direct");
    // This account keeps the default verification value.
    direct.teams = {118000001, 118000002};

    Account hsa;
    hsa.email = QLatin1String(kTwoStepAccount);
    hsa.verification = Verification::TwoStep;
    hsa.dsId = 8100000002;
    hsa.firstName = QStringLiteral("Stepan");
    hsa.lastName = QStringLiteral("Twostep");
    hsa.teams = {118000001, 118000003};
    // Only the two-step account carries trusted devices, and only the two-factor account below
    // carries trusted phone numbers; both are stored as ready-made JSON.
    hsa.trustedDevices = QJsonArray{
        QJsonObject{{QStringLiteral("id"), QStringLiteral("d4e1a7c2")}, {QStringLiteral("name"), QStringLiteral("Stepan's iPhone")},
                    {QStringLiteral("modelName"), QStringLiteral("iPhone 15")}, {QStringLiteral("type"), QStringLiteral("iPhone")},
                    {QStringLiteral("virtualDevice"), false}},
        QJsonObject{{QStringLiteral("id"), QStringLiteral("9b03f5e8")}, {QStringLiteral("name"), QStringLiteral("Stepan's iPad")},
                    {QStringLiteral("modelName"), QStringLiteral("iPad Air")}, {QStringLiteral("type"), QStringLiteral("iPad")},
                    {QStringLiteral("virtualDevice"), false}},
    };

    Account hsa2;
    hsa2.email = QLatin1String(kTwoFactorAccount);
    hsa2.verification = Verification::TwoFactor;
    hsa2.dsId = 8100000003;
    hsa2.firstName = QStringLiteral("Fatima");
    hsa2.lastName = QStringLiteral("Factor");
    hsa2.teams = {118000001, 118000004};
    hsa2.trustedPhoneNumbers = QJsonArray{
        QJsonObject{{QStringLiteral("id"), 1}, {QStringLiteral("numberWithDialCode"), QStringLiteral("+1 (•••) •••-••21")},
                    {QStringLiteral("obfuscatedNumber"), QStringLiteral("(•••) •••-••21")},
                    {QStringLiteral("lastTwoDigits"), QStringLiteral("21")}, {QStringLiteral("pushMode"), QStringLiteral("sms")}},
        QJsonObject{{QStringLiteral("id"), 2}, {QStringLiteral("numberWithDialCode"), QStringLiteral("+44 ••••• ••••34")},
                    {QStringLiteral("obfuscatedNumber"), QStringLiteral("••••• ••••34")},
                    {QStringLiteral("lastTwoDigits"), QStringLiteral("34")}, {QStringLiteral("pushMode"), QStringLiteral("voice")}},
    };

    // cubeId is "sales_<dsId>_" followed by the hash modulo 0xFFFFFF as six zero-padded lowercase
    // hex digits, so it is fixed for each seed and account.
    for (Account *a : {&direct, &hsa, &hsa2}) {
        const quint64 h = mix(0xC0BEull, quint64(a->dsId));
        a->cubeId = QStringLiteral("sales_%1_%2").arg(a->dsId).arg(h % 0xFFFFFF, 6, 16, QLatin1Char('0'));
    }
    // This order is the order in which account() searches.
    m_accounts = {direct, hsa, hsa2};
}

// r = mix(1, number, i) supplies every per-app choice by reading separate bit ranges (>> 8, >> 12,
// and so on up to >> 56), so the choices vary independently. Apps 0, 1 and 2 are forced into fixed
// shapes so that every catalogue shows them.
Team Catalogue::buildTeam(qint64 providerId, const QString &name, int number) const
{
    Team team;
    team.providerId = providerId;
    team.name = name;
    team.number = number;
    // Only spaces are removed, e.g. "Direct Apps Ltd" → "directappsltd" → bundle id
    // "com.directappsltd.app7".
    QString slug = name.toLower();
    slug.remove(QLatin1Char(' '));
    team.apps.reserve(m_appsPerTeam);
    for (int i = 0; i < m_appsPerTeam; ++i) {
        const quint64 r = mix(1, quint64(number), quint64(i));
        App app;
        // app() inverts this formula, so the two must change together; e.g. team 2, app 5 →
        // 1420000005.
        app.adamId = 1400000000LL + qint64(number) * 10000000LL + i;
        // word cycles through all 400 adjective and noun pairs, offset by 7 per team. The noun is
        // word % 20, and the adjective is word / 20 shifted by r % 3, so names can repeat. For
        // example, team 1, app 0 gives word 7 and noun kNouns[7].
        const int word = int((i + number * 7) % 400);
        app.name = QLatin1String(kAdjectives[(word / 20 + r % 3) % 20]) + QLatin1Char(' ') + QLatin1String(kNouns[word % 20]);
        // From the 401st app on, a cycle suffix such as " 2" is added.
        if (i >= 400)
            app.name += QLatin1Char(' ') + QString::number(i / 400 + 1);
        app.bundleId = QStringLiteral("com.%1.app%2").arg(slug).arg(i);
        // The index is zero-padded to four digits, e.g. "SKU-1-0042".
        app.vendorId = QStringLiteral("SKU-%1-%2").arg(number).arg(i, 4, 10, QLatin1Char('0'));
        // About one app in ten is a Mac app, and about one in three is a Game.
        const bool mac = (r >> 8) % 10 == 0;
        app.type = mac ? QStringLiteral("Mac App") : QStringLiteral("iOS App");
        app.appType = (r >> 12) % 3 == 0 ? QStringLiteral("Game") : QStringLiteral("App");
        // Apps 10, 21, 32 and so on have no icon, and their iconUrl is sent as null.
        app.hasIcon = i % 11 != 10;
        app.price = kAppPrices[(r >> 16) % 6];
        // Gives popularity 1 to 40, multiplied by 25 for about one app in twenty (up to 1000);
        // figure() uses it as the cap on daily units.
        app.popularity = 1 + int((r >> 20) % 40);
        if ((r >> 28) % 20 == 0)
            app.popularity *= 25;

        VersionSet live;
        live.platform = mac ? QStringLiteral("osx") : QStringLiteral("ios");
        live.stateKey = QStringLiteral("readyForSale");
        // The version is M.m.p with M from 1 to 4, m from 0 to 9 and p from 0 to 4; about one live
        // set in four also has an in-flight version.
        live.version = QStringLiteral("%1.%2.%3").arg(1 + (r >> 32) % 4).arg((r >> 36) % 10).arg((r >> 40) % 5);
        live.inFlight = (r >> 44) % 4 == 0;
        // App 1 is never on sale and app 2 has its live version in its second set, so
        // that even a small catalogue shows both shapes; the others vary with the seed.
        const int shape = i == 1 ? 1 : i == 2 ? 2 : i == 0 ? 0 : int((r >> 48) % 10);
        // For the other apps, (r >> 48) % 10 picks shape 1 or shape 2 one time in ten each; every
        // other value keeps the single live set.
        if (shape == 1) {
            VersionSet off = live;
            // The state is never "readyForSale", so a shape-1 app is never on sale. Two thirds of
            // these sets keep a deliverable, and the rest are marked in flight instead.
            off.stateKey = QLatin1String(kOffSaleStates[(r >> 52) % 4]);
            off.hasDeliverable = (r >> 56) % 3 != 0;
            off.inFlight = !off.hasDeliverable;
            app.versionSets = {off};
        } else if (shape == 2) {
            // The tvOS set stays in "prepareForUpload" and so can never be the live version.
            VersionSet tv;
            tv.platform = QStringLiteral("appletvos");
            tv.stateKey = QStringLiteral("prepareForUpload");
            tv.version = QStringLiteral("1.0");
            app.versionSets = {tv, live};
        } else {
            app.versionSets = {live};
        }

        // Gives 0 to 4 purchases. App 0 always gets at least 2: its first purchase is forced to
        // readyForSale and its second to missingMetadata.
        const int purchaseCount = i == 0 ? std::max(2, int((r >> 4) % 5)) : int((r >> 4) % 5);
        for (int k = 0; k < purchaseCount; ++k) {
            const quint64 p = mix(2, quint64(number), quint64(i), quint64(k));
            InAppPurchase iap;
            // With k below 5, purchase ids of neighbouring apps cannot overlap; e.g. team 1, app
            // 3, k 2 → 6100000032.
            iap.adamId = 6000000000LL + qint64(number) * 100000000LL + qint64(i) * 10 + k;
            iap.appAdamId = app.adamId;
            iap.referenceName = app.name + QLatin1Char(' ') + QLatin1String(kPurchaseNames[(k + i) % 10]);
            iap.addOnType = QLatin1String(kAddOnTypes[(p >> 3) % 4]);
            // state is spread over 40 values: 0 gives a null status (1 in 40), 1 to 26 give
            // readyForSale, and 27 to 39 give an off-sale state picked by state % 4.
            const int state = int((p >> 8) % 40);
            if (i == 0)
                iap.status = k == 1 ? QStringLiteral("missingMetadata") : QStringLiteral("readyForSale");
            else if (state == 0)
                iap.status.clear(); // sent as JSON null
            else if (state < 27)
                iap.status = QStringLiteral("readyForSale");
            else
                iap.status = QLatin1String(kOffSaleStates[state % 4]);
            iap.vendorId = app.vendorId + QStringLiteral(".iap%1").arg(k);
            // The price comes from four values, and popularity ranges from 1 to 12.
            iap.price = kPurchasePrices[(p >> 16) % 4];
            iap.popularity = 1 + int((p >> 24) % 12);
            app.purchases.append(iap);
        }
        team.apps.append(app);
    }
    return team;
}

// Matches the email ignoring case and returns a pointer into m_accounts; it returns nullptr for an
// unknown email.
const Account *Catalogue::account(const QString &email) const
{
    for (const Account &a : m_accounts)
        if (a.email.compare(email, Qt::CaseInsensitive) == 0)
            return &a;
    return nullptr;
}

// Searches linearly by providerId and returns nullptr when no team matches.
const Team *Catalogue::team(qint64 providerId) const
{
    for (const Team &t : m_teams)
        if (t.providerId == providerId)
            return &t;
    return nullptr;
}

// The pointers come in construction order and point into m_teams.
QList<const Team *> Catalogue::teams() const
{
    QList<const Team *> out;
    for (const Team &t : m_teams)
        out.append(&t);
    return out;
}

// Finds the app by inverting the adamId formula instead of searching. Ids from another team, or
// past the end of the list, give nullptr; e.g. team number 2 and id 1420000005 give index 5.
const App *Catalogue::app(const Team &team, qint64 adamId) const
{
    const qint64 index = adamId - (1400000000LL + qint64(team.number) * 10000000LL);
    if (index < 0 || index >= team.apps.size())
        return nullptr;
    return &team.apps[index];
}

QString Catalogue::iconUrl(qint64 adamId) const
{
    return QStringLiteral("%1/image/thumb/Purple/%2/AppIcon-60x60bb.png").arg(m_iconBase).arg(adamId);
}

// Returns a zero figure when the id is unknown, the day is invalid, the id belongs to another
// team, the day is in m_noSalesDays, or the app or purchase is not on sale. Otherwise the result
// depends only on the seed, provider, id and day, so repeated calls always agree.
DayFigure Catalogue::figure(const Team &team, const QString &contentId, const QDate &day) const
{
    const auto it = m_content.constFind(contentId);
    if (it == m_content.constEnd() || !day.isValid() || m_teams[it->first].providerId != team.providerId
        || m_noSalesDays.contains(day))
        return {};
    // The provider check above ensures the stored indices refer to this team's lists.
    const App &app = team.apps[it->second.first];
    const int purchase = it->second.second;
    if (!app.onSale() || (purchase >= 0 && !app.purchases[purchase].onSale()))
        return {};
    const int popularity = purchase >= 0 ? app.purchases[purchase].popularity : app.popularity;
    const double price = purchase >= 0 ? app.purchases[purchase].price : app.price;
    const quint64 r = mix(3, quint64(team.providerId), contentId.toULongLong(), quint64(day.toJulianDay()));
    DayFigure f;
    // About 30% of qualifying days produce no sales.
    if (r % 100 < 30)
        return f; // a day without sales
    // Units range from 1 to popularity. Proceeds are units × price × 0.7 rounded to cents, e.g. 3
    // units at 1.99 → 4.179 → 4.18; free apps sell units with zero proceeds.
    f.units = 1 + int((r >> 8) % quint64(popularity));
    f.proceeds = roundCents(f.units * price * 0.7);
    return f;
}

// Returns an empty string for an unknown id or an id from another team.
QString Catalogue::contentTitle(const Team &team, const QString &contentId) const
{
    const auto it = m_content.constFind(contentId);
    if (it == m_content.constEnd() || m_teams[it->first].providerId != team.providerId)
        return {};
    const App &app = team.apps[it->second.first];
    return it->second.second >= 0 ? app.purchases[it->second.second].referenceName : app.name;
}

// Sums figure() over every day from first to last for each on-sale app and on-sale purchase, and
// keeps only items whose total is positive. A negative limit keeps everything, and 0 returns an
// empty list.
QList<RankedItem> Catalogue::ranked(const Team &team, const QDate &first, const QDate &last, int limit) const
{
    QList<RankedItem> items;
    const auto add = [&](qint64 id, const QString &title) {
        const QString key = QString::number(id);
        qint64 units = 0;
        for (QDate d = first; d <= last; d = d.addDays(1))
            units += figure(team, key, d).units;
        if (units > 0)
            items.append({key, title, units});
    };
    for (const App &app : team.apps) {
        if (!app.onSale())
            continue;
        add(app.adamId, app.name);
        for (const InAppPurchase &iap : app.purchases)
            if (iap.onSale())
                add(iap.adamId, iap.referenceName);
    }
    // Sorts by units descending, with ties broken by numeric id ascending, so equal totals still
    // come out in a fixed order.
    std::stable_sort(items.begin(), items.end(), [](const RankedItem &a, const RankedItem &b) {
        if (a.units != b.units)
            return a.units > b.units;
        return a.contentId.toLongLong() < b.contentId.toLongLong();
    });
    if (limit >= 0 && items.size() > limit)
        items.resize(limit);
    return items;
}

// Adds one associated entry per team id on the account, with an empty name if the id is unknown;
// currentProvider is echoed in the session token. Roles, lastLogin, currency and locale are fixed,
// and the result is wrapped in the data, messages and statusCode envelope.
QJsonObject Catalogue::userDetail(const Account &account, qint64 currentProvider) const
{
    QJsonArray associated;
    for (qint64 id : account.teams) {
        const Team *t = team(id);
        associated.append(QJsonObject{
            {QStringLiteral("contentProvider"),
             QJsonObject{{QStringLiteral("contentProviderId"), id},
                         {QStringLiteral("name"), t ? t->name : QString()},
                         {QStringLiteral("contentProviderTypes"), QJsonArray{QStringLiteral("Purple Software")}}}},
            {QStringLiteral("roles"), QJsonArray{QStringLiteral("Admin")}},
            {QStringLiteral("lastLogin"), 1700000000000.0},
        });
    }
    const QJsonObject data{
        {QStringLiteral("associatedAccounts"), associated},
        {QStringLiteral("sessionToken"),
         QJsonObject{{QStringLiteral("dsId"), QString::number(account.dsId)},
                     {QStringLiteral("contentProviderId"), currentProvider},
                     {QStringLiteral("ipAddress"), QStringLiteral("127.0.0.1")}}},
        {QStringLiteral("firstName"), account.firstName},
        {QStringLiteral("lastName"), account.lastName},
        {QStringLiteral("emailAddress"), account.email},
        {QStringLiteral("userName"), account.email},
        {QStringLiteral("displayName"), account.firstName + QLatin1Char(' ') + account.lastName},
        {QStringLiteral("preferredCurrencyCode"), QStringLiteral("USD")},
        {QStringLiteral("preferredLocale"), QStringLiteral("en_US")},
    };
    return QJsonObject{{QStringLiteral("data"), data},
                       {QStringLiteral("messages"), QJsonObject{{QStringLiteral("warn"), QJsonValue::Null},
                                                                {QStringLiteral("info"), QJsonValue::Null},
                                                                {QStringLiteral("error"), QJsonValue::Null}}},
                       {QStringLiteral("statusCode"), QStringLiteral("SUCCESS")}};
}

// Lists every app, including apps that are off sale. A set has a deliverable object only when
// hasDeliverable is set, with stateGroup "released" for readyForSale and "inProgress" otherwise.
// An in-flight set is shown as the same version plus ".1" in prepareForUpload.
QJsonObject Catalogue::summary(const Team &team) const
{
    QJsonArray summaries;
    for (const App &app : team.apps) {
        QJsonArray sets;
        for (const VersionSet &set : app.versionSets) {
            QJsonValue deliverable(QJsonValue::Null);
            if (set.hasDeliverable)
                deliverable = QJsonObject{{QStringLiteral("platform"), set.platform},
                                          {QStringLiteral("version"), set.version},
                                          {QStringLiteral("stateKey"), set.stateKey},
                                          {QStringLiteral("stateGroup"), set.stateKey == QLatin1String("readyForSale")
                                                                             ? QStringLiteral("released")
                                                                             : QStringLiteral("inProgress")}};
            QJsonValue inFlight(QJsonValue::Null);
            if (set.inFlight)
                inFlight = QJsonObject{{QStringLiteral("platform"), set.platform},
                                       {QStringLiteral("version"), set.version + QStringLiteral(".1")},
                                       {QStringLiteral("stateKey"), QStringLiteral("prepareForUpload")},
                                       {QStringLiteral("stateGroup"), QStringLiteral("inProgress")}};
            sets.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("APP")},
                                    {QStringLiteral("platform"), set.platform},
                                    {QStringLiteral("deliverableVersion"), deliverable},
                                    {QStringLiteral("inFlightVersion"), inFlight}});
        }
        summaries.append(QJsonObject{
            {QStringLiteral("adamId"), QString::number(app.adamId)},
            {QStringLiteral("name"), app.name},
            {QStringLiteral("vendorId"), app.vendorId},
            {QStringLiteral("bundleId"), app.bundleId},
            {QStringLiteral("type"), app.type},
            {QStringLiteral("appType"), app.appType},
            {QStringLiteral("iconUrl"), app.hasIcon ? QJsonValue(iconUrl(app.adamId)) : QJsonValue(QJsonValue::Null)},
            {QStringLiteral("versionSets"), sets},
            {QStringLiteral("priceTier"), app.price == 0 ? 0 : int(app.price)},
            {QStringLiteral("isBundle"), false},
            {QStringLiteral("lastModifiedDate"), 1700000000000.0 + double(app.adamId % 100000) * 1000.0},
        });
    }
    return QJsonObject{
        {QStringLiteral("data"), QJsonObject{{QStringLiteral("summaries"), summaries},
                                             {QStringLiteral("showSharedSecret"), false},
                                             {QStringLiteral("canCreateIOSApps"), true},
                                             {QStringLiteral("canCreateMacApps"), true}}},
        {QStringLiteral("messages"), QJsonObject{{QStringLiteral("warn"), QJsonValue::Null},
                                                 {QStringLiteral("info"), QJsonValue::Null},
                                                 {QStringLiteral("error"), QJsonValue::Null}}},
        {QStringLiteral("statusCode"), QStringLiteral("SUCCESS")},
    };
}

// Includes every purchase, including off-sale ones; an empty status is sent as null.
QJsonObject Catalogue::addons(const App &app) const
{
    QJsonArray data;
    for (const InAppPurchase &iap : app.purchases)
        data.append(QJsonObject{
            {QStringLiteral("adamId"), iap.adamId},
            {QStringLiteral("referenceName"), iap.referenceName},
            {QStringLiteral("vendorId"), iap.vendorId},
            {QStringLiteral("addOnType"), iap.addOnType},
            {QStringLiteral("iTunesConnectStatus"), textOrNull(iap.status)},
            {QStringLiteral("purpleSoftwareAdamIds"), QJsonArray{iap.appAdamId}},
            {QStringLiteral("isEditable"), true},
            {QStringLiteral("lastModifiedDate"), 1700000000000.0},
        });
    return QJsonObject{{QStringLiteral("data"), data},
                       {QStringLiteral("messages"), QJsonObject{{QStringLiteral("error"), QJsonValue::Null}}},
                       {QStringLiteral("statusCode"), QStringLiteral("SUCCESS")}};
}

// Builds the reference document for a team and date range. It holds the full app and purchase
// listing with onSale flags, the day list, the ranked ids capped at kRankLimit, per-day figures
// for each ranked item, and per-day totals.
QJsonObject Catalogue::expected(const Team &team, const QDate &first, const QDate &last) const
{
    QJsonArray apps;
    for (const App &app : team.apps) {
        QJsonArray purchases;
        for (const InAppPurchase &iap : app.purchases)
            purchases.append(QJsonObject{{QStringLiteral("adamId"), QString::number(iap.adamId)},
                                         {QStringLiteral("title"), iap.referenceName},
                                         {QStringLiteral("category"), iap.addOnType},
                                         {QStringLiteral("status"), textOrNull(iap.status)},
                                         {QStringLiteral("onSale"), iap.onSale()}});
        apps.append(QJsonObject{{QStringLiteral("adamId"), QString::number(app.adamId)},
                                {QStringLiteral("name"), app.name},
                                {QStringLiteral("bundleId"), app.bundleId},
                                {QStringLiteral("vendorId"), app.vendorId},
                                {QStringLiteral("type"), app.type},
                                {QStringLiteral("appType"), app.appType},
                                {QStringLiteral("iconUrl"), app.hasIcon ? QJsonValue(iconUrl(app.adamId)) : QJsonValue()},
                                {QStringLiteral("version"), textOrNull(app.liveVersion())},
                                {QStringLiteral("onSale"), app.onSale()},
                                {QStringLiteral("purchases"), purchases}});
    }

    QJsonArray days;
    QList<QDate> dates;
    // Stops at the first invalid date; dates and days stay parallel, index for index.
    for (QDate d = first; d.isValid() && d <= last; d = d.addDays(1)) {
        dates.append(d);
        days.append(dayText(d));
    }
    // The totals include only ranked items, so items beyond kRankLimit do not count.
    QList<qint64> totalUnits(dates.size(), 0);
    QList<double> totalProceeds(dates.size(), 0);
    QJsonArray rankedIds;
    QJsonArray figures;
    for (const RankedItem &item : ranked(team, first, last, kRankLimit)) {
        rankedIds.append(item.contentId);
        // ranked() emits only ids of this team's apps and purchases, and all of them were indexed
        // in the constructor.
        const auto it = m_content.constFind(item.contentId);
        const bool purchase = it->second.second >= 0;
        QJsonArray perDay;
        double proceeds = 0;
        for (int i = 0; i < dates.size(); ++i) {
            // Recomputing each figure gives the same values that ranked() summed, because figure()
            // depends only on its inputs and the seed.
            const DayFigure f = figure(team, item.contentId, dates[i]);
            perDay.append(QJsonObject{{QStringLiteral("day"), days[i]},
                                      {QStringLiteral("units"), f.units},
                                      {QStringLiteral("proceeds"), f.proceeds}});
            totalUnits[i] += f.units;
            totalProceeds[i] += f.proceeds;
            // Adds up per-day proceeds that are already rounded, and rounds the sum again to
            // remove floating-point drift.
            proceeds += f.proceeds;
        }
        figures.append(QJsonObject{{QStringLiteral("contentId"), item.contentId},
                                   {QStringLiteral("kind"), purchase ? QStringLiteral("iap") : QStringLiteral("app")},
                                   {QStringLiteral("title"), item.title},
                                   {QStringLiteral("appAdamId"), QString::number(team.apps[it->second.first].adamId)},
                                   {QStringLiteral("units"), item.units},
                                   {QStringLiteral("proceeds"), roundCents(proceeds)},
                                   {QStringLiteral("days"), perDay}});
    }
    QJsonArray totals;
    for (int i = 0; i < dates.size(); ++i)
        totals.append(QJsonObject{{QStringLiteral("day"), days[i]},
                                  {QStringLiteral("units"), totalUnits[i]},
                                  {QStringLiteral("proceeds"), roundCents(totalProceeds[i])}});

    // The ids and the seed are sent as strings; first and last are formatted through dayText even
    // when no valid day was listed.
    return QJsonObject{{QStringLiteral("providerId"), QString::number(team.providerId)},
                       {QStringLiteral("name"), team.name},
                       {QStringLiteral("seed"), QString::number(m_seed)},
                       {QStringLiteral("first"), dayText(first)},
                       {QStringLiteral("last"), dayText(last)},
                       {QStringLiteral("apps"), apps},
                       {QStringLiteral("days"), days},
                       {QStringLiteral("ranked"), rankedIds},
                       {QStringLiteral("figures"), figures},
                       {QStringLiteral("totals"), totals}};
}

} // namespace kbxsandbox
