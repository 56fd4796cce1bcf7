/*
 * Takes a snapshot of sign-in, account and team data. If either pointer is null, it returns the
 * default: not signed in, with empty lists. Teams are read only when the account module reports a
 * current account, so a signed-in state can still carry no teams.
 */
#include "ui/sales/KBXSettingsMenu.h"

#include "application/KBXAuthModule.h"
#include "store/KBXStore.h"

KBXSettingsMenuState KBXSettingsMenuState::current(KBXAuthModule *authModule, KBXStore *store)
{
    KBXSettingsMenuState state;
    if (!authModule || !store)
        return state;
    state.signedIn = authModule->isLogin();
    KBXStoreContext *context = store->mainContext();
    state.accounts = context->allAccounts();
    state.currentEmail = authModule->username();
    if (const std::optional<KBMAccount> account = authModule->currentAccount())
        state.teams = context->teamsOfAccount(account->id);
    state.currentTeam = authModule->currentTeam();
    return state;
}
