#pragma once

#include <QDateTime>

#include <functional>

// The program's notion of "now". Tests replace it to check time-dependent code
// (token age, "today", the refresh time) without waiting.
namespace KBXClock {
QDateTime now();
double nowSeconds(); // seconds since 1970, fractional
void setOverride(std::function<QDateTime()> fn); // empty function restores the real clock
} // namespace KBXClock
