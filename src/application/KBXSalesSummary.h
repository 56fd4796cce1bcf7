#pragma once

#include "store/KBMEntities.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

class KBXStoreContext;

// One figure block: an app's or a ready-for-sale purchase's units and proceeds on
// the summary's day, and its seven-day chart.
struct KBXSalesFigures {
    QString units = QStringLiteral("0");        // decimal text, "0" without a record
    QString proceeds = QStringLiteral("$0.00"); // "$%.2f"
    qint64 unitsValue = 0;                      // the numbers behind the two texts
    double proceedsValue = 0;
    QList<qint64> chart;                        // 7 values, oldest day first (empty without a day)
    KBMObjectId recordId = 0;                   // the day's record, 0 without one
};

struct KBXSalesSummaryIAP {
    KBMIAPInfo iap;
    KBXSalesFigures figures;
};

struct KBXSalesSummaryRow {
    KBMApp app;
    KBXSalesFigures figures;
    QList<KBXSalesSummaryIAP> iaps; // ready-for-sale purchases only
};

// One app row or one ready-for-sale purchase block of the summary: the columns it
// shows and its figures on the summary's day (0 without a record).
struct KBXSalesOwner {
    KBMObjectId id = 0;
    QString adamID;
    QString name;
    QString iconUrl;      // apps only
    qint64 units = 0;
    double proceeds = 0;  // the stored single-precision value, widened
    int blocks = 0;       // an app: how many purchase blocks follow it in `owners`
    KBMObjectId recordId = 0; // the day's record, 0 without one
};

// The rows of a summary, kept flat: `owners` lists every app in display order, each
// followed by its ready-for-sale purchases; `charts` holds ChartDays values per owner
// (owner i at i * ChartDays, oldest day first); `rows` has the index in `owners` of
// each app row. Indexing and iterating give each row as a value, built on demand;
// its app and purchases carry the columns the summary reads (id, adamID, name,
// iconUrl).
struct KBXSalesSummaryItems {
    static constexpr int ChartDays = 7;

    std::vector<KBXSalesOwner> owners;
    std::vector<qint64> charts;
    std::vector<int> rows;

    qsizetype size() const { return qsizetype(rows.size()); }
    bool isEmpty() const { return rows.empty(); }
    const qint64 *chart(int owner) const { return charts.data() + qsizetype(owner) * ChartDays; }
    KBXSalesFigures figures(int owner) const;
    KBXSalesSummaryRow operator[](qsizetype row) const;
    QList<KBXSalesSummaryRow> toList() const;

    class const_iterator {
    public:
        const_iterator(const KBXSalesSummaryItems *items, qsizetype row) : m_items(items), m_row(row) {}
        KBXSalesSummaryRow operator*() const { return (*m_items)[m_row]; }
        const_iterator &operator++() { ++m_row; return *this; }
        bool operator==(const const_iterator &other) const { return m_row == other.m_row; }
    private:
        const KBXSalesSummaryItems *m_items;
        qsizetype m_row;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
};

// What the sales popup shows for the current team, computed from the store alone:
// the latest day with app sales, the day's totals (purchases included), one row per
// app of the team and the status line. A plain value; front ends only display it.
struct KBXSalesSummary {
    static constexpr int ChartDays = KBXSalesSummaryItems::ChartDays;

    qint64 status = 0;
    QString statusLine;
    bool busy = false; // a sign-in or refresh is running (the spinner)

    std::optional<double> day; // the latest day key, none without any app record
    QString dateLabel;         // "Sales for %@", empty without a day (the view keeps its text)
    qint64 unitsTotal = 0;
    double proceedsTotal = 0;
    QString units = QStringLiteral("0");
    QString proceeds = QStringLiteral("$0.00");
    KBXSalesSummaryItems items; // display order

    // API key accounts: the days whose report is not published yet (ascending day
    // keys) and the currencies of the day's proceeds left out of the dollar figures
    // for want of exchange rates; each gives one line under the status line.
    QList<double> pendingDays;
    QStringList unconvertedCurrencies;
    QStringList notes;

    // Computes the summary of team (none: no current team) in the given context,
    // with a fixed, small number of queries whatever the size of the team.
    static KBXSalesSummary compute(KBXStoreContext &context, const std::optional<KBMTeam> &team, qint64 status,
                                   const QDateTime &lastRefresh);
    // The same without the rows (`items` stays empty): the day, its label, the
    // notes and the day's totals, for a one-line report.
    static KBXSalesSummary computeTotals(KBXStoreContext &context, const std::optional<KBMTeam> &team,
                                         qint64 status, const QDateTime &lastRefresh);

    // The status line for an application status: "Not Login", "Refreshing...",
    // "Refreshing IAP data...", otherwise "Last updated:hh:mm a" of lastRefresh in
    // local time, or the empty text when there is no valid time.
    static QString statusLineFor(qint64 status, const QDateTime &lastRefresh);
    static QString lastUpdatedText(const QDateTime &lastRefresh);
    static QString formatProceeds(double proceeds);
    // "Sales of <day> not yet reported", or of "<first> to <last>" for several days.
    static QString pendingNote(const QList<double> &pendingDays);
    // "Proceeds in EUR, JPY left out: no exchange rates".
    static QString unconvertedNote(const QStringList &currencies);

    // Popup geometry: 79 points per row plus 76 per ready-for-sale purchase; the
    // content is 102 plus the rows, kept between 337 and 580 (337 without rows).
    static double rowHeight(const KBXSalesSummaryRow &row);
    static double rowHeight(int blocks) { return 79.0 + 76.0 * double(blocks); }
    double contentHeight() const;
};
