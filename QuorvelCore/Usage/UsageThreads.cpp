#include "Usage/UsageThreads.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <future>
#include <memory>

#include "Foundation/ThreadName.h"

namespace quorvel {

// The inotify side of a watching PollTimer: one descriptor with a watch on
// every folder of the watched trees, or on the nearest existing parent of a
// folder that is not there yet.
class FolderWatches {
public:
    ~FolderWatches() { close(); }
    int fd() const { return fd_; }

    // (Re)makes every watch; false when the folders cannot be watched.
    bool open(const std::vector<WatchedFolder>& folders) {
        close();
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) return false;
        for (const auto& folder : folders) {
            if (!watchFolder(folder)) {
                close();
                return false;
            }
        }
        return true;
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        roles_.clear();
    }

    struct Drained {
        bool changed = false;  // something the tick must read
        bool rescan = false;   // the folders themselves changed: watch again
        // Entries whose changes were named (at most kMaxNamedChanges; others
        // may have changed too).
        std::set<std::string> paths;
    };
    // Reads every queued event.
    Drained drain() {
        Drained out;
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                note(*e, out);
            }
        }
        return out;
    }

private:
    struct Role {
        bool parentOfMissing = false;              // waits for the folder to appear
        const std::vector<std::string>* names = nullptr;  // the folder's name filter
        std::string path;                          // the folder watched
    };

    static constexpr uint32_t kTreeMask = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM |
                                          IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    static constexpr uint32_t kParentMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

    void note(const inotify_event& e, Drained& out) {
        if (e.mask & IN_Q_OVERFLOW) {
            out.changed = out.rescan = true;
            return;
        }
        auto role = roles_.find(e.wd);
        if (role == roles_.end()) return;  // a watch that has just gone
        if (role->second.parentOfMissing || (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) ||
            ((e.mask & IN_ISDIR) && (e.mask & (IN_CREATE | IN_MOVED_TO)))) {
            out.changed = out.rescan = true;
            return;
        }
        const std::string_view name = e.len ? std::string_view(e.name) : std::string_view();
        if (const auto* names = role->second.names; names && !names->empty()) {
            if (std::find(names->begin(), names->end(), name) == names->end()) return;
        }
        out.changed = true;
        if (!name.empty() && out.paths.size() < kMaxNamedChanges)
            out.paths.insert(role->second.path + "/" + std::string(name));
    }

    static constexpr size_t kMaxNamedChanges = 256;

    bool add(const std::string& path, uint32_t mask, Role role) {
        if (roles_.size() >= PollTimer::kMaxWatches) {
            errno = ENOSPC;
            return false;
        }
        int wd = ::inotify_add_watch(fd_, path.c_str(), mask);
        if (wd < 0) return false;
        // A folder met twice (a link to it) keeps its first role.
        roles_.emplace(wd, std::move(role));
        return true;
    }

    bool watchFolder(const WatchedFolder& folder) {
        namespace fs = std::filesystem;
        std::error_code ec;
        if (fs::is_directory(folder.path, ec)) return watchTree(folder.path, folder.depth, &folder.names);
        // Not there (yet): wait for it at the nearest parent that is.
        fs::path parent = fs::path(folder.path).parent_path();
        while (!parent.empty() && !fs::is_directory(parent, ec)) {
            if (parent == parent.root_path()) return false;
            parent = parent.parent_path();
        }
        if (parent.empty()) return false;
        return add(parent.string(), kParentMask, Role{true, nullptr, parent.string()});
    }

    bool watchTree(const std::string& path, int depth, const std::vector<std::string>* names) {
        if (!add(path, kTreeMask, Role{false, names, path})) {
            // A folder that went away while we walked is no failure.
            return errno == ENOENT || errno == ENOTDIR || errno == EACCES;
        }
        if (depth <= 0) return true;
        DIR* dir = ::opendir(path.c_str());
        if (!dir) return true;
        std::vector<std::string> children;
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;  // also "." and ".."
            if (entry->d_type == DT_DIR) {
                children.push_back(path + "/" + entry->d_name);
            } else if (entry->d_type == DT_UNKNOWN) {
                struct stat st {};
                std::string child = path + "/" + entry->d_name;
                if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) children.push_back(std::move(child));
            }
        }
        ::closedir(dir);
        for (const auto& child : children) {
            if (!watchTree(child, depth - 1, nullptr)) return false;
        }
        return true;
    }

    int fd_ = -1;
    std::unordered_map<int, Role> roles_;
};

PollTimer::~PollTimer() {
    stop();
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) thread_.detach();  // destroyed by its own tick
}

void PollTimer::start(std::chrono::milliseconds interval, std::function<void()> tick) {
    launch(Schedule{{}, std::chrono::milliseconds(0), interval}, std::move(tick));
}

void PollTimer::startWatching(std::vector<WatchedFolder> folders, std::chrono::milliseconds spacing,
                              std::chrono::milliseconds interval, std::function<void()> tick) {
    launch(Schedule{std::move(folders), spacing, interval}, std::move(tick));
}

void PollTimer::launch(Schedule schedule, std::function<void()> tick) {
    stop();
    std::lock_guard lock(mutex_);
    stopRequested_ = false;
    if (stopFd_ < 0) stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int stopFd = stopFd_;
    // The watches are made before this returns, so no change after it is missed.
    // (The watches point into the schedule, which lives as long as the thread.)
    auto kept = std::make_shared<const Schedule>(std::move(schedule));
    auto watches = std::make_shared<FolderWatches>();
    watching_.store(!kept->folders.empty() && watches->open(kept->folders));
    thread_ = std::thread([this, kept, tick = std::move(tick), stopFd, watches] { run(*kept, tick, stopFd, *watches); });
}

void PollTimer::stop() {
    std::thread finished;
    int stopFd = -1;
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
        if (!thread_.joinable()) return;
        if (stopFd_ >= 0) {
            uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
        }
        // Called from a tick: the loop ends after it; the thread is joined
        // by the next start() or stop() from elsewhere, or by the destructor.
        if (thread_.get_id() == std::this_thread::get_id()) return;
        finished = std::move(thread_);
        stopFd = std::exchange(stopFd_, -1);
    }
    finished.join();
    if (stopFd >= 0) ::close(stopFd);
    watching_.store(false);
}

std::set<std::string> PollTimer::changedPaths() const {
    std::lock_guard lock(mutex_);
    return changedPaths_;
}

bool PollTimer::isRunning() const {
    std::lock_guard lock(mutex_);
    return thread_.joinable() && !stopRequested_;
}

void PollTimer::run(const Schedule& schedule, const std::function<void()>& tick, int stopFd, FolderWatches& watches) {
    nameThisThread(threadName_);
    using clock = std::chrono::steady_clock;
    auto stopRequested = [this] {
        std::lock_guard lock(mutex_);
        return stopRequested_;
    };
    auto millisUntil = [](clock::time_point when) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(when - clock::now()).count();
        return static_cast<int>(std::clamp<int64_t>(left, 0, 24 * 3600 * 1000));
    };

    bool watching = watching_.load();
    auto next = clock::now() + schedule.interval;  // every interval
    // A change waits for its tick. The first tick comes one spacing after the
    // start: it reads what changed between the caller's last read and the
    // moment the watches were made.
    bool pending = watching;
    const clock::time_point started = clock::now();
    clock::time_point lastTick = started;
    while (!stopRequested()) {
        // While a change waits for its tick, further events wait in the queue
        // (a busy writer does not wake the thread at every write).
        const bool waitForEvents = watching && !pending;
        const int timeout = !watching ? millisUntil(next) : pending ? millisUntil(lastTick + schedule.spacing) : -1;
        pollfd fds[2] = {{stopFd, POLLIN, 0}, {watches.fd(), POLLIN, 0}};
        int ready = ::poll(fds, waitForEvents ? 2 : 1, timeout);
        if (ready < 0 && errno != EINTR) {
            // Nothing sensible to wait on: fall back to the interval.
            watching = false;
            watching_.store(false);
            watches.close();
            std::this_thread::sleep_for(std::min(schedule.interval, std::chrono::milliseconds(1000)));
            continue;
        }
        if (fds[0].revents) break;
        if (waitForEvents && (fds[1].revents & POLLIN)) pending = true;
        if (!watching) {
            if (clock::now() < next) continue;
            {
                std::lock_guard lock(mutex_);
                changedPaths_.clear();
            }
            tick();
            next += schedule.interval;
            if (auto now = clock::now(); next < now) next = now;
            continue;
        }
        if (!pending || clock::now() < lastTick + schedule.spacing) continue;
        pending = false;
        auto drained = watches.drain();
        if (lastTick == started) drained.changed = true;  // the catch-up tick
        if (drained.rescan && !watches.open(schedule.folders)) {
            watching = false;
            watching_.store(false);
            next = clock::now() + schedule.interval;
        }
        if (!drained.changed) continue;
        {
            std::lock_guard lock(mutex_);
            changedPaths_ = std::move(drained.paths);
        }
        lastTick = clock::now();
        tick();
    }
}

SerialWorker::SerialWorker(std::string threadName) : threadName_(std::move(threadName)) {
    thread_ = std::thread([this] { run(); });
}

SerialWorker::~SerialWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        if (isCurrentThread())
            thread_.detach();
        else
            thread_.join();
    }
}

void SerialWorker::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
    }
    wake_.notify_one();
}

bool SerialWorker::runAndWait(std::function<void()> fn, std::chrono::milliseconds timeout) {
    if (isCurrentThread()) {
        fn();
        return true;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    post([fn = std::move(fn), done] {
        fn();
        done->set_value();
    });
    return finished.wait_for(timeout) == std::future_status::ready;
}

void SerialWorker::run() {
    nameThisThread(threadName_);
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        fn();
    }
}

} // namespace quorvel
