#pragma once
// Whether the user asked the desktop to reduce motion. Mascot animations stay
// on their first frame while it is on.
#include <QDBusConnection>
#include <QObject>
#include <QVariant>
#include <atomic>
#include <optional>

namespace quorvel {

class ReduceMotionSetting {
public:
    virtual ~ReduceMotionSetting() = default;
    virtual bool reduceMotion() const = 0;

    // The desktop's setting, created on first use (on the main thread).
    static const ReduceMotionSetting& system();
};

// Reads "reduced-motion" of the "org.freedesktop.appearance" namespace from
// the desktop settings portal and follows its change signal. Off until the
// portal answers, and off when there is no session bus or no portal.
class PortalReduceMotionSetting : public QObject, public ReduceMotionSetting {
    Q_OBJECT
public:
    explicit PortalReduceMotionSetting(const QDBusConnection& bus, QObject* parent = nullptr);
    bool reduceMotion() const override { return reduce_.load(); }

    // The portal's value is 1 for "reduce"; anything else, or no number, is off.
    static std::optional<bool> parsePortalValue(const QVariant& value);

signals:
    void changed(bool reduceMotion);

private:
    void store(bool value);

    std::atomic<bool> reduce_{false};
};

} // namespace quorvel
