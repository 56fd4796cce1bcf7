#pragma once

#include <QString>

namespace kbxtest {
// Points HOME and the XDG config, data, cache and runtime folders at a fresh
// temporary folder that lives until the process ends, so no test touches a real
// home. Returns that folder. Call it first, from initTestCase().
QString isolateXdg();
// The folder made by isolateXdg() (empty before the call).
QString tempRoot();
// build/bin, where the executables are (from the environment ctest sets).
QString binDir();
// Removes the proxy variables, so requests reach the loopback servers directly.
void clearProxyEnvironment();
} // namespace kbxtest
