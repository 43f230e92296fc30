#include "app/EarlyHookIntake.h"

#include <exception>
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
    void keepIn(std::unique_ptr<HookSpool> spool) {
        std::lock_guard lock(mutex_);
        spool_ = std::move(spool);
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
        if (store) recordLeftoverLocked(*store);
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

    void recordLeftover(UsageStore& store) {
        std::lock_guard lock(mutex_);
        recordLeftoverLocked(store);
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

    // What a run that ended before its table took the events (a crash) left
    // in the spool: its sessions are over, its usage is kept.
    void recordLeftoverLocked(UsageStore& store) {
        if (!spool_ || leftoverRecorded_) return;
        leftoverRecorded_ = true;
        size_t count = 0;
        const size_t skipped = spool_->read(0, spool_->startBytes(), [&](const HookEvent& event) {
            record(store, event);
            ++count;
        });
        if (count > 0 || skipped > 0)
            qCInfo(log::hooks(), "Read back %ld hook events an earlier run had answered (%ld unreadable)",
                   static_cast<long>(count), static_cast<long>(skipped));
    }

    std::mutex mutex_;
    std::vector<HookEvent> held_;
    std::weak_ptr<HookEventReceiverDelegate> target_;
    std::unique_ptr<HookSpool> spool_;
    bool spoolFailureLogged_ = false;
    bool leftoverRecorded_ = false;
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

std::shared_ptr<HookEventReceiver> EarlyHookIntake::handOver(const std::shared_ptr<HookEventReceiverDelegate>& table,
                                                             UsageStore* store) {
    holder_->passTo(table, store);
    return receiver_;
}

bool EarlyHookIntake::releaseSpoolOnceSaved(const UsageStore& store) { return holder_->releaseSpoolOnceSaved(store); }

size_t EarlyHookIntake::stopBeforeTheApplication(const std::string& usageStorePath) {
    // No event is answered from here on: the socket file goes with the receiver.
    receiver_->stop();
    const std::vector<HookEvent> held = holder_->takeHeld();
    {
        UsageStore store(usageStorePath);
        holder_->recordLeftover(store);
        for (const HookEvent& event : held) Holder::record(store, event);
        store.flush();
        // Kept for the next start when the store could not save it.
        holder_->releaseSpoolOnceSaved(store);
    }
    return held.size();
}

} // namespace quorvel
