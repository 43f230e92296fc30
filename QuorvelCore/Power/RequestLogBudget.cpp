#include "Power/RequestLogBudget.h"

#include <algorithm>

namespace quorvel {

bool RequestLogBudget::admit(uint32_t uid, double now) {
    User& u = users_[uid];
    // A clock set back starts a new window rather than muting the user.
    if (u.inWindow == 0 || now < u.windowStart || now - u.windowStart >= 1.0) {
        u.windowStart = now;
        u.inWindow = 0;
    }
    if (u.inWindow < kRequestsPerSecond) {
        ++u.inWindow;
        return true;
    }
    if (u.notLogged == 0) u.summaryAt = now + kSummaryIntervalSeconds;
    ++u.notLogged;
    return false;
}

std::vector<RequestLogBudget::Summary> RequestLogBudget::takeDueSummaries(double now, bool all) {
    std::vector<Summary> due;
    for (auto it = users_.begin(); it != users_.end();) {
        User& u = it->second;
        const bool clockSetBack = now < u.summaryAt - kSummaryIntervalSeconds;
        if (u.notLogged > 0 && (all || now >= u.summaryAt || clockSetBack)) {
            due.push_back({it->first, u.notLogged});
            u.notLogged = 0;
        }
        // Users quiet for a second are forgotten, so the table stays as small as the set of busy users.
        if (u.notLogged == 0 && (now < u.windowStart || now - u.windowStart >= 1.0))
            it = users_.erase(it);
        else
            ++it;
    }
    return due;
}

std::optional<double> RequestLogBudget::nextSummaryAt() const {
    std::optional<double> next;
    for (const auto& [uid, u] : users_)
        if (u.notLogged > 0) next = next ? std::min(*next, u.summaryAt) : u.summaryAt;
    return next;
}

bool PerUserLogLimiter::shouldLog(uint32_t uid, double now) {
    for (auto it = lastLogged_.begin(); it != lastLogged_.end();) {
        // A clock set back forgets too, rather than muting the user.
        if (now < it->second || now - it->second >= kIntervalSeconds)
            it = lastLogged_.erase(it);
        else
            ++it;
    }
    return lastLogged_.emplace(uid, now).second;
}

} // namespace quorvel
