#pragma once
// Logging categories: "subsystem.category", debug off by default.
#include <QLoggingCategory>
#include <QString>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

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

// Text from outside (session ids, agents' strings, paths of peers and files) as
// it may appear in a log line: control characters (C0, DEL, C1) and backslashes
// are escaped (\n, \t, \x1b, \u009b, \\), so such text can neither forge a line
// nor cut one short with a NUL. Everything else, UTF-8 included, is kept as it is.
std::string escaped(std::string_view text);
inline std::string escaped(const std::string& text) { return escaped(std::string_view(text)); }
inline std::string escaped(const char* text) { return escaped(std::string_view(text ? text : "")); }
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
