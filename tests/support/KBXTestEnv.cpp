/*
 * Sets up the process environment for the tests. It creates one temporary root on first use, with
 * HOME and the XDG config, data, cache and state folders under it, finds the folder of the
 * executables and unsets proxy variables. tempRoot() stays empty until isolateXdg() has run.
 */
#include "support/KBXTestEnv.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdlib>

namespace {
// Created on the first isolateXdg() call and never deleted, so the folder stays for the whole run.
QTemporaryDir *g_root = nullptr;
}

QString kbxtest::isolateXdg()
{
    // Only the first call makes folders and sets variables; later calls return the same path.
    if (!g_root) {
        g_root = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/korbex-test-XXXXXX"));
        const QString root = g_root->path();
        const struct { const char *name; const char *sub; } dirs[] = {
            {"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
            {"XDG_CACHE_HOME", "cache"}, {"XDG_STATE_HOME", "state"},
        };
        for (const auto &d : dirs) {
            const QString path = root + QLatin1Char('/') + QLatin1String(d.sub);
            QDir().mkpath(path);
            qputenv(d.name, path.toUtf8());
        }
    }
    return g_root->path();
}

QString kbxtest::tempRoot() { return g_root ? g_root->path() : QString(); }

QString kbxtest::binDir()
{
    const QByteArray dir = qgetenv("KORBEX_BIN_DIR");
    if (!dir.isEmpty())
        return QString::fromLocal8Bit(dir);
    // Without KORBEX_BIN_DIR, bin is taken as a sibling of the folder that holds the test
    // executable.
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../bin");
}

void kbxtest::clearProxyEnvironment()
{
    for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        qunsetenv(name);
}
