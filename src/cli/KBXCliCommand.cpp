/*
 * Turns a command line into one run of a registered command. kbxCliMain removes --verbose, sets
 * the log level from KORBEX_LOG or that flag, answers help and version requests, and looks the
 * command up in the kbxCliCommands table. It then sorts the remaining words into plain options,
 * value options and positional words against that entry. Each error in the line ends with the
 * usage exit code and either the command's usage or the overview; this happens before the
 * endpoints are read or the store is opened. Only a line that passes every check opens the session
 * and reaches the entry's run function.
 */
#include "cli/KBXCliCommand.h"

#include "KBXBuildInfo.h"

#include "api/KBXEndpoints.h"
#include "cli/KBXCliIO.h"
#include "cli/KBXCliSession.h"
#include "util/KBXLog.h"

namespace {
const QString kHelpOption = QStringLiteral("--help");
const QString kVerboseOption = QStringLiteral("--verbose");
const char *const kLogVariable = "KORBEX_LOG";

// Built from the command table, so each entry appears in the listing in table order. The name and
// synopsis are left-aligned in 34 columns (negative field width), and a longer pair pushes the
// summary to the right.
QString overview()
{
    QStringList lines{
        QStringLiteral("Usage: korbex-cli COMMAND [ARGUMENTS]"),
        QString(),
        QStringLiteral("Korbex without a desktop: the sales of your App Store apps from the terminal. It shares its "
                       "settings, store and keyring with the desktop program."),
        QString(),
        QStringLiteral("Commands:"),
    };
    for (const KBXCliCommand &command : kbxCliCommands())
        lines << QStringLiteral("  %1 %2").arg(command.name + QLatin1Char(' ') + command.synopsis, -34).arg(command.summary);
    lines << QString()
          << QStringLiteral("\"korbex-cli help COMMAND\" or \"korbex-cli COMMAND --help\" describes a command.")
          << QStringLiteral("--verbose (anywhere on the line) adds the program's log lines at level debug and the")
          << QStringLiteral("domain and code of an error; KORBEX_LOG=debug|info|warning|error picks the log level.")
          << QStringLiteral("Exit codes: 0 done, 1 a service or local error, 2 a wrong command line.")
          << QStringLiteral("KORBEX_ENDPOINTS replaces the service addresses (see the README).");
    return lines.join(QLatin1Char('\n'));
}

QString commandUsage(const KBXCliCommand &command)
{
    // Only plain options are bracketed here. Value options are not added; login-key writes its
    // value options into its synopsis instead.
    QString options;
    for (const QString &option : command.options)
        options += QStringLiteral(" [%1]").arg(option);
    // For example "Usage: korbex-cli accounts [--json]", or "Usage: korbex-cli login EMAIL" for a
    // command with a synopsis and no options.
    return QStringLiteral("Usage: korbex-cli %1%2%3")
        .arg(command.name, command.synopsis.isEmpty() ? QString() : QLatin1Char(' ') + command.synopsis, options);
}

// Prints the message as a failure and then the usage text on the error stream, and gives the Usage
// exit code that callers return directly.
int usageError(const QString &message, const QString &usage)
{
    KBXCliIO::fail(message);
    KBXCliIO::err(usage);
    return KBXCliExit::Usage;
}

// Exact, case-sensitive match. The pointer goes into the static table, so it stays valid for the
// whole run.
const KBXCliCommand *findCommand(const QString &name)
{
    for (const KBXCliCommand &candidate : kbxCliCommands())
        if (candidate.name == name)
            return &candidate;
    return nullptr;
}

void printHelp(const KBXCliCommand &command)
{
    KBXCliIO::out(commandUsage(command) + QStringLiteral("\n\n") + command.help);
}

// The core's log level: nothing by default, only the command's own lines reach the
// terminal; KORBEX_LOG names a level, --verbose alone means debug.
std::optional<KBXLogLevel> logLevel(bool verbose, QString *problem)
{
    // Surrounding spaces and case are ignored, so " Warning " picks the warning level. An unset or
    // blank variable falls back to the flag: debug with --verbose, otherwise off.
    const QString value = qEnvironmentVariable(kLogVariable).trimmed().toLower();
    if (value.isEmpty())
        return verbose ? KBXLogLevel::Debug : KBXLogLevel::Off;
    const std::pair<const char *, KBXLogLevel> levels[] = {{"debug", KBXLogLevel::Debug},
                                                           {"info", KBXLogLevel::Info},
                                                           {"warning", KBXLogLevel::Warning},
                                                           {"error", KBXLogLevel::Error}};
    for (const auto &[name, level] : levels)
        if (value == QLatin1String(name))
            return level;
    *problem = QStringLiteral("%1: \"%2\" is not a level; use debug, info, warning or error")
                   .arg(QLatin1String(kLogVariable), qEnvironmentVariable(kLogVariable));
    // The message quotes the variable's raw value, not the trimmed one, and the caller turns this
    // result into a usage error.
    return std::nullopt;
}
} // namespace

int kbxCliMain(const QStringList &commandLine)
{
    // --verbose counts wherever it stands before a "--".
    QStringList arguments;
    bool verbose = false;
    bool afterDashes = false;
    for (const QString &word : commandLine) {
        if (!afterDashes && word == kVerboseOption) {
            verbose = true;
            continue;
        }
        // The "--" itself is kept, so the parser below also sees where the options end. Only the
        // first one matters here, so in "show -- --verbose" the flag reaches the parser as an
        // ordinary word.
        afterDashes = afterDashes || word == QLatin1String("--");
        arguments << word;
    }
    KBXCliIO::setVerbose(verbose);
    QString logProblem;
    const std::optional<KBXLogLevel> level = logLevel(verbose, &logProblem);
    // A bad KORBEX_LOG ends the program before any command is looked up.
    if (!level) {
        KBXCliIO::fail(logProblem);
        return KBXCliExit::Usage;
    }
    KBXLog::setLevel(*level);

    if (arguments.isEmpty())
        return usageError(QStringLiteral("a command is needed"), overview());
    const QString name = arguments.first();
    // "help" followed by one word describes that command. Alone it falls through to the overview
    // below, and followed by two or more words it is refused.
    if (name == QLatin1String("help") && arguments.size() > 1) {
        // "help COMMAND" is "COMMAND --help".
        if (arguments.size() > 2)
            return usageError(QStringLiteral("help takes one command"), overview());
        const KBXCliCommand *command = findCommand(arguments.at(1));
        if (!command)
            return usageError(QStringLiteral("unknown command \"%1\"").arg(arguments.at(1)), overview());
        printHelp(*command);
        return KBXCliExit::Ok;
    }
    // A bare help, -h or --help as the first word prints the overview and succeeds. An empty line
    // is instead an error that shows the overview.
    if (name == kHelpOption || name == QLatin1String("-h") || name == QLatin1String("help")) {
        KBXCliIO::out(overview());
        return KBXCliExit::Ok;
    }
    if (name == QLatin1String("--version")) {
        KBXCliIO::out(QStringLiteral("korbex-cli %1 (Build %2)")
                          .arg(QString::fromLatin1(KBXBuildInfo::Version), QString::fromLatin1(KBXBuildInfo::BuildNumber)));
        return KBXCliExit::Ok;
    }
    const KBXCliCommand *command = findCommand(name);
    if (!command)
        return usageError(QStringLiteral("unknown command \"%1\"").arg(name), overview());

    KBXCliArguments parsed;
    bool onlyWords = false;
    QString awaitingValue; // the value option whose value comes next
    for (const QString &word : arguments.mid(1)) {
        // The word after a value option is taken as its value whatever it looks like, so "--name
        // --json" sets --name to "--json".
        if (!awaitingValue.isEmpty()) {
            parsed.values.insert(awaitingValue, word);
            awaitingValue.clear();
            continue;
        }
        // A help word before "--" prints the command's help and succeeds, overriding any error in
        // the words after it. Once "--" has been seen it is an ordinary word.
        if (word == kHelpOption || word == QLatin1String("-h")) {
            if (onlyWords) {
                parsed.positional << word;
                continue;
            }
            printHelp(*command);
            return KBXCliExit::Ok;
        }
        // Only the first "--" ends the options; a later one is kept as a positional word.
        if (!onlyWords && word == QLatin1String("--")) {
            onlyWords = true;
            continue;
        }
        // A value option given twice is refused, not overwritten.
        if (!onlyWords && command->valueOptions.contains(word)) {
            if (parsed.values.contains(word))
                return usageError(QStringLiteral("%1 is given twice").arg(word), commandUsage(*command));
            awaitingValue = word;
            continue;
        }
        // Any other word starting with a dash must be one of the command's plain options.
        // Repeating a plain option adds it to the list again instead of being refused.
        if (!onlyWords && word.startsWith(QLatin1Char('-'))) {
            if (!command->options.contains(word))
                return usageError(QStringLiteral("unknown option \"%1\" for %2").arg(word, name), commandUsage(*command));
            parsed.options << word;
            continue;
        }
        parsed.positional << word;
    }
    // A value option given as the last word has no value and is refused.
    if (!awaitingValue.isEmpty())
        return usageError(QStringLiteral("%1 needs a value").arg(awaitingValue), commandUsage(*command));
    // A required value option that is absent or only spaces counts as missing; for example
    // --vendor " " fails with "login-key needs --vendor".
    for (const QString &option : command->requiredOptions)
        if (parsed.value(option).trimmed().isEmpty())
            return usageError(QStringLiteral("%1 needs %2").arg(name, option), commandUsage(*command));
    // The count must match exactly. For example, "switch-team A B" is refused with "switch-team
    // needs PROVIDER_ID".
    if (parsed.positional.size() != command->positionalCount)
        return usageError(command->positionalCount == 0
                              ? QStringLiteral("%1 takes no arguments").arg(name)
                              : QStringLiteral("%1 needs %2").arg(name, command->synopsis),
                          commandUsage(*command));
    // A blank word such as login "" is refused like a missing one.
    for (const QString &word : parsed.positional)
        if (word.trimmed().isEmpty())
            return usageError(QStringLiteral("%1 needs %2").arg(name, command->synopsis), commandUsage(*command));

    // A malformed KORBEX_ENDPOINTS is a wrong command line too, whatever the command.
    KBXEndpoints::fromEnvironmentOrExit();

    // The store is opened only after the whole line has passed its checks. A failure to open it is
    // a local failure with the Failed exit code, not a usage error.
    KBXCliSession session;
    if (KBXOptError error = session.open()) {
        KBXCliIO::fail(*error, QStringLiteral("The local store cannot be opened: %1").arg(KBXCliIO::describe(*error)));
        return KBXCliExit::Failed;
    }
    return command->run(session, parsed);
}

// Built once on first use and kept for the program's life, which keeps the pointers from
// findCommand valid. Each entry gives the name, synopsis, summary, help text, plain options,
// positional word count and run function, and optionally its value options and the required
// subset. login-key accepts --name as a value option but does not require it.
const QList<KBXCliCommand> &kbxCliCommands()
{
    static const QList<KBXCliCommand> commands{
        KBXCliCommand{QStringLiteral("login"), QStringLiteral("EMAIL"), QStringLiteral("Sign in with an Apple ID"),
         QStringLiteral(
             "Signs in with the Apple ID EMAIL and stores the account and its teams; it does not refresh.\n"
             "The password is the first line of standard input; on a terminal it is asked for without echo.\n"
             "When Apple asks for verification, each answer is one line of standard input:\n"
             "  two-step: the number of a trusted device from the list, then the code sent to it;\n"
             "  two-factor: the code; or \"sms N\" / \"voice N\" for a code to phone N, \"resend\" for a new code.\n"
             "A wrong code prints the reason and the next line is read; the end of input gives up (exit 1).\n"
             "An Apple ID that is already stored is refused."),
         {}, 1, kbxCliLogin},
        KBXCliCommand{QStringLiteral("login-key"),
         QStringLiteral("--issuer ID --key-id KID --key-file PATH --vendor NUMBER [--name NAME]"),
         QStringLiteral("Add an App Store Connect API key"),
         QStringLiteral(
             "Adds an account that reads the sales through the App Store Connect API with a team key made\n"
             "under Users and Access, Integrations: the issuer ID, the key ID, the key's .p8 file and the team's\n"
             "vendor number (Payments and Financial Reports). No password is needed. The key is checked with one\n"
             "request, then kept in the keyring (the file's path is not kept). The account, named NAME or\n"
             "\"Vendor NUMBER\", becomes current with its one team; it does not refresh."),
         {}, 0, kbxCliLoginKey,
         {QStringLiteral("--issuer"), QStringLiteral("--key-id"), QStringLiteral("--key-file"),
          QStringLiteral("--vendor"), QStringLiteral("--name")},
         {QStringLiteral("--issuer"), QStringLiteral("--key-id"), QStringLiteral("--key-file"),
          QStringLiteral("--vendor")}},
        KBXCliCommand{QStringLiteral("refresh"), QString(), QStringLiteral("Sign in again and refresh the current team"),
         QStringLiteral(
             "Signs the current account in again (with verification on the terminal if Apple asks), as the desktop\n"
             "program does at start, which makes the session's team current; then fetches the app catalogue, the\n"
             "sales of the last seven days and the in-app purchases of every app, and returns when all is stored.\n"
             "--sales-only fetches the sales alone. A failure prints the error; what was stored before stays."),
         {QStringLiteral("--sales-only")}, 0, kbxCliRefresh},
        KBXCliCommand{QStringLiteral("show"), QString(), QStringLiteral("Print the latest day's sales of the current team"),
         QStringLiteral(
             "Prints, from the local store alone, the latest day with sales of the current team: the totals, one\n"
             "row per app with its units, proceeds and last seven days, and its in-app purchases on sale.\n"
             "--json prints one JSON object instead (\"version\": 1; the README describes every key): account,\n"
             "team, status, statusLine, dateLabel, day, units, proceeds and the numbers unitsTotal and\n"
             "proceedsTotal, and apps (adamID, name, iconUrl, units, proceeds, unitsValue, proceedsValue, chart,\n"
             "iaps) in display order. For an API key account, amounts gives a figure's proceeds per currency,\n"
             "pendingDays the report dates not published yet and leftOutCurrencies the currencies without rates."),
         {QStringLiteral("--json")}, 0, kbxCliShow},
        KBXCliCommand{QStringLiteral("accounts"), QString(), QStringLiteral("List the stored accounts"),
         QStringLiteral("Lists the stored Apple IDs; the current one is marked with \"*\".\n"
                        "--json prints {\"version\": 1, \"accounts\": [{\"email\", \"current\", \"signedIn\"}]}."),
         {QStringLiteral("--json")}, 0, kbxCliAccounts},
        KBXCliCommand{QStringLiteral("switch-account"), QStringLiteral("EMAIL"), QStringLiteral("Make another stored account current"),
         QStringLiteral("Makes the stored account EMAIL current, signs it in with its stored password and refreshes.\n"
                        "The team its new session acts for becomes the current team."),
         {}, 1, kbxCliSwitchAccount},
        KBXCliCommand{QStringLiteral("teams"), QString(), QStringLiteral("List the teams of the current account"),
         QStringLiteral("Lists the teams (content providers) of the current account as PROVIDER_ID and name; the\n"
                        "current one is marked with \"*\".\n"
                        "--json prints {\"version\": 1, \"account\", \"teams\": [{\"providerId\", \"name\", \"current\"}]}."),
         {QStringLiteral("--json")}, 0, kbxCliTeams},
        KBXCliCommand{QStringLiteral("switch-team"), QStringLiteral("PROVIDER_ID"), QStringLiteral("Make another team current"),
         QStringLiteral("Signs the current account in again, moves the session to the team PROVIDER_ID (one of\n"
                        "\"korbex-cli teams\") and refreshes its figures."),
         {}, 1, kbxCliSwitchTeam},
        KBXCliCommand{QStringLiteral("logout"), QString(), QStringLiteral("Sign the current account out"),
         QStringLiteral("Removes the current account: its password from the keyring, its settings, its stored data\n"
                        "and every cookie. Then the next stored account, if any, signs in and refreshes."),
         {}, 0, kbxCliLogoutCommand},
    };
    return commands;
}
