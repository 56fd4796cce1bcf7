#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>

class QProcess;

namespace kbxtest {

// The sandbox's accounts and codes.
namespace sandbox {
inline constexpr auto kPassword = "Sandbox-Pass-1";
inline constexpr auto kDirect = "direct@sandbox.test";
inline constexpr auto kTwoStep = "hsa@sandbox.test";       // "hsa", code 1234
inline constexpr auto kTwoFactor = "hsa2@sandbox.test";    // "hsa2", code 123456
inline constexpr auto kTwoStepCode = "1234";
inline constexpr auto kTwoFactorCode = "123456";
inline constexpr auto kSharedTeam = "118000001";           // listed for every account, the default team
} // namespace sandbox

// A reply read off the wire by KBXSandboxProcess::request().
struct SandboxReply {
    int status = 0; // 0: no reply (connection failed, dropped or timed out)
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QByteArray header(const QByteArray &name) const; // case-insensitive, several lines joined with ", "
    QJsonObject json() const;                          // the body as an object, empty when it is not one
};

// Runs build*/bin/korbex-sandbox for a test: starts it with the given flags, reads
// its endpoints, scripts faults and reads its request log; the destructor stops it.
class KBXSandboxProcess {
public:
    KBXSandboxProcess();
    ~KBXSandboxProcess();
    KBXSandboxProcess(const KBXSandboxProcess &) = delete;
    KBXSandboxProcess &operator=(const KBXSandboxProcess &) = delete;

    // Starts the sandbox and waits for its endpoints line. A "--request-log" file in
    // the test's temporary folder is added unless the arguments name one.
    bool start(const QStringList &arguments = {});
    // Sends SIGTERM and waits; returns the exit code, or -1 when it did not exit cleanly.
    int stop();
    bool isRunning() const;
    QString errorString() const { return m_error; }
    QByteArray standardError() const;

    QString endpoints() const { return m_endpoints; } // the KORBEX_ENDPOINTS value
    // Base URL of "identity", "itc", "asc", "reporting", "session" or "images".
    QString baseUrl(const QString &service) const { return m_bases.value(service); }
    // The system environment with KORBEX_ENDPOINTS set, for starting a Korbex program.
    QProcessEnvironment environment() const;

    QString requestLogPath() const { return m_logPath; }
    // Every logged request (one JSON object per request: seq, service, method, host,
    // path, headers as [name, value] pairs, body, status), optionally of one service.
    QList<QJsonObject> requestLog(const QString &service = {}) const;
    void clearRequestLog();

    // Run-time control. count -1: for every request until cleared.
    bool setFault(const QString &service, const QString &path, const QString &kind, int value = 0, int count = 1);
    bool clearFaults();
    bool reset();
    // Back to a fresh start between test functions: default state, no faults, an
    // empty request log. False when the sandbox did not answer.
    bool fresh();
    QJsonObject state() const;
    // The sandbox's own catalogue and figures of a team for the client's seven-day window
    // (or first..last, "yyyy-MM-dd").
    QJsonObject expected(const QString &providerId, const QString &first = {}, const QString &last = {}) const;

    // One blocking HTTP/1.1 exchange with a service on a fresh connection.
    SandboxReply request(const QString &service, const QByteArray &method, const QByteArray &target,
                         const QByteArray &body = {}, const QList<QPair<QByteArray, QByteArray>> &headers = {},
                         int timeoutMs = 10000) const;
    // The same with raw bytes, for malformed input; returns whatever came back.
    QByteArray rawExchange(const QString &service, const QByteArray &bytes, int timeoutMs = 10000) const;

private:
    std::unique_ptr<QProcess> m_process;
    QString m_error;
    QString m_endpoints;
    QHash<QString, QString> m_bases;
    QString m_logPath;
};

} // namespace kbxtest
