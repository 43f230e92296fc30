#include "Foundation/Log.h"

namespace quorvel::log {

#define QUORVEL_CATEGORY(fn, name)                                   \
    const QLoggingCategory& fn() {                                   \
        static const QLoggingCategory category(name, QtInfoMsg);     \
        return category;                                             \
    }

QUORVEL_CATEGORY(coordinator, "com.quorvel.app.coordinator")
QUORVEL_CATEGORY(agents, "com.quorvel.app.agents")
QUORVEL_CATEGORY(hooks, "com.quorvel.app.hooks")
QUORVEL_CATEGORY(power, "com.quorvel.app.power")
QUORVEL_CATEGORY(battery, "com.quorvel.app.battery")
QUORVEL_CATEGORY(thermal, "com.quorvel.app.thermal")
QUORVEL_CATEGORY(lid, "com.quorvel.app.lid")
QUORVEL_CATEGORY(deepsleep, "com.quorvel.app.deepsleep")
QUORVEL_CATEGORY(usageCoordinator, "com.quorvel.app.usage.coordinator")
QUORVEL_CATEGORY(usageStore, "com.quorvel.app.usage.store")
QUORVEL_CATEGORY(usageClaude, "com.quorvel.app.usage.claude")
QUORVEL_CATEGORY(usageCodex, "com.quorvel.app.usage.codex")
QUORVEL_CATEGORY(usageOpencode, "com.quorvel.app.usage.opencode")
QUORVEL_CATEGORY(security, "com.quorvel.app.security")
QUORVEL_CATEGORY(notifications, "com.quorvel.app.notifications")
QUORVEL_CATEGORY(shortcut, "com.quorvel.app.shortcut")
QUORVEL_CATEGORY(launchAtLogin, "com.quorvel.app.launchAtLogin")
QUORVEL_CATEGORY(helperDaemon, "com.quorvel.helper.daemon")
QUORVEL_CATEGORY(helperLease, "com.quorvel.helper.lease")
QUORVEL_CATEGORY(helperPower, "com.quorvel.helper.power")

#undef QUORVEL_CATEGORY

bool RateLimiter::shouldLog() {
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    if (!logged_ || now - last_ >= interval_) {
        logged_ = true;
        last_ = now;
        return true;
    }
    return false;
}

void RateLimiter::reset() {
    std::lock_guard lock(mutex_);
    logged_ = false;
}

} // namespace quorvel::log
