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

// An info line of the category, `text` already escaped: what qCInfo(category,
// "%s", text) gives, without the printf step (nothing when the category does
// not show info). Once the program has said Qt's own handler prints its lines
// (writeLinesDirectly), a plain printable-ASCII line is written to standard
// error as that handler writes it, "<category>: <text>\n", in one write: the
// line of every hook event costs most of the event otherwise.
void info(const QLoggingCategory& category, std::string_view text);

// For a program that installs no message handler and sets no message pattern
// of its own: Qt's handler then prints each line to standard error by the
// default pattern, unless QT_MESSAGE_PATTERN names another (then nothing
// changes). Qt as Debian builds it has no other destination for it.
void writeLinesDirectly();
// Whether info() writes plain lines itself.
bool writesLinesDirectly();
// Ends that (tests).
void stopWritingLinesDirectly();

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
