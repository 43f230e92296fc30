#pragma once
// Recognises coding agents from what runs on the machine: the Antigravity
// application and the age of its latest transcript, the Cursor and Windsurf
// applications, and the command lines of the process list.
//
// The scan itself is a pure function of its inputs (processscan::scan and
// friends below); ProcessMonitor gathers those inputs from the platform and
// runs the scan on request: on the caller's thread when nothing needs reading,
// else on its own thread.
#include <condition_variable>
#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Agents/AgentModel.h"
#include "Foundation/Clock.h"
#include "Foundation/Date.h"
#include "Platform/ProcessListing.h"
#include "Platform/RunningApplications.h"

namespace quorvel {

// One recognised agent process.
struct ProcessMatch {
    AgentType agent = AgentType::custom;
    int32_t pid = 0;
    std::string name;
    bool isRunning = true;
    bool isWorking = false;
    std::string command;

    bool operator==(const ProcessMatch&) const = default;
};

struct AntigravityWorkingState {
    bool isRunning = false;
    bool isWorking = false;
    bool isWaiting = false;
    std::string description;

    bool operator==(const AntigravityWorkingState&) const = default;
};

// What Antigravity's brain folder showed. Absent when the folder is missing or
// cannot be listed; otherwise one entry per folder entry looked at, newest
// entry first (at most kMaxBrainEntries), each the modification date of that
// entry's transcript, or absent when the transcript or its date cannot be read.
using TranscriptDates = std::optional<std::vector<std::optional<Date>>>;

// Everything one scan looks at.
struct ProcessScanInput {
    // The process listing, in its order; absent when the listing failed.
    std::optional<std::vector<ProcessEntry>> processes;
    std::vector<RunningApplication> applications;
    TranscriptDates transcripts;
    Date now;
    int32_t ownPid = 0;
};

namespace processscan {

inline constexpr size_t kMaxBrainEntries = 5;
inline constexpr double kActiveTranscriptAge = 30.0;
inline constexpr double kWaitingTranscriptAge = 180.0;

// The first application whose name or identifier names Antigravity.
const RunningApplication* findAntigravity(const std::vector<RunningApplication>& applications);

AntigravityWorkingState antigravityState(const std::vector<RunningApplication>& applications,
                                         const TranscriptDates& transcripts, Date now);

// The agent a process runs, judged by its program: argv[0], or the script (or
// Python module) when argv[0] is an interpreter (node, bun, python, sh, dash,
// ksh, bash, zsh, fish), its options read as that interpreter reads them;
// absent when it runs none, runs code given on its command line or read from
// its standard input, or a rule leaves it out. `arguments` is the
// process's argv; when empty, the command's words (split at spaces) stand in.
std::optional<ProcessMatch> matchCommand(int32_t pid, const std::string& command,
                                         const std::vector<std::string>& arguments = {});

// The whole scan: Antigravity, then Cursor and Windsurf, then the command lines.
std::vector<ProcessMatch> scan(const ProcessScanInput& input);

// Reads <brainDirectory> as the scan needs it (see TranscriptDates).
TranscriptDates readTranscriptDates(const std::string& brainDirectory);
// ~/.gemini/antigravity/brain
std::string defaultBrainDirectory();

} // namespace processscan

// The process scan as the application's coordinator drives it.
class ProcessScanning {
public:
    using Callback = std::function<void(const std::vector<ProcessMatch>&)>;
    virtual ~ProcessScanning() = default;
    virtual void setOnProcessesUpdated(Callback callback) = 0;
    virtual void requestScan() = 0;
    virtual void stop() = 0;
    virtual std::optional<std::vector<ProcessMatch>> scanIfQuick() = 0;
    // No scan: every quick scan finds no agent process.
    static std::shared_ptr<ProcessScanning> none();
};

class ProcessMonitor final : public ProcessScanning {
public:

    struct Dependencies {
        std::shared_ptr<RunningApplicationsProvider> applications = RunningApplicationsProvider::system();
        std::shared_ptr<ProcessListing> processListing = ProcessListing::system();
        std::shared_ptr<Clock> clock = Clock::system();
        // Read at every scan when empty, so a changed HOME is followed.
        std::string brainDirectory;
        int32_t ownPid = 0; // 0: this process
    };

    ProcessMonitor();
    explicit ProcessMonitor(Dependencies dependencies);
    // Waits for a running scan. Must not be called from the callback.
    ~ProcessMonitor();
    ProcessMonitor(const ProcessMonitor&) = delete;
    ProcessMonitor& operator=(const ProcessMonitor&) = delete;

    // Receives each requested scan's full list on the monitor's thread.
    void setOnProcessesUpdated(Callback callback) override;

    // One scan on the monitor's thread, handed to the callback there, as soon
    // as the thread is free; requests made before it starts share it, and
    // scans never overlap. The caller's own timer drives the scans.
    void requestScan() override;
    // Drops a request not yet served. Returns when no scan runs any more (when
    // called from the callback itself, the current scan is the caller's and is
    // not waited for).
    void stop() override;
    // Waits until no scan runs and none is requested (every request made so
    // far has been served or dropped); false if that did not come within
    // `timeout`. Must not be called from the callback.
    bool waitUntilIdle(std::chrono::milliseconds timeout);

    // One scan on the calling thread, when it needs no process's files read
    // (nothing new since the last listing) and no Antigravity transcript
    // dates; absent otherwise, and then the scan belongs on the monitor's
    // thread (a new process's command line can take long to read). On a
    // steady machine this is one listing of the process directory.
    std::optional<std::vector<ProcessMatch>> scanIfQuick() override;

    // One scan on the calling thread.
    std::vector<ProcessMatch> scanProcesses() const;

private:
    void run();
    // What one scan looks at; none when Antigravity runs and its transcripts
    // may not be read here.
    std::optional<ProcessScanInput> gatherInput(bool mayReadTranscripts) const;

    Dependencies deps_;
    // The last quick scan and what it looked at: while the listing hands out
    // the same list and the applications are the same, so are the matches
    // (the calling thread's own, not shared).
    struct QuickScan {
        uint64_t generation = 0;
        std::vector<RunningApplication> applications;
        std::vector<ProcessMatch> matches;
    };
    std::optional<QuickScan> lastQuick_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    Callback callback_;
    bool requested_ = false;
    bool quit_ = false;
    bool scanning_ = false;
};

} // namespace quorvel
