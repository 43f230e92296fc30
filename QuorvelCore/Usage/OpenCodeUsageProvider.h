#pragma once
// OpenCode's usage, read from its message database (opencode.db, opened
// read-only): every 3 s the 25 newest messages with token counts; each
// finished message not seen before becomes one usage event, and the newest
// message gives the budget report. Reads, never writes.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "Foundation/Clock.h"
#include "Usage/BudgetModel.h"
#include "Usage/UsageMetricsProvider.h"
#include "Usage/UsageThreads.h"

namespace quorvel {

class OpenCodeUsageProvider final : public UsageMetricsProvider {
public:
    static constexpr std::chrono::milliseconds kPollInterval{3000};
    static constexpr int64_t kDefaultContextWindow = 128'000;
    static constexpr const char* kDefaultModel = "nemotron-3.5-lightning-free";
    // How long a poll waits for OpenCode's own write lock before giving up.
    static constexpr int kBusyTimeoutMs = 1000;
    static constexpr const char* kQuery =
        "SELECT id, session_id, time_created, data\n"
        "FROM message\n"
        "WHERE data LIKE '%\"tokens\"%'\n"
        "ORDER BY time_created DESC LIMIT 25;";

    // An empty path means OpenCode's own location, looked up at every use.
    // Tests shorten the poll interval.
    explicit OpenCodeUsageProvider(std::string databasePath = {}, std::shared_ptr<Clock> clock = Clock::system(),
                                   std::chrono::milliseconds pollInterval = kPollInterval);
    ~OpenCodeUsageProvider() override;

    AgentType agentType() const override { return AgentType::opencode; }
    void startMonitoring(EventCallback onEvent) override;
    void stopMonitoring() override;
    // Whether the reader waits for changes rather than polling every interval.
    bool isWatchingChanges() const { return timer_.isWatching(); }
    // New finished messages of this poll, newest first (each also went to the callback).
    std::vector<UsageEvent> pollLatestEvents() override;
    std::optional<ProviderBudgetReport> latestBudgetReport() override;

    // $XDG_DATA_HOME/opencode/opencode.db when XDG_DATA_HOME is an absolute
    // path, else ~/.local/share/opencode/opencode.db.
    static std::string defaultDatabasePath();
    std::string databasePath() const;

private:
    const std::string pathOverride_;
    const std::shared_ptr<Clock> clock_;
    const std::chrono::milliseconds pollInterval_;

    // Guards the ids, the report and the callback; never held while reading
    // the database or calling out.
    mutable std::mutex mutex_;
    std::unordered_set<std::string> knownMessageIds_;
    std::optional<ProviderBudgetReport> lastKnownReport_;
    EventCallback onEvent_;

    std::mutex timerMutex_;
    PollTimer timer_{"usage.opencode"};
};

} // namespace quorvel
