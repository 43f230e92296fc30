#pragma once
// The hook socket served from the first moments of the process, before Qt's
// application object and the services exist (making those takes a few
// hundred milliseconds on a busy machine): each event is answered at once and
// held, in the order it came, until the session table takes them over.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Hooks/HookEventReceiver.h"

namespace quorvel {

class EarlyHookIntake {
public:
    // Serves `socketFd` (the listening socket the front program handed over),
    // or binds the hook socket at `path` itself when it is -1. Null when the
    // receiver could not start: the application's own receiver then starts as before.
    static std::unique_ptr<EarlyHookIntake> start(int socketFd,
                                                  const std::string& path = HookEventReceiver::defaultSocketPath());

    ~EarlyHookIntake();
    EarlyHookIntake(const EarlyHookIntake&) = delete;
    EarlyHookIntake& operator=(const EarlyHookIntake&) = delete;

    // The running receiver, for the application's services. The events held
    // so far go to `table` now, and those that follow go there too, in the
    // order they came (until the receiver is given another delegate).
    std::shared_ptr<HookEventReceiver> handOver(const std::shared_ptr<HookEventReceiverDelegate>& table);

private:
    class Holder;
    EarlyHookIntake(std::shared_ptr<HookEventReceiver> receiver, std::shared_ptr<Holder> holder);

    std::shared_ptr<HookEventReceiver> receiver_;
    std::shared_ptr<Holder> holder_;
};

} // namespace quorvel
