#pragma once
// The hook socket served from the first moments of the process, before Qt's
// application object and the services exist (making those takes a few
// hundred milliseconds on a busy machine): each event is answered at once,
// held in the order it came and kept in the hook spool on disk, until the
// session table takes them over; what the usage store has not saved yet is
// never only in memory.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Hooks/HookEventReceiver.h"
#include "Hooks/HookSpool.h"

namespace quorvel {

class UsageStore;

class EarlyHookIntake {
public:
    // Serves `socketFd` (the listening socket the front program handed over),
    // or binds the hook socket at `path` itself when it is -1, keeping the
    // events in the spool at `spoolPath` (when it cannot be used, in memory
    // only, and the log says so). Null when the receiver could not start: the
    // application's own receiver then starts as before.
    static std::unique_ptr<EarlyHookIntake> start(int socketFd,
                                                  const std::string& path = HookEventReceiver::defaultSocketPath(),
                                                  const std::string& spoolPath = HookSpool::defaultPath());
    // The front program's child answers `socketFd` already (see
    // FrontHookServer) and goes on until handOver() or a stop, which ask it
    // to end (over `controlFd`), wait for it, and take the events it
    // answered from the spool (this run's begin at `spoolStart`); the
    // receiver serves the socket from then on.
    static std::unique_ptr<EarlyHookIntake> takeOverFromFront(
        int socketFd, int controlFd, int childPid, uint64_t spoolStart,
        const std::string& path = HookEventReceiver::defaultSocketPath(),
        const std::string& spoolPath = HookSpool::defaultPath());

    ~EarlyHookIntake();
    EarlyHookIntake(const EarlyHookIntake&) = delete;
    EarlyHookIntake& operator=(const EarlyHookIntake&) = delete;

    // The running receiver, for the application's services. The events held
    // so far go to `table` now, and those that follow go there too, in the
    // order they came (until the receiver is given another delegate). The
    // usage of the events held, and of those an earlier run left in the
    // spool, is recorded in `store` at once.
    std::shared_ptr<HookEventReceiver> handOver(const std::shared_ptr<HookEventReceiverDelegate>& table,
                                                UsageStore* store = nullptr);
    // After handOver: once `store` has saved everything, the spool is removed
    // (true); false while it still has to wait.
    bool releaseSpoolOnceSaved(const UsageStore& store);

    // A stop before the application's services exist (a SIGTERM while it
    // loads): the socket is closed and its file removed, and the usage of
    // every event answered (and of what an earlier run left in the spool) is
    // saved in the usage store at `usageStorePath`. The number of events
    // answered.
    size_t stopBeforeTheApplication(const std::string& usageStorePath);

private:
    class Holder;
    EarlyHookIntake(std::shared_ptr<HookEventReceiver> receiver, std::shared_ptr<Holder> holder);
    // The front's child has ended (asked to, and waited for), and what it
    // answered is the holder's.
    void endFrontServer();

    std::shared_ptr<HookEventReceiver> receiver_;
    std::shared_ptr<Holder> holder_;
    struct FrontServer {
        int controlFd;
        int pid;
        uint64_t spoolStart;
        std::string spoolPath;
    };
    std::optional<FrontServer> front_;
};

} // namespace quorvel
