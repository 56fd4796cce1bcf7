#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

class KBXCliSession;

// A command line after the command's name: its words and its options.
struct KBXCliArguments {
    QStringList positional;
    QStringList options; // "--json", "--sales-only"
    QHash<QString, QString> values; // "--issuer" -> its value
    bool has(const QString &option) const { return options.contains(option); }
    QString value(const QString &option) const { return values.value(option); }
};

// One command of korbex-cli ("korbex-cli NAME ARGS").
struct KBXCliCommand {
    QString name;
    QString synopsis;      // the arguments, e.g. "EMAIL"
    QString summary;       // one line for the overview
    QString help;          // the text of "korbex-cli NAME --help"
    QStringList options;   // the options it takes besides --help
    int positionalCount;   // exactly this many words
    int (*run)(KBXCliSession &session, const KBXCliArguments &arguments);
    QStringList valueOptions = {};  // options followed by a value ("--issuer ID")
    QStringList requiredOptions = {}; // value options that must be given
};

// The commands, in the order the overview lists them.
const QList<KBXCliCommand> &kbxCliCommands();

// Runs korbex-cli with the arguments after the program name; returns the exit code.
int kbxCliMain(const QStringList &arguments);

// One line of korbex-cli's JSON: the object with its "version".
QString kbxCliJsonText(QJsonObject object);

// On a terminal, shows on standard error what the command's refresh is doing, starting
// with "Signing in as <signingInAs>" unless that is empty; not while the log is on.
void kbxCliShowProgress(KBXCliSession &session, const QString &signingInAs);

// The commands' bodies.
int kbxCliLogin(KBXCliSession &session, const KBXCliArguments &arguments);
int kbxCliLoginKey(KBXCliSession &session, const KBXCliArguments &arguments);
int kbxCliRefresh(KBXCliSession &session, const KBXCliArguments &arguments);
int kbxCliShow(KBXCliSession &session, const KBXCliArguments &arguments);
int kbxCliAccounts(KBXCliSession &session, const KBXCliArguments &arguments);
int kbxCliSwitchAccount(KBXCliSession &session, const KBXCliArguments &arguments);
int kbxCliTeams(KBXCliSession &session, const KBXCliArguments &arguments);
int kbxCliSwitchTeam(KBXCliSession &session, const KBXCliArguments &arguments);
int kbxCliLogoutCommand(KBXCliSession &session, const KBXCliArguments &arguments);
