#pragma once

class KBXCliSession;

// Signs the current account out through the account module. Then the first
// remaining account signs in and refreshes (the command ends when that has ended),
// or, with none left, refreshing stops and the command ends.
void kbxCliLogout(KBXCliSession &session);
