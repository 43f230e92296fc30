#include "app/EarlyHookIntake.h"

#include <exception>

namespace quorvel {

// The receiver's delegate until the table exists: holds the events, then
// passes them on. One lock serves both, so a held event never comes after a
// newer one.
class EarlyHookIntake::Holder final : public HookEventReceiverDelegate {
public:
    void didReceiveHookEvent(const HookEvent& event) override {
        std::lock_guard lock(mutex_);
        if (auto target = target_.lock()) {
            target->didReceiveHookEvent(event);
            return;
        }
        held_.push_back(event);
    }

    void passTo(const std::shared_ptr<HookEventReceiverDelegate>& target) {
        std::lock_guard lock(mutex_);
        for (const HookEvent& event : held_) target->didReceiveHookEvent(event);
        held_.clear();
        target_ = target;
    }

private:
    std::mutex mutex_;
    std::vector<HookEvent> held_;
    std::weak_ptr<HookEventReceiverDelegate> target_;
};

std::unique_ptr<EarlyHookIntake> EarlyHookIntake::start(int socketFd, const std::string& path) {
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
    return std::unique_ptr<EarlyHookIntake>(new EarlyHookIntake(std::move(receiver), std::move(holder)));
}

EarlyHookIntake::EarlyHookIntake(std::shared_ptr<HookEventReceiver> receiver, std::shared_ptr<Holder> holder)
    : receiver_(std::move(receiver)), holder_(std::move(holder)) {}

EarlyHookIntake::~EarlyHookIntake() = default;

std::shared_ptr<HookEventReceiver> EarlyHookIntake::handOver(const std::shared_ptr<HookEventReceiverDelegate>& table) {
    holder_->passTo(table);
    return receiver_;
}

} // namespace quorvel
