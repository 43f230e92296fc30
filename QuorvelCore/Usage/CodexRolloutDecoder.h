#pragma once
// Codex's rollout lines, decoded one at a time: what a line says of the
// session's model, account quota, context and cumulative usage, and the turn
// it reports. No I/O: CodexUsageProvider reads the rollouts and decides about
// a fork's copies of its parent's turns and turns stored under former ids.
//
// A turn is a line with the turn's own usage (last_token_usage) that moves the
// session's running total (total_token_usage): Codex writes the same count
// again on interface and rate-limit refreshes. Counts are carried apart:
// input without its cached part, output without its reasoning part.
#include <simdjson.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Foundation/Date.h"
#include "Usage/BudgetModel.h"
#include "Usage/JsonlTailReader.h"
#include "Usage/UsageRecords.h"

namespace quorvel {

class CodexRolloutDecoder {
public:
    static constexpr int64_t kDefaultContextWindow = 258'400;
    static constexpr const char* kDefaultModel = "gpt-5.6-terra";

    // A rollout's running total as its last counted line gave it.
    struct CumulativeUsage {
        std::optional<int64_t> input, output, cached, reasoning, total;
        bool operator==(const CumulativeUsage&) const = default;
    };
    // What a rollout has said so far about its model, quota, context and
    // cumulative usage; kept per file from read to read.
    struct RolloutContext {
        std::string model = kDefaultModel;
        std::optional<AccountQuotaBudget> quota;
        std::optional<ContextBudget> context;
        std::optional<UsageMetrics> sessionUsage;
        std::optional<CumulativeUsage> runningTotal;
        // The rollout's own session_meta was read (the first one in it).
        bool metaSeen = false;
        // The session this one was forked from, while its copied turns may
        // still come; cleared at the fork's first turn of its own.
        std::optional<std::string> forkedFrom;
        // The parent's turns (running total and last turn), read from the
        // parent's rollout when the fork's first turn is met.
        std::optional<std::set<std::string>> parentTurns;
        // A fork's running total starts from its parent's: what it stood at
        // before the fork's first turn of its own, left out of the session's
        // usage (those turns are the parent's).
        std::optional<CumulativeUsage> inherited;
    };

    // A turn a line reports.
    struct Turn {
        // Its running total and own usage: the same in a fork's copy of it.
        std::string key;
        // The id it had before turns were named by their session ("tc_<hash
        // of the line's info and rate limits>"), when asked for and the turn
        // has a running total.
        std::optional<std::string> formerId;
        // The session's running total before the turn (its running total
        // less its own usage), when the line gives both.
        std::optional<CumulativeUsage> before;
        // The event, without an id of its own.
        UsageEvent event;
    };

    // `sessionId`: the rollout's file name less ".jsonl", as events name it.
    explicit CodexRolloutDecoder(std::string sessionId) : sessionId_(std::move(sessionId)) {}

    // Decodes one line into `rollout`; the turn it reports, if any. `now`
    // dates what the line does not date itself.
    std::optional<Turn> decode(const JsonlLine& line, RolloutContext& rollout, Date now, bool formerIds);
    // The key of the turn a line reports, read without a context (the
    // parent's turns that a fork's copies are told by).
    std::optional<std::string> turnKey(std::string_view line);
    // The session a rollout's first line (its session_meta) says the rollout
    // was forked from.
    std::optional<std::string> forkedFrom(std::string_view line);
    // The report a read of the rollout ends with.
    ProviderBudgetReport report(const RolloutContext& rollout, Date readStarted, Date now) const;

private:
    // Parses a line into `root`; false when it is not a JSON object.
    bool parse(std::string_view line, simdjson::dom::object& root);

    const std::string sessionId_;
    simdjson::dom::parser parser_;
};

} // namespace quorvel
