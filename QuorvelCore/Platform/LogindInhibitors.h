#pragma once
// logind's list of inhibitors (who keeps the system from sleeping, and why).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QObject;

namespace quorvel {

struct LogindInhibitor {
    std::string what, who, why, mode;
    uint32_t uid = 0, pid = 0;
    bool operator==(const LogindInhibitor&) const = default;
};

using LogindInhibitors = std::optional<std::vector<LogindInhibitor>>;

// ListInhibitors on the system bus, asked without waiting: done gets the list
// on context's thread (the calling thread) once logind has answered, nullopt
// when it could not be asked within the timeout; nothing after context is gone.
void askLogindInhibitors(QObject* context, std::function<void(LogindInhibitors)> done, int timeoutMs = 2000);

// The same, waiting for the answer: for tests and threads that may wait, never
// for the application's main thread.
LogindInhibitors listLogindInhibitors(int timeoutMs = 2000);

} // namespace quorvel
