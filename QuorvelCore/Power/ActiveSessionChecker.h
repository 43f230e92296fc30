#pragma once
// Asks whether users have an active local session on a thread of its own, so
// the helper's poll loop never waits for logind. Answers are kept for a short
// while: a client asking every second (or a flood from one user) costs logind
// one question per user and interval.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/LocalSessions.h"

namespace quorvel {

class ActiveSessionChecker {
public:
    using Steady = std::chrono::steady_clock;
    // One question (logind's calls together) waits at most this long; the
    // helper's clients wait 1 s for their reply.
    static constexpr auto kQueryTimeout = std::chrono::milliseconds(400);
    static constexpr auto kAnswerLifetime = std::chrono::seconds(2);

    struct Answer {
        uint32_t uid;
        // Absent: logind could not be asked.
        std::optional<bool> hasActiveLocalSession;
    };

    explicit ActiveSessionChecker(std::unique_ptr<LocalSessionAuthority> authority);
    ~ActiveSessionChecker();
    ActiveSessionChecker(const ActiveSessionChecker&) = delete;
    ActiveSessionChecker& operator=(const ActiveSessionChecker&) = delete;

    // Readable while answers wait to be taken.
    int notifyFd() const { return eventFd_; }
    // A definite answer (true or false) that is still fresh.
    std::optional<bool> recentAnswer(uint32_t uid);
    // Starts a question about uid unless one is already under way.
    void ask(uint32_t uid);
    // The answers that came in since the last call.
    std::vector<Answer> takeAnswers();

    // Starts a question about who has an active local session now, unless
    // one is already under way (questions about single users go first).
    void askActiveUsers();
    struct UsersAnswer {
        // Absent: logind could not be asked.
        std::optional<std::vector<uint32_t>> users;
    };
    // The answer to that question, once, when it came since the last call.
    std::optional<UsersAnswer> takeActiveUsers();

private:
    void work();

    std::unique_ptr<LocalSessionAuthority> authority_;
    int eventFd_ = -1;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<uint32_t> queue_;
    std::vector<uint32_t> asking_;
    std::vector<Answer> answers_;
    bool usersWanted_ = false;
    std::optional<UsersAnswer> usersAnswer_;
    std::map<uint32_t, std::pair<bool, Steady::time_point>> recent_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace quorvel
