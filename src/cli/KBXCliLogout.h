#pragma once

class KBXCliSession;

// Signs the current account out: its keyring item, its settings ("kKBMDefaultsLoginEmail",
// "kKBMLastRefreshTimeDefaults"), its stored account and every cookie go. Then
// the first remaining account signs in and refreshes (the command ends when that
// has ended), or, with none left, refreshing stops and the command ends.
void kbxCliLogout(KBXCliSession &session);
