/*
 * Serves the current time from an override function when one is set, and from the system clock
 * otherwise. A mutex guards the function, which runs while the lock is held.
 */
#include "util/KBXClock.h"

#include <mutex>

namespace {
std::mutex g_mutex;
std::function<QDateTime()> g_override;
} // namespace

QDateTime KBXClock::now()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_override ? g_override() : QDateTime::currentDateTime();
}

double KBXClock::nowSeconds()
{
    return double(now().toMSecsSinceEpoch()) / 1000.0;
}

void KBXClock::setOverride(std::function<QDateTime()> fn)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_override = std::move(fn);
}
