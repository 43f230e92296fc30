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
    // that called start, which must run a Qt event loop). result tells, once,
    // on the same thread, whether the combination could be taken: false when
    // the desktop offers no way to do it (error() then says why). A grabber
    // that knows at once (X11) answers before start returns; one that has to
    // ask the desktop answers when the desktop has, and nothing waits
    // meanwhile. After stop() no result comes.
    virtual void start(std::function<void()> onPressed, std::function<void(bool active)> result) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
    // Whether the combination is in force now (a grabber that asks the desktop
    // is active while it waits for the answer, but not yet bound).
    virtual bool isBound() const { return isActive(); }
    virtual std::string error() const = 0;
};

// X11: one passive grab of Alt+Super+L on the root window for every
// combination of the modifiers that must not matter (Shift, Control, Caps Lock,
// Num Lock), read over our own xcb connection. Unavailable without X11.
std::unique_ptr<GlobalKeyGrabber> makeX11GlobalKeyGrabber();

// Whether this is a Wayland session: XDG_SESSION_TYPE says so, or, when it
// names neither wayland nor x11, WAYLAND_DISPLAY is set ($DISPLAY alone is
// XWayland's as much as a real X server's).
bool isWaylandSession();

// The grabber this session can use: the desktop portal's GlobalShortcuts on a
// Wayland session, the X11 grab on an X11 session, else one that is unavailable.
std::unique_ptr<GlobalKeyGrabber> makeGlobalKeyGrabber();

} // namespace quorvel
