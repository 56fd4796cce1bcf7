// korbex-sandbox: a local stand-in for the Apple services Korbex talks to (and the
// rates file it reads), on loopback addresses, for tests, benchmarks and demos.

#include "KBXSandbox.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// The two ends of a socket pair: the signal handler writes to end 1, and the event loop watches
// end 0.
int g_signalPipe[2] = {-1, -1};

// Does nothing but write one byte, a call allowed inside a signal handler; the result of the write
// is ignored.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

// Every option error exits with status 2, while a failure to start the services exits with 1.
int fail(const QString &message)
{
    std::fprintf(stderr, "korbex-sandbox: %s\n", qPrintable(message));
    return 2;
}

// Accepts only whole decimal text within min..max inclusive and leaves *out untouched on failure.
// "12" with 0..100 gives 12, while "1e3" and "-1" fail.
bool parseNumber(const QString &text, qint64 min, qint64 max, qint64 *out)
{
    bool ok = false;
    const qint64 v = text.toLongLong(&ok);
    if (!ok || v < min || v > max)
        return false;
    *out = v;
    return true;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korbex-sandbox"));
    // KORBEX_VERSION must be defined at build time as a string literal, since QStringLiteral needs
    // one.
    QCoreApplication::setApplicationVersion(QStringLiteral(KORBEX_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A stand-in for Apple's identity, iTunes Connect, App Store Connect, session and reporting services, the App "
        "Store Connect API, the App Store lookup service and the euro reference rates file on loopback addresses. "
        "The first line of standard output is KORBEX_ENDPOINTS=<value>; then it serves until "
        "SIGTERM or SIGINT.\n"
        "Accounts (password Sandbox-Pass-1): direct@sandbox.test (no verification), hsa@sandbox.test (two-step, "
        "code 1234), hsa2@sandbox.test (two-factor, code 123456). They sign in over SRP with a Hashcash proof of "
        "work, or with --legacy-signin by the plain request.\n"
        "Run-time control on any service: POST /__sandbox/fault {\"service\",\"path\",\"kind\",\"value\",\"count\"}, "
        "DELETE /__sandbox/fault, POST /__sandbox/reset, GET /__sandbox/state, "
        "GET /__sandbox/expected?providerId=P[&first=yyyy-MM-dd&last=yyyy-MM-dd], GET /__sandbox/expected?apiKey=1, "
        "GET /__sandbox/api-key.\n"
        "API key: issuer 69a6de70-03db-47e3-e053-5b8c7c11a4d1, key id KBX2SANDBX, vendor number 85012345."));
    parser.addHelpOption();
    parser.addVersionOption();
    // Options with a default value always yield text, so parseNumber below sees the default when
    // the option is absent.
    const QCommandLineOption appsOption(QStringLiteral("apps"), QStringLiteral("Apps per team (0 to 100000, default 12)."),
                                        QStringLiteral("N"), QStringLiteral("12"));
    const QCommandLineOption seedOption(QStringLiteral("seed"), QStringLiteral("Seed of the generated data (default 1)."),
                                        QStringLiteral("S"), QStringLiteral("1"));
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("Port of every service (default: an ephemeral port each)."),
                                        QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption addressOption(QStringLiteral("address"),
                                           QStringLiteral("Address of the first service; the others follow it "
                                                          "(default 127.0.0.11)."),
                                           QStringLiteral("A"), QStringLiteral("127.0.0.11"));
    const QCommandLineOption logOption(QStringLiteral("request-log"),
                                       QStringLiteral("Append every request as one JSON line to FILE."), QStringLiteral("FILE"));
    const QCommandLineOption latencyOption(QStringLiteral("latency"), QStringLiteral("Delay every reply by MS milliseconds."),
                                           QStringLiteral("MS"), QStringLiteral("0"));
    const QCommandLineOption faultOption(
        QStringLiteral("fault"),
        QStringLiteral("Script a fault, SERVICE:PATH=KIND[:VALUE][@COUNT|@always] (repeatable). SERVICE is identity, "
                       "itc, asc, reporting, session, images or *; PATH is the path as sent, a trailing * matches a "
                       "prefix; KIND is status:N, delay:MS, html, drop, notjson, hang or nocookie; COUNT defaults to 1. "
                       "Example: reporting:/gsf/owasp/csrf-guard.js=status:500@always"),
        QStringLiteral("FAULT"));
    const QCommandLineOption wrongPasswordOption(
        QStringLiteral("wrong-password-status"),
        QStringLiteral("With --legacy-signin, the status of the reply to a wrong password (default 200: a reply "
                       "without the sign-in cookie "
                       "and without a Location, which the client reports as code 1002; 401 answers as an HTTP error)."),
        QStringLiteral("N"), QStringLiteral("200"));
    const QCommandLineOption legacySigninOption(
        QStringLiteral("legacy-signin"),
        QStringLiteral("Serve the plain sign-in (the password in the request body) instead of the SRP exchange with "
                       "its proof of work."));
    const QCommandLineOption srpProtocolOption(QStringLiteral("srp-protocol"),
                                               QStringLiteral("The password derivation the SRP exchange names, s2k "
                                                              "or s2k_fo (default s2k)."),
                                               QStringLiteral("P"), QStringLiteral("s2k"));
    const QCommandLineOption hashcashBitsOption(QStringLiteral("hashcash-bits"),
                                                QStringLiteral("Zero bits the sign-in's proof of work must have (0 to "
                                                               "40, default 10; 0 asks for none)."),
                                                QStringLiteral("N"), QStringLiteral("10"));
    const QCommandLineOption dumpOption(QStringLiteral("dump"),
                                        QStringLiteral("Print the catalogue and the figures of the last days of every "
                                                       "team as JSON and exit."));
    const QCommandLineOption apiKeyFileOption(
        QStringLiteral("api-key-file"),
        QStringLiteral("The API's signing key: a PEM file with a P-256 private key (default: a new key each start)."),
        QStringLiteral("PATH"));
    const QCommandLineOption writeAPIKeyOption(QStringLiteral("write-api-key"),
                                               QStringLiteral("Write the API's private key as a .p8 file (mode 0600) on start."),
                                               QStringLiteral("PATH"));
    const QCommandLineOption pendingDaysOption(
        QStringLiteral("pending-days"),
        QStringLiteral("Days up to today whose sales reports are not published yet (default 1: today only)."),
        QStringLiteral("N"), QStringLiteral("1"));
    const QCommandLineOption noSalesDayOption(
        QStringLiteral("no-sales-day"),
        QStringLiteral("A day without any sales on either route, yyyy-MM-dd or today-N (repeatable)."), QStringLiteral("DAY"));
    parser.addOptions({appsOption, seedOption, portOption, addressOption, logOption, latencyOption, faultOption,
                       wrongPasswordOption, legacySigninOption, srpProtocolOption, hashcashBitsOption, dumpOption,
                       apiKeyFileOption, writeAPIKeyOption, pendingDaysOption, noSalesDayOption});
    // process handles --help and --version itself and exits on unknown options, before any check
    // below runs.
    parser.process(app);
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument \"%1\" (see --help)").arg(parser.positionalArguments().first()));

    // Options is filled field by field. Each value is checked before it is stored, and the first
    // bad one ends the run.
    kbxsandbox::Sandbox::Options options;
    qint64 number = 0;
    // --apps is bounded by kMaxApps.
    if (!parseNumber(parser.value(appsOption), 0, kbxsandbox::kMaxApps, &number))
        return fail(QStringLiteral("--apps must be a number from 0 to %1").arg(kbxsandbox::kMaxApps));
    options.apps = int(number);
    bool seedOk = false;
    // Any text that does not parse as an unsigned 64-bit number is refused.
    options.seed = parser.value(seedOption).toULongLong(&seedOk);
    if (!seedOk)
        return fail(QStringLiteral("--seed must be a non-negative number"));
    if (!parseNumber(parser.value(portOption), 0, 65535, &number))
        return fail(QStringLiteral("--port must be a number from 0 to 65535"));
    options.port = quint16(number);
    options.firstAddress = parser.value(addressOption);
    options.requestLog = parser.value(logOption);
    if (!parseNumber(parser.value(latencyOption), 0, 600000, &number))
        return fail(QStringLiteral("--latency must be a number of milliseconds from 0 to 600000"));
    options.latencyMs = int(number);
    // Only values from 100 to 599 are accepted as statuses.
    if (!parseNumber(parser.value(wrongPasswordOption), 100, 599, &number))
        return fail(QStringLiteral("--wrong-password-status must be an HTTP status"));
    options.wrongPasswordStatus = int(number);
    options.legacySignin = parser.isSet(legacySigninOption);
    options.srpProtocol = parser.value(srpProtocolOption);
    // Only the two protocol names that makeVerifier distinguishes are accepted.
    if (options.srpProtocol != QLatin1String("s2k") && options.srpProtocol != QLatin1String("s2k_fo"))
        return fail(QStringLiteral("--srp-protocol must be s2k or s2k_fo"));
    if (!parseNumber(parser.value(hashcashBitsOption), 0, 40, &number))
        return fail(QStringLiteral("--hashcash-bits must be a number from 0 to 40"));
    options.hashcashBits = int(number);
    // Each --fault is parsed on its own. The first one Fault::parse rejects ends the program with
    // its error, and accepted faults keep their command-line order.
    for (const QString &faultText : parser.values(faultOption)) {
        QString error;
        const auto fault = kbxsandbox::Fault::parse(faultText, &error);
        if (!fault)
            return fail(error);
        options.faults.append(*fault);
    }

    // The key paths are taken as given and are empty when the options are absent.
    options.api.keyFile = parser.value(apiKeyFileOption);
    options.api.writeKeyTo = parser.value(writeAPIKeyOption);
    if (!parseNumber(parser.value(pendingDaysOption), 0, 30, &number))
        return fail(QStringLiteral("--pending-days must be a number from 0 to 30"));
    options.api.pendingDays = int(number);
    for (const QString &text : parser.values(noSalesDayOption)) {
        QDate day = QDate::fromString(text, QStringLiteral("yyyy-MM-dd"));
        // today-N is tried after the date format. An N that is not a number or lies outside 0 to
        // 3650 leaves the day invalid, so today-4000 is refused. today-3 means three days before
        // QDate::currentDate.
        if (text.startsWith(QLatin1String("today-")) && parseNumber(text.mid(6), 0, 3650, &number))
            day = QDate::currentDate().addDays(-number);
        if (!day.isValid())
            return fail(QStringLiteral("--no-sales-day must be yyyy-MM-dd or today-N, not \"%1\"").arg(text));
        options.api.noSalesDays.insert(day);
    }

    // With --dump nothing is bound or served. The catalogue is built from the seed and the app
    // count alone, with a fixed image base.
    if (parser.isSet(dumpOption)) {
        const kbxsandbox::Catalogue catalogue(options.seed, options.apps, QStringLiteral("http://127.0.0.16"));
        const QDate today = QDate::currentDate();
        // first is seven days back, since 604800 seconds is 7 × 86400 taken from the start of
        // today in local time; first and today span eight dates.
        const QDate first = QDateTime::fromSecsSinceEpoch(today.startOfDay().toSecsSinceEpoch() - 604800).date();
        QJsonArray teams;
        for (const kbxsandbox::Team *team : catalogue.teams())
            teams.append(catalogue.expected(*team, first, today));
        const QByteArray out = QJsonDocument(QJsonObject{{QStringLiteral("teams"), teams}}).toJson(QJsonDocument::Indented);
        std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
        return 0;
    }

    // A self-pipe: signals become readable data, so quitting happens in the event loop rather than
    // inside the handler.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0)
        return fail(QStringLiteral("cannot create the signal pipe"));
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART keeps system calls interrupted by these signals from failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // Writing to a socket whose peer has closed then returns an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
    // Reads the byte so the notifier does not fire again for it, then leaves app.exec().
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [] {
        char byte = 0;
        [[maybe_unused]] const ssize_t n = ::read(g_signalPipe[0], &byte, 1);
        QCoreApplication::quit();
    });

    // Signal handling is set up before start, so a signal that arrives during start waits in the
    // pair and takes effect once the loop runs.
    kbxsandbox::Sandbox sandbox(options);
    QString error;
    if (!sandbox.start(&error)) {
        std::fprintf(stderr, "korbex-sandbox: %s\n", qPrintable(error));
        return 1;
    }
    // The endpoints line must be the first line of standard output, ahead of the icons line.
    // fflush sends both at once, so a reader on a pipe sees them while the process serves.
    std::printf("KORBEX_ENDPOINTS=%s\n", qPrintable(sandbox.endpointsValue()));
    std::printf("KORBEX_SANDBOX_ICONS=%s\n", qPrintable(sandbox.baseUrl(kbxsandbox::Sandbox::Images)));
    std::fflush(stdout);
    // The status line goes to standard error, so standard output carries only the two value lines.
    std::fprintf(stderr, "korbex-sandbox: serving (seed %llu, %d apps per team, icons at %s)\n",
                 static_cast<unsigned long long>(options.seed), options.apps,
                 qPrintable(sandbox.baseUrl(kbxsandbox::Sandbox::Images)));
    // Returns when the signal notifier calls quit.
    return app.exec();
}
