#include "util/KBXDataFormatter.h"

#include <clocale>
#include <cstdio>

#include <locale.h>

QString KBXDataFormatter::formatCLocale(const char *format, double value)
{
    static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", locale_t(nullptr));
    char buffer[64];
    const locale_t previous = cLocale ? uselocale(cLocale) : locale_t(nullptr);
    std::snprintf(buffer, sizeof buffer, format, value);
    if (cLocale)
        uselocale(previous);
    return QString::fromLatin1(buffer);
}

QString KBXDataFormatter::formatUnitsForTotal(qint64 total)
{
    if (total < 100000)
        return QString::number(total);
    return formatCLocale("%.1fK", double(total) / 1000.0);
}
