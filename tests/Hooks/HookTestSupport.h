#pragma once
// A scripted peer for the hook channel's tests: a raw Unix socket server that
// records what each client sent, and a runner for the relay as a real process.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Hooks/HookEventReceiver.h"
#include "support/UnixSocket.h"
#include "support/Waiting.h"

namespace quorvel::test {

// Reads until the peer closes or the timeout passes.
std::string readAll(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));
void sendAll(int fd, const std::string& data);

// Keeps the hook events a receiver delivers (on the receiver's thread).
struct HookEventCollector : HookEventReceiverDelegate {
    void didReceiveHookEvent(const HookEvent& e) override {
        std::lock_guard lock(mutex);
        events.push_back(e);
    }
    // The events so far, leaving none behind.
    std::vector<HookEvent> take() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return events.size();
    }
    std::mutex mutex;
    std::vector<HookEvent> events;
};

class ScriptedServer {
public:
    enum class Behaviour { replyOk, replyError, neverReply, closeAtOnce };

    ScriptedServer(std::string path, Behaviour behaviour);
    ~ScriptedServer();
    const std::string& path() const { return path_; }

    size_t connectionCount() const;
    // The bytes of every connection, in order, once each has been read.
    std::vector<std::string> messages() const;
    bool waitForMessages(size_t count) const;
    // Closes the listening socket (the socket file stays, as after a crash).
    void closeListener();

private:
    void run();

    std::string path_;
    Behaviour behaviour_;
    int listenFd_ = -1;
    int stopFd_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    std::atomic<size_t> connections_{0};
};

struct ProcessResult {
    int exitStatus = -1;   // exit code, or -1 when killed / not run
    std::string out;
    std::string err;
    double seconds = 0;
};

struct ProcessOptions {
    std::optional<std::string> stdinData{};   // absent: /dev/null
    bool keepStdinOpen = false;               // do not close the pipe after writing
    std::optional<std::string> cwd{};
    std::vector<std::string> extraEnv{};      // "NAME=value"
    std::chrono::milliseconds timeout = std::chrono::seconds(20);
    // Filled with what was still unread in the stdin pipe after the process ended.
    std::string* unreadStdin = nullptr;
};

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
std::string relayPath();

} // namespace quorvel::test
