/*
 * The refresh command signs the stored account in again, starts one cycle of the refresh engine
 * and runs the session's event loop until that cycle ends. It then prints one line with the team
 * and the totals of the latest stored day. While standard error is a terminal and the log is off,
 * a progress line follows the engine's refreshProgress signal. "--sales-only" chooses
 * forceRefreshData over refreshData. Any failure returns the session's exit code before anything
 * is printed.
 */
#include "application/KBXAuthModule.h"
#include "application/KBXITCModule.h"
#include "application/KBXSalesSummary.h"
#include "cli/KBXCliCommand.h"
#include "cli/KBXCliIO.h"
#include "cli/KBXCliSession.h"
#include "store/KBXStore.h"
#include "util/KBXLog.h"

// "Signing in as" is printed only when a name is given. The connection's context is the ITC module
// itself, so it lasts as long as the module does.
void kbxCliShowProgress(KBXCliSession &session, const QString &signingInAs)
{
    // With the log on, its lines tell what happens; a progress line would only be torn by them.
    if (!KBXCliIO::errorIsTerminal() || KBXLog::level() != KBXLogLevel::Off)
        return;
    if (!signingInAs.isEmpty())
        KBXCliIO::progress(QStringLiteral("Signing in as %1...").arg(signingInAs));
    QObject::connect(session.itcModule(), &KBXITCModule::refreshProgress, session.itcModule(),
                     [](KBXITCModule::RefreshStep step, int done, int total) {
                         switch (step) {
                         case KBXITCModule::RefreshStep::Catalogue:
                             KBXCliIO::progress(QStringLiteral("Fetching the app catalogue..."));
                             break;
                         case KBXITCModule::RefreshStep::Sales:
                             KBXCliIO::progress(QStringLiteral("Fetching the sales of the last seven days..."));
                             break;
                         case KBXITCModule::RefreshStep::InAppPurchases:
                             // The count shown is done + 1, so done 0 with total 5 prints "app 1
                             // of 5".
                             KBXCliIO::progress(
                                 QStringLiteral("Fetching in-app purchases: app %1 of %2...").arg(done + 1).arg(total));
                             break;
                         }
                     });
}

int kbxCliRefresh(KBXCliSession &session, const KBXCliArguments &arguments)
{
    const bool salesOnly = arguments.has(QStringLiteral("--sales-only"));
    // A raw pointer is enough: the callbacks only run inside session.exec() below, while session
    // is still alive.
    KBXCliSession *s = &session;
    // Progress lines only go to a terminal: the keyring is not asked otherwise.
    if (KBXCliIO::errorIsTerminal() && session.authModule()->isLogin())
        kbxCliShowProgress(session, session.authModule()->username());
    // Sign-in comes first. finishAfterRefresh then installs its watchers before the refresh
    // starts, so a finishing signal cannot be missed.
    session.signInStoredAccount([s, salesOnly] {
        s->finishAfterRefresh([s, salesOnly] {
            if (salesOnly)
                s->itcModule()->forceRefreshData();
            else
                s->itcModule()->refreshData();
        });
    });
    // If finish() already ran synchronously (for example, nobody is signed in), exec returns at
    // once with that code.
    const int rc = session.exec();
    // Closes the progress line before anything else is printed.
    KBXCliIO::endProgress();
    if (rc != KBXCliExit::Ok)
        return rc;

    const std::optional<KBMTeam> team = session.authModule()->currentTeam();
    const KBXSalesSummary summary =
        KBXSalesSummary::computeTotals(*session.store()->mainContext(), team, KBXAppStatus::Idle, QDateTime());
    const QString teamText = team ? QStringLiteral("%1 (%2)").arg(team->name, team->providerId) : QStringLiteral("no team");
    // summary.day is empty when no day is stored for the team.
    if (summary.day)
        KBXCliIO::out(QStringLiteral("Refreshed %1. %2: %3 units, %4.")
                          .arg(teamText, summary.dateLabel, summary.units, summary.proceeds));
    else
        KBXCliIO::out(QStringLiteral("Refreshed %1. No sales are stored for it.").arg(teamText));
    return rc;
}
