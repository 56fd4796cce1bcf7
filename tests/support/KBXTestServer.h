#pragma once

#include "KBXLoopbackServer.h"

namespace kbxtest {

// The loopback server that the functions of one test class share. start(), from
// initTestCase(), gives the process fresh XDG folders and no proxy variables, so
// requests reach the server directly, and listens on 127.0.0.1; reset(), from init(),
// forgets the handler, the queued replies and the recorded requests.
class KBXTestServer : public KBXLoopbackServer {
public:
    bool start();
    void reset();
};

} // namespace kbxtest
