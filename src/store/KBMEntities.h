#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

// The five stored entities as plain values. Each carries its row id (`id`) as its
// identity: the same id names the same object in every context, so an object read
// in one context is "brought over" to another by fetching it there by id.
//
// Every attribute is optional. Text attributes use QString's null state for "none"
// (stored as SQL NULL) and keep the empty text as the empty text; numbers use
// std::optional. A relationship to one object is the target's id, 0 meaning none.

using KBMObjectId = qint64;

enum class KBMEntity { Account, Team, App, IAPInfo, SaleRecord };

// One account: an Apple ID, or an App Store Connect API key with its vendor
// number. Its teams: KBXStoreContext::teamsOfAccount(). An API key account has
// one team, whose providerId is the vendor number; its `email` holds the name
// the user gave it.
struct KBMAccount {
    static constexpr auto AppleIDKind = "appleID";
    static constexpr auto APIKeyKind = "apiKey";

    KBMObjectId id = 0;
    QString email;
    QString kind = QString::fromLatin1(AppleIDKind);
    QString issuerID;     // API key accounts only
    QString keyID;        // API key accounts only
    QString vendorNumber; // API key accounts only

    bool isAPIKey() const { return kind == QLatin1String(APIKeyKind); }
    bool operator==(const KBMAccount &) const = default;
};

// One content provider of an account; `providerId` is its key across the store.
// Its apps: KBXStoreContext::appsOfTeam().
struct KBMTeam {
    KBMObjectId id = 0;
    QString providerId;
    QString name;
    QString subType;
    KBMObjectId belongTo = 0; // KBMAccount

    bool operator==(const KBMTeam &) const = default;
};

// One app of the catalogue; `adamID` is its key across the store.
// Its records: saleRecordsOfApp(); its purchases: iapInfosOfApp(),
// readyForSaleIAPInfos().
struct KBMApp {
    KBMObjectId id = 0;
    QString adamID;
    QString name;
    QString bundleID;
    QString type;
    QString appType;
    QString vendorID;
    QString iconUrl;
    QString version;
    KBMObjectId belongTo = 0; // KBMTeam

    bool operator==(const KBMApp &) const = default;
};

// One in-app purchase; `adamID` is its key across the store.
struct KBMIAPInfo {
    KBMObjectId id = 0;
    QString adamID;
    QString name;
    QString category;
    QString status; // "readyForSale" marks a purchase on sale
    KBMObjectId belongTo = 0; // KBMApp

    bool isReadyForSale() const { return status == QLatin1String("readyForSale"); }
    bool operator==(const KBMIAPInfo &) const = default;
};

// The figures of one app or one purchase on one day. Exactly one of `belongTo`
// and `belongToIAP` is set for a record written by the program.
struct KBMSaleRecord {
    KBMObjectId id = 0;
    std::optional<double> date; // day key: seconds since 1970 at the local start of the day
    std::optional<qint64> units;
    std::optional<float> proceeds;
    KBMObjectId belongTo = 0;    // KBMApp
    KBMObjectId belongToIAP = 0; // KBMIAPInfo

    bool operator==(const KBMSaleRecord &) const = default;
};

// One currency's part of a record's proceeds (API key accounts): the amount in
// that currency and its value in dollars, none while no exchange rate is known.
struct KBMSaleAmount {
    QString currency; // ISO 4217 code
    double amount = 0;
    std::optional<double> dollars;

    bool operator==(const KBMSaleAmount &) const = default;
};

// The owner of a sale record: an app or an in-app purchase.
struct KBMSaleOwner {
    enum class Kind { App, IAPInfo };
    Kind kind = Kind::App;
    KBMObjectId id = 0;

    static KBMSaleOwner app(KBMObjectId appId) { return {Kind::App, appId}; }
    static KBMSaleOwner iapInfo(KBMObjectId iapId) { return {Kind::IAPInfo, iapId}; }
    bool isApp() const { return kind == Kind::App; }
};
