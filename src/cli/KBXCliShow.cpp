#include "application/KBXAuthModule.h"
#include "application/KBXSalesSummary.h"
#include "cli/KBXCliCommand.h"
#include "cli/KBXCliIO.h"
#include "cli/KBXCliSession.h"
#include "platform/KBXSettings.h"
#include "store/KBXStore.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace {
// The version of the JSON that "show --json", "accounts --json" and "teams --json"
// print. Keys are only ever added within a version; a key that changes its meaning
// or goes away makes a new one.
constexpr int kJsonVersion = 1;

// Proceeds as a number, to the cent the text shows.
double cents(double proceeds) { return std::round(proceeds * 100.0) / 100.0; }

QJsonValue textOrNull(const QString &text) { return text.isNull() ? QJsonValue() : QJsonValue(text); }

QJsonArray chartJson(const QList<qint64> &chart)
{
    QJsonArray values;
    for (qint64 value : chart)
        values.append(value);
    return values;
}

using AmountsByRecord = QHash<KBMObjectId, QList<KBMSaleAmount>>;

// An API key account's proceeds of a figure per currency as "amounts": {"EUR": 1.3,
// ...}; nothing for the figures of an Apple ID account, which come in dollars.
void withAmounts(QJsonObject &figure, const AmountsByRecord &amounts, const KBXSalesFigures &figures)
{
    const auto found = amounts.constFind(figures.recordId);
    if (figures.recordId == 0 || found == amounts.constEnd())
        return;
    QJsonObject object;
    for (const KBMSaleAmount &amount : *found)
        object.insert(amount.currency, amount.amount);
    figure.insert(QStringLiteral("amounts"), object);
}

QJsonObject summaryJson(const KBXSalesSummary &summary, const QString &account, const std::optional<KBMTeam> &team,
                        const AmountsByRecord &amounts)
{
    QJsonArray apps;
    for (const KBXSalesSummaryRow &row : summary.items) {
        QJsonArray iaps;
        for (const KBXSalesSummaryIAP &block : row.iaps) {
            QJsonObject iap{{QStringLiteral("adamID"), textOrNull(block.iap.adamID)},
                                    {QStringLiteral("name"), textOrNull(block.iap.name)},
                                    {QStringLiteral("units"), block.figures.units},
                                    {QStringLiteral("proceeds"), block.figures.proceeds},
                                    {QStringLiteral("unitsValue"), block.figures.unitsValue},
                                    {QStringLiteral("proceedsValue"), cents(block.figures.proceedsValue)},
                                    {QStringLiteral("chart"), chartJson(block.figures.chart)}};
            withAmounts(iap, amounts, block.figures);
            iaps.append(iap);
        }
        QJsonObject app{{QStringLiteral("adamID"), textOrNull(row.app.adamID)},
                                {QStringLiteral("name"), textOrNull(row.app.name)},
                                {QStringLiteral("iconUrl"), textOrNull(row.app.iconUrl)},
                                {QStringLiteral("units"), row.figures.units},
                                {QStringLiteral("proceeds"), row.figures.proceeds},
                                {QStringLiteral("unitsValue"), row.figures.unitsValue},
                                {QStringLiteral("proceedsValue"), cents(row.figures.proceedsValue)},
                                {QStringLiteral("chart"), chartJson(row.figures.chart)},
                                {QStringLiteral("iaps"), iaps}};
        withAmounts(app, amounts, row.figures);
        apps.append(app);
    }
    // The days whose reports are not published yet, as report dates.
    QJsonArray pendingDays;
    for (double day : summary.pendingDays)
        pendingDays.append(QDateTime::fromSecsSinceEpoch(qint64(day)).date().toString(Qt::ISODate));
    QJsonValue teamValue;
    if (team)
        teamValue = QJsonObject{{QStringLiteral("providerId"), textOrNull(team->providerId)},
                                {QStringLiteral("name"), textOrNull(team->name)}};
    return QJsonObject{
        {QStringLiteral("version"), kJsonVersion},
        {QStringLiteral("account"), account.isEmpty() ? QJsonValue() : QJsonValue(account)},
        {QStringLiteral("team"), teamValue},
        {QStringLiteral("status"), summary.status},
        {QStringLiteral("statusLine"), summary.statusLine},
        {QStringLiteral("dateLabel"), summary.day ? QJsonValue(summary.dateLabel) : QJsonValue()},
        {QStringLiteral("day"), summary.day ? QJsonValue(*summary.day) : QJsonValue()},
        {QStringLiteral("units"), summary.units},
        {QStringLiteral("proceeds"), summary.proceeds},
        {QStringLiteral("unitsTotal"), summary.unitsTotal},
        {QStringLiteral("proceedsTotal"), cents(summary.proceedsTotal)},
        {QStringLiteral("apps"), apps},
        {QStringLiteral("pendingDays"), pendingDays},
        {QStringLiteral("leftOutCurrencies"), QJsonArray::fromStringList(summary.unconvertedCurrencies)},
    };
}

QString chartText(const QList<qint64> &chart)
{
    QStringList values;
    for (qint64 value : chart)
        values << QString::number(value);
    return values.join(QLatin1Char(' '));
}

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
    if (summary.items.isEmpty())
        return;
    KBXCliIO::out(QString());
    KBXCliIO::out(QStringLiteral("%1 %2 %3 %4 %5")
                      .arg(QStringLiteral("ADAM ID"), -12)
                      .arg(QStringLiteral("NAME"), -30)
                      .arg(QStringLiteral("UNITS"), 8)
                      .arg(QStringLiteral("PROCEEDS"), 12)
                      .arg(QStringLiteral("LAST 7 DAYS")));
    for (const KBXSalesSummaryRow &row : summary.items) {
        KBXCliIO::out(tableLine(row.app.adamID, row.app.name, row.figures));
        for (const KBXSalesSummaryIAP &block : row.iaps)
            KBXCliIO::out(tableLine(QStringLiteral("  ") + block.iap.adamID, QStringLiteral("  ") + block.iap.name,
                                    block.figures));
    }
}
} // namespace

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
        AmountsByRecord amounts;
        if (team && summary.day)
            amounts = session.store()->mainContext()->saleAmountsOfTeamOnDay(team->id, *summary.day);
        KBXCliIO::out(kbxCliJsonText(summaryJson(summary, account, team, amounts)));
    }
    else
        printTable(summary, account, team);
    return KBXCliExit::Ok;
}
