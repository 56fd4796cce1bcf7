/*
 * The show command reads the stored sales of the current team without refreshing and prints them
 * as a table or as versioned JSON. Both outputs walk summary.items the same way. rows holds the
 * owner index of each app, and the app's blocks in-app purchase owners follow it directly in
 * owners. SummaryJson writes the JSON in one pass into a byte array, with keys in alphabetical
 * order. For the shown day, per-currency amounts come from the store as a map from record id.
 * kbxCliJsonText stamps the same version onto JSON objects built elsewhere.
 */
#include "application/KBXAuthModule.h"
#include "application/KBXSalesSummary.h"
#include "cli/KBXCliCommand.h"
#include "cli/KBXCliIO.h"
#include "cli/KBXCliSession.h"
#include "platform/KBXSettings.h"
#include "store/KBXStore.h"
#include "util/KBXDataFormatter.h"
#include "util/KBXJsonWriter.h"

#include <QDateTime>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace {
// The version of the JSON that "show --json", "accounts --json" and "teams --json"
// print. Keys are only ever added within a version; a key that changes its meaning
// or goes away makes a new one.
constexpr int kJsonVersion = 1;

// Proceeds as a number, to the cent the text shows.
double cents(double proceeds) { return std::round(proceeds * 100.0) / 100.0; }

using AmountsByRecord = QHash<KBMObjectId, QList<KBMSaleAmount>>;

// The summary as JSON, written straight from its flat arrays. Members appear in
// alphabetical order within each object (the order the first versions printed);
// a new member takes its place in that order.
class SummaryJson {
public:
    // The writer appends to the caller's byte array, which must outlive this object.
    explicit SummaryJson(QByteArray *out) : m_json(out) {}

    // m_amounts keeps the address of amounts, which amountsOf reads during this call.
    void write(const KBXSalesSummary &summary, const QString &account, const std::optional<KBMTeam> &team,
               const AmountsByRecord &amounts)
    {
        m_amounts = &amounts;
        m_json.beginObject();
        m_json.key("account");
        // An empty account name is passed on as a null QString, whether it arrived empty or null.
        m_json.textOrNull(account.isEmpty() ? QString() : account);
        m_json.key("apps");
        m_json.beginArray();
        for (int row : summary.items.rows) {
            const KBXSalesOwner &app = summary.items.owners[size_t(row)];
            m_json.beginObject();
            m_json.key("adamID");
            m_json.textOrNull(app.adamID);
            // "amounts" is written only when there is something to write, and it sorts between
            // "adamID" and "chart", so it belongs here.
            amountsOf(app);
            m_json.key("chart");
            chart(summary, row);
            m_json.key("iaps");
            m_json.beginArray();
            // The purchases of the app at owner index row sit at row + b. An app at 4 with blocks
            // 2 has its purchases at 5 and 6.
            for (int b = 1; b <= app.blocks; ++b) {
                const KBXSalesOwner &iap = summary.items.owners[size_t(row + b)];
                m_json.beginObject();
                m_json.key("adamID");
                m_json.textOrNull(iap.adamID);
                amountsOf(iap);
                m_json.key("chart");
                chart(summary, row + b);
                m_json.key("name");
                m_json.textOrNull(iap.name);
                figures(iap);
                m_json.endObject();
            }
            m_json.endArray();
            m_json.key("iconUrl");
            m_json.textOrNull(app.iconUrl);
            m_json.key("name");
            m_json.textOrNull(app.name);
            figures(app);
            m_json.endObject();
        }
        m_json.endArray();
        m_json.key("dateLabel");
        // dateLabel and day are both null when no day is stored.
        if (summary.day)
            m_json.value(summary.dateLabel);
        else
            m_json.null();
        m_json.key("day");
        if (summary.day)
            m_json.value(*summary.day);
        else
            m_json.null();
        m_json.key("leftOutCurrencies");
        m_json.beginArray();
        for (const QString &currency : summary.unconvertedCurrencies)
            m_json.value(currency);
        m_json.endArray();
        m_json.key("pendingDays");
        m_json.beginArray();
        for (double day : summary.pendingDays)
            m_json.value(QDateTime::fromSecsSinceEpoch(qint64(day)).date().toString(Qt::ISODate));
        m_json.endArray();
        m_json.key("proceeds");
        m_json.value(summary.proceeds);
        m_json.key("proceedsTotal");
        // cents() rounds to two places: 3.456 becomes 3.46.
        m_json.value(cents(summary.proceedsTotal));
        m_json.key("status");
        m_json.value(summary.status);
        m_json.key("statusLine");
        m_json.value(summary.statusLine);
        m_json.key("team");
        if (team) {
            m_json.beginObject();
            m_json.key("name");
            m_json.textOrNull(team->name);
            m_json.key("providerId");
            m_json.textOrNull(team->providerId);
            m_json.endObject();
        } else {
            m_json.null();
        }
        m_json.key("units");
        m_json.value(summary.units);
        m_json.key("unitsTotal");
        m_json.value(summary.unitsTotal);
        m_json.key("version");
        // "version" sorts last, so it closes the object.
        m_json.value(kJsonVersion);
        m_json.endObject();
    }

private:
    // An API key account's proceeds of a block per currency, as "amounts":
    // {"EUR": 1.3, ...}; nothing for an Apple ID account's, which come in dollars.
    void amountsOf(const KBXSalesOwner &owner)
    {
        // A record id of 0 is skipped without a lookup.
        if (owner.recordId == 0)
            return;
        const auto found = m_amounts->constFind(owner.recordId);
        if (found == m_amounts->constEnd())
            return;
        // The copy is sorted by currency so the output order does not depend on the hash. USD and
        // EUR come out as EUR, then USD.
        QList<KBMSaleAmount> sorted = *found;
        std::sort(sorted.begin(), sorted.end(),
                  [](const KBMSaleAmount &x, const KBMSaleAmount &y) { return x.currency < y.currency; });
        m_json.key("amounts");
        m_json.beginObject();
        for (const KBMSaleAmount &amount : sorted) {
            m_json.key(amount.currency);
            m_json.value(amount.amount);
        }
        m_json.endObject();
    }

    void chart(const KBXSalesSummary &summary, int owner)
    {
        // Exactly ChartDays values are read from the owner's chart.
        const qint64 *values = summary.items.chart(owner);
        m_json.beginArray();
        for (int k = 0; k < KBXSalesSummary::ChartDays; ++k)
            m_json.value(values[k]);
        m_json.endArray();
    }

    // "proceeds", "proceedsValue", "units", "unitsValue" of one block; the texts
    // are the popup's ("$%.2f", the decimal units).
    void figures(const KBXSalesOwner &owner)
    {
        char text[64];
        // Whatever formatCLocale returns, the clamp keeps the written length within 0 to 63,
        // inside the buffer.
        const int length = KBXDataFormatter::formatCLocale(text, sizeof text, "$%.2f", owner.proceeds);
        m_json.key("proceeds");
        m_json.rawString(text, std::clamp(length, 0, int(sizeof text) - 1));
        m_json.key("proceedsValue");
        m_json.value(cents(owner.proceeds));
        // to_chars writes no terminator, so the length is end - text.
        const auto end = std::to_chars(text, text + sizeof text, owner.units).ptr;
        m_json.key("units");
        m_json.rawString(text, end - text);
        m_json.key("unitsValue");
        m_json.value(owner.units);
    }

    KBXJsonWriter m_json;
    const AmountsByRecord *m_amounts = nullptr;
};

// Values are joined by single spaces: {3, 0, 5} gives "3 0 5".
QString chartText(const QList<qint64> &chart)
{
    QStringList values;
    for (qint64 value : chart)
        values << QString::number(value);
    return values.join(QLatin1Char(' '));
}

// Negative widths pad on the right and positive ones on the left. The name is cut to 30 characters
// after any indent is added, so a purchase name keeps 28 characters of its own.
QString tableLine(const QString &id, const QString &name, const KBXSalesFigures &figures)
{
    return QStringLiteral("%1 %2 %3 %4 %5")
        .arg(id, -12)
        .arg(name.left(30), -30)
        .arg(figures.units, 8)
        .arg(figures.proceeds, 12)
        .arg(chartText(figures.chart));
}

void printTable(const KBXSalesSummary &summary, const QString &account, const std::optional<KBMTeam> &team)
{
    // An empty account prints as "none".
    KBXCliIO::out(QStringLiteral("Account: %1").arg(account.isEmpty() ? QStringLiteral("none") : account));
    KBXCliIO::out(QStringLiteral("Team:    %1")
                      .arg(team ? QStringLiteral("%1 (%2)").arg(team->name, team->providerId) : QStringLiteral("none")));
    if (!summary.statusLine.isEmpty())
        KBXCliIO::out(summary.statusLine);
    for (const QString &note : summary.notes)
        KBXCliIO::out(note);
    KBXCliIO::out(QString());
    KBXCliIO::out(QStringLiteral("%1   Units %2   Proceeds %3")
                      .arg(summary.day ? summary.dateLabel : QStringLiteral("No sales stored"), summary.units,
                           summary.proceeds));
    // The column header and rows appear only when there is at least one app.
    if (summary.items.rows.empty())
        return;
    KBXCliIO::out(QString());
    KBXCliIO::out(QStringLiteral("%1 %2 %3 %4 %5")
                      .arg(QStringLiteral("ADAM ID"), -12)
                      .arg(QStringLiteral("NAME"), -30)
                      .arg(QStringLiteral("UNITS"), 8)
                      .arg(QStringLiteral("PROCEEDS"), 12)
                      .arg(QStringLiteral("LAST 7 DAYS")));
    for (int row : summary.items.rows) {
        const KBXSalesOwner &app = summary.items.owners[size_t(row)];
        KBXCliIO::out(tableLine(app.adamID, app.name, summary.items.figures(row)));
        for (int b = 1; b <= app.blocks; ++b) {
            const KBXSalesOwner &iap = summary.items.owners[size_t(row + b)];
            // Purchases sit under their app, indented by two spaces in the id and name columns.
            KBXCliIO::out(tableLine(QStringLiteral("  ") + iap.adamID, QStringLiteral("  ") + iap.name,
                                    summary.items.figures(row + b)));
        }
    }
}
} // namespace

// A "version" key already in the object is overwritten. The text is compact UTF-8 JSON.
QString kbxCliJsonText(QJsonObject object)
{
    object.insert(QStringLiteral("version"), kJsonVersion);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

int kbxCliShow(KBXCliSession &session, const KBXCliArguments &arguments)
{
    KBXAuthModule *auth = session.authModule();
    // No process is refreshing while this one reads: signed in means idle.
    const qint64 status = auth->isLogin() ? KBXAppStatus::Idle : KBXAppStatus::NotLoggedIn;
    const QString account = auth->username();
    // Signed out, no team is current: the figures of the account that left stay hidden.
    const std::optional<KBMTeam> team = account.isEmpty() ? std::nullopt : auth->currentTeam();
    const KBXSalesSummary summary = KBXSalesSummary::compute(*session.store()->mainContext(), team, status,
                                                             session.settings()->date(KBXSettingsKey::LastRefreshTime));
    if (arguments.has(QStringLiteral("--json"))) {
        QByteArray json;
        // About 450 bytes per app row with two purchase blocks.
        json.reserve(1024 + qsizetype(summary.items.owners.size()) * 160);
        AmountsByRecord amounts;
        // Without a team or a stored day, the map stays empty and no "amounts" key is written.
        if (team && summary.day)
            amounts = session.store()->mainContext()->saleAmountsOfTeamOnDay(team->id, *summary.day);
        SummaryJson(&json).write(summary, account, team, amounts);
        KBXCliIO::outUtf8(std::move(json));
    } else
        printTable(summary, account, team);
    return KBXCliExit::Ok;
}
