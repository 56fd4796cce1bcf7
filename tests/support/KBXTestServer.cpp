/*
 * Prepares the environment and listens on start, and clears all per-test state on reset.
 */
#include "KBXTestServer.h"

#include "KBXTestEnv.h"

bool kbxtest::KBXTestServer::start()
{
    isolateXdg();
    clearProxyEnvironment();
    return listen();
}

void kbxtest::KBXTestServer::reset()
{
    setHandler({});
    clearQueue();
    clearRequests();
}
