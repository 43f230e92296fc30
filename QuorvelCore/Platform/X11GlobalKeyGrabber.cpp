/*
 * Grabs Alt+Super+L on the X11 root window and calls a handler on each press. grab() opens its own
 * xcb connection and registers the key under every combination of the modifiers to be ignored. It
 * checks each request, then watches the connection's descriptor with a QSocketNotifier whose
 * activation drains events. stop() and a lost connection both end in closeConnection(); stop()
 * also drops the handler.
 */
#include <QSocketNotifier>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include "Platform/GlobalKeyGrabber.h"

namespace quorvel {

namespace {

// The L key of a standard keyboard: evdev KEY_L (38) plus the X server's offset of 8.
constexpr xcb_keycode_t kKeycodeL = 46;
constexpr uint32_t kNumLockKeysym = 0xff7f;

class X11GlobalKeyGrabber final : public GlobalKeyGrabber {
public:
    ~X11GlobalKeyGrabber() override { stop(); }

    void start(std::function<void()> onPressed, std::function<void(bool)> result) override {
        // result is called before start returns, with whether the grab is now active.
        const bool active = grab(std::move(onPressed));
        if (result) result(active);
    }

    bool grab(std::function<void()> onPressed) {
        stop();
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) {
            error_ = "no X11 display";
            return false;
        }
        int screenNumber = 0;
        // A null display name makes xcb use DISPLAY, checked non-empty above; screenNumber
        // receives the screen that DISPLAY names.
        connection_ = xcb_connect(nullptr, &screenNumber);
        if (!connection_ || xcb_connection_has_error(connection_)) {
            error_ = "cannot connect to the X11 display";
            closeConnection();
            return false;
        }
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        // Walks the root list to that screen; a number past the last screen leaves rem at 0.
        for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem) {
            error_ = "X11 screen not found";
            closeConnection();
            return false;
        }
        root_ = it.data->root;

        const uint16_t required = XCB_MOD_MASK_1 | XCB_MOD_MASK_4; // Alt + Super
        const uint16_t numLock = numLockMask();
        const uint16_t ignorable[] = {XCB_MOD_MASK_SHIFT, XCB_MOD_MASK_CONTROL, XCB_MOD_MASK_LOCK, numLock};
        std::vector<xcb_void_cookie_t> cookies;
        // A passive grab matches exact modifier state, so each of the 16 subsets of the four
        // ignorable modifiers gets its own grab; subset 5 adds Shift and Caps Lock. When no
        // NumLock modifier is found its mask is 0, and eight grabs repeat others.
        for (unsigned subset = 0; subset < 16; ++subset) {
            uint16_t mods = required;
            for (unsigned bit = 0; bit < 4; ++bit)
                if (subset & (1u << bit)) mods |= ignorable[bit];
            cookies.push_back(xcb_grab_key_checked(connection_, 1, root_, mods, kKeycodeL, XCB_GRAB_MODE_ASYNC,
                                                   XCB_GRAB_MODE_ASYNC));
        }
        bool failed = false;
        // Every cookie is checked, and each error freed, before deciding. Any one failure closes
        // the connection, and with it every grab that did succeed.
        for (auto cookie : cookies) {
            if (xcb_generic_error_t* e = xcb_request_check(connection_, cookie)) {
                failed = true;
                free(e);
            }
        }
        if (failed) {
            error_ = "Alt+Super+L is already taken by another program";
            closeConnection();
            return false;
        }
        onPressed_ = std::move(onPressed);
        notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection_), QSocketNotifier::Read);
        // The notifier fires on the event loop when the connection's descriptor is readable; the
        // flush then sends the queued requests.
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { drain(); });
        xcb_flush(connection_);
        error_.clear();
        return true;
    }

    void stop() override {
        if (connection_ && !xcb_connection_has_error(connection_)) {
            // XCB_MOD_MASK_ANY removes all sixteen grabs in one request; a connection already in
            // error is only closed.
            xcb_ungrab_key(connection_, kKeycodeL, root_, XCB_MOD_MASK_ANY);
            xcb_flush(connection_);
        }
        closeConnection();
        onPressed_ = nullptr;
    }

    bool isActive() const override { return connection_ != nullptr; }
    std::string error() const override { return error_; }

private:
    uint16_t numLockMask() {
        uint16_t mask = 0;
        xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection_);
        if (!symbols) return 0;
        // The keycode list ends at XCB_NO_SYMBOL. The list and the reply are both freed below,
        // even when the other one is null.
        xcb_keycode_t* numLockCodes = xcb_key_symbols_get_keycode(symbols, kNumLockKeysym);
        xcb_get_modifier_mapping_reply_t* reply =
            xcb_get_modifier_mapping_reply(connection_, xcb_get_modifier_mapping(connection_), nullptr);
        if (reply && numLockCodes) {
            const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
            const int perModifier = reply->keycodes_per_modifier;
            // The modifier map holds keycodes_per_modifier entries for each of the 8 modifiers, so
            // a NumLock keycode in row mod yields mask bit 1 << mod.
            for (int mod = 0; mod < 8; ++mod)
                for (int k = 0; k < perModifier; ++k)
                    for (xcb_keycode_t* c = numLockCodes; *c != XCB_NO_SYMBOL; ++c)
                        if (codes[mod * perModifier + k] == *c) mask = static_cast<uint16_t>(1u << mod);
        }
        free(reply);
        free(numLockCodes);
        xcb_key_symbols_free(symbols);
        return mask;
    }

    void drain() {
        if (!connection_) return;
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            // The top bit of response_type marks an event sent by another client and is masked off
            // before comparing. Only presses of the L keycode call the handler.
            bool matched = (event->response_type & ~0x80) == XCB_KEY_PRESS &&
                           reinterpret_cast<xcb_key_press_event_t*>(event)->detail == kKeycodeL;
            free(event);
            if (matched && onPressed_) onPressed_();
            if (!connection_) return; // the handler may have stopped us
        }
        if (xcb_connection_has_error(connection_)) {
            // The display went away: stop watching a dead descriptor.
            error_ = "X11 connection lost";
            closeConnection();
        }
    }

    void closeConnection() {
        // The notifier is deleted first, before xcb_disconnect closes the descriptor it watches.
        notifier_.reset();
        if (connection_) xcb_disconnect(connection_);
        connection_ = nullptr;
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void()> onPressed_;
    std::string error_;
};

} // namespace

std::unique_ptr<GlobalKeyGrabber> makeX11GlobalKeyGrabber() { return std::make_unique<X11GlobalKeyGrabber>(); }

} // namespace quorvel
