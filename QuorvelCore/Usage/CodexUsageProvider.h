#pragma once
// Codex's usage, read from its session rollouts
// (~/.codex/sessions/<year>/<month>/<day>/*rollout*.jsonl): one usage event per
// line with a turn's token usage that moves the session's running total, and
// after every read a report with the session's context window, account quota
// and cumulative usage (CodexRolloutDecoder decodes the lines; this class does
// the reading and what needs other files or the store). Reads every rollout modified since
// the start of yesterday, at least the newest five. Reads, never writes.
//
// Only a cold start (and a sweep every kFullWalkSpacing) walks the whole tree;
// other polls list the day folders a live rollout is in (yesterday's, today's
// and tomorrow's, which covers folders named by UTC days), the rollouts
// already being read (a session begun days ago and still written) and the
// rollouts whose changes brought the poll (a session resumed in an old day
// folder: its first new turn is read at once, not at the next write after a
// sweep is due).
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

#include "Usage/CodexRolloutDecoder.h"
#include "Usage/JsonlUsageProvider.h"

namespace quorvel {

class CodexUsageProvider final : public JsonlUsageProvider {
public:
    static constexpr std::chrono::milliseconds kPollInterval{2500};
    static constexpr size_t kFilesPerPoll = 5;
    static constexpr std::chrono::seconds kFullWalkSpacing{60};

    // An empty home means the user's home directory, looked up at every use.
    // Tests shorten the poll interval.
    explicit CodexUsageProvider(std::string homeDirectory = {}, std::shared_ptr<Clock> clock = Clock::system(),
                               std::chrono::milliseconds pollInterval = kPollInterval);
    ~CodexUsageProvider() override;

    std::string watchedDirectory() const override;  // <home>/.codex/sessions

    using CumulativeUsage = CodexRolloutDecoder::CumulativeUsage;
    using RolloutContext = CodexRolloutDecoder::RolloutContext;

protected:
    std::vector<std::string> findFiles() override;
    void parseFile(const std::string& path, bool updateOffsets, std::optional<ProviderBudgetReport>& report,
                   const EventSink& sink) override;
    void fileExtras(const std::string& path, Json& extras) const override;
    void restoreFileExtras(const std::string& path, const Json& extras) override;
    void forgetFileExtras(const std::string& path) override;
    const QLoggingCategory& logCategory() const override;
    std::string startedLogLine() const override;

public:
    void setRecordedSessionLookup(RecordedSession lookup) override;


private:
    // The first rollout `match` takes, from the last full walk; the tree is
    // walked again when that has none (or none was made).
    std::optional<std::string> findRollout(const std::function<bool(const std::string&)>& match);
    // The parent's rollout, by its session id (the end of its file name).
    std::optional<std::string> rolloutOf(const std::string& sessionId);
    std::set<std::string> turnsOf(const std::string& path);
    // Whether a turn of a fork is a copy of its parent's (read from the
    // parent's rollout at the fork's first turn), its own (from then on), or
    // not decided because a stop came while the parent was read.
    enum class ForkCopy { own, parents, undecided };
    // A fork's running total began at its parent's: what it held before the
    // fork's first turn of its own is kept in `rollout` (its report leaves it out).
    ForkCopy forkCopy(RolloutContext& rollout, const CodexRolloutDecoder::Turn& turn);
    // Whether the store holds the turn under the id it had before turns were
    // named by their session ("tc_<hash of the line's info and rate limits>"),
    // recorded from this session or from a fork that copied it from this one.
    bool recordedUnderFormerId(const std::string& sessionId, std::string_view formerTurnId);
    // The id of the session the rollout named `rolloutName` (its file name
    // less ".jsonl", as events name their session) was forked from, by its
    // session_meta.
    std::optional<std::string> parentOf(const std::string& rolloutName);

    std::map<std::string, RolloutContext> rollouts_;  // beside each file's read state; guarded by pollMutex_
    // Every rollout the last full walk saw, and when it was made (guarded by pollMutex_).
    std::vector<std::string> allRollouts_;
    std::optional<Date> lastFullWalk_;
    RecordedSession recordedSession_;  // guarded by pollMutex_
    // parentOf's answers (guarded by pollMutex_).
    std::map<std::string, std::optional<std::string>> parents_;
};

} // namespace quorvel
