#pragma once
// The sending end of the hook channel: one message per connection.
#include <string>
#include <string_view>
#include <sys/time.h>

#include "Hooks/HookEvent.h"
#include "Platform/LocalSocket.h"

namespace quorvel {

class QuorvelSocketClient {
public:
    explicit QuorvelSocketClient(std::string socketPath) : socketPath_(std::move(socketPath)) {}
    const std::string& socketPath() const { return socketPath_; }

    // Connects, writes the whole message in one write, waits up to timeoutMs for
    // the reply (which it does not look at) and closes. True means only that the
    // message was handed over. Never throws, never logs, never raises SIGPIPE.
    bool send(std::string_view rawData, int timeoutMs) const;
    // Encodes the event (false when it cannot be encoded) and sends it.
    bool send(const HookEvent& event, int timeoutMs) const;

    // The socket time-out for a time-out in milliseconds. A time-out below 1 ms
    // counts as 1 ms: a zero timeval would mean "wait for ever" to the kernel.
    static timeval socketTimeout(int timeoutMs);

private:
    std::string socketPath_;
};

} // namespace quorvel
