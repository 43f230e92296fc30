#pragma once
// Logging categories: "subsystem.category", debug off by default.
#include <QLoggingCategory>
#include <QString>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "Foundation/LogText.h"

namespace quorvel::log {

const QLoggingCategory& coordinator();
const QLoggingCategory& agents();
const QLoggingCategory& hooks();
const QLoggingCategory& power();
const QLoggingCategory& battery();
const QLoggingCategory& thermal();
const QLoggingCategory& lid();
const QLoggingCategory& deepsleep();
const QLoggingCategory& usageCoordinator();
const QLoggingCategory& usageStore();
const QLoggingCategory& usageClaude();
const QLoggingCategory& usageCodex();
const QLoggingCategory& usageOpencode();
const QLoggingCategory& security();
const QLoggingCategory& notifications();
const QLoggingCategory& shortcut();
const QLoggingCategory& launchAtLogin();
// The helper's categories ("com.quorvel.helper.*").
const QLoggingCategory& helperDaemon();
const QLoggingCategory& helperLease();
const QLoggingCategory& helperPower();

inline QString q(const std::string& s) { return QString::fromStdString(s); }

inline std::string escaped(const QString& text) { return escaped(text.toStdString()); }

// Lets a failure that would repeat every second through when it starts and then
// at most once per interval.
class RateLimiter {
public:
    explicit RateLimiter(std::chrono::seconds interval = std::chrono::seconds(60)) : interval_(interval) {}
    bool shouldLog();
    void reset();

private:
    std::mutex mutex_;
    std::chrono::seconds interval_;
    bool logged_ = false;
    std::chrono::steady_clock::time_point last_{};
};

} // namespace quorvel::log
