#pragma once
// The system's processes, read from /proc: each with its pid and its command
// line as `ps -axwwo pid,command` shows it (arguments joined by spaces, control
// characters and bytes that are not UTF-8 shown as '?', "[name]" for a process
// without a command line, " <defunct>" after a zombie's).
//
// Reading every process's files every second would cost more than everything
// else the application does at rest, so the table remembers what it read: a
// steady machine costs one listing of the /proc directory per refresh, and a
// process's files are read only when its pid is new or now belongs to another
// process (another start time). A process seen after the first refresh is read
// again at the next refresh as well, which catches a command line that changes
// right after start (a fork that then runs another program, a program that
// renames itself).
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace quorvel {

// One line of the process listing.
struct ProcessEntry {
    int32_t pid = 0;
    std::string command;
    int32_t parentPid = 0;  // 0 when the listing does not tell
    // The program's arguments as it was started (argv, bytes as they are);
    // empty when the listing does not tell (then the command's words stand in).
    std::vector<std::string> arguments;
    bool operator==(const ProcessEntry&) const = default;
};

// One process as read from /proc.
struct ProcProcess {
    int32_t pid = 0;
    int32_t parentPid = 0;
    uid_t uid = 0;                          // the owner of <root>/<pid>
    std::optional<std::string> executable;  // the exe link, " (deleted)" removed; absent when unreadable
    std::string command;
    std::vector<std::string> arguments;     // <pid>/cmdline split at its NULs

    bool operator==(const ProcProcess&) const = default;
};

class ProcProcessTable {
public:
    explicit ProcProcessTable(std::string procRoot = "/proc");

    // Every process, in ascending pid order; absent when the root cannot be
    // listed. A list made less than `reuse` ago is handed out again as it is.
    // Callable from any thread.
    std::shared_ptr<const std::vector<ProcProcess>> processes(std::chrono::milliseconds reuse = std::chrono::milliseconds(0));

    // Lists the processes and makes that the list handed out next, but only
    // when that needs no process's files read: nothing is new or made again
    // since the last list, and no process is due to be read again. False (and
    // nothing changed) otherwise, or when the root cannot be listed. Listing
    // /proc never blocks; reading a process's command line can (on a process
    // stuck with its memory locked), so a caller that must not block uses this.
    bool refreshIfSettled();

    // How many times a process's files were read so far (for tests and benchmarks).
    uint64_t processReads() const;
    // Changes whenever a list handed out differs from the one before; a list
    // equal to the last one is that same list, not a copy of it.
    uint64_t generation() const;

    // The table over the real /proc that the application's listing and its
    // running-applications list share. QUORVEL_PROC_ROOT, when set to an
    // absolute path, replaces /proc: tests point it at a directory they control,
    // so what else runs on the machine cannot reach the application under test.
    static std::shared_ptr<ProcProcessTable> system();
    // How long the shared table's list is reused: the process scan asks for the
    // applications and the command lines one after the other.
    static constexpr std::chrono::milliseconds kSharedReuse{250};

    // The listing's text form of a command line read from <pid>/cmdline (raw
    // bytes, arguments separated by NUL); `name` is the process's short name,
    // used in brackets when the command line is empty.
    static std::string commandFromCmdline(std::string_view cmdline, std::string_view name, bool zombie);
    // The arguments of a command line read from <pid>/cmdline.
    static std::vector<std::string> argumentsFromCmdline(std::string_view cmdline);

private:
    struct Cached {
        uint64_t inode = 0;
        uint64_t startTime = 0;
        int rereadsLeft = 0;
        uint64_t seen = 0;
        ProcProcess process;
    };
    bool readProcess(int32_t pid, Cached& into);
    std::shared_ptr<const std::vector<ProcProcess>> refresh(std::chrono::steady_clock::time_point now, bool onlyIfSettled);

    mutable std::mutex mutex_;
    std::string root_;
    std::unordered_map<int32_t, Cached> cache_;
    uint64_t refreshes_ = 0;
    uint64_t processReads_ = 0;
    uint64_t generation_ = 0;
    // The directory entries (pid, inode) the last list was made from.
    std::vector<std::pair<int32_t, uint64_t>> lastEntries_;
    std::chrono::steady_clock::time_point madeAt_{};
    std::shared_ptr<const std::vector<ProcProcess>> last_;
};

class ProcessListing {
public:
    virtual ~ProcessListing() = default;
    // Every process with its command line, or nothing when the listing failed.
    // Callable from any thread.
    virtual std::optional<std::vector<ProcessEntry>> processes() = 0;
    // True when the listing was made afresh without reading any process's
    // files, and processes() called at once hands it out; false when making
    // it would read files (see ProcProcessTable::refreshIfSettled).
    virtual bool listWithoutReading() { return false; }
    // A number that stays the same while processes() would hand out the same
    // list, so a caller can keep what it made of it; absent when the listing
    // cannot tell.
    virtual std::optional<uint64_t> generation() const { return std::nullopt; }

    // The listing of the shared /proc table.
    static std::shared_ptr<ProcessListing> system();
};

class ProcProcessListing final : public ProcessListing {
public:
    explicit ProcProcessListing(std::shared_ptr<ProcProcessTable> table,
                                std::chrono::milliseconds reuse = std::chrono::milliseconds(0));
    std::optional<std::vector<ProcessEntry>> processes() override;
    // Within the reuse window, the following processes() hands the list out.
    bool listWithoutReading() override { return reuse_.count() > 0 && table_->refreshIfSettled(); }
    std::optional<uint64_t> generation() const override { return table_->generation(); }

private:
    std::shared_ptr<ProcProcessTable> table_;
    std::chrono::milliseconds reuse_;
};

} // namespace quorvel
