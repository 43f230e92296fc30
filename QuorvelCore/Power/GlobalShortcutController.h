#pragma once
// Alt+Super+L flips the master switch, whether Quorvel or another program is in
// front. The system-wide part is a key grab; the in-application part is an
// event filter that the application side installs (it needs Qt Gui).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "Platform/GlobalKeyGrabber.h"

namespace quorvel {

// Watches key presses delivered to this application; a matching press is
// swallowed and reported.
class LocalKeyMonitor {
public:
    virtual ~LocalKeyMonitor() = default;
    virtual bool install(std::function<void()> onMatch) = 0;
    virtual void remove() = 0;
};

// The L key by position (X11/xkb keycode 46) with Alt and Super; other
// modifiers do not matter. Without a native scan code (e.g. offscreen) the key
// itself is compared.
bool isToggleShortcut(uint32_t nativeScanCode, bool isKeyL, bool alt, bool super);

// The shortcut as the application uses it.
class ShortcutService {
public:
    virtual ~ShortcutService() = default;
    virtual void setOnToggleRequested(std::function<void()> handler) = 0;
    // The application side binds its in-app monitor before start().
    virtual void setLocalMonitor(std::shared_ptr<LocalKeyMonitor> monitor) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    // No shortcut at all.
    static std::shared_ptr<ShortcutService> none();
};

class GlobalShortcutController final : public ShortcutService {
public:
    explicit GlobalShortcutController(std::unique_ptr<GlobalKeyGrabber> grabber);
    ~GlobalShortcutController();

    void setOnToggleRequested(std::function<void()> handler) override;
    void setLocalMonitor(std::shared_ptr<LocalKeyMonitor> monitor) override;

    // Installs the in-app monitor at once and asks the grabber for the
    // system-wide combination; what the grabber answers (maybe later, when the
    // desktop has answered) is logged when it comes.
    void start() override;
    void stop() override;
    bool isMonitoring() const;

private:
    void fire(const char* logText);
    void grabberAnswered(uint64_t run, bool global);

    mutable std::mutex mutex_;
    std::unique_ptr<GlobalKeyGrabber> grabber_;
    std::shared_ptr<LocalKeyMonitor> localMonitor_;
    std::function<void()> onToggleRequested_;
    bool globalActive_ = false;
    bool localActive_ = false;
    bool grabberStarted_ = false;
    uint64_t run_ = 0;  // which start() a grabber's answer belongs to
    bool loggedUnavailable_ = false;
};

} // namespace quorvel
