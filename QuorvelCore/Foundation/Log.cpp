/*
 * Each logging category is a function-local static, built on first call with info as its lowest
 * enabled level. info() routes a line either through Qt's message output or, once
 * writeLinesDirectly has set a process-wide flag, straight to standard error for printable ASCII
 * text. RateLimiter keeps, under its own mutex, whether and when it last let a line through.
 */
#include "Foundation/Log.h"

#include <atomic>
#include <cerrno>
#include <unistd.h>

namespace quorvel::log {

// Each expansion defines one accessor; the static is constructed once, thread-safely, on its first
// call.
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

namespace {

// Only a switch read on every info() call: it guards no other data, so relaxed loads suffice.
std::atomic<bool> directLines{false};

// Only bytes 0x20..0x7e pass, so tabs, controls and UTF-8 still go through Qt's handler; empty
// text counts as plain.
bool isPlainText(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return false;
    return true;
}

// Qt's handler writes the line and its newline with one call: so does this,
// short writes (a full pipe) continued.
void writeLine(std::string_view category, std::string_view text) {
    // Per-thread buffer keeps its capacity between calls, so the hot path needs no lock and rarely
    // allocates.
    thread_local std::string line;
    line.assign(category);
    line += ": ";
    line += text;
    line += '\n';
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // An error or zero-length write drops the rest of the line without reporting it.
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

} // namespace

void writeLinesDirectly() {
    // Qt would format lines by that pattern, so writing "<category>: <text>" here would differ;
    // the flag stays off.
    if (qEnvironmentVariableIsSet("QT_MESSAGE_PATTERN")) return;
    directLines.store(true);
}

bool writesLinesDirectly() { return directLines.load(std::memory_order_relaxed); }

void stopWritingLinesDirectly() { directLines.store(false); }

void info(const QLoggingCategory& category, std::string_view text) {
    if (!category.isInfoEnabled()) return;
    if (writesLinesDirectly() && isPlainText(text)) return writeLine(category.categoryName(), text);
    const QMessageLogContext context(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC,
                                     category.categoryName());
    qt_message_output(QtInfoMsg, context, QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

// First call after construction or reset passes; later ones pass once interval_ has elapsed since
// the last pass, e.g. with 60 s, calls at 0, 30 and 61 s give true, false, true.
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

// Clears only logged_, so the next shouldLog passes whatever last_ holds.
void RateLimiter::reset() {
    std::lock_guard lock(mutex_);
    logged_ = false;
}

} // namespace quorvel::log
