#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Foundation/Json.h"
#include "Usage/CodexRolloutDecoder.h"
#include "Usage/CodexUsageProvider.h"
#include "Usage/ModelRateCard.h"
#include "Usage/UsageStore.h"
#include "Usage/UsageReaderTestSupport.h"

using namespace quorvel;
using namespace quorvel::test;

namespace {

const char* kFixture = "rollout-2025-07-14T09-00-00-7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string sessions() { return testHome() + "/.codex/sessions"; }

class CodexUsageProviderTest : public testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        if (tz) savedTz_ = tz;
        hadTz_ = tz != nullptr;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        if (hadTz_)
            ::setenv("TZ", savedTz_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    std::shared_ptr<ManualClock> clockAt(const char* iso) {
        return std::make_shared<ManualClock>(*Date::parseISO8601(iso));
    }

private:
    std::string savedTz_;
    bool hadTz_ = false;
};

std::string line(const Json& j) { return j.dump() + "\n"; }

Json tokenCount(Json info, Json rateLimits = nullptr) {
    return {{"timestamp", "2026-03-07T10:00:00.500Z"},
            {"type", "event_msg"},
            {"payload", {{"type", "token_count"}, {"info", std::move(info)}, {"rate_limits", std::move(rateLimits)}}}};
}
Json lastTurn(Json block, Json extra = Json::object()) {
    Json info = {{"last_token_usage", std::move(block)}};
    info.update(extra);
    return info;
}
Json turnContext(const std::string& model) {
    return {{"timestamp", "2026-03-07T10:00:00Z"}, {"type", "turn_context"}, {"payload", {{"model", model}}}};
}

} // namespace

TEST_F(CodexUsageProviderTest, ReadsTheFixtureRolloutLikeCodexWritesIt) {
    const std::string dir = sessions() + "/2025/07/14";
    makeDirs(dir);
    std::filesystem::copy_file(fixturesDir() + "/usage/codex/" + kFixture + ".jsonl", dir + "/" + kFixture + ".jsonl");
    auto clock = clockAt("2025-07-14T12:00:00Z");
    CodexUsageProvider provider({}, clock);
    auto events = provider.pollLatestEvents();

    ASSERT_EQ(events.size(), 2u);
    const UsageEvent& e = events[0];
    EXPECT_EQ(e.agentType, AgentType::codex);
    EXPECT_EQ(e.sessionId, kFixture);
    // Named by its session and what the line says.
    ASSERT_TRUE(e.turnId);
    EXPECT_EQ(e.turnId->rfind(std::string(kFixture) + ":tc_", 0), 0u);
    EXPECT_EQ(e.turnId->size(), std::string(kFixture).size() + 20);
    EXPECT_EQ(e.modelId, "gpt-4o");
    // Codex's input holds the cached part, its output the reasoning part:
    // carried apart, each token is billed once.
    EXPECT_EQ(e.inputTokens, 9120 - 4864);
    EXPECT_EQ(e.outputTokens, 312 - 128);
    EXPECT_EQ(e.cachedTokens, 4864);
    EXPECT_EQ(e.reasoningTokens, 128);
    EXPECT_EQ(e.cacheWriteTokens, std::nullopt);
    EXPECT_EQ(e.totalTokens, 9432);
    EXPECT_EQ(e.contextWindow, 272000);
    EXPECT_EQ(e.costEstimateUSD, ModelRateCard::estimateCost("gpt-4o", 4256, 184, 4864, 128, std::nullopt));
    EXPECT_DOUBLE_EQ(*e.quotaRemainingPercent, 85.5);
    EXPECT_NEAR(e.timestamp.secondsSince1970(), Date::parseISO8601("2025-07-14T09:00:10Z")->secondsSince1970() + 0.442,
                1e-6);
    EXPECT_EQ(e.source, "codex-session-rollout");
    EXPECT_NE(events[1].turnId, e.turnId);
    EXPECT_EQ(events[1].totalTokens, 11158);
    EXPECT_DOUBLE_EQ(*events[1].quotaRemainingPercent, 85.0);

    auto report = provider.latestBudgetReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->sessionId, kFixture);
    EXPECT_EQ(report->modelId, "gpt-4o");
    ASSERT_TRUE(report->context.value());
    EXPECT_EQ(report->context.value()->contextWindow, 272000);
    EXPECT_EQ(report->context.value()->tokensConsumed, 11158);
    EXPECT_EQ(report->context.source(), "codex-rollout");
    ASSERT_TRUE(report->quota.value());
    EXPECT_DOUBLE_EQ(report->quota.value()->percentageRemaining, 85.0);
    EXPECT_EQ(report->quota.value()->usedPercent, 15.0);
    EXPECT_EQ(report->quota.value()->windowMinutes, 300);
    EXPECT_EQ(report->quota.value()->resetsAt, Date::fromSecondsSince1970(1752490000));
    EXPECT_EQ(report->quota.value()->planType, "plus");
    EXPECT_EQ(report->quota.source(), "codex-rate-limits");
    EXPECT_EQ(report->sessionUsage.inputTokens, 19800 - 13952);
    EXPECT_EQ(report->sessionUsage.outputTokens, 790 - 256);
    EXPECT_EQ(report->sessionUsage.totalTokens, 20590);
    EXPECT_EQ(report->sessionUsage.cacheWriteTokens, std::nullopt);
    ASSERT_TRUE(report->cost);
    EXPECT_DOUBLE_EQ(report->cost->amountUSD, *ModelRateCard::estimateCost("gpt-4o", 5848, 534, 13952, 256, std::nullopt));
    EXPECT_EQ(report->lastUpdated, clock->now());
    EXPECT_EQ(report->source, "codex");
}

TEST_F(CodexUsageProviderTest, ReadsEveryRolloutModifiedSinceTheStartOfYesterdayAndAtLeastTheFiveNewest) {
    // Local time is UTC here: yesterday begins at 2026-03-06T00:00:00Z.
    struct File {
        std::string path;  // under the sessions folder
        const char* modified;
    };
    struct Case {
        const char* name;
        std::vector<File> files;
        std::set<std::string> wantSessions;
    };
    std::vector<File> busy;
    std::set<std::string> busyRead;
    // Eleven rollouts over two days, six today and five yesterday: all read.
    for (int i = 0; i < 6; ++i) {
        const std::string name = "rollout-today-" + std::to_string(i);
        busy.push_back({"2026/03/07/" + name + ".jsonl", "2026-03-07T09:00:00Z"});
        busyRead.insert(name);
    }
    for (int i = 0; i < 5; ++i) {
        const std::string name = "rollout-yesterday-" + std::to_string(i);
        busy.push_back({"2026/03/06/" + name + ".jsonl", i == 0 ? "2026-03-06T00:00:00Z" : "2026-03-06T18:00:00Z"});
        busyRead.insert(name);
    }
    // A session started days ago and still written today is read; older
    // ones, hidden ones and other names are not.
    busy.push_back({"2026/03/01/rollout-long.jsonl", "2026-03-07T08:00:00Z"});
    busyRead.insert("rollout-long");
    busy.push_back({"2026/03/05/rollout-old.jsonl", "2026-03-05T23:59:59Z"});
    busy.push_back({"2026/03/07/session-d.jsonl", "2026-03-07T09:00:00Z"});
    busy.push_back({"2026/03/07/rollout-e.json", "2026-03-07T09:00:00Z"});
    busy.push_back({"2026/03/07/.rollout-f.jsonl", "2026-03-07T09:00:00Z"});
    busy.push_back({".old/rollout-g.jsonl", "2026-03-07T09:00:00Z"});

    std::vector<File> quiet;
    for (int i = 0; i < 7; ++i)
        quiet.push_back({"2025/12/0" + std::to_string(i + 1) + "/rollout-" + std::to_string(i) + ".jsonl",
                         i < 6 ? "2025-12-10T00:00:00Z" : "2025-11-10T00:00:00Z"});
    quiet[1].modified = "2025-11-01T00:00:00Z";
    const Case cases[] = {
        {"a busy day", busy, busyRead},
        {"nothing since yesterday: the five newest", quiet,
         {"rollout-0", "rollout-2", "rollout-3", "rollout-4", "rollout-5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home("qvx");
        for (const auto& f : c.files) {
            const std::string path = home.path() + "/.codex/sessions/" + f.path;
            writeFile(path, line(tokenCount(lastTurn({{"input_tokens", 1}}))));
            setModified(path, *Date::parseISO8601(f.modified));
        }
        CodexUsageProvider provider(home.path(), clockAt("2026-03-07T10:00:00Z"));
        std::set<std::string> got;
        for (const auto& e : provider.pollLatestEvents()) got.insert(e.sessionId);
        EXPECT_EQ(got, c.wantSessions);
    }
}

TEST_F(CodexUsageProviderTest, AfterTheColdStartRolloutsInOlderDayFoldersAreStillRead) {
    // Polls after the cold start list only the folders of the last days:
    // a rollout begun days ago and still written, a fork's parent from weeks
    // ago and an old session resumed are still read.
    TempDir home("qvx");
    const std::string root = home.path() + "/.codex/sessions/";
    auto write = [&](const std::string& path, const Json& info, const char* modified) {
        makeDirs(std::filesystem::path(root + path).parent_path().string());
        appendFile(root + path, line(tokenCount(info)));
        setModified(root + path, *Date::parseISO8601(modified));
    };
    for (int i = 0; i < 6; ++i)
        write("2026/03/07/rollout-today-" + std::to_string(i) + ".jsonl", lastTurn({{"input_tokens", 1}}),
              "2026-03-07T09:00:00Z");
    write("2026/03/01/rollout-long.jsonl", lastTurn({{"input_tokens", 1}}), "2026-03-07T08:00:00Z");
    write("2026/02/01/rollout-resumed.jsonl", lastTurn({{"input_tokens", 1}}), "2026-02-01T10:00:00Z");

    auto clock = clockAt("2026-03-07T10:00:00Z");
    CodexUsageProvider provider(home.path(), clock);
    auto sessionsOf = [](const std::vector<UsageEvent>& events) {
        std::multiset<std::string> sessions;
        for (const auto& e : events) sessions.insert(e.sessionId);
        return sessions;
    };
    auto cold = sessionsOf(provider.pollLatestEvents());
    EXPECT_EQ(cold.size(), 7u);
    EXPECT_EQ(cold.count("rollout-long"), 1u);

    clock->advance(1);
    write("2026/03/01/rollout-long.jsonl", lastTurn({{"input_tokens", 2}}), "2026-03-07T10:00:01Z");
    EXPECT_EQ(sessionsOf(provider.pollLatestEvents()), std::multiset<std::string>{"rollout-long"});

    // The fork's copy of its parent's two turns is told apart by the parent's
    // rollout, found in its old folder though the last walk did not see it:
    // only the fork's own turn counts.
    clock->advance(1);
    const std::string parent = copyRollout(home.path(), "codex-forked", "p001", 0, "2026/02/02");
    setModified(parent, *Date::parseISO8601("2026-02-02T10:00:00Z"));
    const std::string fork = copyRollout(home.path(), "codex-forked", "f002", 0, "2026/03/07");
    const auto forkEvents = provider.pollLatestEvents();
    ASSERT_EQ(forkEvents.size(), 1u);
    EXPECT_EQ(forkEvents[0].sessionId, usage_detail::sessionIdFromPath(fork));
    EXPECT_EQ(forkEvents[0].totalTokens, 30700);

    // A session resumed in its old folder is met by the next full walk.
    clock->advance(1);
    write("2026/02/01/rollout-resumed.jsonl", lastTurn({{"input_tokens", 3}}), "2026-03-07T10:00:03Z");
    clock->advance(std::chrono::duration<double>(CodexUsageProvider::kFullWalkSpacing).count());
    EXPECT_EQ(sessionsOf(provider.pollLatestEvents()).count("rollout-resumed"), 2u);
}

TEST_F(CodexUsageProviderTest, ATurnAppendedToARolloutInAnOldDayFolderIsReadAtOnce) {
    // Six rollouts of today and one of a session from weeks ago, not read at
    // the cold start (older than yesterday, not among the five newest). The
    // session is resumed: its first new turn is read when it is written, not
    // at the next write after a full walk is due (the clock stands still
    // here, so no walk ever is).
    TempDir home("qvx");
    const std::string root = home.path() + "/.codex/sessions/";
    const Date now = Date::fromSecondsSince1970(std::floor(Clock::system()->now().secondsSince1970()));
    std::tm day{};
    const std::time_t seconds = static_cast<std::time_t>(now.secondsSince1970());
    ::gmtime_r(&seconds, &day);
    char today[32];
    std::snprintf(today, sizeof today, "%04d/%02d/%02d", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
    auto turn = [](int64_t total, int64_t last) {
        return line(tokenCount({{"total_token_usage", {{"input_tokens", total}}}, {"last_token_usage", {{"input_tokens", last}}}}));
    };
    for (int i = 0; i < 6; ++i) {
        const std::string path = root + today + "/rollout-today-" + std::to_string(i) + ".jsonl";
        makeDirs(std::filesystem::path(path).parent_path().string());
        writeFile(path, turn(1, 1));
    }
    const std::string old = root + "2020/01/02/rollout-2020-01-02T10-00-00-old.jsonl";
    makeDirs(std::filesystem::path(old).parent_path().string());
    writeFile(old, turn(10, 10));
    setModified(old, *Date::parseISO8601("2020-01-02T10:00:00Z"));

    CodexUsageProvider provider(home.path(), std::make_shared<ManualClock>(now), std::chrono::hours(1));
    TurnRecorder recorder;
    provider.startMonitoring(recorder.callback());
    ASSERT_TRUE(provider.isWatchingChanges());
    EXPECT_EQ(recorder.count(), 6u);

    appendFile(old, turn(30, 20));
    // Read from its start (its old turn came before the reader knew the
    // file; the store absorbs what it holds already).
    EXPECT_TRUE(waitUntil([&] { return recorder.count() == 8; }, std::chrono::seconds(15)));
    provider.stopMonitoring();
}

TEST(CodexRolloutDecoder, LineTable) {
    struct Case {
        const char* name;
        std::vector<Json> lines;
        std::function<void(const std::vector<UsageEvent>&, const ProviderBudgetReport&)> check;
    };
    const Json limits25 = {{"primary", {{"used_percent", 25}, {"window_minutes", 300}, {"resets_at", 1700000000}}}};
    const std::vector<Case> cases = {
        {"no total: input plus output, for the event and the context",
         {tokenCount(lastTurn({{"input_tokens", 100}, {"output_tokens", 50}}))},
         [](auto& ev, auto& r) {
             ASSERT_EQ(ev.size(), 1u);
             EXPECT_EQ(ev[0].totalTokens, 150);
             EXPECT_EQ(r.context.value()->tokensConsumed, 150);
         }},
        {"a given total wins",
         {tokenCount(lastTurn({{"input_tokens", 100}, {"output_tokens", 50}, {"total_tokens", 170}}))},
         [](auto& ev, auto& r) {
             EXPECT_EQ(ev[0].totalTokens, 170);
             EXPECT_EQ(r.context.value()->tokensConsumed, 170);
         }},
        {"an empty block still gives an event, without counts",
         {tokenCount(lastTurn(Json::object()))},
         [](auto& ev, auto& r) {
             ASSERT_EQ(ev.size(), 1u);
             EXPECT_EQ(ev[0].inputTokens, std::nullopt);
             EXPECT_EQ(ev[0].totalTokens, std::nullopt);
             EXPECT_EQ(r.context.value()->tokensConsumed, 0);
         }},
        {"info null: no event, rate limits still read",
         {tokenCount(nullptr, limits25)},
         [](auto& ev, auto& r) {
             EXPECT_TRUE(ev.empty());
             EXPECT_DOUBLE_EQ(r.quota.value()->percentageRemaining, 75.0);
             EXPECT_EQ(r.quota.value()->resetsAt, *Date::parseISO8601("2023-11-14T22:13:20Z"));
             EXPECT_EQ(r.context.unavailableReason(), "Context unavailable");
             EXPECT_EQ(r.modelId, "gpt-5.6-terra");
         }},
        {"used 130 percent gives 0 left; plan type from primary",
         {tokenCount(nullptr, {{"primary", {{"used_percent", 130.0}, {"plan_type", "pro"}}}})},
         [](auto&, auto& r) {
             EXPECT_DOUBLE_EQ(r.quota.value()->percentageRemaining, 0.0);
             EXPECT_EQ(r.quota.value()->planType, "pro");
         }},
        {"rate limits without primary or used percent leave the quota",
         {tokenCount(nullptr, limits25), tokenCount(nullptr, {{"secondary", {{"used_percent", 90}}}}),
          tokenCount(nullptr, {{"primary", {{"window_minutes", 60}}}})},
         [](auto&, auto& r) { EXPECT_DOUBLE_EQ(r.quota.value()->percentageRemaining, 75.0); }},
        {"an event before any rate limits has no quota",
         {tokenCount(lastTurn({{"input_tokens", 1}})), tokenCount(lastTurn({{"input_tokens", 2}}), limits25)},
         [](auto& ev, auto&) {
             EXPECT_EQ(ev[0].quotaRemainingPercent, std::nullopt);
             EXPECT_EQ(ev[1].quotaRemainingPercent, 75.0);
         }},
        {"model from turn_context; an empty model text changes nothing",
         {turnContext("gpt-4o"), turnContext(""), {{"model", "o1"}, {"payload", {{"model", ""}}}},
          tokenCount(lastTurn({{"input_tokens", 1}}))},
         [](auto& ev, auto& r) {
             EXPECT_EQ(ev[0].modelId, "gpt-4o");
             EXPECT_EQ(ev[0].contextWindow, 128000);  // from the rate card
             EXPECT_EQ(r.modelId, "gpt-4o");
         }},
        {"top-level model when payload has none", {{{"model", "o1-mini"}}, tokenCount(lastTurn({{"input_tokens", 1}}))},
         [](auto& ev, auto&) { EXPECT_EQ(ev[0].modelId, "o1-mini"); }},
        {"unknown model, no window: 258,400", {turnContext("mystery"), tokenCount(lastTurn({{"input_tokens", 1}}))},
         [](auto& ev, auto&) {
             EXPECT_EQ(ev[0].contextWindow, 258400);
             EXPECT_EQ(ev[0].costEstimateUSD, std::nullopt);
         }},
        {"top-level info wins over payload info",
         {{{"info", lastTurn({{"input_tokens", 7}})}, {"payload", {{"info", lastTurn({{"input_tokens", 9}})}}}}},
         [](auto& ev, auto&) { EXPECT_EQ(ev[0].inputTokens, 7); }},
        {"without a running total, the ordinal gives the turn id in its session; else the line's place in the file",
         {{{"ordinal", 7}, {"info", lastTurn({{"input_tokens", 1}})}}, turnContext("gpt-4o"),
          {{"payload", {{"ordinal", 8}, {"info", lastTurn({{"input_tokens", 1}})}}}},
          tokenCount(lastTurn({{"input_tokens", 1}}))},
         [](auto& ev, auto&) {
             ASSERT_EQ(ev.size(), 3u);
             EXPECT_EQ(ev[0].turnId, "rollout-t:turn_7");
             EXPECT_EQ(ev[1].turnId, "rollout-t:turn_8");
             EXPECT_EQ(ev[2].turnId, "rollout-t:turn_idx_3");
         }},
        {"cumulative block feeds the session usage",
         {tokenCount(lastTurn({{"input_tokens", 5}, {"output_tokens", 1}},
                              {{"total_token_usage", {{"input_tokens", 50}, {"output_tokens", 10}}}}))},
         [](auto&, auto& r) {
             EXPECT_EQ(r.sessionUsage.inputTokens, 50);
             EXPECT_EQ(r.sessionUsage.totalTokens, 60);
             EXPECT_EQ(r.sessionUsage.cachedTokens, 0);
         }},
        {"the line's timestamp is the event's", {tokenCount(lastTurn({{"input_tokens", 1}}))},
         [](auto& ev, auto&) {
             EXPECT_DOUBLE_EQ(ev[0].timestamp.secondsSince1970(),
                              Date::parseISO8601("2026-03-07T10:00:00Z")->secondsSince1970() + 0.5);
         }},
    };
    const Date now = *Date::parseISO8601("2026-03-07T12:00:00Z");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> texts;
        for (const auto& l : c.lines) texts.push_back(l.dump());
        // Broken lines after the case cost nothing.
        for (const char* bad : {"{\"info\":", "[1,", "\xFF\"model\""}) texts.push_back(bad);
        CodexRolloutDecoder decoder("rollout-t");
        CodexRolloutDecoder::RolloutContext rollout;
        std::vector<UsageEvent> events;
        for (size_t i = 0; i < texts.size(); ++i) {
            // As the reader hands lines over: padded for the parser.
            const std::string padded = texts[i] + std::string(JsonlTailReader::kLinePadding, '\0');
            const JsonlLine jsonl{std::string_view(padded.data(), texts[i].size()), i};
            if (auto turn = decoder.decode(jsonl, rollout, now, false)) events.push_back(std::move(turn->event));
        }
        c.check(events, decoder.report(rollout, now, now));
    }
}

TEST_F(CodexUsageProviderTest, KeepsModelQuotaAndContextAcrossReadsUntilTheFileIsReplaced) {
    const std::string path = sessions() + "/2026/03/07/rollout-k.jsonl";
    const Json limits = {{"primary", {{"used_percent", 40}}}};
    writeFile(path, line(turnContext("gpt-4o")) + line(tokenCount(lastTurn({{"input_tokens", 10}}), limits)));
    CodexUsageProvider provider({}, clockAt("2026-03-07T12:00:00Z"));
    ASSERT_EQ(provider.pollLatestEvents().size(), 1u);

    // A later read with neither model nor rate limits still knows both.
    appendFile(path, line(tokenCount(lastTurn({{"input_tokens", 20}}))));
    auto events = provider.pollLatestEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].modelId, "gpt-4o");
    EXPECT_EQ(events[0].quotaRemainingPercent, 60.0);
    EXPECT_EQ(events[0].turnId, "rollout-k:turn_idx_2");
    // A read of line ends only still replaces the report, with what the file said so far.
    appendFile(path, "\n\n");
    EXPECT_TRUE(provider.pollLatestEvents().empty());
    auto report = provider.latestBudgetReport();
    EXPECT_EQ(report->modelId, "gpt-4o");
    EXPECT_TRUE(report->quota.isAvailable());
    EXPECT_EQ(report->context.value()->tokensConsumed, 20);

    // Replaced: what the old file said is forgotten.
    writeFile(path, "\n");
    EXPECT_TRUE(provider.pollLatestEvents().empty());
    report = provider.latestBudgetReport();
    EXPECT_EQ(report->modelId, "gpt-5.6-terra");
    EXPECT_EQ(report->context.unavailableReason(), "Context unavailable");
    EXPECT_EQ(report->quota.unavailableReason(), "Quota unavailable");
}

TEST_F(CodexUsageProviderTest, HalfLinesAndRestartsAddNothingTwice) {
    const std::string path = sessions() + "/2026/03/07/rollout-r.jsonl";
    const std::string full = line(tokenCount(lastTurn({{"input_tokens", 1}}))) + line(tokenCount(lastTurn({{"input_tokens", 2}})));
    writeFile(path, full.substr(0, full.size() - 10));
    std::set<std::string> keys;
    {
        CodexUsageProvider provider({}, clockAt("2026-03-07T12:00:00Z"));
        for (auto& e : provider.pollLatestEvents()) keys.insert(e.deduplicationKey());
        EXPECT_EQ(keys.size(), 1u);
        writeFile(path, full);
        auto rest = provider.pollLatestEvents();
        ASSERT_EQ(rest.size(), 1u);
        EXPECT_EQ(rest[0].inputTokens, 2);
        keys.insert(rest[0].deduplicationKey());
    }
    CodexUsageProvider restarted({}, clockAt("2026-03-07T12:00:05Z"));
    std::set<std::string> again;
    for (auto& e : restarted.pollLatestEvents()) again.insert(e.deduplicationKey());
    EXPECT_EQ(again, keys);
}

TEST_F(CodexUsageProviderTest, ReEmittedCountsAndAForksCopyOfItsParentCountOnceOnTheParentsDay) {
    // The parent (1 October): two turns, each count written twice (the second
    // time with refreshed rate limits). The fork (2 October) names its parent
    // in its session_meta and begins with a copy of the parent's lines,
    // written anew, then runs a turn of its own.
    const int64_t parentTurns = 12400 + 15600, forkTurn = 30700;
    const Date day1 = *Date::parseISO8601("2025-10-01T00:00:00Z"), day2 = *Date::parseISO8601("2025-10-02T00:00:00Z"),
               day3 = *Date::parseISO8601("2025-10-03T00:00:00Z");
    struct Case {
        const char* name;
        bool forkReadLater;  // the fork appears while the parent is already recorded
    };
    for (const Case& c : {Case{"parent first, fork later", true}, Case{"both at a cold start", false}}) {
        SCOPED_TRACE(c.name);
        TempDir home("qvx");
        TempDir dataDir("qvs");
        UsageStore store(dataDir.path() + "/usage_store.json", clockAt("2025-10-02T12:00:00Z"));
        CodexUsageProvider provider(home.path(), clockAt("2025-10-02T12:00:00Z"));
        int recorded = 0;
        auto pollIntoStore = [&] {
            for (const auto& e : provider.pollLatestEvents()) recorded += store.record(e);
        };
        copyRollout(home.path(), "codex-forked", "p001", 3600, "2025/10/01");
        if (c.forkReadLater) {
            pollIntoStore();
            EXPECT_EQ(recorded, 2);
        }
        copyRollout(home.path(), "codex-forked", "f002", 60);
        pollIntoStore();
        EXPECT_EQ(recorded, 3);
        EXPECT_EQ(store.allEvents().size(), 3u);
        // The parent's turns on its day, the fork's own on the fork's.
        auto first = store.summary(day1, day2), second = store.summary(day2, day3);
        EXPECT_EQ(first.totalTokens, parentTurns);
        EXPECT_EQ(first.turnCount, 2);
        EXPECT_EQ(second.totalTokens, forkTurn);
        EXPECT_EQ(second.turnCount, 1);
        auto sessions = store.recentSessions(5);
        ASSERT_EQ(sessions.size(), 2u);
        EXPECT_EQ(sessions[0].id, "rollout-2025-10-02T11-00-00-0199a1b2-0000-7000-8000-00000000f002");
        EXPECT_EQ(sessions[0].totalTokens, forkTurn);
        EXPECT_EQ(sessions[1].totalTokens, parentTurns);
        // The fork's "last session" is its own turn: its running total began
        // at its parent's (30,000 input of which 26,000 cached, 700 output of
        // which 100 reasoning), also after a restart, and after a turn more
        // read on from the saved positions.
        auto expectOwnUsage = [](CodexUsageProvider& reader, int64_t total, int64_t input, int64_t cached,
                                 int64_t output, int64_t reasoning) {
            auto report = reader.latestBudgetReport();
            ASSERT_TRUE(report);
            EXPECT_EQ(report->sessionId, "rollout-2025-10-02T11-00-00-0199a1b2-0000-7000-8000-00000000f002");
            EXPECT_EQ(report->sessionUsage.totalTokens, total);
            EXPECT_EQ(report->sessionUsage.inputTokens, input);
            EXPECT_EQ(report->sessionUsage.cachedTokens, cached);
            EXPECT_EQ(report->sessionUsage.outputTokens, output);
            EXPECT_EQ(report->sessionUsage.reasoningTokens, reasoning);
            ASSERT_TRUE(report->cost);
            EXPECT_DOUBLE_EQ(report->cost->amountUSD,
                             *ModelRateCard::estimateCost("gpt-5-codex", input, output, cached, reasoning, std::nullopt));
        };
        expectOwnUsage(provider, forkTurn, 4000, 26000, 600, 100);
        // A restart reads both files again and adds nothing.
        CodexUsageProvider restarted(home.path(), clockAt("2025-10-02T12:00:05Z"));
        for (const auto& e : restarted.pollLatestEvents()) EXPECT_FALSE(store.record(e));
        expectOwnUsage(restarted, forkTurn, 4000, 26000, 600, 100);
        CodexUsageProvider resumed(home.path(), clockAt("2025-10-02T12:00:10Z"));
        resumed.restorePositions(restarted.savedPositions());
        appendFile(home.path() + "/.codex/sessions/2025/10/02/rollout-2025-10-02T11-00-00-0199a1b2-0000-7000-8000-00000000f002.jsonl",
                   line(tokenCount({{"total_token_usage", {{"input_tokens", 60000}, {"cached_input_tokens", 43000},
                                                           {"output_tokens", 1800}, {"reasoning_output_tokens", 610},
                                                           {"total_tokens", 61800}}},
                                    {"last_token_usage", {{"input_tokens", 3000}, {"cached_input_tokens", 2000},
                                                          {"output_tokens", 100}, {"reasoning_output_tokens", 10},
                                                          {"total_tokens", 3100}}}})));
        EXPECT_EQ(resumed.pollLatestEvents().size(), 1u);
        expectOwnUsage(resumed, forkTurn + 3100, 5000, 28000, 690, 110);
    }
}

TEST_F(CodexUsageProviderTest, RealRolloutsTwoSessionsWithEqualCountsAndAForkEachCount) {
    // Written by Codex CLI 0.172.0 against a stand-in model server that
    // answers every request with the same usage (1,000 input of which 200
    // cached, 150 output of which 50 reasoning): sessions 90e4 and ae48 ran
    // two turns each, so their running totals are equal turn by turn; ace9
    // is a fork of 90e4 (it points at its parent's history instead of
    // copying it) with one turn of its own.
    struct Case {
        const char* name;
        std::vector<const char*> sessions;
        int events;
    };
    const Case cases[] = {
        {"two sessions with equal counts", {"90e4", "ae48"}, 4},
        {"a session and its fork", {"90e4", "ace9"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home("qvx");
        TempDir dataDir("qvs");
        UsageStore store(dataDir.path() + "/usage_store.json", clockAt("2026-12-14T20:00:00Z"));
        int age = 600;
        for (const char* session : c.sessions) copyRollout(home.path(), "codex-real", session, age--, "2026/12/14");
        CodexUsageProvider provider(home.path(), clockAt("2026-12-14T20:00:00Z"));
        for (const auto& e : provider.pollLatestEvents()) store.record(e);
        auto day = store.summary(*Date::parseISO8601("2026-12-14T00:00:00Z"), *Date::parseISO8601("2026-12-15T00:00:00Z"));
        EXPECT_EQ(day.turnCount, c.events);
        EXPECT_EQ(day.totalTokens, 1150 * c.events);
        EXPECT_EQ(day.sessionCount, static_cast<int64_t>(c.sessions.size()));
        // Each turn: 800 fresh input at $1.25, 200 cached at $0.125, 100
        // output and 50 reasoning at $10 per million.
        ASSERT_TRUE(day.estimatedCostUSD);
        EXPECT_NEAR(*day.estimatedCostUSD, 0.002525 * c.events, 1e-9);
        // The newest session's "last session" is its own turns only: the
        // fork's running total (3,450) began at its parent's two turns.
        auto report = provider.latestBudgetReport();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->sessionUsage.totalTokens, c.events == 3 ? 1150 : 2300);
        ASSERT_TRUE(report->cost);
        EXPECT_NEAR(report->cost->amountUSD, c.events == 3 ? 0.002525 : 0.00505, 1e-9);
    }
}

// A clock that runs a hook whenever it is read: the test's way to act at a
// chosen point of a read.
class HookedClock final : public Clock {
public:
    explicit HookedClock(Date at) : at_(at) {}
    Date now() const override {
        if (hook) hook();
        return at_;
    }
    std::function<void()> hook;

private:
    Date at_;
};

TEST_F(CodexUsageProviderTest, AStopWhileAForksParentIsReadLosesNoTurnOfTheFork) {
    // The fork (ace9, one turn of its own) is read first; its first turn has
    // the parent's rollout (90e4, two turns) read, and the stop comes then.
    TempDir home("qvx");
    copyRollout(home.path(), "codex-real", "90e4", 600, "2026/12/14");
    const std::string fork = copyRollout(home.path(), "codex-real", "ace9", 60, "2026/12/14");
    auto clock = std::make_shared<HookedClock>(*Date::parseISO8601("2026-12-14T20:00:00Z"));
    CodexUsageProvider provider(home.path(), clock);
    bool stopped = false;
    clock->hook = [&] {
        if (!stopped && openInThisProcess(fork)) {
            stopped = true;
            provider.interrupt();
        }
    };
    std::set<std::string> keys;
    for (const auto& e : provider.pollLatestEvents()) keys.insert(e.deduplicationKey());
    ASSERT_TRUE(stopped) << "the read was not stopped inside the fork";
    // Monitoring stops (which ends the stop request); the next read goes on.
    provider.stopMonitoring();
    for (const auto& e : provider.pollLatestEvents()) keys.insert(e.deduplicationKey());
    EXPECT_EQ(keys.size(), 3u) << "the parent's two turns and the fork's own";
}

TEST_F(CodexUsageProviderTest, CachedInputAndReasoningAreBilledOnce) {
    // gpt-5: 1,200,000 input of which 1,000,000 cached, 50,000 output of
    // which 30,000 reasoning.
    copyRollout(testHome(), "codex-cached-reasoning", "c003", 60);
    TempDir dataDir("qvs");
    UsageStore store(dataDir.path() + "/usage_store.json", clockAt("2025-10-02T12:30:00Z"));
    CodexUsageProvider provider({}, clockAt("2025-10-02T12:30:00Z"));
    auto events = provider.pollLatestEvents();
    ASSERT_EQ(events.size(), 1u);
    for (const auto& e : events) store.record(e);
    const UsageEvent& e = events[0];
    EXPECT_EQ(e.modelId, "gpt-5");
    EXPECT_EQ(e.inputTokens, 200000);
    EXPECT_EQ(e.cachedTokens, 1000000);
    EXPECT_EQ(e.outputTokens, 20000);
    EXPECT_EQ(e.reasoningTokens, 30000);
    EXPECT_EQ(e.totalTokens, 1250000);
    // 200,000 × $1.25 + 1,000,000 × $0.125 + 50,000 × $10 per million = $0.875.
    ASSERT_TRUE(e.costEstimateUSD);
    EXPECT_NEAR(*e.costEstimateUSD, 0.875, 0.005);
    auto report = provider.latestBudgetReport();
    ASSERT_TRUE(report && report->cost);
    EXPECT_NEAR(report->cost->amountUSD, 0.875, 0.005);
    EXPECT_EQ(report->context.value()->tokensConsumed, 1250000);

    // The summary's counts add up to the turn's tokens once.
    auto summary = store.summary(*Date::parseISO8601("2025-10-02T00:00:00Z"), *Date::parseISO8601("2025-10-03T00:00:00Z"));
    EXPECT_EQ(summary.inputTokens + summary.cachedTokens + summary.outputTokens + summary.reasoningTokens, 1250000);
    EXPECT_EQ(summary.totalTokens, 1250000);
    EXPECT_NEAR(*summary.estimatedCostUSD, 0.875, 0.005);
}

TEST_F(CodexUsageProviderTest, ThePositionsRevisionMovesWithWhatWasReadOnly) {
    TempDir home("qvx");
    const std::string path = home.path() + "/.codex/sessions/2026/03/07/rollout-r.jsonl";
    writeFile(path, line(tokenCount(lastTurn({{"input_tokens", 1}}))));
    CodexUsageProvider provider(home.path(), clockAt("2026-03-07T10:00:00Z"));
    struct Step {
        const char* name;
        std::function<void()> change;
        bool moves;
    };
    const Step steps[] = {
        {"the first read", [] {}, true},
        {"nothing new", [] {}, false},
        {"half a line", [&] { appendFile(path, "{\"type\":"); }, true},
        {"nothing new after half a line", [] {}, false},
        {"the line's end", [&] { appendFile(path, "\"event_msg\"}\n"); }, true},
        {"a touch without a write", [&] { setModified(path, *Date::parseISO8601("2026-03-07T09:00:00Z")); }, true},
        {"nothing new after the touch", [] {}, false},
        {"the rollout deleted", [&] { std::filesystem::remove(path); }, true},
        {"nothing left", [] {}, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const uint64_t before = provider.positionsRevision();
        provider.pollLatestEvents();
        EXPECT_EQ(provider.positionsRevision() != before, step.moves);
    }
}

TEST_F(CodexUsageProviderTest, SavedPositionsCarryTheModelAndTheRunningTotalToTheNextStart) {
    const std::string path = sessions() + "/2026/03/07/rollout-p.jsonl";
    auto counts = [](int64_t total, int64_t last) {
        return tokenCount(lastTurn({{"input_tokens", last}}, {{"total_token_usage", {{"input_tokens", total}}}}));
    };
    writeFile(path, line(turnContext("gpt-4o")) + line(counts(100, 100)));
    Json saved;
    {
        CodexUsageProvider first({}, clockAt("2026-03-07T12:00:00Z"));
        ASSERT_EQ(first.pollLatestEvents().size(), 1u);
        saved = first.savedPositions();
    }
    ASSERT_TRUE(saved.is_array());
    ASSERT_EQ(saved.size(), 1u);

    // Written again with no new turn, then a turn: only that turn, on the model named before.
    appendFile(path, line(counts(100, 100)) + line(counts(160, 60)));
    CodexUsageProvider next({}, clockAt("2026-03-07T12:00:05Z"));
    next.restorePositions(saved);
    auto events = next.pollLatestEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].inputTokens, 60);
    EXPECT_EQ(events[0].modelId, "gpt-4o");

    // Positions of a file that was replaced since are not trusted.
    CodexUsageProvider afterReplace({}, clockAt("2026-03-07T12:00:10Z"));
    afterReplace.restorePositions(saved);
    const std::string replacement = path + ".new";
    writeFile(replacement, line(counts(100, 100)) + line(counts(160, 60)) + line(counts(170, 10)));
    std::filesystem::rename(replacement, path);
    EXPECT_EQ(afterReplace.pollLatestEvents().size(), 3u);

    // Entries that are not positions are passed over.
    CodexUsageProvider odd({}, clockAt("2026-03-07T12:00:10Z"));
    odd.restorePositions(Json::array({1, "x", Json{{"path", path}}, Json{{"path", path}, {"tail", "zz"}}}));
    odd.restorePositions(Json{{"not", "an array"}});
    EXPECT_EQ(odd.pollLatestEvents().size(), 3u);
}
