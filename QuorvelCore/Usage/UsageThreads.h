#pragma once
// The two kinds of background thread the usage services run on: a repeating
// poll timer with its own thread (one per usage reader), and a serial work
// queue (the usage coordinator's). Plain threads, so they need no event loop
// and can be stopped and joined from any thread, also at process exit.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvel {

class FolderWatches;

// A folder whose changes a PollTimer waits for, with up to `depth` levels of
// subfolders (hidden ones left out). A folder that does not exist yet is
// waited for through its nearest existing parent.
struct WatchedFolder {
    std::string path;
    int depth = 0;
    // When not empty, only changes to entries of these names (directly in
    // `path`) count; e.g. a database and its journal, not its lock files.
    std::vector<std::string> names;
};

// Calls a function on its own thread: every `interval`, first one interval
// after start(); or, started with folders to watch, whenever something in
// them changes (inotify), so that it sleeps for as long as nothing changes.
// A tick that overruns the interval makes the next one come right after it;
// missed ticks are not made up, so ticks never pile up.
class PollTimer {
public:
    explicit PollTimer(std::string threadName) : threadName_(std::move(threadName)) {}
    ~PollTimer();
    PollTimer(const PollTimer&) = delete;
    PollTimer& operator=(const PollTimer&) = delete;

    // Replaces a running timer.
    void start(std::chrono::milliseconds interval, std::function<void()> tick);
    // Replaces a running timer. Ticks after each change in `folders`, at most
    // once per `spacing` (changes in between are gathered into the next tick);
    // ticks every `interval` instead when the folders cannot be watched (no
    // inotify, the watch limit reached, more than kMaxWatches folders).
    void startWatching(std::vector<WatchedFolder> folders, std::chrono::milliseconds spacing,
                       std::chrono::milliseconds interval, std::function<void()> tick);
    // Returns once no tick runs any more (a tick under way is waited for),
    // unless called from a tick itself, which only ends the timer.
    void stop();
    bool isRunning() const;
    // Within a tick of a watching timer: entries (folder + "/" + name) whose
    // changes brought it. Others may have changed too: this names what it
    // can (not what changed before the watches were made, nor past a few
    // hundred names); a timer that does not watch names nothing.
    std::set<std::string> changedPaths() const;
    // Whether the running timer waits for changes (false: it ticks every interval).
    bool isWatching() const { return watching_.load(); }

    static constexpr size_t kMaxWatches = 4096;
    // How close together two ticks after changes may come: a busy agent
    // writes many times a second.
    static constexpr std::chrono::milliseconds kChangeSpacing{1000};

private:
    struct Schedule {
        std::vector<WatchedFolder> folders;  // empty: every interval
        std::chrono::milliseconds spacing{0};
        std::chrono::milliseconds interval{0};
    };
    void launch(Schedule schedule, std::function<void()> tick);
    void run(const Schedule& schedule, const std::function<void()>& tick, int stopFd, FolderWatches& watches);

    const std::string threadName_;
    mutable std::mutex mutex_;
    int stopFd_ = -1;  // an eventfd that ends the thread's wait
    std::atomic<bool> watching_{false};
    bool stopRequested_ = false;
    std::set<std::string> changedPaths_;
    std::thread thread_;
};

// Runs posted functions one after the other, in order, on one thread.
class SerialWorker {
public:
    explicit SerialWorker(std::string threadName);
    // Runs what is queued, then joins.
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    void post(std::function<void()> fn);
    // Posts fn and waits until it has run, at most `timeout`; true when it ran.
    // From the worker's own thread fn runs at once.
    bool runAndWait(std::function<void()> fn, std::chrono::milliseconds timeout);
    bool isCurrentThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void run();

    const std::string threadName_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace quorvel
