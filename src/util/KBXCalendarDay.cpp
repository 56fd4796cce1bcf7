/*
 * Implements local-time day arithmetic with one round trip. An instant in seconds becomes a local
 * QDateTime, is reduced to a QDate, and returns as the seconds of that date's local start. Day
 * keys, service query texts, display texts and the weekly reporting window are all built on this
 * round trip.
 */
#include "util/KBXCalendarDay.h"

#include "util/KBXClock.h"

#include <QLocale>

#include <cmath>

namespace {

QDateTime localInstant(double instant)
{
    // Floor, so that 23:59:59.9999 stays on its own day.
    return QDateTime::fromMSecsSinceEpoch(qint64(std::floor(instant * 1000.0)), Qt::LocalTime);
}

double seconds(const QDateTime &dt)
{
    return double(dt.toMSecsSinceEpoch()) / 1000.0;
}

} // namespace

QDateTime KBXCalendarDay::beginningOfDay(const QDateTime &instant)
{
    // startOfDay moves a midnight that falls in a daylight-saving gap to the first valid instant
    // of that day.
    return instant.toLocalTime().date().startOfDay(Qt::LocalTime);
}

double KBXCalendarDay::beginningOfDay(double instant)
{
    return seconds(beginningOfDay(localInstant(instant)));
}

std::optional<double> KBXCalendarDay::dayKeyFromDayText(const QString &dayText)
{
    // Exactly four-digit year, two-digit month and day.
    if (dayText.size() != 10 || dayText.at(4) != QLatin1Char('-') || dayText.at(7) != QLatin1Char('-'))
        return std::nullopt;
    for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (dayText.at(i) < QLatin1Char('0') || dayText.at(i) > QLatin1Char('9'))
            return std::nullopt;
    }
    const QDate date = QDate::fromString(dayText, Qt::ISODate);
    if (!date.isValid())
        return std::nullopt;
    return seconds(date.startOfDay(Qt::LocalTime));
}

double KBXCalendarDay::dayKeyForInstant(double instant)
{
    return beginningOfDay(instant);
}

QString KBXCalendarDay::queryDateText(double instant)
{
    // ISO digits whatever the user's locale: this text goes to the service.
    return localInstant(instant).date().toString(Qt::ISODate) + QStringLiteral("T00:00:00.000Z");
}

QString KBXCalendarDay::displayDayKey(double dayKey)
{
    return QLocale().toString(localInstant(dayKey).date(), QStringLiteral("MMM dd, yyyy"));
}

double KBXCalendarDay::dayKeyBefore(double dayKey, int days)
{
    // Goes through the date rather than subtracting 86400 * days. Across a spring-forward change
    // the earlier day is 23 hours long, and plain subtraction would land one hour away from that
    // day's start.
    return seconds(localInstant(dayKey).date().addDays(-days).startOfDay(Qt::LocalTime));
}

KBXCalendarDay::ReportingWindow KBXCalendarDay::reportingWindow(double now)
{
    ReportingWindow window;
    window.end = beginningOfDay(now);
    // Exactly 7 * 86400 seconds, not seven calendar days. startText is the local date of that
    // instant.
    window.start = window.end - 604800.0;
    window.startText = queryDateText(window.start);
    window.endText = queryDateText(window.end);
    return window;
}

KBXCalendarDay::ReportingWindow KBXCalendarDay::reportingWindow()
{
    return reportingWindow(KBXClock::nowSeconds());
}
