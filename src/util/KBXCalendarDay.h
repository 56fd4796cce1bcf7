#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// Calendar-day operations shared by the reporting queries, the report parser and
// the sales view. Everything works in the process's local time zone (it follows
// TZ) and the Gregorian calendar; nothing uses a fixed zone.
//
// An instant is seconds since 1970-01-01 00:00:00 UTC as a double. A day key is
// the instant at which a local calendar day starts, in whole seconds.
namespace KBXCalendarDay {

// The start (00:00:00 local time) of the local calendar day containing instant.
// On a day whose local midnight falls into a daylight-saving gap, the first valid
// instant of that day.
double beginningOfDay(double instant);
QDateTime beginningOfDay(const QDateTime &instant);

// The day key of a "yyyy-MM-dd" text read as a local date; none when the text is
// not such a date.
std::optional<double> dayKeyFromDayText(const QString &dayText);

// The day key of the local day containing instant.
double dayKeyForInstant(double instant);

// The local date of instant followed by the fixed text "T00:00:00.000Z"
// (the suffix is not a conversion to UTC), e.g. "2024-03-12T00:00:00.000Z".
QString queryDateText(double instant);

// A day key as the sales header shows it, "MMM dd, yyyy" in the local time zone
// and the default locale, e.g. "Mar 05, 2024".
QString displayDayKey(double dayKey);

// The day key `days` local calendar days before dayKey (negative: after). Outside
// a daylight-saving change this is dayKey - 86400 * days; across one it still
// lands on the start of that day, so it matches the keys the parser stores.
double dayKeyBefore(double dayKey, int days);

// The reporting window: it ends at the start of today (local) and starts exactly
// 604800 seconds earlier.
struct ReportingWindow {
    double start = 0;
    double end = 0;
    QString startText; // query date texts
    QString endText;
};
ReportingWindow reportingWindow(double now);
ReportingWindow reportingWindow(); // at KBXClock::nowSeconds()

} // namespace KBXCalendarDay
