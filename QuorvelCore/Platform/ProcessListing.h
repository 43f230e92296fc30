#pragma once
// The system's process list as text: "/bin/ps -axwwo pid,command" ("ww" so that
// a COLUMNS variable or a narrow terminal never cuts a command line).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

class ProcessListing {
public:
    virtual ~ProcessListing() = default;
    // The listing's standard output, or nothing when the program could not be
    // started, exited with a non-zero status, was killed or overran its limits.
    // Blocks the calling thread until the program has finished. Callable from
    // any thread.
    virtual std::optional<std::string> processListText() = 0;

    static std::shared_ptr<ProcessListing> system();
};

// Runs `program -axwwo pid,command` with standard input from the null device,
// standard output into a pipe and standard error inherited.
class PsProcessListing final : public ProcessListing {
public:
    static constexpr const char* kDefaultProgram = "/bin/ps";
    static constexpr std::chrono::milliseconds kDefaultTimeout{5000};
    // Beyond this the output is not a process list we want to hold in memory.
    static constexpr size_t kMaxOutputBytes = 64u * 1024u * 1024u;

    explicit PsProcessListing(std::string program = kDefaultProgram,
                              std::chrono::milliseconds timeout = kDefaultTimeout);
    std::optional<std::string> processListText() override;

private:
    std::string program_;
    std::chrono::milliseconds timeout_;
};

} // namespace quorvel
