#pragma once
// logind's list of inhibitors (who keeps the system from sleeping, and why).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

struct LogindInhibitor {
    std::string what, who, why, mode;
    uint32_t uid = 0, pid = 0;
    bool operator==(const LogindInhibitor&) const = default;
};

// ListInhibitors on the system bus; nullopt when logind cannot be asked within the timeout.
std::optional<std::vector<LogindInhibitor>> listLogindInhibitors(int timeoutMs = 2000);

} // namespace quorvel
