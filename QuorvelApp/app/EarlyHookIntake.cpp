#include "app/EarlyHookIntake.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <optional>

#include "Foundation/Log.h"
#include "Foundation/Paths.h"
#include "Usage/UsageRecords.h"
#include "Usage/UsageStore.h"

namespace quorvel {

// The receiver's delegate until the table exists: holds the events (and
// keeps them in the spool), then passes them on. One lock serves both, so a
// held event never comes after a newer one.
class EarlyHookIntake::Holder final : public HookEventReceiverDelegate {
public:
    // Keeps the events in `spool` from now on, those held already first.
    // frontFrom: the front's child answered the events from there to the
    // spool's end in this run (before: what earlier runs left).
    void keepIn(std::unique_ptr<HookSpool> spool, std::optional<uint64_t> frontFrom = std::nullopt) {
        std::lock_guard lock(mutex_);
        spool_ = std::move(spool);
        frontEnd_ = spool_->startBytes();
        leftoverEnd_ = std::min(frontFrom.value_or(frontEnd_), frontEnd_);
        for (const HookEvent& event : held_) spoolLocked(event);
    }

    void didReceiveHookEvent(const HookEvent& event) override {
        std::lock_guard lock(mutex_);
        if (auto target = target_.lock()) {
            target->didReceiveHookEvent(event);
            return;
        }
        held_.push_back(event);
        spoolLocked(event);
    }

    // The usage of the spool's earlier runs and of the events held goes to
    // `store`; the events held go to `target`, and later ones straight on.
    void passTo(const std::shared_ptr<HookEventReceiverDelegate>& target, UsageStore* store) {
        std::lock_guard lock(mutex_);
        readSpoolLocked(store, target.get());
        for (const HookEvent& event : held_) {
            if (store) record(*store, event);
            target->didReceiveHookEvent(event);
        }
        held_.clear();
        target_ = target;
    }

    // Stops holding: the events held, for a stop before the table exists.
    std::vector<HookEvent> takeHeld() {
        std::lock_guard lock(mutex_);
        return std::exchange(held_, {});
    }

    void recordSpooled(UsageStore& store) {
        std::lock_guard lock(mutex_);
        readSpoolLocked(&store, nullptr);
    }

    bool releaseSpoolOnceSaved(const UsageStore& store) {
        std::lock_guard lock(mutex_);
        if (!spool_) return true;
        if (store.hasUnsavedChanges()) return false;
        spool_->remove();
        spool_.reset();
        return true;
    }

    static void record(UsageStore& store, const HookEvent& event) {
        if (std::optional<UsageEvent> usage = usageEventFromHook(event)) store.record(*usage);
    }

private:
    void spoolLocked(const HookEvent& event) {
        std::string error;
        if (spool_ && !spool_->append(event, error) && !spoolFailureLogged_) {
            spoolFailureLogged_ = true;
            qCWarning(log::hooks(), "Cannot keep the hook events answered while Quorvel starts in its spool (%s); "
                      "they are held in memory until the application takes them",
                      log::escaped(error).c_str());
        }
    }

    // Once: what a run that ended before its table took the events (a
    // crash) left in the spool, whose sessions are over, goes to `store`;
    // what the front's child answered in this run goes to `store` and to
    // `target`, in the order answered.
    void readSpoolLocked(UsageStore* store, HookEventReceiverDelegate* target) {
        if (!spool_ || spoolRead_) return;
        spoolRead_ = true;
        size_t count = 0;
        size_t skipped = spool_->read(0, leftoverEnd_, [&](const HookEvent& event) {
            if (store) record(*store, event);
            ++count;
        });
        if (count > 0 || skipped > 0)
            qCInfo(log::hooks(), "Read back %ld hook events an earlier run had answered (%ld unreadable)",
                   static_cast<long>(count), static_cast<long>(skipped));
        skipped = spool_->read(leftoverEnd_, frontEnd_, [&](const HookEvent& event) {
            // Its line, as the receiver writes one for each event it answers.
            qCDebug(log::hooks(), "Received event: agent=%s state=%s session=%s",
                    std::string(rawValue(event.agent)).c_str(), std::string(rawValue(event.state)).c_str(),
                    log::escaped(event.sessionId).c_str());
            if (store) record(*store, event);
            if (target) target->didReceiveHookEvent(event);
        });
        if (skipped > 0)
            qCWarning(log::hooks(), "Skipped %ld unreadable hook events the front program kept", static_cast<long>(skipped));
    }

    std::mutex mutex_;
    std::vector<HookEvent> held_;
    std::weak_ptr<HookEventReceiverDelegate> target_;
    std::unique_ptr<HookSpool> spool_;
    bool spoolFailureLogged_ = false;
    bool spoolRead_ = false;
    uint64_t leftoverEnd_ = 0;  // the spool's lines before are what earlier runs left
    uint64_t frontEnd_ = 0;     // those from leftoverEnd_ to here, what the front's child answered
};

std::unique_ptr<EarlyHookIntake> EarlyHookIntake::start(int socketFd, const std::string& path,
                                                        const std::string& spoolPath) {
    auto receiver = std::make_shared<HookEventReceiver>(path);
    auto holder = std::make_shared<Holder>();
    receiver->setDelegate(holder);
    if (socketFd >= 0) receiver->adoptListeningSocket(socketFd);
    try {
        receiver->start();
    } catch (const std::exception&) {
        // The application's receiver tries again and logs why it could not.
        return nullptr;
    }
    // Only the copy that serves the socket uses the spool (its directory is
    // the socket's, private to the user).
    std::string error;
    std::unique_ptr<HookSpool> spool;
    if (const paths::PrivateDirectory dir = paths::preparePrivateDirectory(paths::directoryOf(spoolPath)); !dir.ok())
        error = dir.message;
    else
        spool = HookSpool::open(spoolPath, error);
    if (spool)
        holder->keepIn(std::move(spool));
    else
        qCWarning(log::hooks(), "Cannot keep the hook events answered while Quorvel starts in a spool (%s); "
                  "they are held in memory until the application takes them",
                  log::escaped(error).c_str());
    return std::unique_ptr<EarlyHookIntake>(new EarlyHookIntake(std::move(receiver), std::move(holder)));
}

EarlyHookIntake::EarlyHookIntake(std::shared_ptr<HookEventReceiver> receiver, std::shared_ptr<Holder> holder)
    : receiver_(std::move(receiver)), holder_(std::move(holder)) {}

EarlyHookIntake::~EarlyHookIntake() = default;

std::unique_ptr<EarlyHookIntake> EarlyHookIntake::takeOverFromFront(int socketFd, int controlFd, int childPid,
                                                                    uint64_t spoolStart, const std::string& path,
                                                                    const std::string& spoolPath) {
    auto receiver = std::make_shared<HookEventReceiver>(path);
    auto holder = std::make_shared<Holder>();
    receiver->setDelegate(holder);
    receiver->adoptListeningSocket(socketFd);
    std::unique_ptr<EarlyHookIntake> intake(new EarlyHookIntake(std::move(receiver), std::move(holder)));
    intake->front_ = FrontServer{controlFd, childPid, spoolStart, spoolPath};
    return intake;
}

void EarlyHookIntake::endFrontServer() {
    if (!front_) return;
    const FrontServer front = *std::exchange(front_, std::nullopt);
    // A byte asks it to end; the end of the socket says it has (after
    // answering what it had open, for at most a few seconds).
    const char stop = 1;
    (void)::send(front.controlFd, &stop, 1, MSG_NOSIGNAL);
    char buffer[64];
    pollfd ready{front.controlFd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            qCWarning(log::hooks(), "The front program's hook server did not end in time; stopping it");
            ::kill(front.pid, SIGKILL);
            break;
        }
        const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        const ssize_t got = ::read(front.controlFd, buffer, sizeof buffer);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    ::close(front.controlFd);
    while (::waitpid(front.pid, nullptr, 0) < 0 && errno == EINTR) {}
    std::string error;
    std::unique_ptr<HookSpool> spool = HookSpool::open(front.spoolPath, error);
    if (spool)
        holder_->keepIn(std::move(spool), front.spoolStart);
    else
        qCCritical(log::hooks(), "Cannot read the hook events the front program answered (%s)", log::escaped(error).c_str());
}

std::shared_ptr<HookEventReceiver> EarlyHookIntake::handOver(const std::shared_ptr<HookEventReceiverDelegate>& table,
                                                             UsageStore* store) {
    const bool fromFront = front_.has_value();
    endFrontServer();
    holder_->passTo(table, store);
    // Served from here on, after every event the front's child answered.
    if (fromFront) {
        try {
            receiver_->start();
        } catch (const std::exception&) {
            // The coordinator starts it again and says why it cannot.
        }
    }
    return receiver_;
}

bool EarlyHookIntake::releaseSpoolOnceSaved(const UsageStore& store) { return holder_->releaseSpoolOnceSaved(store); }

size_t EarlyHookIntake::stopBeforeTheApplication(const std::string& usageStorePath) {
    // No event is answered from here on: the socket file goes with the receiver
    // (or here, when the front's child served it).
    if (front_) {
        endFrontServer();
        ::unlink(receiver_->socketPath().c_str());
    }
    receiver_->stop();
    const std::vector<HookEvent> held = holder_->takeHeld();
    {
        UsageStore store(usageStorePath);
        holder_->recordSpooled(store);
        for (const HookEvent& event : held) Holder::record(store, event);
        store.flush();
        // Kept for the next start when the store could not save it.
        holder_->releaseSpoolOnceSaved(store);
    }
    return held.size();
}

} // namespace quorvel
