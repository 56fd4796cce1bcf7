#pragma once

#include <QDate>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// The sandbox's invented world: three Apple IDs, their teams, and for every team a
// catalogue of apps and in-app purchases with daily figures. Everything follows from
// the seed and the number of apps, so two sandboxes started alike serve the same data.
namespace kbxsandbox {

inline constexpr auto kPassword = "Sandbox-Pass-1";
inline constexpr auto kDirectAccount = "direct@sandbox.test";
inline constexpr auto kTwoStepAccount = "hsa@sandbox.test";
inline constexpr auto kTwoFactorAccount = "hsa2@sandbox.test";
inline constexpr auto kTwoStepCode = "1234";
inline constexpr auto kTwoFactorCode = "123456";
inline constexpr int kMaxApps = 100000;
inline constexpr int kRankLimit = 500;

enum class Verification { None, TwoStep, TwoFactor };

struct Account {
    QString email;
    Verification verification = Verification::None;
    qint64 dsId = 0;
    QString firstName;
    QString lastName;
    QList<qint64> teams;   // content provider ids, the first one is the session's default
    QString cubeId;        // the sales cube of the reporting profile
    QJsonArray trustedDevices;      // two-step
    QJsonArray trustedPhoneNumbers; // two-factor
    QString code() const;
};

struct InAppPurchase {
    qint64 adamId = 0;
    qint64 appAdamId = 0;
    QString referenceName;
    QString addOnType;
    QString status;        // empty: JSON null
    QString vendorId;
    double price = 0;
    int popularity = 1;
    bool onSale() const { return status == QLatin1String("readyForSale"); }
};

struct VersionSet {
    QString platform;
    bool hasDeliverable = true; // false: "deliverableVersion" is null
    QString stateKey;
    QString version;
    bool inFlight = false;
};

struct App {
    qint64 adamId = 0;
    QString name;
    QString bundleId;
    QString vendorId;
    QString type;
    QString appType;
    bool hasIcon = true;
    QList<VersionSet> versionSets;
    QList<InAppPurchase> purchases;
    double price = 0;
    int popularity = 1;
    bool onSale() const;
    QString liveVersion() const; // the version of the first ready set, empty when none
};

struct Team {
    qint64 providerId = 0;
    QString name;
    int number = 0;
    QList<App> apps;
};

// One content item's figure on one day.
struct DayFigure {
    int units = 0;
    double proceeds = 0;
};

// A content item with units in an interval, as the ranked query lists it.
struct RankedItem {
    QString contentId;
    QString title;
    qint64 units = 0;
};

class Catalogue {
public:
    Catalogue(quint64 seed, int appsPerTeam, QString iconBase);

    quint64 seed() const { return m_seed; }
    int appsPerTeam() const { return m_appsPerTeam; }
    const QList<Account> &accounts() const { return m_accounts; }
    const Account *account(const QString &email) const; // compared without regard to case
    const Team *team(qint64 providerId) const;
    QList<const Team *> teams() const;
    QString serviceKey() const { return m_serviceKey; }
    QString iconUrl(qint64 adamId) const;

    // Days without any sales, whatever the figures would be.
    void setNoSalesDays(const QSet<QDate> &days) { m_noSalesDays = days; }
    // Figures of one content item (an app's or a purchase's id) of a team on a day.
    DayFigure figure(const Team &team, const QString &contentId, const QDate &day) const;
    // Content with units > 0 between first and last (inclusive), most units first.
    QList<RankedItem> ranked(const Team &team, const QDate &first, const QDate &last, int limit) const;
    // The title of a content item of the team, or a null string when the team has none.
    QString contentTitle(const Team &team, const QString &contentId) const;

    // Reply bodies.
    QJsonObject userDetail(const Account &account, qint64 currentProvider) const;
    QJsonObject summary(const Team &team) const;
    QJsonObject addons(const App &app) const;
    const App *app(const Team &team, qint64 adamId) const;
    // Everything a test needs to compare the client's view with: the catalogue and
    // the daily figures of the ranked content between first and last.
    QJsonObject expected(const Team &team, const QDate &first, const QDate &last) const;

    static QString dayText(const QDate &day) { return day.toString(QStringLiteral("yyyy-MM-dd")); }
    static double roundCents(double value);

private:
    void buildAccounts();
    Team buildTeam(qint64 providerId, const QString &name, int number) const;
    quint64 mix(quint64 a, quint64 b = 0, quint64 c = 0, quint64 d = 0) const;

    quint64 m_seed;
    int m_appsPerTeam;
    QString m_iconBase;
    QString m_serviceKey;
    QList<Account> m_accounts;
    QList<Team> m_teams;
    QSet<QDate> m_noSalesDays;
    // content id -> (team number, app index, purchase index or -1)
    QHash<QString, std::pair<int, std::pair<int, int>>> m_content;
};

} // namespace kbxsandbox
