#pragma once

#include <QByteArray>
#include <QSet>

namespace kbxtest {
// The name=value pairs of a Cookie header; their order carries no meaning.
inline QSet<QByteArray> cookiePairs(const QByteArray &header)
{
    QSet<QByteArray> pairs;
    for (const QByteArray &p : header.split(';'))
        if (!p.trimmed().isEmpty())
            pairs.insert(p.trimmed());
    return pairs;
}
} // namespace kbxtest
