#pragma once
// A system-wide key combination: Alt+Super+L, the L key by position.
#include <functional>
#include <memory>
#include <string>

namespace quorvel {

class GlobalKeyGrabber {
public:
    virtual ~GlobalKeyGrabber() = default;
    // Starts delivering presses of the combination to onPressed (on the thread
    // that called start, which must run a Qt event loop). False when the
    // desktop offers no way to do it; error() then says why.
    virtual bool start(std::function<void()> onPressed) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
    virtual std::string error() const = 0;
};

// X11: one passive grab of Alt+Super+L on the root window for every
// combination of the modifiers that must not matter (Shift, Control, Caps Lock,
// Num Lock), read over our own xcb connection. Unavailable without X11.
std::unique_ptr<GlobalKeyGrabber> makeX11GlobalKeyGrabber();

} // namespace quorvel
