#pragma once
// Per-user bound on the helper's log: a user's first few requests each second
// are logged line by line, the rest only counted, and the count is logged as
// one summary line a minute. Any local user with a session can send requests
// as fast as the socket takes them; the log must not grow with them.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace quorvel {

class RequestLogBudget {
public:
    static constexpr int kRequestsPerSecond = 5;
    static constexpr double kSummaryIntervalSeconds = 60.0;

    struct Summary {
        uint32_t uid;
        uint64_t notLogged;
    };

    // Whether a request of uid at `now` (seconds) may log its lines; one that
    // may not is counted for the summary.
    bool admit(uint32_t uid, double now);
    // The summaries due at `now` (every one when `all`), each user's count
    // starting again from zero.
    std::vector<Summary> takeDueSummaries(double now, bool all = false);
    // When the next summary falls due, if any is waiting.
    std::optional<double> nextSummaryAt() const;

private:
    struct User {
        double windowStart = 0;
        int inWindow = 0;
        uint64_t notLogged = 0;
        double summaryAt = 0;
    };
    std::map<uint32_t, User> users_;
};

// One line a minute per user, for lines a user can cause at will (refusals):
// one user's flood then hides nobody else's reasons. Users quiet for a minute
// are forgotten, so the table stays as small as the set of busy users.
class PerUserLogLimiter {
public:
    static constexpr double kIntervalSeconds = 60.0;
    // Whether uid may log a line at `now` (seconds, any steady origin).
    bool shouldLog(uint32_t uid, double now);

private:
    std::map<uint32_t, double> lastLogged_;
};

} // namespace quorvel
