#include "application/KBXAuthModule.h"
#include "application/KBXITCModule.h"
#include "application/KBXSalesSummary.h"
#include "cli/KBXCliCommand.h"
#include "cli/KBXCliIO.h"
#include "cli/KBXCliSession.h"
#include "store/KBXStore.h"

int kbxCliRefresh(KBXCliSession &session, const KBXCliArguments &arguments)
{
    const bool salesOnly = arguments.has(QStringLiteral("--sales-only"));
    KBXCliSession *s = &session;
    session.signInStoredAccount([s, salesOnly] {
        s->finishAfterRefresh([s, salesOnly] {
            if (salesOnly)
                s->itcModule()->forceRefreshData();
            else
                s->itcModule()->refreshData();
        });
    });
    const int rc = session.exec();
    if (rc != KBXCliExit::Ok)
        return rc;

    const std::optional<KBMTeam> team = session.authModule()->currentTeam();
    const KBXSalesSummary summary =
        KBXSalesSummary::compute(*session.store()->mainContext(), team, KBXAppStatus::Idle, QDateTime());
    const QString teamText = team ? QStringLiteral("%1 (%2)").arg(team->name, team->providerId) : QStringLiteral("no team");
    if (summary.day)
        KBXCliIO::out(QStringLiteral("Refreshed %1. %2: %3 units, %4.")
                          .arg(teamText, summary.dateLabel, summary.units, summary.proceeds));
    else
        KBXCliIO::out(QStringLiteral("Refreshed %1. No sales are stored for it.").arg(teamText));
    return rc;
}
