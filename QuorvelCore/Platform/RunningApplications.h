#pragma once
// The user's running applications, as a desktop would list them.
//
// Linux has no registry of "applications", so one is derived from /proc: every
// process of the current user whose parent runs a different executable is an
// application (an Electron app's renderer and GPU helpers run the same
// executable as their parent and so are not listed again). Its name is the
// executable's base name; there is no bundle identifier.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "Platform/ProcessListing.h"

namespace quorvel {

struct RunningApplication {
    std::optional<std::string> localizedName;
    std::optional<std::string> bundleIdentifier;
    int32_t processIdentifier = 0;

    bool operator==(const RunningApplication&) const = default;
};

class RunningApplicationsProvider {
public:
    virtual ~RunningApplicationsProvider() = default;
    // A fresh snapshot on every call, in a stable order (ascending pid on Linux).
    // Never fails: what cannot be read is left out. Callable from any thread.
    virtual std::vector<RunningApplication> runningApplications() const = 0;

    // The process-wide provider reading the real /proc.
    static std::shared_ptr<RunningApplicationsProvider> system();
};

// Reads the processes of a /proc table (see ProcessListing.h). A process
// belongs to the user when its /proc directory is owned by `uid` (the
// process's effective user).
class ProcRunningApplications final : public RunningApplicationsProvider {
public:
    explicit ProcRunningApplications(std::string procRoot = "/proc");
    ProcRunningApplications(std::string procRoot, uid_t uid);
    ProcRunningApplications(std::shared_ptr<ProcProcessTable> table, uid_t uid, std::chrono::milliseconds reuse);
    std::vector<RunningApplication> runningApplications() const override;

private:
    std::shared_ptr<ProcProcessTable> table_;
    uid_t uid_;
    std::chrono::milliseconds reuse_{0};
};

// Case-insensitive substring test used for application names and identifiers
// (ASCII letters fold; other bytes compare exactly). An empty needle matches.
bool containsIgnoringCase(std::string_view text, std::string_view needle);

} // namespace quorvel
