/*
 * Toggles on Alt+Super+L from two sources, an in-app LocalKeyMonitor and a system-wide
 * GlobalKeyGrabber, both of which call fire(). start() tags each attempt with a new run_ number,
 * so grabberAnswered() ignores an answer that arrives after a later stop() or start(). stop()
 * takes a snapshot of the flags and clears them under mutex_, then removes the grab and the
 * monitor outside the lock. isMonitoring() is true while either source is in force.
 */
#include "Power/GlobalShortcutController.h"

#include "Foundation/Log.h"

namespace quorvel {

// Alt and Super are both required; a nonzero scan code decides alone, so scan code 46 matches even
// when isKeyL is false, and isKeyL is used only when the scan code is 0.
bool isToggleShortcut(uint32_t nativeScanCode, bool isKeyL, bool alt, bool super) {
    if (!alt || !super) return false;
    if (nativeScanCode != 0) return nativeScanCode == 46;
    return isKeyL;
}

namespace {

// Every method does nothing, so the application can run with no shortcut.
class NoShortcut final : public ShortcutService {
public:
    void setOnToggleRequested(std::function<void()>) override {}
    void setLocalMonitor(std::shared_ptr<LocalKeyMonitor>) override {}
    void start() override {}
    void stop() override {}
};

} // namespace

std::shared_ptr<ShortcutService> ShortcutService::none() { return std::make_shared<NoShortcut>(); }

GlobalShortcutController::GlobalShortcutController(std::unique_ptr<GlobalKeyGrabber> grabber)
    : grabber_(std::move(grabber)) {}

GlobalShortcutController::~GlobalShortcutController() { stop(); }

void GlobalShortcutController::setOnToggleRequested(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    onToggleRequested_ = std::move(handler);
}

void GlobalShortcutController::setLocalMonitor(std::shared_ptr<LocalKeyMonitor> monitor) {
    std::lock_guard lock(mutex_);
    localMonitor_ = std::move(monitor);
}

void GlobalShortcutController::fire(const char* logText) {
    qCInfo(log::shortcut()) << logText;
    // The handler is copied under the lock and called after the lock is released, so the handler
    // may itself call setOnToggleRequested() or stop() without blocking on the non-recursive
    // mutex_.
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        handler = onToggleRequested_;
    }
    if (handler) handler();
}

void GlobalShortcutController::start() {
    // Tears down an earlier start(); its ++run_ also voids any grabber answer still pending.
    stop();
    std::shared_ptr<LocalKeyMonitor> local;
    uint64_t run;
    {
        std::lock_guard lock(mutex_);
        local = localMonitor_;
        // For example, if run_ is 4 it becomes 5; an answer tagged 5 is used, but a stop() before
        // it arrives makes run_ 6 and the answer is dropped.
        run = ++run_;
        // Set before the grab is asked for, so a stop() that comes before the answer still calls
        // grabber_->stop().
        grabberStarted_ = grabber_ != nullptr;
    }
    bool localOk = local && local->install([this] { fire("Local shortcut Alt+Super+L triggered"); });
    {
        std::lock_guard lock(mutex_);
        localActive_ = localOk;
    }
    // Without a grabber, the answer "not global" is given at once, so the local-only message is
    // still logged.
    if (!grabber_) return grabberAnswered(run, false);
    grabber_->start([this] { fire("Global shortcut Alt+Super+L triggered"); },
                    [this, run](bool global) { grabberAnswered(run, global); });
}

void GlobalShortcutController::grabberAnswered(uint64_t run, bool global) {
    bool localOk;
    {
        std::lock_guard lock(mutex_);
        if (run != run_) return;  // stopped or started again meanwhile
        globalActive_ = global;
        localOk = localActive_;
        if (!global) grabberStarted_ = false;  // nothing to stop
    }
    // loggedUnavailable_ is never cleared, so the warning is logged at most once per controller.
    if (!global && grabber_ && !loggedUnavailable_) {
        loggedUnavailable_ = true;
        qCWarning(log::shortcut()) << "Global shortcut unavailable:" << log::q(grabber_->error());
    }
    // Only what is in force: a portal still binding logs its own outcome, and
    // without a global grab the combination works in our own windows alone.
    if (global && grabber_->isBound())
        qCInfo(log::shortcut()) << "Global shortcut monitor registered for Alt+Super+L";
    else if (!global && localOk)
        qCInfo(log::shortcut()) << "Alt+Super+L works only while a Quorvel window has the focus";
}

void GlobalShortcutController::stop() {
    std::shared_ptr<LocalKeyMonitor> local;
    bool grabberStarted, localWas;
    {
        std::lock_guard lock(mutex_);
        grabberStarted = grabberStarted_;
        localWas = localActive_;
        local = localMonitor_;
        globalActive_ = localActive_ = grabberStarted_ = false;
        ++run_;
    }
    // Also a grabber still asking the desktop: its answer is not wanted any more.
    if (grabberStarted && grabber_) grabber_->stop();
    // remove() is called only when install() succeeded.
    if (localWas && local) local->remove();
}

bool GlobalShortcutController::isMonitoring() const {
    std::lock_guard lock(mutex_);
    return globalActive_ || localActive_;
}

} // namespace quorvel
