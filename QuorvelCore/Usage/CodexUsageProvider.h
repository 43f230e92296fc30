#pragma once
// Codex's usage, read from its session rollouts
// (~/.codex/sessions/<year>/<month>/<day>/*rollout*.jsonl): one usage event per
// line with a turn's token usage that moves the session's running total, and
// after every read a report with the session's context window, account quota
// and cumulative usage. Counts are carried apart: input without its cached
// part, output without its reasoning part. Reads every rollout modified since
// the start of yesterday, at least the newest five. Reads, never writes.
//
// Only a cold start (and a sweep every kFullWalkSpacing, for a session resumed
// in an old day folder) walks the whole tree; other polls list the day folders
// a live rollout is in (yesterday's, today's and tomorrow's, which covers
// folders named by UTC days) and the rollouts already being read (a session
// begun days ago and still written).
//
// A turn is named by its session and its running total, so two sessions whose
// turns report equal counts each count. A fork (its session_meta names the
// session it was forked from) may begin with a copy of its parent's turns:
// those are the parent's, counted from the parent's rollout on the parent's
// day, and not again from the fork. A turn the store already holds under the
// id turns had before (a hash of the line's info and rate limits, without the
// session) is not recorded again.
#include <map>
#include <memory>
#include <set>
#include <string>

#include "Usage/JsonlUsageProvider.h"

namespace quorvel {

class CodexUsageProvider final : public JsonlUsageProvider {
public:
    static constexpr std::chrono::milliseconds kPollInterval{2500};
    static constexpr int64_t kDefaultContextWindow = 258'400;
    static constexpr const char* kDefaultModel = "gpt-5.6-terra";
    static constexpr size_t kFilesPerPoll = 5;
    static constexpr std::chrono::seconds kFullWalkSpacing{60};

    // An empty home means the user's home directory, looked up at every use.
    // Tests shorten the poll interval.
    explicit CodexUsageProvider(std::string homeDirectory = {}, std::shared_ptr<Clock> clock = Clock::system(),
                               std::chrono::milliseconds pollInterval = kPollInterval);
    ~CodexUsageProvider() override;

    std::string watchedDirectory() const override;  // <home>/.codex/sessions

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
    };

protected:
    std::vector<std::string> findFiles() override;
    void parseFile(const std::string& path, bool updateOffsets, std::optional<ProviderBudgetReport>& report,
                   const EventSink& sink) override;
    void forEachFileState(const std::function<void(const std::string&, const JsonlFileState&, Json&)>& fn) override;
    const JsonlFileState* fileState(const std::string& path) const override;
    void restoreFileState(const std::string& path, JsonlFileState state, const Json& extras) override;
    size_t dropFileStates(const std::function<bool(const std::string&)>& drop) override;
    const QLoggingCategory& logCategory() const override;
    std::string startedLogLine() const override;

public:
    void setRecordedSessionLookup(RecordedSession lookup) override;


private:
    struct FileEntry {
        JsonlFileState state;
        RolloutContext context;
    };
    // The first rollout `match` takes, from the last full walk; the tree is
    // walked again when that has none (or none was made).
    std::optional<std::string> findRollout(const std::function<bool(const std::string&)>& match);
    // The parent's rollout, by its session id (the end of its file name).
    std::optional<std::string> rolloutOf(const std::string& sessionId);
    std::set<std::string> turnsOf(const std::string& path);
    // Whether the store holds the turn under the id it had before turns were
    // named by their session ("tc_<hash of the line's info and rate limits>"),
    // recorded from this session or from a fork that copied it from this one.
    bool recordedUnderFormerId(const std::string& sessionId, std::string_view formerTurnId);
    // The id of the session the rollout named `rolloutName` (its file name
    // less ".jsonl", as events name their session) was forked from, by its
    // session_meta.
    std::optional<std::string> parentOf(const std::string& rolloutName);

    std::map<std::string, FileEntry> files_;  // guarded by pollMutex_
    // Every rollout the last full walk saw, and when it was made (guarded by pollMutex_).
    std::vector<std::string> allRollouts_;
    std::optional<Date> lastFullWalk_;
    RecordedSession recordedSession_;  // guarded by pollMutex_
    // parentOf's answers (guarded by pollMutex_).
    std::map<std::string, std::optional<std::string>> parents_;
};

} // namespace quorvel
