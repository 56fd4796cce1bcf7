/*
 * Formats doubles with C-locale numerics and condenses unit totals for the popup.
 */
#include "util/KBXDataFormatter.h"

#include <clocale>
#include <algorithm>
#include <cstdio>

#include <locale.h>

int KBXDataFormatter::formatCLocale(char *buffer, size_t size, const char *format, double value)
{
    // One C numeric locale is made once and switched in with uselocale, for the calling thread
    // only; that thread's previous locale is then restored. If newlocale fails, snprintf runs
    // under the current locale.
    static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", locale_t(nullptr));
    const locale_t previous = cLocale ? uselocale(cLocale) : locale_t(nullptr);
    const int length = std::snprintf(buffer, size, format, value);
    if (cLocale)
        uselocale(previous);
    return length;
}

QString KBXDataFormatter::formatCLocale(const char *format, double value)
{
    char buffer[64];
    const int length = formatCLocale(buffer, sizeof buffer, format, value);
    // snprintf returns the full length even when it truncates, so clamping to 63 keeps fromLatin1
    // inside the buffer. A negative error result gives empty text.
    return QString::fromLatin1(buffer, std::clamp(length, 0, int(sizeof buffer) - 1));
}

QString KBXDataFormatter::formatUnitsForTotal(qint64 total)
{
    if (total < 100000)
        return QString::number(total);
    // For example, 123456 becomes 123.456, which prints as "123.5K".
    return formatCLocale("%.1fK", double(total) / 1000.0);
}
