/*
 * Runs the command-line binary as a child process and returns its exit code, standard output and
 * standard error in one result. The constructor points the XDG config, data and cache variables at
 * folders inside its own temporary directory and drops DISPLAY. Every run() of one runner shares
 * that environment, so state written by one run is seen by the next.
 */
#pragma once

#include "support/KBXTestEnv.h"

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Runs build*/bin/korbex-cli with its own configuration and data folders (a fresh
// pair per runner, in the test's temporary folder) and the given environment.
struct KBXCliResult {
    // Stays -1 when the process did not start, did not finish in time, or crashed.
    int exitCode = -1;
    QString out;
    QString err;
};

class KBXCliRunner
{
public:
    explicit KBXCliRunner(QProcessEnvironment environment = QProcessEnvironment::systemEnvironment())
        : m_dir(kbxtest::tempRoot() + QStringLiteral("/cli-XXXXXX")), m_env(std::move(environment))
    {
        for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            const QString path = m_dir.path() + QLatin1Char('/') + QLatin1String(name);
            QDir().mkpath(path);
            m_env.insert(QLatin1String(name), path);
        }
        // Without DISPLAY the binary runs with no X display.
        m_env.remove(QStringLiteral("DISPLAY"));
    }

    // Changes made through this reference apply to later runs.
    QProcessEnvironment &environment() { return m_env; }
    QString dataDir() const { return m_env.value(QStringLiteral("XDG_DATA_HOME")) + QStringLiteral("/Korbex"); }

    KBXCliResult run(const QStringList &arguments, const QByteArray &input = {}, int timeoutMs = 120000) const
    {
        QProcess process;
        process.setProcessEnvironment(m_env);
        process.start(kbxtest::binDir() + QStringLiteral("/korbex-cli"), arguments);
        KBXCliResult result;
        if (!process.waitForStarted(10000))
            return result;
        // Closing the write channel after the input gives the process end of file on standard
        // input, even when the input is empty.
        process.write(input);
        process.closeWriteChannel();
        // On a timeout the process is killed and reaped, its output is discarded, and err holds
        // only this note.
        if (!process.waitForFinished(timeoutMs)) {
            process.kill();
            process.waitForFinished();
            result.err = QStringLiteral("korbex-cli did not finish");
            return result;
        }
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = QString::fromUtf8(process.readAllStandardOutput());
        result.err = QString::fromUtf8(process.readAllStandardError());
        return result;
    }

private:
    QTemporaryDir m_dir;
    QProcessEnvironment m_env;
};
