#pragma once

#include <QJsonValue>
#include <QString>

// A JSON value as the text it stands for, for ids placed into paths, values
// compared as text and log lines: a string as it is, a number in decimal (whole
// numbers without a fraction, 123 rather than 123.0), a boolean as 1 or 0, an
// object or array as compact JSON, and null or undefined as the empty text.
QString KBXJsonText(const QJsonValue &value);
