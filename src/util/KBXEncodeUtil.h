#pragma once

#include <QString>

class KBXEncodeUtil
{
public:
    // MD5 of the text's UTF-8 bytes (up to a first zero byte) as 32 upper-case
    // hexadecimal digits. Used for icon cache file names.
    static QString md5(const QString &text);
};
