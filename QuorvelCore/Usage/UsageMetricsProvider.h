#pragma once
// The interface every usage reader implements.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Agents/AgentModel.h"
#include "Usage/BudgetModel.h"
#include "Usage/UsageRecords.h"

namespace quorvel {

// A reader of one agent's usage. The operations may block (they read the
// agent's files); callers run them off the main thread.
class UsageMetricsProvider {
public:
    using EventCallback = std::function<void(const UsageEvent&)>;

    virtual ~UsageMetricsProvider() = default;
    // The agent this reader watches.
    virtual AgentType agentType() const = 0;
    // Starts watching; onEvent is called with each new event from the reader's
    // background work, on any thread.
    virtual void startMonitoring(EventCallback onEvent) = 0;
    virtual void stopMonitoring() = 0;
    // Reads once and returns the events found.
    virtual std::vector<UsageEvent> pollLatestEvents() = 0;
    // The reader's latest budget picture; none unless the reader has one.
    virtual std::optional<ProviderBudgetReport> latestBudgetReport() { return std::nullopt; }
    // Asks a read under way to end soon (callable from any thread); the
    // reader is stopped or started afterwards as usual.
    virtual void interrupt() {}
    // Where the reader stopped in its files, to be handed back to
    // restorePositions() at the next start so that only what was appended
    // since is read (null when the reader keeps none). Not while monitoring
    // starts: before startMonitoring() or after a poll.
    virtual Json savedPositions() { return nullptr; }
    virtual void restorePositions(const Json&) {}
    // Changes whenever the positions may have moved, and stays put while
    // polls read nothing new.
    virtual uint64_t positionsRevision() const { return 0; }
    // The session of the event the store recorded under a deduplication key,
    // or nothing when it recorded none.
    using RecordedSession = std::function<std::optional<std::string>(std::string_view key)>;
    // How the reader asks the store what it already holds (set before
    // monitoring starts); a reader whose turn ids once had another form uses
    // it to pass over turns recorded under that form.
    virtual void setRecordedSessionLookup(RecordedSession) {}
};

} // namespace quorvel
