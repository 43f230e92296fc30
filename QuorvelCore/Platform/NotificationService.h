#pragma once
// Desktop notices, the chime's event sound and the beep that stands in for it.
#include <functional>
#include <optional>
#include <string>

namespace quorvel::platform {

class NotificationService {
public:
    virtual ~NotificationService() = default;
    // Asks whether notices can be shown; the answer comes later, on the thread
    // the service belongs to: granted, or the error's description.
    virtual void requestAuthorization(std::function<void(bool granted, std::optional<std::string> error)> done) = 0;
    // Shows a notice; a newer notice with the same identifier replaces the
    // older one. Every notice posted is sent once, in the order posted.
    // Nothing waits for the server: done is called later, on the thread the
    // service belongs to, with the error's description on failure and nothing
    // on success (at once, on the calling thread, when there is nothing to ask).
    virtual void post(const std::string& identifier, const std::string& title, const std::string& body,
                      std::function<void(std::optional<std::string> error)> done) = 0;
};

class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;
    // Plays the named event sound of the sound theme. Returns at once; the
    // sound may be played on another thread, and when it cannot be played,
    // `failed` is called there.
    virtual void playEventSound(const std::string& eventId, std::function<void()> failed) = 0;
};

// The system beep. The core has no GUI library; the application binds this to
// its toolkit's beep (see setDefaultBeeper).
class Beeper {
public:
    virtual ~Beeper() = default;
    virtual void beep() = 0;
};

class FunctionBeeper final : public Beeper {
public:
    explicit FunctionBeeper(std::function<void()> fn) : fn_(std::move(fn)) {}
    void beep() override {
        if (fn_) fn_();
    }

private:
    std::function<void()> fn_;
};

} // namespace quorvel::platform
