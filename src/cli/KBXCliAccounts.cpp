/*
 * Carries out the account and team commands of the command-line program: listing the stored
 * accounts and the current account's teams, as text or JSON, and switching to another stored
 * account or team. Listings read the store's main context and the account module's current user
 * and team, then return at once. Switches check their target against the store first and start the
 * progress display. They hand the module call to the session through finishAfterRefresh, run the
 * session with exec, and print a confirmation only when exec returns Ok.
 */
#include "application/KBXAuthModule.h"
#include "application/KBXITCModule.h"
#include "cli/KBXCliCommand.h"
#include "cli/KBXCliIO.h"
#include "cli/KBXCliSession.h"
#include "cli/KBXCliVerification.h"
#include "store/KBXStore.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {
// Ends the command with a failed sign-in or team switch; a success goes on to the
// refresh that the account module starts next.
KBXAuthModule::Completion failOnError(KBXCliSession *session)
{
    // The session is captured as a raw pointer, so it has to outlive the module's call. In the
    // commands below it lives on the caller's stack for as long as exec runs.
    return [session](const KBXOptError &error) {
        if (error) {
            KBXCliIO::fail(*error, KBXCliVerification::signInMessage(*error));
            session->finish(KBXCliExit::Failed);
        }
    };
}
} // namespace

int kbxCliAccounts(KBXCliSession &session, const KBXCliArguments &arguments)
{
    // Read once and used by both the JSON and the text output.
    const QList<KBMAccount> accounts = session.store()->mainContext()->allAccounts();
    if (arguments.has(QStringLiteral("--json"))) {
        KBXAuthModule *auth = session.authModule();
        const QString current = auth->username();
        QJsonArray list;
        for (const KBMAccount &account : accounts) {
            // An empty username matches no account, so with nobody signed in every entry has
            // current false. signedIn is true only for the current account, and only while the
            // module reports a login.
            const bool isCurrent = !current.isEmpty() && account.email == current;
            list.append(QJsonObject{{QStringLiteral("email"), account.email},
                                    {QStringLiteral("current"), isCurrent},
                                    {QStringLiteral("signedIn"), isCurrent && auth->isLogin()}});
        }
        KBXCliIO::out(kbxCliJsonText(QJsonObject{{QStringLiteral("accounts"), list}}));
        return KBXCliExit::Ok;
    }
    // No stored account is not a failure: the hint goes to the error stream and the exit code
    // stays Ok. The JSON form above prints an empty list in this case instead.
    if (accounts.isEmpty()) {
        KBXCliIO::err(QStringLiteral("No account is stored; sign in with: korbex-cli login EMAIL"));
        return KBXCliExit::Ok;
    }
    const QString current = session.authModule()->username();
    // Each line is a marker column and the address, for example "* EMAIL" for the current account
    // and "  EMAIL" for the others.
    for (const KBMAccount &account : accounts)
        KBXCliIO::out(QStringLiteral("%1 %2").arg(account.email == current ? QLatin1Char('*') : QLatin1Char(' '))
                          .arg(account.email));
    return KBXCliExit::Ok;
}

int kbxCliSwitchAccount(KBXCliSession &session, const KBXCliArguments &arguments)
{
    // kbxCliMain accepts exactly positionalCount (1) non-blank words before calling run, so
    // first() here always has an address.
    const QString email = arguments.positional.first();
    const std::optional<KBMAccount> account = session.store()->mainContext()->findAccountByEmail(email);
    if (!account) {
        KBXCliIO::fail(KBXCliError::make(KBXCliError::NoSuchAccount,
                                         QStringLiteral("No stored account %1 (see korbex-cli accounts)").arg(email)));
        return KBXCliExit::Failed;
    }
    KBXAuthModule *auth = session.authModule();
    // An account that is already current and signed in needs neither a sign-in nor a refresh. A
    // current account that is signed out goes through the switch so that it signs in.
    if (auth->username() == email && auth->isLogin()) {
        KBXCliIO::out(QStringLiteral("%1 is already the current account.").arg(email));
        return KBXCliExit::Ok;
    }
    session.client();
    KBXCliSession *s = &session;
    kbxCliShowProgress(session, email);
    // The switch is handed to the session instead of being called now. The session ends once the
    // refresh that follows is done, or earlier through failOnError.
    session.finishAfterRefresh([s, auth, account] { auth->switchToAccount(*account, failOnError(s)); });
    const int rc = session.exec();
    // The progress line is ended whatever the result, before the confirmation or after the failure
    // message.
    KBXCliIO::endProgress();
    if (rc == KBXCliExit::Ok)
        KBXCliIO::out(QStringLiteral("Switched to %1.").arg(email));
    return rc;
}

int kbxCliTeams(KBXCliSession &session, const KBXCliArguments &arguments)
{
    KBXAuthModule *auth = session.authModule();
    const std::optional<KBMAccount> account = auth->currentAccount();
    if (arguments.has(QStringLiteral("--json"))) {
        // Signed out is no error here: no account, no teams.
        const QString current = account ? auth->providerId() : QString();
        QJsonArray list;
        if (account)
            for (const KBMTeam &team : session.store()->mainContext()->teamsOfAccount(account->id))
                list.append(QJsonObject{{QStringLiteral("providerId"), team.providerId},
                                        {QStringLiteral("name"), team.name},
                                        {QStringLiteral("current"), team.providerId == current}});
        KBXCliIO::out(kbxCliJsonText(QJsonObject{
            {QStringLiteral("account"), account ? QJsonValue(account->email) : QJsonValue()},
            {QStringLiteral("teams"), list}}));
        return KBXCliExit::Ok;
    }
    if (!account) {
        KBXCliIO::fail(KBXCliError::make(KBXCliError::NotSignedIn,
                                         QStringLiteral("No account is signed in; sign in with: korbex-cli login EMAIL")));
        return KBXCliExit::Failed;
    }
    // In text form a missing account is an error, unlike the JSON form above.
    const QString current = auth->providerId();
    const QList<KBMTeam> teams = session.store()->mainContext()->teamsOfAccount(account->id);
    // An empty team list only prints a hint on the error stream; the command still succeeds.
    if (teams.isEmpty())
        KBXCliIO::err(QStringLiteral("No team of %1 is stored yet; korbex-cli refresh records them.").arg(account->email));
    // Each line is a marker column, the provider id, two spaces and the team name.
    for (const KBMTeam &team : teams)
        KBXCliIO::out(QStringLiteral("%1 %2  %3")
                          .arg(team.providerId == current ? QLatin1Char('*') : QLatin1Char(' '))
                          .arg(team.providerId, team.name));
    return KBXCliExit::Ok;
}

int kbxCliSwitchTeam(KBXCliSession &session, const KBXCliArguments &arguments)
{
    const QString providerId = arguments.positional.first();
    KBXAuthModule *auth = session.authModule();
    const std::optional<KBMAccount> account = auth->currentAccount();
    // Switching teams needs both a current account and an active login; listing teams needs only
    // the account.
    if (!account || !auth->isLogin()) {
        KBXCliIO::fail(KBXCliError::make(KBXCliError::NotSignedIn,
                                         QStringLiteral("No account is signed in; sign in with: korbex-cli login EMAIL")));
        return KBXCliExit::Failed;
    }
    const std::optional<KBMTeam> team = session.store()->mainContext()->findTeamByProviderId(providerId);
    // A team of another stored account is refused just like an unknown provider id.
    if (!team || team->belongTo != account->id) {
        KBXCliIO::fail(KBXCliError::make(KBXCliError::NoSuchTeam, QStringLiteral("%1 is not a team of %2 (see "
                                                                                 "korbex-cli teams)")
                                                                      .arg(providerId, account->email)));
        return KBXCliExit::Failed;
    }
    KBXCliSession *s = &session;
    kbxCliShowProgress(session, account->email);
    // The stored account signs in again first. Only after that is the team switch queued behind
    // the refresh, with a progress line naming the team.
    session.signInStoredAccount([s, auth, team] {
        KBXCliIO::progress(QStringLiteral("Switching to team %1...").arg(team->name));
        s->finishAfterRefresh([s, auth, team] { auth->switchTeam(*team, failOnError(s)); });
    });
    const int rc = session.exec();
    KBXCliIO::endProgress();
    // The confirmation uses the team found in the store, so it shows the stored name next to the
    // provider id.
    if (rc == KBXCliExit::Ok)
        KBXCliIO::out(QStringLiteral("Switched to team %1 (%2).").arg(team->name, team->providerId));
    return rc;
}
