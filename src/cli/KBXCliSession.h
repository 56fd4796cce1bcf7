#pragma once

#include "util/KBXError.h"

#include <QEventLoop>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class ItunesClient;
class KBXAuthModule;
class KBXBizLayer;
class KBXCliUICoordinator;
class KBXITCModule;
class KBXSettings;
class KBXStore;

// The core as one command sees it: the store, the settings, the secret store and
// the client the desktop program uses, the business layer with the account module
// and the refresh engine, and the terminal as its user interface. Nothing starts
// by itself: the business layer's start-up sign-in is not run, each command does
// what it needs.
class KBXCliSession
{
public:
    KBXCliSession();
    ~KBXCliSession(); // finishes queued store writes

    // Opens the store. A store that cannot be opened is an error.
    KBXOptError open();
    // The client with the endpoints of the environment (the process exits with 2
    // on a malformed KORBEX_ENDPOINTS).
    ItunesClient *client();

    KBXStore *store() const { return m_store.get(); }
    KBXSettings *settings() const;
    KBXBizLayer *bizLayer() const { return m_bizLayer.get(); }
    KBXAuthModule *authModule() const;
    KBXITCModule *itcModule() const;

    // Runs the event loop until finish(); returns the code given there.
    int exec();
    void finish(int exitCode);
    bool isFinished() const { return m_finished; }

    // Signs the stored account in again, as the program does at start, with the
    // terminal's verification if the service asks; then runs `then`. An error ends
    // the command with code 1.
    void signInStoredAccount(std::function<void()> then);
    // Runs `start` (which begins a refresh cycle) and ends the command when the
    // cycle has nothing more in flight: 0, or 1 with the error that ended it.
    void finishAfterRefresh(const std::function<void()> &start);

private:
    std::unique_ptr<KBXStore> m_store;
    std::unique_ptr<KBXCliUICoordinator> m_ui;
    std::unique_ptr<KBXBizLayer> m_bizLayer;
    QEventLoop m_loop;
    bool m_finished = false;
    int m_exitCode = 0;
    bool m_refreshWatched = false;
    static constexpr int kMaxRefreshStarts = 12;
    int m_refreshStarts = 0;
};
