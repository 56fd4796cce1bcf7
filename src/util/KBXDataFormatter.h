#pragma once

#include <QString>

class KBXDataFormatter
{
public:
    // Units as shown in the popup: below 100000 the plain number ("99999"), from
    // 100000 on thousands with one decimal and a K ("123.5K").
    static QString formatUnitsForTotal(qint64 total);
};
