#pragma once
// An in-test stand-in for the helper: listens on a Unix socket, records every
// request and answers it with whatever the test says.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Power/DeepHoldProtocol.h"

namespace quorvel::test {

class FakeHelperServer {
public:
    // The reply bytes for a request; nullopt closes the connection without a reply.
    using Responder = std::function<std::optional<std::string>(const HelperRequest&)>;

    explicit FakeHelperServer(std::string socketPath);
    ~FakeHelperServer();

    void setResponder(Responder responder);
    // Replies ok with an idle status to everything.
    static std::optional<std::string> okReply(const HelperRequest&);

    std::vector<HelperRequest> requests() const;
    std::vector<HelperCommand> commands() const;
    // Polls until `count` requests have arrived (up to `timeout`).
    bool waitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    const std::string& path() const { return path_; }

private:
    void run();

    std::string path_;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    mutable std::mutex mutex_;
    Responder responder_;
    std::vector<HelperRequest> requests_;
    std::thread thread_;
};

} // namespace quorvel::test
