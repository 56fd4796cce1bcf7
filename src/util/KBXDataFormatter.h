#pragma once

#include <QString>

#include <cstddef>

class KBXDataFormatter
{
public:
    // Units as shown in the popup: below 100000 the plain number ("99999"), from
    // 100000 on thousands with one decimal and a K ("123.5K").
    static QString formatUnitsForTotal(qint64 total);

    // snprintf of one double with a "." as decimal point whatever LC_NUMERIC the
    // application set, keeping printf's rounding (the exact binary value, halfway
    // cases to even: "%.2f" of 0.125 gives "0.12"), which QString::asprintf lacks.
    static QString formatCLocale(const char *format, double value);
    // The same into a buffer; returns the length written (as snprintf).
    static int formatCLocale(char *buffer, size_t size, const char *format, double value);
};
