#include "util/KBXDataFormatter.h"

#include <clocale>
#include <cstdio>

#include <locale.h>

namespace {
// printf's rounding (the exact binary value, halfway cases to even) with a "."
// whatever LC_NUMERIC the application set.
QString formatThousands(double value)
{
    static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", locale_t(nullptr));
    char buffer[64];
    const locale_t previous = cLocale ? uselocale(cLocale) : locale_t(nullptr);
    std::snprintf(buffer, sizeof buffer, "%.1fK", value);
    if (cLocale)
        uselocale(previous);
    return QString::fromLatin1(buffer);
}
} // namespace

QString KBXDataFormatter::formatUnitsForTotal(qint64 total)
{
    if (total < 100000)
        return QString::number(total);
    return formatThousands(double(total) / 1000.0);
}
