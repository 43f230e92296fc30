/*
 * Exercises UsageStore end to end against real files: deduplicated recording, session folding,
 * summaries by local day and the privacy-safe export. Persistence is a compact JSON file plus a
 * journal of one event JSON per line. A background saver appends to the journal, and a fold merges
 * the journal into the file. Stores are opened through the fixture with a ManualClock at kNoon. A
 * 1 ms interval makes saves prompt, and an hour's interval leaves saving to flush().
 * UsageStore::Faults injects load and write failures. Tests reopen paths, copy files aside, fork
 * and kill, or change files under a running store, then check that a restart loads exactly what
 * was recorded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Foundation/Clock.h"
#include "Foundation/Numbers.h"
#include "Foundation/Paths.h"
#include "Foundation/ThreadName.h"
#include "Foundation/Uuid.h"
#include "Usage/UsageFileCodec.h"
#include "Usage/UsageStore.h"
#include "Usage/UsageStoreSaveState.h"
#include "Usage/UsageReaderTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/Waiting.h"

using namespace quorvel;
using quorvel::test::ScopedTimeZone;
namespace fs = std::filesystem;
using Outcome = UsageStore::LoadOutcome;

namespace {

// LogCapture counts the store's messages under this category. Tests match a substring and expect
// exact counts, so a message said twice fails them.
constexpr const char* kStoreLog = "com.quorvel.app.usage.store";
// Largest int64, for sums that must saturate.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// 2026-12-14T12:00:00Z
const Date kNoon = Date::fromSecondsSince1970(1'797'249'600.0);

// The id, unless given, is "E-<session>-<turn>-<seconds since 1970>", so events differing in
// session, turn or time get distinct ids. Agent, session, turn and time always override `f`. The
// source defaults to "relay-hook".
UsageEvent event(AgentType agent, const std::string& session, std::optional<std::string> turn, Date at,
                 UsageEvent::Fields f = {}) {
    if (f.id.empty()) f.id = "E-" + session + "-" + turn.value_or("") + "-" + formatPlainDecimal(at.secondsSince1970());
    f.agentType = agent;
    f.sessionId = session;
    f.turnId = std::move(turn);
    f.timestamp = at;
    if (f.source.empty()) f.source = "relay-hook";
    return UsageEvent(std::move(f));
}

// Returns names sorted so comparisons with an expected list are stable. The list is empty when the
// directory cannot be listed.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Polls until the condition holds (up to several seconds).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Returns false once `limit` passes, so each use sits inside an ASSERT or EXPECT instead of
    // hanging the test.
    return test::waitUntil(condition, limit);
}

// Counts newline characters, so a torn last line without its newline is not counted.
size_t journalLines(const std::string& journal) {
    const std::string bytes = test::readFile(journal);
    return static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

// Each test gets the default store path and a ManualClock at kNoon, so today and the set-aside
// file names depend only on what the test sets.
class UsageStoreTest : public ::testing::Test {
protected:
    std::string path = paths::usageStorePath();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNoon);
    // Opens a new store on `path` as it stands at the call. Tests open several stores on one path
    // to read what another has put on disk.
    std::unique_ptr<UsageStore> open(std::chrono::milliseconds interval = UsageStore::kSaveInterval) {
        return std::make_unique<UsageStore>(path, clock, interval);
    }
};

} // namespace

// Flushes once and keeps the file's bytes, to show below that a refused duplicate writes nothing
// at all.
TEST_F(UsageStoreTest, RecordsOnceAndFoldsSessions) {
    auto store = open();
    const auto first = event(AgentType::claude, "s-1", "t-1", kNoon,
                             {.tokens = {.inputTokens = 100, .outputTokens = 20, .contextWindow = 1000},
                              .costEstimateUSD = 0.5,
                              .source = "relay-hook"});
    EXPECT_TRUE(store->record(first));
    store->flush();
    const std::string bytes = test::readFile(path);

    // Same key (agent, session, turn) from the hook path, whatever else differs:
    // dropped, nothing written.
    auto again = event(AgentType::claude, "s-1", "t-1", kNoon + 60,
                       {.id = "other", .tokens = {.inputTokens = 9}, .source = "relay-hook"});
    EXPECT_FALSE(store->record(again));
    // A refused record leaves nothing owed, so the flush that follows writes nothing.
    EXPECT_FALSE(store->hasUnsavedChanges());
    store->flush();
    EXPECT_EQ(test::readFile(path), bytes);
    EXPECT_EQ(store->allEvents().size(), 1u);

    // Another agent with the same session and turn is a new event of the same record.
    EXPECT_TRUE(store->record(event(AgentType::codex, "s-1", "t-1", kNoon - 30,
                                    {.tokens = {.inputTokens = 7}, .quotaRemainingPercent = 40})));
    // Without a turn id the key carries the timestamp and the stored total.
    EXPECT_TRUE(
        store->record(event(AgentType::claude, "s-1", std::nullopt, kNoon + 10, {.tokens = {.totalTokens = 5}})));
    // An empty turn counts as none, so this key equals the previous call's: time kNoon + 10 with
    // total 5.
    EXPECT_FALSE(store->record(event(AgentType::claude, "s-1", "", kNoon + 10, {.tokens = {.totalTokens = 5}})));
    // Only the total differs, 6 instead of 5, and with it the key.
    EXPECT_TRUE(
        store->record(event(AgentType::claude, "s-1", std::nullopt, kNoon + 10, {.tokens = {.totalTokens = 6}})));

    // Every event shares session s-1, so there is one record. Its total is 120 + 7 + 5 + 6 = 138
    // and its input 100 + 7. It takes the cost of the only event that has one and the quota from
    // the codex event. It keeps the first agent and start, though the codex event is 30 s older.
    auto sessions = store->recentSessions(10);
    ASSERT_EQ(sessions.size(), 1u);
    const auto& r = sessions[0];
    EXPECT_EQ(r.agentType, AgentType::claude);
    EXPECT_EQ(r.startedAt, kNoon);
    EXPECT_EQ(r.lastActiveAt, kNoon + 10);  // the older codex event moved nothing
    EXPECT_EQ(r.durationSeconds, 10.0);
    EXPECT_EQ(r.totalTokens, 120 + 7 + 5 + 6);
    EXPECT_EQ(r.inputTokens, 107);
    EXPECT_EQ(r.estimatedCostUSD, 0.5);
    EXPECT_EQ(r.contextWindow, 1000);
    EXPECT_EQ(r.quotaRemainingPercent, 40.0);
}

// A NaN or infinite cost refuses the event, with a log line for each and nothing recorded.
TEST_F(UsageStoreTest, RefusesNonFiniteCostsAndSaturatesSums) {
    auto store = open();
    test::LogCapture logs;
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_FALSE(store->record(event(AgentType::claude, "s", "nan", kNoon, {.costEstimateUSD = bad})));
    EXPECT_EQ(logs.count(kStoreLog, "not a finite number"), 2);
    EXPECT_TRUE(store->allEvents().empty());
    // The refused event's key was not taken.
    EXPECT_TRUE(store->record(event(AgentType::claude, "s", "nan", kNoon, {.costEstimateUSD = 1.0})));

    // Two inputs of kMax saturate the session, the day's summary, the per-agent entry and the
    // derived total, all at kMax.
    EXPECT_TRUE(store->record(event(AgentType::claude, "s", "big-1", kNoon, {.tokens = {.inputTokens = kMax}})));
    EXPECT_TRUE(store->record(event(AgentType::claude, "s", "big-2", kNoon, {.tokens = {.inputTokens = kMax}})));
    EXPECT_EQ(store->recentSessions(1).at(0).inputTokens, kMax);
    auto today = store->todaySummary();
    EXPECT_EQ(today.inputTokens, kMax);
    EXPECT_EQ(today.totalTokens, kMax);
    EXPECT_EQ(today.byAgent.at("claude").inputTokens, kMax);
}

// Four events with extreme values: microsecond fractions, 0.1 + 0.2, negative and kMax counts, raw
// high bytes and quotes in a session id, and an event without a turn. Destroying the first store
// writes them out, and reopening must return equal events in recording order.
TEST_F(UsageStoreTest, TheFileOfOneRunLoadsInTheNextWithEveryValueEqual) {
    std::vector<UsageEvent> recorded = {
        event(AgentType::claude, "s-1", "t-1", Date::fromSecondsSince1970(1'797'249'600.123456),
              {.modelId = "claude-sonnet-4-5",
               .tokens = {.inputTokens = 1,
                          .outputTokens = 2,
                          .cachedTokens = 3,
                          .cacheWriteTokens = 4,
                          .reasoningTokens = 5,
                          .totalTokens = 15,
                          .contextWindow = 200'000},
               .costEstimateUSD = 0.1 + 0.2,
               .quotaRemainingPercent = 33.3}),
        event(AgentType::codex, "s-2", std::nullopt, Date::fromSecondsSince1970(1'797'249'601.7)),
        event(AgentType::opencode, "\"quoted\"/\xC3\xA9", "t", Date::fromSecondsSince1970(1'797'000'000.000001),
              {.tokens = {.inputTokens = -4, .totalTokens = kMax}, .costEstimateUSD = 1e-12}),
        event(AgentType::custom, "s-1", "t-9", Date::fromSecondsSince1970(1'797'249'599.5),
              {.tokens = {.outputTokens = 0}}),
    };
    {
        auto store = open();
        for (const auto& e : recorded) ASSERT_TRUE(store->record(e));
    }  // closing the store saves what is left
    auto reopened = open();
    EXPECT_EQ(reopened->loadOutcome(), Outcome::loaded);
    EXPECT_EQ(reopened->allEvents(), recorded);
    auto sessions = reopened->recentSessions(10);
    // There are three sessions, since s-1 holds both the claude and the custom event. Newest
    // activity comes first: s-2 at ...601.7, then s-1 at ...600.123456, then the opencode session.
    // The custom event at ...599.5 is older and moves neither end of s-1. s-1's total stays 15,
    // because the custom event's 0 output derives no total.
    ASSERT_EQ(sessions.size(), 3u);
    auto fresh = open();  // loads the same file again
    EXPECT_EQ(fresh->recentSessions(10), sessions);
    EXPECT_EQ(sessions[0].id, "s-2");
    EXPECT_EQ(sessions[1].id, "s-1");
    EXPECT_EQ(sessions[1].lastActiveAt, Date::fromSecondsSince1970(1'797'249'600.123456));
    EXPECT_EQ(sessions[1].startedAt, Date::fromSecondsSince1970(1'797'249'600.123456));
    EXPECT_EQ(sessions[1].totalTokens, 15);
    // Known keys survive the restart.
    EXPECT_FALSE(reopened->record(recorded[1]));

    // Compact JSON, schema 1, dates as seconds since 2001.
    const std::string bytes = test::readFile(path);
    // No blank or newline anywhere: the file is written compact.
    EXPECT_EQ(bytes.find_first_of(" \n"), std::string::npos);
    auto json = parseJson(bytes);
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["schemaVersion"], 1);
    // Dates are stored as seconds since 1970 minus Date::kReferenceDateOffset.
    EXPECT_EQ((*json)["events"][1]["timestamp"].get<double>(), 1'797'249'601.7 - Date::kReferenceDateOffset);
    EXPECT_EQ((*json)["sessions"]["s-2"]["startedAt"].get<double>(), 1'797'249'601.7 - Date::kReferenceDateOffset);
    // One key per event, four in all.
    EXPECT_EQ((*json)["seenKeys"].size(), 4u);
}

// Each event's text in the journal (newline-terminated) and in the folded file must equal dumpJson
// of its own toJson, byte for byte. The cases cover escapes, raw high bytes, -0.0, 1e300, tiny
// fractions and a date before 1970. Each session appears as "<id>":<record JSON>.
TEST_F(UsageStoreTest, FileAndJournalHoldTheRecordsOwnJsonText) {
    const UsageEvent cases[] = {
        event(AgentType::claude, "plain", "t", Date::fromSecondsSince1970(1'797'249'600.0),
              {.modelId = "m", .tokens = {.inputTokens = kMax, .outputTokens = -1}, .costEstimateUSD = 0.1 + 0.2}),
        event(AgentType::codex, "esc\"aped\\/\t\x01", "\xC3\xA9\xE2\x80\x94", Date::fromSecondsSince1970(0.000001),
              {.tokens = {.cachedTokens = 0}, .costEstimateUSD = -0.0, .quotaRemainingPercent = 1e-12}),
        event(AgentType::gemini, "broken\xFF\xFEutf8", std::nullopt, Date::fromSecondsSince1970(-5e9),
              {.tokens = {.totalTokens = std::numeric_limits<int64_t>::min(), .contextWindow = 0},
               .costEstimateUSD = 1e300}),
    };
    // A 1 ms interval makes the saver append promptly. Once nothing is owed, the journal holds
    // every event.
    auto store = open(std::chrono::milliseconds(1));
    for (const auto& e : cases) ASSERT_TRUE(store->record(e));
    ASSERT_TRUE(eventually([&] { return !store->hasUnsavedChanges(); }));
    const std::string journal = test::readFile(store->journalPath());
    for (const auto& e : cases) EXPECT_NE(journal.find(dumpJson(e.toJson()) + "\n"), std::string::npos) << e.sessionId;
    // The fold then writes the file that the next checks read.
    store->flush();
    const std::string file = test::readFile(path);
    for (const auto& e : cases) EXPECT_NE(file.find(dumpJson(e.toJson())), std::string::npos) << e.sessionId;
    for (const auto& r : store->recentSessions(10))
        EXPECT_NE(file.find(dumpJson(Json(r.id)) + ":" + dumpJson(r.toJson())), std::string::npos) << r.id;
}

// Loads one hand-written file per case and checks the outcome, the event count, one log line and
// whether the file was rewritten. `file` builds the layout from an optional version member, one
// event, session s and the key claude_s_t.
TEST_F(UsageStoreTest, LoadTable) {
    auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    const std::string ev = R"({"id":"e1","agentType":"claude","sessionId":"s","turnId":"t","inputTokens":5,"timestamp":800000000.5,"source":"relay-hook"})";
    const std::string rec = R"({"id":"s","agentType":"claude","startedAt":800000000.5,"lastActiveAt":800000000.5,"durationSeconds":0,"totalTokens":5,"inputTokens":5,"outputTokens":0,"cachedTokens":0,"cacheWriteTokens":0,"reasoningTokens":0})";
    auto file = [&](const std::string& version, const std::string& event, const std::string& extra = "") {
        return "{" + version + R"("events":[)" + event + R"(],"sessions":{"s":)" + rec + R"(},"seenKeys":["claude_s_t"])" +
               extra + "}";
    };
    struct Case {
        const char* name;
        std::string bytes;
        Outcome outcome;
        size_t events;
        const char* log;
    };
    // A schemaVersion of 1, 1.0 or 7 loads and is logged with its number. A missing version, or
    // one of another type such as the text "1", is read as legacy and migrated. Anything malformed
    // anywhere makes the whole file unreadable, and no events are kept.
    const Case cases[] = {
        {"current", file(R"("schemaVersion":1,)", ev), Outcome::loaded, 1,
         "Loaded 1 usage events across 1 sessions from disk (schema v1)"},
        {"unknown version", file(R"("schemaVersion":7,)", ev), Outcome::loaded, 1,
         "Loaded 1 usage events across 1 sessions from disk (schema v7)"},
        {"unknown members", file(R"("schemaVersion":1,"extra":[1,{"a":null}],)", ev, R"(,"more":true)"),
         Outcome::loaded, 1, "Loaded 1"},
        {"legacy", file("", ev), Outcome::migrated, 1, "Migrated 1 usage events from legacy schema to schema v1"},
        {"version of another type", file(R"("schemaVersion":"1",)", ev), Outcome::migrated, 1, "Migrated 1"},
        {"null optionals", file(R"("schemaVersion":1,)", R"({"id":"e1","agentType":"claude","sessionId":"s","turnId":null,"modelId":null,"inputTokens":null,"costEstimateUSD":null,"timestamp":1,"source":"x"})"),
         Outcome::loaded, 1, "Loaded 1"},
        {"integral float for an integer", file(R"("schemaVersion":1.0,)", R"({"id":"e1","agentType":"claude","sessionId":"s","inputTokens":5.0,"timestamp":1,"source":"x"})"),
         Outcome::loaded, 1, "Loaded 1"},
        {"broken JSON", file(R"("schemaVersion":1,)", ev).substr(0, 60), Outcome::unreadable, 0, nullptr},
        {"empty file", "", Outcome::unreadable, 0, nullptr},
        {"not an object", "[1,2,3]", Outcome::unreadable, 0, nullptr},
        {"trailing garbage", file(R"("schemaVersion":1,)", ev) + "x", Outcome::unreadable, 0, nullptr},
        {"unknown agent", file(R"("schemaVersion":1,)", R"({"id":"e1","agentType":"Claude","sessionId":"s","timestamp":1,"source":"x"})"),
         Outcome::unreadable, 0, nullptr},
        {"missing required key", file(R"("schemaVersion":1,)", R"({"id":"e1","agentType":"claude","timestamp":1,"source":"x"})"),
         Outcome::unreadable, 0, nullptr},
        {"wrong type", file(R"("schemaVersion":1,)", R"({"id":"e1","agentType":"claude","sessionId":"s","inputTokens":"5","timestamp":1,"source":"x"})"),
         Outcome::unreadable, 0, nullptr},
        {"fractional integer", file(R"("schemaVersion":1,)", R"({"id":"e1","agentType":"claude","sessionId":"s","inputTokens":5.5,"timestamp":1,"source":"x"})"),
         Outcome::unreadable, 0, nullptr},
        {"integer beyond 64 bits", file(R"("schemaVersion":1,)", R"({"id":"e1","agentType":"claude","sessionId":"s","inputTokens":9223372036854775808,"timestamp":1,"source":"x"})"),
         Outcome::unreadable, 0, nullptr},
        {"number beyond double", file(R"("schemaVersion":1,)", R"({"id":"e1","agentType":"claude","sessionId":"s","costEstimateUSD":1e999,"timestamp":1,"source":"x"})"),
         Outcome::unreadable, 0, nullptr},
        {"null required", file(R"("schemaVersion":1,)", R"({"id":null,"agentType":"claude","sessionId":"s","timestamp":1,"source":"x"})"),
         Outcome::unreadable, 0, nullptr},
        {"sessions of the wrong type", R"({"schemaVersion":1,"events":[],"sessions":[],"seenKeys":[]})", Outcome::unreadable, 0, nullptr},
        {"a key that is not text", R"({"schemaVersion":1,"events":[],"sessions":{},"seenKeys":[1]})", Outcome::unreadable, 0, nullptr},
        {"missing seenKeys", R"({"schemaVersion":1,"events":[],"sessions":{}})", Outcome::unreadable, 0, nullptr},
        // An unknown member is still checked as JSON, but never deeper than
        // the system reads: a million levels used to overflow the stack.
        {"unknown member nested a million levels", file(R"("schemaVersion":1,)", ev, ",\"deep\":" + nested(1'000'000)),
         Outcome::unreadable, 0, nullptr},
        {"unknown member nested to the bound", file(R"("schemaVersion":1,)", ev, ",\"deep\":" + nested(kMaxJsonDepth - 1)),
         Outcome::loaded, 1, "Loaded 1"},
        {"unknown member nested past the bound", file(R"("schemaVersion":1,)", ev, ",\"deep\":" + nested(kMaxJsonDepth)),
         Outcome::unreadable, 0, nullptr},
        // An event's unknown member is skipped without a walk of its own.
        {"an event's unknown member nested a million levels",
         file(R"("schemaVersion":1,)", R"({"id":"e1","agentType":"claude","sessionId":"s","timestamp":1,"source":"x","deep":)" + nested(1'000'000) + "}"),
         Outcome::loaded, 1, "Loaded 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh directory, so no file or journal from an earlier case is read.
        test::TempDir dir("qvs");
        path = dir.path() + "/usage_store.json";
        test::writeFile(path, c.bytes);
        test::LogCapture logs;
        auto store = open();
        EXPECT_EQ(store->loadOutcome(), c.outcome);
        EXPECT_EQ(store->allEvents().size(), c.events);
        if (c.log) {
            EXPECT_EQ(logs.count(kStoreLog, c.log), 1);
        }
        // Migration writes the file again straight away in the current layout. Every other
        // outcome, unreadable included, leaves the bytes untouched.
        if (c.outcome == Outcome::migrated) {
            // Rewritten at once in the current layout, with the same content.
            auto json = parseJson(test::readFile(path));
            ASSERT_TRUE(json);
            EXPECT_EQ((*json)["schemaVersion"], 1);
            EXPECT_EQ((*json)["events"].size(), 1u);
            EXPECT_EQ((*json)["seenKeys"], Json::parse(R"(["claude_s_t"])"));
        } else {
            EXPECT_EQ(test::readFile(path), c.bytes) << "a load leaves the file alone";
        }
        // The loaded file's key blocks the same claude event, while a codex event with the same
        // session and turn is new. The next save writes schema 1, even over a file that said 7.
        if (c.outcome == Outcome::loaded) {
            EXPECT_FALSE(store->record(event(AgentType::claude, "s", "t", kNoon)));  // key from the file
            EXPECT_TRUE(store->record(event(AgentType::codex, "s", "t", kNoon)));
            store->flush();
            EXPECT_EQ(Json::parse(test::readFile(path))["schemaVersion"], 1);
        }
    }
}

// An unreadable file stays in place until the first save, which renames it to
// <path>.unreadable-<whole seconds of the clock>. The clock's 1797249600.75 gives -1797249600, and
// because that name is taken, -1 is appended. The second save sets nothing aside again.
TEST_F(UsageStoreTest, AnUnreadableFileIsSetAsideBeforeTheFirstSave) {
    test::makeDirs(paths::dataDirectory());
    const std::string broken = R"({"schemaVersion":1,"events":[{"agentType":"gpt"}],"sessions":{},"seenKeys":[]})";
    test::writeFile(path, broken);
    clock->set(Date::fromSecondsSince1970(1'797'249'600.75));
    // A name already taken is not overwritten either.
    test::writeFile(path + ".unreadable-1797249600", "older");
    {
        auto store = open();
        EXPECT_EQ(store->loadOutcome(), Outcome::unreadable);
        EXPECT_TRUE(store->allEvents().empty());
        EXPECT_EQ(test::readFile(path), broken);
        EXPECT_TRUE(store->record(event(AgentType::claude, "s", "t", kNoon)));
        store->flush();
        EXPECT_TRUE(store->record(event(AgentType::claude, "s", "t2", kNoon)));
        store->flush();
    }
    // Three files: the new store, the older file left as it was, and the set-aside original.
    EXPECT_EQ(filesIn(paths::dataDirectory()),
              (std::vector<std::string>{"usage_store.json", "usage_store.json.unreadable-1797249600",
                                        "usage_store.json.unreadable-1797249600-1"}));
    EXPECT_EQ(test::readFile(path + ".unreadable-1797249600-1"), broken);
    EXPECT_EQ(test::readFile(path + ".unreadable-1797249600"), "older");
    // Both recorded events load from the file written after the set-aside.
    EXPECT_EQ(open()->allEvents().size(), 2u);
}

// A load that fails for lack of memory, or on open or read, leaves the store deferred rather than
// unreadable. It records in memory and in the journal, keeps the file as it was, and retries the
// load at each save until one succeeds.
TEST_F(UsageStoreTest, AFileThatCannotBeLoadedForLackOfResourcesIsKeptAndLoadedLater) {
    test::makeDirs(paths::dataDirectory());
    const std::string good =
        R"({"schemaVersion":1,"events":[{"id":"e1","agentType":"claude","sessionId":"s","turnId":"old","inputTokens":5,"timestamp":800000000.5,"source":"relay-hook"}],)"
        R"("sessions":{"s":{"id":"s","agentType":"claude","startedAt":800000000.5,"lastActiveAt":800000000.5,"durationSeconds":0,"totalTokens":5,"inputTokens":5,"outputTokens":0,"cachedTokens":0,"cacheWriteTokens":0,"reasoningTokens":0}},"seenKeys":["claude_s_old"]})";
    struct Case {
        const char* name;
        UsageStore::LoadFault fault;
        const char* log;
    };
    const Case cases[] = {
        {"out of memory", UsageStore::LoadFault::outOfMemory, "Not enough memory to read"},
        {"open error", UsageStore::LoadFault::openError, "Could not open"},
        {"read error", UsageStore::LoadFault::readError, "Could not read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(path, good);
        bool failing = true;
        int attempts = 0;
        // Counts each load attempt and reports the case's fault while `failing` is set.
        auto faults = [&] {
            ++attempts;
            return failing ? c.fault : UsageStore::LoadFault::none;
        };
        test::LogCapture logs;
        {
            auto store = std::make_unique<UsageStore>(path, clock, std::chrono::milliseconds(1),
                                                      UsageStore::kJournalFoldMinimum,
                                                      UsageStore::Faults{.load = faults});
            EXPECT_EQ(store->loadOutcome(), Outcome::deferred);
            EXPECT_EQ(logs.count(kStoreLog, c.log), 1);
            // Recording goes on in memory and in the journal; nothing touches the file.
            EXPECT_TRUE(store->record(event(AgentType::claude, "s", "new", kNoon, {.tokens = {.inputTokens = 7}})));
            EXPECT_FALSE(store->record(event(AgentType::claude, "s", "new", kNoon)));
            store->flush();
            store->flush();
            // One attempt at construction and one per flush make at least 3.
            EXPECT_GE(attempts, 3) << "each save tries the load again";
            EXPECT_EQ(test::readFile(path), good);
            EXPECT_EQ(filesIn(paths::dataDirectory()),
                      (std::vector<std::string>{"usage_store.json", "usage_store.json.journal"}));
            // Nothing is owed, because the journal holds the new event even though the file was
            // not written.
            EXPECT_FALSE(store->hasUnsavedChanges());
            EXPECT_EQ(store->todaySummary().inputTokens, 7);
            EXPECT_EQ(logs.count(kStoreLog, c.log), 1) << "the failure is logged once";
            EXPECT_EQ(logs.count(kStoreLog, "Failed to save"), 0);

            // Once the file can be read it is loaded and what came meanwhile joins it.
            failing = false;
            store->flush();
            EXPECT_EQ(store->loadOutcome(), Outcome::loaded);
            EXPECT_FALSE(store->hasUnsavedChanges());
            EXPECT_EQ(logs.count(kStoreLog, "Loaded 1 usage events across 1 sessions from disk (schema v1)"), 1);
            EXPECT_FALSE(store->record(event(AgentType::claude, "s", "old", kNoon)));  // key from the file
            // 5 from the file's event plus the 7 recorded while the load was deferred.
            EXPECT_EQ(store->recentSessions(1).at(0).inputTokens, 12);
        }
        // The fold at close merged both into the file, the file's event first, and removed the
        // journal.
        auto reopened = open();
        ASSERT_EQ(reopened->allEvents().size(), 2u);
        EXPECT_EQ(reopened->allEvents()[0].id, "e1");
        EXPECT_EQ(reopened->allEvents()[1].turnId, "new");
        EXPECT_EQ(filesIn(paths::dataDirectory()), std::vector<std::string>{"usage_store.json"});
    }

    // Still failing when the app stops: the file stays as it was, and what
    // came meanwhile waits in the journal for the next start.
    test::writeFile(path, good);
    {
        // Here the load never succeeds during the store's life. At close the file must stay as it
        // was, and the event must wait in the journal.
        auto store = std::make_unique<UsageStore>(
            path, clock, UsageStore::kSaveInterval, UsageStore::kJournalFoldMinimum,
            UsageStore::Faults{.load = [] { return UsageStore::LoadFault::outOfMemory; }});
        store->record(event(AgentType::claude, "s", "kept", kNoon));
    }
    EXPECT_EQ(test::readFile(path), good);
    // The next start loads the file and replays the journal: 2 events, the journaled one last.
    auto next = open();
    EXPECT_EQ(next->allEvents().size(), 2u);
    EXPECT_EQ(next->allEvents().back().turnId, "kept");
}

// A save killed midway (kill -9) leaves a temporary as large as the store.
TEST_F(UsageStoreTest, TemporariesLeftByAKilledSaveAreRemovedAtStart) {
    // Leftover files named <path>.tmp-<anything> are removed when the store starts, whatever
    // follows the prefix. Set-aside .unreadable files are kept.
    test::makeDirs(paths::dataDirectory());
    test::writeFile(path + ".tmp-999999999-Ab12Cd", std::string(4096, 'x'));
    test::writeFile(path + ".tmp-Xy34Zw", std::string(4096, 'x'));
    test::writeFile(path + ".unreadable-1797249600", "kept");
    {
        auto store = open();
        EXPECT_TRUE(store->record(event(AgentType::claude, "s", "t", kNoon)));
        store->flush();
    }
    // No name containing .tmp- remains, the save's own temporaries included.
    for (const auto& name : filesIn(paths::dataDirectory())) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    EXPECT_EQ(test::readFile(path + ".unreadable-1797249600"), "kept");
    EXPECT_EQ(open()->allEvents().size(), 1u);
}

TEST_F(UsageStoreTest, FilesOfAnySizeLayoutAndMemberOrderLoadTheSame) {
    // More than one read window (4 MiB) of events, with ids the store packs and
    // ids it keeps as texts, and texts whose escapes and brackets the loader's
    // scanner must step over.
    std::vector<UsageEvent> recorded;
    // 16,000 events go into sessions of 700 each, and i / 700 gives 23 sessions. Some session ids
    // end in a quote and brackets, and every 11th event has no turn. Token, cost and quota fields
    // vary by residue, so both present and absent forms appear.
    for (int i = 0; i < 16'000; ++i) {
        std::string id = makeUuid();
        if (i % 4 == 1) std::transform(id.begin(), id.end(), id.begin(), [](char c) { return char(std::tolower(c)); });
        if (i % 4 == 2) id[0] = 'a', id[1] = 'B';
        if (i % 4 == 3) id = "id \"" + std::to_string(i) + "\" \\ }{][ \xC3\xA9 \t";
        const bool log = i % 3 == 0;
        recorded.push_back(
            event(i % 5 == 0 ? AgentType::codex : AgentType::claude,
                  "session-" + std::to_string(i / 700) + (i % 7 == 0 ? "-\"}]" : ""),
                  i % 11 == 0 ? std::nullopt : std::optional<std::string>("msg_" + std::to_string(i) + "}\\\""),
                  kNoon + double(i) * 0.25,
                  {.id = id,
                   .modelId = i % 2 ? std::optional<std::string>("claude-sonnet-4-5") : std::nullopt,
                   .tokens = {.inputTokens = int64_t(i) * 1'000'003,
                              .outputTokens = i % 13 == 0 ? std::optional<int64_t>() : int64_t(-i),
                              .cachedTokens = kMax - i},
                   .costEstimateUSD = i % 3 ? std::optional<double>(0.1 * i) : std::nullopt,
                   .quotaRemainingPercent = i % 17 == 0 ? std::optional<double>(12.5) : std::nullopt,
                   .source = log ? "claude-project-log" : "relay-hook"}));
    }
    {
        // With an hour's interval nothing is folded before the store closes, which writes the
        // whole set as one file.
        auto store = open(std::chrono::hours(1));
        for (const auto& e : recorded) ASSERT_TRUE(store->record(e));
    }
    const std::string written = test::readFile(path);
    // 5u << 20 is 5 MiB, more than one read window.
    ASSERT_GT(written.size(), 5u << 20);
    std::vector<SessionUsageRecord> sessions;
    UsageSummary today;
    {
        // Gone before the cases write the file: a running store saves again
        // over a usage file another program replaced.
        auto reference = open(std::chrono::hours(1));
        ASSERT_EQ(reference->allEvents(), recorded);
        sessions = reference->recentSessions(1000);
        today = reference->todaySummary();
    }

    const Json json = Json::parse(written);
    // The extra key opencode_kept_without_event belongs to no event. It equals the key of `keyed`
    // below.
    Json keys = json["seenKeys"];
    keys.push_back("opencode_kept_without_event");
    // 5 MiB of '}' inside a string of an unknown member: the scanner must treat it as text, not as
    // structure.
    const std::string big(5u << 20, '}');  // an unknown member larger than a read window
    auto member = [](const char* name, const Json& value) { return dumpJson(Json(name)) + ":" + dumpJson(value); };
    struct Case {
        const char* name;
        std::string bytes;
        bool keptKey;  // the file holds a key without an event
    };
    // The same content comes in four layouts. They are the file as written, indented, members
    // reordered with unknown ones and the version last, and events given twice, where the later
    // member must win.
    const Case cases[] = {
        {"as written", written, false},
        {"pretty", json.dump(2), false},
        {"keys first, unknown members, version last",
         "{" + member("seenKeys", keys) + ",\n " + member("other", Json::array({big, Json::object({{"a", nullptr}})})) +
             ", " + member("sessions", json["sessions"]) + ",\t" + member("events", json["events"]) + "," +
             member("schemaVersion", 1) + "}",
         true},
        {"events twice (the last holds)",
         "{" + member("events", Json::array()) + "," + member("seenKeys", keys) + "," + member("events", json["events"]) +
             "," + member("sessions", json["sessions"]) + "," + member("schemaVersion", 1) + "}",
         true},
    };
    const UsageEvent keyed = event(AgentType::opencode, "kept", "without_event", kNoon);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(path, c.bytes);
        {
            // Each layout must load the same events, sessions and day summary as the reference
            // store.
            auto store = open(std::chrono::hours(1));
            ASSERT_EQ(store->loadOutcome(), Outcome::loaded);
            EXPECT_EQ(store->allEvents(), recorded);
            EXPECT_EQ(store->recentSessions(1000), sessions);
            EXPECT_EQ(store->todaySummary(), today);
            // Every 997th event, offered again, is refused as known.
            for (size_t i = 0; i < recorded.size(); i += 997) EXPECT_FALSE(store->record(recorded[i])) << i;
            // `keyed` is new unless the file carried its key without an event.
            EXPECT_EQ(store->record(keyed), !c.keptKey);
            store->flush();
        }
        // The fold keeps every key: the events' own and those without an event.
        auto folded = Json::parse(test::readFile(path));
        // After the fold the keys are the file's own plus keyed's, with none duplicated, so the
        // set and the array have the same size.
        std::set<std::string> before(json["seenKeys"].begin(), json["seenKeys"].end());
        before.insert(keyed.deduplicationKey());
        const std::set<std::string> after(folded["seenKeys"].begin(), folded["seenKeys"].end());
        EXPECT_EQ(after, before);
        EXPECT_EQ(folded["seenKeys"].size(), before.size());
        // One more event only when `keyed` was accepted.
        EXPECT_EQ(folded["events"].size(), recorded.size() + (c.keptKey ? 0 : 1));
    }
}

// Runs each event variant through UsageEvent::fromJson and through UsageFileCodec::decode of a
// file holding just that event. Either both accept it with equal events, or both refuse. The
// variants include escaped member names, numbers past int64 or written with an exponent, a missing
// source, nulls and wrong types.
TEST_F(UsageStoreTest, DecoderAgreesWithTheRecordReaders) {
    // Every variant either loads in both readers with equal results or in neither.
    const char* variants[] = {
        R"({"id":"a","agentType":"codex","sessionId":"s","timestamp":12.5,"source":"x"})",
        R"({"id":"a","agentType":"codex","sessionId":"s","timestamp":12,"source":"x","unknown":{"deep":[1,2]}})",
        R"({"id":"a\u00e9\n","agentType":"codex","sessionId":"s\"","turnId":"t","modelId":"m","inputTokens":-1,"outputTokens":18446744073709551615,"timestamp":1,"source":"x"})",
        R"({"id":"a","agentType":"codex","sessionId":"s","cachedTokens":9223372036854775807,"cacheWriteTokens":-9223372036854775808,"timestamp":1,"source":"x"})",
        R"({"id":"a","agentType":"codex","sessionId":"s","reasoningTokens":1e3,"contextWindow":2.5e5,"timestamp":1e9,"source":"x"})",
        R"({"id":"a","agentType":"codex","sessionId":"s","costEstimateUSD":5,"quotaRemainingPercent":-0.0,"timestamp":-1e-7,"source":"x"})",
        R"({"id":"a","agentType":"codex","sessionId":"s","totalTokens":true,"timestamp":1,"source":"x"})",
        R"({"id":"a","agentType":"codex","sessionId":"s","timestamp":"1","source":"x"})",
        R"({"id":"a","agentType":"codex","sessionId":"s","timestamp":1})",
        R"({"id":"a","agentType":"codex","sessionId":"s","modelId":7,"timestamp":1,"source":"x"})",
        R"({"id":"a","agentType":null,"sessionId":"s","timestamp":1,"source":"x"})",
        R"({"id":"a","agentType":"codex","sessionId":"s","contextWindow":1e19,"timestamp":1,"source":"x"})",
        R"(["a"])",
        R"({"\u0069d":"a","agentType":"codex","session\u0049d":"s","timestamp":1,"source":"x\\"})",
        R"({"id\"":"a","agentType":"codex","sessionId":"s","timestamp":1,"source":"x"})",
    };
    for (const char* variant : variants) {
        SCOPED_TRACE(variant);
        std::optional<UsageEvent> expected;
        try {
            expected = UsageEvent::fromJson(Json::parse(variant));
        } catch (const std::exception&) {
        }
        auto decoded = UsageFileCodec::decode(std::string(R"({"schemaVersion":1,"events":[)") + variant +
                                          R"(],"sessions":{},"seenKeys":[]})");
        ASSERT_EQ(decoded.has_value(), expected.has_value());
        if (expected) {
            EXPECT_EQ(decoded->format.events.at(0), *expected);
        }
    }
    // Session records likewise, through a record's own JSON.
    SessionUsageRecord record = foldUsageEvent(std::nullopt, event(AgentType::gemini, "g", "t", kNoon,
                                                                   {.tokens = {.inputTokens = 3, .contextWindow = 9},
                                                                    .costEstimateUSD = 0.25,
                                                                    .quotaRemainingPercent = 1.5}));
    // A record's own JSON, used as a session entry, decodes to an equal record. Because
    // schemaVersion is present, the file is not legacy.
    auto decoded = UsageFileCodec::decode(R"({"schemaVersion":1,"events":[],"sessions":{"g":)" + dumpJson(record.toJson()) +
                                      R"(},"seenKeys":[]})");
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->legacy);
    EXPECT_EQ(decoded->format.sessions.at("g"), record);
}

// Four events in three sessions give 3 sessions and 4 turns. The total 26 is 10 + 10 + 5 + 1:
// cached and cache-write tokens stay out of it, while the reasoning token counts.
TEST_F(UsageStoreTest, SummariesCountSessionsAndTurnsPerAgent) {
    auto store = open();
    store->record(event(AgentType::claude, "a", "1", kNoon, {.tokens = {.inputTokens = 10, .cachedTokens = 100}}));
    store->record(event(AgentType::claude, "a", "2", kNoon, {.tokens = {.inputTokens = 10}, .costEstimateUSD = 0.25}));
    store->record(event(AgentType::claude, "b", "1", kNoon, {.tokens = {.outputTokens = 5}}));
    store->record(event(AgentType::codex, "c", "1", kNoon, {.tokens = {.cacheWriteTokens = 4, .reasoningTokens = 1}}));
    auto s = store->todaySummary();
    EXPECT_EQ(s.sessionCount, 3);
    EXPECT_EQ(s.turnCount, 4);
    EXPECT_EQ(s.totalTokens, 26);
    EXPECT_EQ(s.cachedTokens, 100);
    EXPECT_EQ(s.cacheWriteTokens, 4);
    EXPECT_EQ(s.estimatedCostUSD, 0.25);
    ASSERT_EQ(s.byAgent.size(), 2u);
    EXPECT_EQ(s.byAgent.at("claude").sessionCount, 2);
    EXPECT_EQ(s.byAgent.at("claude").turnCount, 3);
    EXPECT_EQ(s.byAgent.at("claude").estimatedCostUSD, 0.25);
    EXPECT_EQ(s.byAgent.at("codex").sessionCount, 1);
    EXPECT_EQ(s.byAgent.at("codex").turnCount, 1);
    // No codex event has a cost, so its estimate is absent rather than 0.
    EXPECT_EQ(s.byAgent.at("codex").estimatedCostUSD, std::nullopt);
    // The tokens the cost leaves out: the totals of events without an estimate.
    EXPECT_EQ(s.unpricedTokens, 10 + 5 + 1);
    EXPECT_EQ(s.byAgent.at("claude").unpricedTokens, 10 + 5);
    EXPECT_EQ(s.byAgent.at("codex").unpricedTokens, 1);
    // buildSummary over all events equals todaySummary here, because every event falls on today.
    // An empty list gives the default summary.
    EXPECT_EQ(UsageStore::buildSummary(store->allEvents()), s);
    EXPECT_EQ(UsageStore::buildSummary({}), UsageSummary{});
}

TEST_F(UsageStoreTest, TodayFollowsTheLocalCalendarDay) {
    ScopedTimeZone zone("America/New_York");
    // 2026-12-14 07:00 in New York (UTC-5); local midnight is 05:00Z.
    clock->set(Date::fromSecondsSince1970(1'797'249'600.0));
    // 1797249600 - 1797224400 = 25200 s, seven hours before the clock: the local midnight.
    const Date midnight = Date::fromSecondsSince1970(1'797'224'400.0);
    auto store = open();
    // One millisecond before midnight belongs to yesterday and is never counted.
    store->record(event(AgentType::claude, "y", "1", midnight - 0.001, {.tokens = {.inputTokens = 1}}));  // yesterday
    store->record(
        event(AgentType::claude, "t", "1", midnight, {.tokens = {.inputTokens = 10}}));  // today, first instant
    store->record(event(AgentType::claude, "t", "2", midnight + 86'399.9, {.tokens = {.inputTokens = 100}}));
    store->record(
        event(AgentType::claude, "f", "1", midnight + 86'400, {.tokens = {.inputTokens = 1000}}));  // tomorrow
    // 10 + 100 + 1000: todaySummary counts both ends, the event at the next midnight included. Its
    // two sessions are t and f.
    EXPECT_EQ(store->todaySummary().inputTokens, 1110);
    EXPECT_EQ(store->todaySummary().sessionCount, 2);
    auto exported = Json::parse(store->exportPrivacySafeJSON());
    // The export's today counts 10 + 100, while eventCount covers all four events.
    EXPECT_EQ(exported["todaySummary"]["inputTokens"], 110);
    EXPECT_EQ(exported["eventCount"], 4);
    EXPECT_EQ(store->summary(midnight, midnight + 86'400).inputTokens, 1110);  // both ends included
    // Starting one second after midnight drops the 10, and the end at 86,399.9 s still takes the
    // 100.
    EXPECT_EQ(store->summary(midnight + 1, midnight + 86'399.9).inputTokens, 100);
}

// Since 7 and 30 share no factor, i * 7 % 30 visits each offset 0..29 once. recentSessions(25)
// must return offsets 29 down to 5, newest first.
TEST_F(UsageStoreTest, RecentSessionsAreTheLatestActive) {
    auto store = open();
    for (int i = 0; i < 30; ++i)
        store->record(event(AgentType::codex, "s" + std::to_string(i), "t", kNoon + (i * 7 % 30)));
    auto recent = store->recentSessions(25);
    ASSERT_EQ(recent.size(), 25u);
    for (size_t i = 0; i < recent.size(); ++i) EXPECT_EQ(recent[i].lastActiveAt, kNoon + (29.0 - static_cast<double>(i)));
    // 0 asks for none, and asking for more than exist returns all 30.
    EXPECT_TRUE(store->recentSessions(0).empty());
    EXPECT_EQ(store->recentSessions(100).size(), 30u);
}

// The export is indented with sorted keys, dates as ISO text in whole seconds (exportedAt drops
// the .6), sessions newest first, and absent optionals left out. s-1 includes yesterday's input of
// 1, giving 101 and a total of 121, while today's summary has 100 and 120.
TEST_F(UsageStoreTest, ExportGolden) {
    ScopedTimeZone zone("UTC");
    clock->set(Date::fromSecondsSince1970(1'797'250'909.6));  // 2026-12-14T12:21:49.6Z
    auto store = open();
    store->record(
        event(AgentType::claude, "s-1", "t1", kNoon,
              {.modelId = "claude-opus-4",
               .tokens = {.inputTokens = 100, .outputTokens = 20, .cachedTokens = 5, .contextWindow = 200'000},
               .costEstimateUSD = 0.5}));
    store->record(event(AgentType::codex, "s-2", "t1", kNoon + 90.5,
                        {.tokens = {.inputTokens = 7}, .quotaRemainingPercent = 42.5}));
    store->record(event(AgentType::claude, "s-1", "t2", kNoon - 86'400, {.tokens = {.inputTokens = 1}}));  // yesterday
    const std::string expected = R"({
  "eventCount": 3,
  "exportedAt": "2026-12-14T12:21:49Z",
  "schemaVersion": 1,
  "sessions": [
    {
      "agentType": "codex",
      "cacheWriteTokens": 0,
      "cachedTokens": 0,
      "durationSeconds": 0.0,
      "id": "s-2",
      "inputTokens": 7,
      "lastActiveAt": "2026-12-14T12:01:30Z",
      "outputTokens": 0,
      "quotaRemainingPercent": 42.5,
      "reasoningTokens": 0,
      "startedAt": "2026-12-14T12:01:30Z",
      "totalTokens": 7
    },
    {
      "agentType": "claude",
      "cacheWriteTokens": 0,
      "cachedTokens": 5,
      "contextWindow": 200000,
      "durationSeconds": 0.0,
      "estimatedCostUSD": 0.5,
      "id": "s-1",
      "inputTokens": 101,
      "lastActiveAt": "2026-12-14T12:00:00Z",
      "modelId": "claude-opus-4",
      "outputTokens": 20,
      "reasoningTokens": 0,
      "startedAt": "2026-12-14T12:00:00Z",
      "totalTokens": 121
    }
  ],
  "todaySummary": {
    "byAgent": {
      "claude": {
        "cacheWriteTokens": 0,
        "cachedTokens": 5,
        "estimatedCostUSD": 0.5,
        "inputTokens": 100,
        "outputTokens": 20,
        "reasoningTokens": 0,
        "sessionCount": 1,
        "totalTokens": 120,
        "turnCount": 1
      },
      "codex": {
        "cacheWriteTokens": 0,
        "cachedTokens": 0,
        "inputTokens": 7,
        "outputTokens": 0,
        "reasoningTokens": 0,
        "sessionCount": 1,
        "totalTokens": 7,
        "turnCount": 1
      }
    },
    "cacheWriteTokens": 0,
    "cachedTokens": 5,
    "estimatedCostUSD": 0.5,
    "inputTokens": 107,
    "outputTokens": 20,
    "reasoningTokens": 0,
    "sessionCount": 2,
    "totalTokens": 127,
    "turnCount": 2
  }
})";
    // Compared as exact text, so any change to key order, indentation or number format fails here.
    EXPECT_EQ(store->exportPrivacySafeJSON(), expected);
}

// Reset writes the empty layout to the file at once, logs once, and forgets events, sessions and
// keys. The export then has no cost member at all.
TEST_F(UsageStoreTest, ResetEmptiesStoreAndFile) {
    auto store = open(std::chrono::hours(1));
    store->record(event(AgentType::claude, "s", "t", kNoon, {.tokens = {.inputTokens = 5}, .costEstimateUSD = 1}));
    test::LogCapture logs;
    store->resetStore();
    EXPECT_EQ(logs.count(kStoreLog, "UsageStore reset completed."), 1);
    EXPECT_EQ(test::readFile(path), R"({"schemaVersion":1,"events":[],"sessions":{},"seenKeys":[]})");
    auto exported = Json::parse(store->exportPrivacySafeJSON());
    EXPECT_EQ(exported["eventCount"], 0);
    EXPECT_EQ(exported["sessions"], Json::array());
    EXPECT_EQ(exported["todaySummary"]["turnCount"], 0);
    EXPECT_EQ(exported["todaySummary"]["byAgent"], Json::object());
    EXPECT_FALSE(exported["todaySummary"].contains("estimatedCostUSD"));
    // The key is free again.
    EXPECT_TRUE(store->record(event(AgentType::claude, "s", "t", kNoon)));
    // The key freed by the reset is taken again and reaches the file.
    store->flush();
    EXPECT_EQ(open()->allEvents().size(), 1u);
}

TEST_F(UsageStoreTest, SavesAreCoalescedAndFlushedOnDemand) {
    // With a long interval only the first record's save runs by itself; it
    // goes to the journal, and the file is written only by a fold.
    auto store = open(std::chrono::hours(1));
    ASSERT_TRUE(store->record(event(AgentType::claude, "s", "1", kNoon)));
    ASSERT_TRUE(eventually([&] { return !store->hasUnsavedChanges(); }));
    EXPECT_EQ(journalLines(store->journalPath()), 1u);
    EXPECT_FALSE(fs::exists(path));
    // The next 49 wait for the interval: the journal still has one line and changes are owed.
    for (int i = 2; i <= 50; ++i) store->record(event(AgentType::claude, "s", std::to_string(i), kNoon));
    EXPECT_TRUE(store->hasUnsavedChanges());
    EXPECT_EQ(journalLines(store->journalPath()), 1u);
    // flush folds: the journal is removed and all 50 are in the file.
    store->flush();
    EXPECT_FALSE(store->hasUnsavedChanges());
    EXPECT_FALSE(fs::exists(store->journalPath()));
    EXPECT_EQ(Json::parse(test::readFile(path))["events"].size(), 50u);
    EXPECT_EQ(open()->allEvents().size(), 50u);

    // With the normal interval the saver catches up by itself.
    path = paths::dataDirectory() + "/second.json";
    auto quick = open();
    for (int i = 0; i < 200; ++i) quick->record(event(AgentType::codex, "q", std::to_string(i), kNoon));
    // Under kSaveInterval all 200 reach the journal without a flush.
    ASSERT_TRUE(eventually([&] { return journalLines(quick->journalPath()) == 200u; }));
    EXPECT_EQ(open()->allEvents().size(), 200u);
}

// A forked child records three events, waits until they are journaled and kills itself, so no fold
// or destructor runs.
TEST_F(UsageStoreTest, JournaledChangesSurviveAKilledProcess) {
    test::makeDirs(paths::dataDirectory());
    // Flushes stdio before fork, so buffered output is not written out by both processes.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // No flush and no destructor: killed once the journal has the changes.
        auto* store = new UsageStore(path, clock);
        for (int i = 0; i < 3; ++i)
            store->record(event(AgentType::claude, "s", std::to_string(i), kNoon + i, {.tokens = {.inputTokens = 10}}));
        eventually([&] { return !store->hasUnsavedChanges(); });
        ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // Nothing was folded, so only the journal holds the events.
    EXPECT_FALSE(fs::exists(path)) << "nothing was folded";
    auto store = open();
    // Replay gives 3 events, input 3 × 10 = 30, and last activity at kNoon + 2.
    EXPECT_EQ(store->allEvents().size(), 3u);
    EXPECT_EQ(store->recentSessions(1).at(0).inputTokens, 30);
    EXPECT_EQ(store->recentSessions(1).at(0).lastActiveAt, kNoon + 2);
}

// The file holds event a with input 1, and each journal below is replayed after it. Worked:
// complete lines b and c give 1 + 2 + 4 = 7. A half line is dropped, giving 1 + 2 = 3. A journal
// line for a, which the file already holds, is replayed but not counted again, also giving 3.
TEST_F(UsageStoreTest, JournalLinesAreReadBackAfterTheFile) {
    auto line = [](const std::string& turn, int input) {
        return dumpJson(event(AgentType::claude, "s", turn, kNoon, {.tokens = {.inputTokens = input}}).toJson()) + "\n";
    };
    const std::string inFile = line("a", 1);
    const std::string file =
        R"({"schemaVersion":1,"events":[)" + inFile.substr(0, inFile.size() - 1) + R"(],"sessions":{"s":)" +
        dumpJson(foldUsageEvent(std::nullopt, event(AgentType::claude, "s", "a", kNoon, {.tokens = {.inputTokens = 1}}))
                     .toJson()) +
        R"(},"seenKeys":["claude_s_a"]})";
    struct Case {
        const char* name;
        std::string journal;
        int64_t input;  // the session's input tokens after the load
        const char* log;
    };
    // A line cut to half its length with no newline, as a crash mid-append leaves it.
    const std::string torn = line("torn", 1000);
    const Case cases[] = {
        {"complete lines", line("b", 2) + line("c", 4), 7, "Replayed 2 usage changes from the journal"},
        {"a torn last line from a crash", line("b", 2) + torn.substr(0, torn.size() / 2), 3, "Replayed 1"},
        {"a line that does not decode", line("b", 2) + "{\"id\":\n" + "[1]\n" + line("c", 4), 7,
         "Skipped 2 unreadable lines of the usage journal"},
        {"a change the file already holds", inFile + line("b", 2), 3, "Replayed 2"},
        {"empty", "", 1, nullptr},
        // Longer than any event: skipped without being held whole.
        {"an over-long line between good ones",
         line("b", 2) + std::string(UsageFileCodec::kMaxJournalLine + 10, 'x') + "\n" + line("c", 4), 7,
         "Skipped 1 unreadable lines of the usage journal"},
        {"an over-long run of NULs without a newline at the end",
         line("b", 2) + std::string(UsageFileCodec::kMaxJournalLine + 10, '\0'), 3,
         "Skipped 1 unreadable lines of the usage journal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir("qvj");
        path = dir.path() + "/usage_store.json";
        test::writeFile(path, file);
        test::writeFile(path + ".journal", c.journal);
        test::LogCapture logs;
        {
            auto store = open(std::chrono::hours(1));
            EXPECT_EQ(store->loadOutcome(), Outcome::loaded);
            EXPECT_EQ(store->recentSessions(1).at(0).inputTokens, c.input);
            if (c.log) {
                EXPECT_EQ(logs.count(kStoreLog, c.log), 1);
            }
            EXPECT_EQ(test::readFile(path), file) << "a load writes nothing";
            // The next change is appended on a line of its own (a torn line is cut off first).
            EXPECT_TRUE(store->record(event(AgentType::claude, "s", "next", kNoon, {.tokens = {.inputTokens = 100}})));
            ASSERT_TRUE(eventually([&] { return !store->hasUnsavedChanges(); }));
            const std::string journal = test::readFile(store->journalPath());
            // The journal ends with exactly the new line, so no torn or NUL tail before it was
            // joined to it.
            EXPECT_EQ(journal.substr(journal.size() - line("next", 100).size()), line("next", 100));
            // A second store opened meanwhile reads the file and the journal: c.input + 100.
            auto again = open(std::chrono::hours(1));
            EXPECT_EQ(again->recentSessions(1).at(0).inputTokens, c.input + 100);
        }
        // Shut-down folds it all into the file and removes the journal.
        EXPECT_FALSE(fs::exists(path + ".journal"));
        auto folded = parseJson(test::readFile(path));
        ASSERT_TRUE(folded);
        // Shut-down folded the new 100 into the session in the file.
        EXPECT_EQ((*folded)["sessions"]["s"]["inputTokens"], c.input + 100);
    }
}

// The journal holds a gigabyte of NULs before one line. The store records while replay is still
// reading, and is destroyed without waiting for it.
TEST_F(UsageStoreTest, AGigabyteJournalIsReadBackBehindRecordingAndAStopLosesNothing) {
    test::makeDirs(paths::dataDirectory());
    // A streamed message's first line, after a gigabyte of NULs (sparse:
    // quick to make, slow to read). Its later line is recorded while the
    // journal is still being read back, and must win.
    auto message = [](int64_t output) {
        return event(AgentType::claude, "s", "msg_1:req_1", kNoon,
                     {.tokens = {.inputTokens = 10, .outputTokens = output}, .source = "claude-project-log"});
    };
    const std::string journal = path + ".journal";
    {
        // The leading newline ends the NUL run as a line of its own, which replay skips as
        // unreadable.
        const std::string tail = "\n" + dumpJson(message(1).toJson()) + "\n";
        const int fd = ::open(journal.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Writing at offset 1 << 30 leaves a gigabyte-long hole that reads as NULs.
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), off_t{1} << 30), static_cast<ssize_t>(tail.size()));
        ::close(fd);
    }
    const UsageEvent other = event(AgentType::codex, "hook", "h", kNoon, {.tokens = {.inputTokens = 7}});
    test::LogCapture logs;
    {
        // Made, recorded into and stopped without waiting for the journal:
        // what the journal held and what came meanwhile are all kept.
        auto store = open();
        // Same key as the journal's line with a later output, recorded before replay reaches the
        // older line.
        EXPECT_TRUE(store->record(message(96)));
        EXPECT_TRUE(store->record(other));
    }
    auto store = open();
    const auto events = store->allEvents();
    ASSERT_EQ(events.size(), 2u);
    // 96, not the replayed 1.
    EXPECT_EQ(events[0].outputTokens, 96);
    EXPECT_EQ(events[1], other);
    EXPECT_GE(logs.count(kStoreLog, "Skipped 1 unreadable lines of the usage journal"), 1);
    // Once read back whole, the NULs are cut off at the next save.
    store->flush();
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(open()->allEvents().size(), 2u);
}

namespace {

// What a crash at this moment leaves on disk, as the next start reads it: the
// file and the journal, copied away from the running store and loaded there.
struct OnDisk {
    size_t events = 0;
    int64_t inputTokens = 0;  // over every session
    bool operator==(const OnDisk&) const = default;
};
// Copies the file and journal, when present, into a fresh directory and loads them there with a
// new store, leaving the running store's files alone. It counts events and sums input over every
// session, with SIZE_MAX asking for all.
OnDisk onDisk(const std::string& file, const std::shared_ptr<Clock>& clock) {
    test::TempDir copy("qvk");
    const std::string to = copy.path() + "/usage_store.json";
    std::error_code ec;
    if (fs::is_regular_file(file)) fs::copy_file(file, to, ec);
    if (fs::is_regular_file(file + ".journal")) fs::copy_file(file + ".journal", to + ".journal", ec);
    UsageStore next(to, clock, std::chrono::hours(1));
    OnDisk found{next.allEvents().size(), 0};
    for (const auto& session : next.recentSessions(SIZE_MAX)) found.inputTokens += session.inputTokens;
    return found;
}

// True when `path` is a regular file containing `text`; a missing file gives false.
bool fileHolds(const std::string& path, const std::string& text) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && test::readFile(path).find(text) != std::string::npos;
}

} // namespace

// The store's 100 events are either in the journal alone or in the file alone. Journal changes are
// noticed at the next append, so one event is recorded after them. File changes must be noticed by
// the store itself, seen once the file again holds turn 99's id ("E-s-99-..."). Either way it is
// said once, and a copy of the disk then loads every event exactly once.
TEST_F(UsageStoreTest, AFileOrJournalDeletedOrReplacedUnderARunningStoreLosesNothing) {
    // Each case changes the file or the journal behind the store's back,
    // then asks what a crash right then would leave on disk.
    enum class Holder { journal, fileOnly };  // where the store's 100 events are
    struct Case {
        const char* name;
        Holder holder;
        std::function<void(const std::string& changed)> change;
        // Records an event after the change (else the store must notice by itself).
        bool recordAfter;
        const char* log;
    };
    // Writes `text` beside the target and renames it over, so the path names a new file rather
    // than the old one edited.
    auto replace = [](const std::string& text) {
        return [text](const std::string& changed) {
            test::writeFile(changed + ".new", text);
            fs::rename(changed + ".new", changed);
        };
    };
    const Case cases[] = {
        {"journal deleted", Holder::journal, [](const std::string& j) { fs::remove(j); }, true, "The usage journal"},
        {"journal truncated to half", Holder::journal,
         [](const std::string& j) { fs::resize_file(j, fs::file_size(j) / 2); }, true, "The usage journal"},
        {"journal truncated to nothing", Holder::journal, [](const std::string& j) { fs::resize_file(j, 0); }, true,
         "The usage journal"},
        {"journal replaced", Holder::journal, replace("{}\n"), true, "The usage journal"},
        {"journal appended to by someone else", Holder::journal,
         [](const std::string& j) { test::writeFile(j, test::readFile(j) + "{}\n"); }, true, "The usage journal"},
        {"file deleted", Holder::fileOnly, [](const std::string& f) { fs::remove(f); }, false, "The usage file"},
        {"file replaced", Holder::fileOnly, replace(R"({"schemaVersion":1,"events":[],"sessions":{},"seenKeys":[]})"),
         false, "The usage file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir("qvd");
        path = dir.path() + "/usage_store.json";
        test::LogCapture logs;
        auto store = open(std::chrono::milliseconds(5));
        auto record = [&](const std::string& turn) {
            store->record(event(AgentType::claude, "s", turn, kNoon, {.tokens = {.inputTokens = 1}}));
        };
        for (int i = 0; i < 100; ++i) record(std::to_string(i));
        // flush folds, so the journal is gone and the file holds all 100.
        if (c.holder == Holder::fileOnly) {
            store->flush();  // every event lives in the file only
            ASSERT_FALSE(fs::exists(store->journalPath()));
        } else {
            ASSERT_TRUE(eventually([&] { return !store->hasUnsavedChanges(); }));
            ASSERT_EQ(journalLines(store->journalPath()), 100u);
        }
        c.change(c.holder == Holder::fileOnly ? path : store->journalPath());
        size_t expected = 100;
        if (c.recordAfter) {
            record("after");
            ++expected;
            ASSERT_TRUE(eventually([&] { return !store->hasUnsavedChanges(); }));
        } else {
            ASSERT_TRUE(eventually([&] { return fileHolds(path, "\"E-s-99-"); }));
        }
        EXPECT_EQ(logs.count(kStoreLog, std::string(c.log) + " "), 1);
        EXPECT_EQ(logs.count(kStoreLog, "was removed or changed by another program"), 1);
        // On disk at once, as a crash now would find it: every event, no
        // hole, nothing counted twice, nothing skipped at the next load.
        logs.clear();
        // Each event has input 1, so equal event and input counts show none lost and none counted
        // twice.
        EXPECT_EQ(onDisk(path, clock), (OnDisk{expected, static_cast<int64_t>(expected)}));
        EXPECT_EQ(logs.count(kStoreLog, "Skipped"), 0);
        // And the store goes on journaling.
        record("later");
        ASSERT_TRUE(eventually([&] { return !store->hasUnsavedChanges(); }));
        // The next event starts a fresh journal of one line.
        EXPECT_EQ(journalLines(store->journalPath()), 1u);
        EXPECT_EQ(onDisk(path, clock).events, expected + 1);
    }
}

// A directory at the journal's path makes every append fail. Saves then write the whole file, said
// once in the log and without any save failure.
TEST_F(UsageStoreTest, AJournalPathThatCannotBeAppendedToFallsBackToTheFile) {
    test::TempDir dir("qvd");
    path = dir.path() + "/usage_store.json";
    test::LogCapture logs;
    auto store = open(std::chrono::milliseconds(5));
    for (int i = 0; i < 10; ++i)
        store->record(event(AgentType::claude, "s", std::to_string(i), kNoon, {.tokens = {.inputTokens = 1}}));
    ASSERT_TRUE(eventually([&] { return !store->hasUnsavedChanges(); }));
    // A directory takes the journal's place: folded once (the journal is gone),
    // then every append would fail.
    fs::remove(store->journalPath());
    fs::create_directory(store->journalPath());
    for (int i = 10; i < 100; ++i) {
        store->record(event(AgentType::claude, "s", std::to_string(i), kNoon, {.tokens = {.inputTokens = 1}}));
        // Saved in several rounds, each one on its own.
        if (i % 10 == 0) {
            ASSERT_TRUE(eventually([&] { return !store->hasUnsavedChanges(); }));
        }
    }
    ASSERT_TRUE(eventually([&] { return !store->hasUnsavedChanges(); }));
    // A copy of the disk holds all 100 events, though no append worked.
    EXPECT_EQ(onDisk(path, clock).events, 100u) << "on disk although the journal cannot be written";
    EXPECT_EQ(logs.count(kStoreLog, "saving usage in " + path + " instead until the journal can be written"), 1);
    EXPECT_EQ(logs.count(kStoreLog, "Failed to save usage store"), 0);
    EXPECT_TRUE(fs::is_directory(store->journalPath())) << "left as it is";

    // The directory goes: the journal is used again.
    fs::remove(store->journalPath());
    // With the directory gone, the journal is appended to again.
    store->record(event(AgentType::claude, "s", "after", kNoon, {.tokens = {.inputTokens = 1}}));
    ASSERT_TRUE(eventually([&] { return !store->hasUnsavedChanges(); }));
    EXPECT_EQ(journalLines(store->journalPath()), 1u);
    EXPECT_EQ(onDisk(path, clock).events, 101u);
}

// A first store writes 10 events, then the next store starts with the journal's path blocked.
TEST_F(UsageStoreTest, AJournalPathBlockedAtTheStartFallsBackToTheFileAsWhileRunning) {
    // The same rule as above, met by a store that starts with something in
    // the journal's way: every event on disk while the store runs (what a
    // kill would leave) and at its stop, with the events the file held before.
    struct Case {
        const char* name;
        std::function<void(const std::string& journal)> block;
        bool isDirectory;  // a fold cannot remove it (a pipe goes with the first fold)
    };
    const Case cases[] = {
        {"a directory", [](const std::string& j) { fs::create_directory(j); }, true},
        {"a directory with a file in it",
         [](const std::string& j) { fs::create_directory(j); test::writeFile(j + "/x", "x"); }, true},
        {"a named pipe", [](const std::string& j) { ASSERT_EQ(::mkfifo(j.c_str(), 0600), 0); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir("qvd");
        path = dir.path() + "/usage_store.json";
        auto record = [&](UsageStore& store, int from, int to) {
            for (int i = from; i < to; ++i)
                ASSERT_TRUE(store.record(event(AgentType::claude, "s", std::to_string(i), kNoon, {.tokens = {.inputTokens = 1}})));
        };
        {
            auto before = open(std::chrono::milliseconds(5));
            record(*before, 0, 10);
        }
        ASSERT_EQ(onDisk(path, clock).events, 10u);
        c.block(path + ".journal");
        test::LogCapture logs;
        auto store = open(std::chrono::milliseconds(5));
        record(*store, 10, 100);
        // A kill now: everything recorded is in the file already.
        ASSERT_TRUE(eventually([&] { return !store->hasUnsavedChanges(); }));
        // All 100 are on disk through whole-file saves, and eventCount agrees.
        EXPECT_EQ(onDisk(path, clock), (OnDisk{100, 100}));
        EXPECT_EQ(store->eventCount(), 100u);
        // A clean stop: the events recorded since are there too.
        record(*store, 100, 120);
        // Destroying the store must also save the 20 recorded since.
        store.reset();
        EXPECT_EQ(onDisk(path, clock), (OnDisk{120, 120}));
        EXPECT_EQ(logs.count(kStoreLog, "saving usage in " + path + " instead until the journal can be written"), 1);
        // The blocked journal is not reported as a load failure.
        EXPECT_EQ(logs.count(kStoreLog, "Could not load"), 0);
        EXPECT_EQ(logs.count(kStoreLog, "Failed to save usage store"), 0);
        if (c.isDirectory) EXPECT_TRUE(fs::is_directory(path + ".journal")) << "left as it is";
    }
}

// While the journal's path cannot be appended to, each save rewrites the
// whole file: the saves that find it so come ever further apart (the save
// interval, doubled each time up to the limit), and the first append that
// works again ends the episode.
TEST(UsageStoreSaveState, SavesThatFindTheJournalRefusedComeFurtherApartUpToTheLimit) {
    using namespace std::chrono_literals;
    using detail::SaveState;
    // The interval is 250 ms, and refusedLimit caps the wait while appends are refused at 4 s.
    SaveState state({.interval = 250ms, .retryAfterFailure = 5s, .burst = 64, .quietAfterBurst = 20ms,
                     .loadRetry = 30s, .refusedLimit = 4s});
    state.hold(SaveState::Holding::everything);
    const auto queue = [&](size_t bytes) { state.queue([&](std::string& lines) { lines.append(bytes, 'x'); }); };
    // One save round; the wait after it, as the store's saver asks, lies
    // between the times taken before and after the round began.
    struct Wait {
        SaveState::Clock::duration atLeast, atMost;
    };
    // One save round: queue a byte, begin the planned save, and report it done and the journal
    // refused or accepted. Then queue again so a next round is due. The returned bounds bracket
    // the due time minus the times taken before and after begin.
    const auto round = [&](bool refused) {
        queue(1);
        state.startRound();
        const auto before = SaveState::Clock::now();
        std::string taken = state.begin(state.plan(detail::SaveRequest::whenDue, {}));
        const auto after = SaveState::Clock::now();
        state.succeeded(std::move(taken));
        if (refused) state.journalRefused();
        else state.journalAccepted();
        queue(1);  // something is owed again
        const auto due = state.nextRound({});
        return Wait{due - after, due - before};
    };
    // Each refusal doubles the wait from the interval, 250, 500, 1000 and 2000 ms, until
    // refusedLimit holds it at 4000 ms.
    const std::chrono::milliseconds expected[] = {250ms, 500ms, 1000ms, 2000ms, 4000ms, 4000ms};
    for (const auto wait : expected) {
        SCOPED_TRACE(wait.count());
        const Wait waited = round(true);
        EXPECT_LE(waited.atLeast, wait);
        EXPECT_GE(waited.atMost, wait);
        EXPECT_TRUE(state.journalRefusing());
        EXPECT_EQ(state.refusedInterval(), wait);
    }
    // Lines piling up do not start a round early meanwhile.
    queue(1000);
    // While appends are refused, queued lines do not make a round start early.
    EXPECT_FALSE(state.burstWaiting());
    // An append that works ends the episode: the interval again, and the
    // next refusal starts over (and is said again).
    const Wait waited = round(false);
    // An accepted append returns to the plain 250 ms interval.
    EXPECT_LE(waited.atLeast, 250ms);
    EXPECT_GE(waited.atMost, 250ms);
    EXPECT_FALSE(state.journalRefusing());
    round(true);
    // The next refusal starts again at 250 ms.
    EXPECT_EQ(state.refusedInterval(), 250ms);
}

// With a 2048-byte minimum, records go in until a fold has created the file. After that, the
// file's events and the journal's lines add up to every recorded event, and the journal holds
// fewer than the file.
TEST_F(UsageStoreTest, TheJournalIsFoldedWhenItOutgrowsTheFile) {
    // Fold once the journal is past 2 KB and larger than the file.
    auto store = std::make_unique<UsageStore>(path, clock, std::chrono::milliseconds(1), 2048);
    int recorded = 0;
    ASSERT_TRUE(eventually([&] {
        store->record(event(AgentType::codex, "s", std::to_string(recorded++), kNoon, {.tokens = {.inputTokens = 1}}));
        return fs::exists(path);
    }));
    ASSERT_TRUE(eventually([&] { return !store->hasUnsavedChanges(); }));
    auto file = Json::parse(test::readFile(path));
    const size_t inJournal = fs::exists(store->journalPath()) ? journalLines(store->journalPath()) : 0;
    EXPECT_EQ(file["events"].size() + inJournal, static_cast<size_t>(recorded));
    EXPECT_LT(inJournal, file["events"].size());
    EXPECT_EQ(open()->allEvents().size(), static_cast<size_t>(recorded));
}

// Four threads offer 500 turns each. Threads 0 and 1 build the same turn ids, as do 2 and 3, so
// each of the 1000 distinct keys is offered twice and accepted once. Summaries are read now and
// then during the writes.
TEST_F(UsageStoreTest, ConcurrentRecordsKeepEveryEventOnce) {
    auto store = open(std::chrono::milliseconds(5));
    std::vector<std::thread> threads;
    std::atomic<int> accepted{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // Each turn is offered by two threads; only one may win it.
                if (store->record(event(AgentType::claude, "s" + std::to_string(i % 7),
                                        std::to_string(i) + "-" + std::to_string(t / 2), kNoon + i,
                                        {.tokens = {.inputTokens = 1}})))
                    ++accepted;
                if (i % 100 == 0) store->todaySummary();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted.load(), 1000);
    store->flush();
    auto reopened = open();
    EXPECT_EQ(reopened->allEvents().size(), 1000u);
    // Each event has input 1, so the day and the sessions s0..s6 hold 1000 in all.
    EXPECT_EQ(reopened->todaySummary().inputTokens, 1000);
    int64_t folded = 0;
    for (const auto& r : reopened->recentSessions(10)) folded += r.inputTokens;
    EXPECT_EQ(folded, 1000);
}

// A path under the home's .claude directory is refused by the write policy. Every save logs the
// full refusal and no directory is made. The counts stay in memory and the changes stay owed.
TEST_F(UsageStoreTest, WritePolicyRefusalKeepsRecordingAndLogsEverySave) {
    path = paths::homeDirectory() + "/.claude/usage_store.json";
    auto store = open(std::chrono::hours(1));
    test::LogCapture logs;
    EXPECT_TRUE(store->record(event(AgentType::claude, "s", "1", kNoon, {.tokens = {.inputTokens = 3}})));
    store->flush();
    EXPECT_TRUE(store->record(event(AgentType::claude, "s", "2", kNoon, {.tokens = {.inputTokens = 4}})));
    store->flush();
    const std::string expected = "Failed to save usage store: Quorvel write security violation: Cannot write to '" + path +
                                 "'. Reason: Path is outside Quorvel-owned directories. Third-party configuration "
                                 "modification is prohibited.";
    EXPECT_TRUE(eventually([&] { return logs.count(kStoreLog, expected) >= 2; }));
    EXPECT_FALSE(fs::exists(paths::homeDirectory() + "/.claude"));
    EXPECT_EQ(store->todaySummary().inputTokens, 7);
    EXPECT_TRUE(store->hasUnsavedChanges());
}

// A plain file where the data directory belongs makes creating it fail. The changes stay owed, and
// the next flush writes them once the file is removed.
TEST_F(UsageStoreTest, AFolderThatCannotBeMadeFailsTheSaveAndIsRetried) {
    // A plain file where the data folder should be.
    fs::create_directories(fs::path(paths::dataDirectory()).parent_path());
    test::writeFile(paths::dataDirectory(), "not a folder");
    auto store = open(std::chrono::hours(1));
    test::LogCapture logs;
    EXPECT_TRUE(store->record(event(AgentType::claude, "s", "1", kNoon)));
    store->flush();
    EXPECT_TRUE(eventually([&] { return logs.count(kStoreLog, "Failed to save usage store: Could not create") >= 1; }));
    EXPECT_TRUE(store->hasUnsavedChanges());
    // Once the folder can be made, the next save writes everything.
    fs::remove(paths::dataDirectory());
    store->flush();
    EXPECT_FALSE(store->hasUnsavedChanges());
    EXPECT_EQ(open()->allEvents().size(), 1u);
}

// HOME and XDG_DATA_HOME point through a symbolic link to the real home, so the store path lies
// under the link. Saving must still succeed.
TEST_F(UsageStoreTest, SymlinkedHomeStillSavesTheUsageFile) {
    test::TempDir links("qvl");
    const std::string linkedHome = links.path() + "/home";
    fs::create_symlink(paths::homeDirectory(), linkedHome);
    ::setenv("HOME", linkedHome.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (linkedHome + "/.local/share").c_str(), 1);
    ::setenv("TMPDIR", links.path().c_str(), 1);  // not the temporary-directory root
    path = paths::usageStorePath();
    {
        auto store = open();
        store->record(event(AgentType::claude, "s", "1", kNoon));
        store->flush();
        EXPECT_FALSE(store->hasUnsavedChanges());
    }
    ::unsetenv("TMPDIR");
    // Loaded back with TMPDIR restored.
    EXPECT_EQ(open()->allEvents().size(), 1u);
}

// Events from the project-log source are keyed by message, not by session. A later line with the
// same turn changes the one event only when its values differ, and keeps the first id and session.
// A copy in another session is refused. Worked: output 1, then 96, gives a total of 1010 + 96 =
// 1106 and a cost of 0.5.
TEST_F(UsageStoreTest, ALaterLineOfTheSameMessageUpdatesItsEventAndSession) {
    auto store = open(std::chrono::hours(1));
    // A streamed message: three lines with one message id, placeholder output
    // first; then copies of it in a resumed session's file.
    auto line = [](const std::string& session, int64_t output, Date at, std::optional<double> cost) {
        return event(AgentType::claude, session, "msg_1:req_1", at,
                     {.modelId = "claude-sonnet-4-5",
                      .tokens = {.inputTokens = 10,
                                 .outputTokens = output,
                                 .cachedTokens = 1000,
                                 .totalTokens = 1010 + output,
                                 .contextWindow = 200'000},
                      .costEstimateUSD = cost,
                      .source = "claude-project-log"});
    };
    struct Step {
        const char* name;
        UsageEvent offered;
        bool changed;
        int64_t output;  // of the one recorded event afterwards
    };
    // The second line differs only in time, which is no change. lastActiveAt moves only with the
    // third, to kNoon + 2.
    const Step steps[] = {
        {"first line", line("s-1", 1, kNoon, 0.1), true, 1},
        {"second line", line("s-1", 1, kNoon + 1, 0.1), false, 1},
        {"last line", line("s-1", 96, kNoon + 2, 0.5), true, 96},
        {"the last line again", line("s-1", 96, kNoon + 2, 0.5), false, 96},
        {"copied into a resumed session", line("s-2", 96, kNoon + 600, 0.5), false, 96},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(store->record(step.offered), step.changed);
        auto events = store->allEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].outputTokens, step.output);
        EXPECT_EQ(events[0].sessionId, "s-1");
        EXPECT_EQ(events[0].id, steps[0].offered.id);
    }
    auto sessions = store->recentSessions(10);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].outputTokens, 96);
    EXPECT_EQ(sessions[0].inputTokens, 10);
    EXPECT_EQ(sessions[0].cachedTokens, 1000);
    EXPECT_EQ(sessions[0].totalTokens, 1106);
    EXPECT_DOUBLE_EQ(*sessions[0].estimatedCostUSD, 0.5);
    EXPECT_EQ(sessions[0].lastActiveAt, kNoon + 2);
    auto today = store->todaySummary();
    EXPECT_EQ(today.outputTokens, 96);
    // Still one turn and one session after the updates.
    EXPECT_EQ(today.turnCount, 1);
    EXPECT_EQ(today.sessionCount, 1);

    // The update reaches the file and the next run.
    store->flush();
    auto reopened = open();
    EXPECT_EQ(reopened->allEvents(), store->allEvents());
    EXPECT_EQ(reopened->recentSessions(10), sessions);
    // Another session's copy is refused after a restart too.
    EXPECT_FALSE(reopened->record(line("s-3", 96, kNoon + 900, 0.5)));
}

// 9000 messages of output 1 are folded into the file. Three are then updated and a new one is
// recorded and updated, all through the journal.
TEST_F(UsageStoreTest, UpdatesReachTheJournalTheFileAndTheNextRun) {
    auto store = open();
    constexpr int kCount = 9000;
    auto message = [](int i, int64_t output) {
        return event(AgentType::claude, "s-" + std::to_string(i % 3), "msg_" + std::to_string(i), kNoon,
                     {.tokens = {.outputTokens = output}, .source = "claude-project-log"});
    };
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(store->record(message(i, 1)));
    store->flush();  // all in the file
    for (int i : {0, 4100, kCount - 1}) EXPECT_TRUE(store->record(message(i, 1000 + i)));
    EXPECT_TRUE(store->record(message(kCount, 5)));  // one more, and its update
    EXPECT_TRUE(store->record(message(kCount, 7)));
    ASSERT_TRUE(eventually([&] { return !store->hasUnsavedChanges(); }));
    // The 9000 - 3 unchanged messages plus 1000 + 0, 1000 + 4100 and 1000 + 8999, and the new
    // message's 7, give 25103.
    const int64_t expected = (kCount - 3) + 1000 + 5100 + (1000 + kCount - 1) + 7;

    auto check = [&](UsageStore& loaded) {
        auto events = loaded.allEvents();
        ASSERT_EQ(events.size(), size_t(kCount + 1));
        EXPECT_EQ(events, store->allEvents());
        // Updated events keep their place in the order.
        EXPECT_EQ(events[4100].outputTokens, 5100);
        EXPECT_EQ(events[kCount].outputTokens, 7);
        EXPECT_EQ(loaded.todaySummary().outputTokens, expected);
        int64_t folded = 0;
        for (const auto& r : loaded.recentSessions(10)) folded += r.outputTokens;
        EXPECT_EQ(folded, expected);
        // All sessions share lastActiveAt kNoon, so they are compared after sorting by id.
        auto byId = [](std::vector<SessionUsageRecord> records) {
            std::sort(records.begin(), records.end(), [](auto& a, auto& b) { return a.id < b.id; });
            return records;
        };
        EXPECT_EQ(byId(loaded.recentSessions(10)), byId(store->recentSessions(10)));
    };
    {
        SCOPED_TRACE("the file and the journal's updates");
        // Loaded from the file plus the journal's update lines.
        auto fromJournal = open();
        check(*fromJournal);
    }
    store->flush();
    SCOPED_TRACE("the folded file");
    // Loaded again after flush has folded everything into the file.
    auto fromFile = open();
    check(*fromFile);
}

TEST_F(UsageStoreTest, MessagesCountOnceAcrossSessionsAndFilesOfOlderKeys) {
    // A file written when log events were keyed by session: its events still
    // recognise their messages, whichever session's file offers them again.
    test::writeFile(path, R"({"schemaVersion":1,"events":[)"
                          R"({"id":"e1","agentType":"claude","sessionId":"s","turnId":"msg_1","outputTokens":1,"totalTokens":1,"timestamp":800000000,"source":"claude-project-log"},)"
                          R"({"id":"e2","agentType":"codex","sessionId":"r","turnId":"tok_5_in_5","inputTokens":5,"totalTokens":5,"timestamp":800000000,"source":"codex-session-rollout"}],)"
                          R"("sessions":{},"seenKeys":["claude_s_msg_1","codex_r_tok_5_in_5"]})");
    // The file's keys still name sessions s and r, yet the store must match these messages when
    // other sessions offer them.
    auto store = open(std::chrono::hours(1));
    ASSERT_EQ(store->loadOutcome(), Outcome::loaded);
    // 800000000 s since 2001, the instant stored in the file.
    const Date at = Date::fromSecondsSince1970(800000000 + Date::kReferenceDateOffset);
    auto claude = [&](const std::string& session, int64_t output) {
        return event(AgentType::claude, session, "msg_1", at,
                     {.tokens = {.outputTokens = output, .totalTokens = output}, .source = "claude-project-log"});
    };
    auto codex = [&](const std::string& session) {
        return event(AgentType::codex, session, "tok_5_in_5", at,
                     {.tokens = {.inputTokens = 5, .totalTokens = 5}, .source = "codex-session-rollout"});
    };
    // Same message and output from another session: refused.
    EXPECT_FALSE(store->record(claude("resumed", 1)));
    // Read again with its request id, it is still the same message.
    auto withRequest = claude("again", 1);
    withRequest.turnId = "msg_1:req_1";
    EXPECT_FALSE(store->record(withRequest));
    // A rollout event with the same turn from a forked session is refused too.
    EXPECT_FALSE(store->record(codex("forked")));
    // A higher output updates the file's event, which keeps session s.
    EXPECT_TRUE(store->record(claude("resumed", 96)));
    auto events = store->allEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].outputTokens, 96);
    EXPECT_EQ(events[0].sessionId, "s");
    // Hook events keep their per-session keys.
    auto hook = claude("resumed", 96);
    hook.source = "relay-hook";
    // Hook events are keyed per session: accepted once, then refused as a duplicate.
    EXPECT_TRUE(store->record(hook));
    EXPECT_FALSE(store->record(hook));
}

namespace {

// The store's writes as a test drives them: the disk may be full (a write
// puts down what fits, then fails), and the next write may be held up until
// released, so that the test acts while a save is under way.
class WriteGate {
public:
    // While set, writes that are not held fail with noSpace.
    std::atomic<bool> full{false};

    // Routes every write the store makes through pass().
    UsageStore::Faults faults() {
        return {.write = [this](const std::string&) { return pass(); }};
    }
    // The next write waits for release(), then meets `fault`.
    void holdNext(UsageStore::WriteFault fault = UsageStore::WriteFault::none) {
        std::lock_guard lock(mutex_);
        holding_ = true;
        heldFault_ = fault;
    }
    // Waits until a write is held up.
    bool held() {
        // Waits up to 10 s and returns false if no write arrived to be held.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return waiting_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }

private:
    // A held write marks that it waits, wakes held(), and blocks until release() clears holding_,
    // then returns the fault chosen by holdNext. Other writes fail only while `full` is set.
    UsageStore::WriteFault pass() {
        std::unique_lock lock(mutex_);
        if (holding_) {
            waiting_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !holding_; });
            waiting_ = false;
            return heldFault_;
        }
        return full ? UsageStore::WriteFault::noSpace : UsageStore::WriteFault::none;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool waiting_ = false;
    UsageStore::WriteFault heldFault_ = UsageStore::WriteFault::none;
};

} // namespace

// Each case drives the store through one save state with a WriteGate. Afterwards a fresh load must
// find exactly `kept`. The failure and recovery log lines must match the case's counts, and no
// temporary file may remain.
TEST_F(UsageStoreTest, NoSaveStateLosesOrRevivesAChange) {
    // Each case drives the store from one save state into the next; at the
    // end the store is closed and a new one must load exactly the events
    // that were kept, with the failures and recoveries said once each.
    struct Run {
        std::string& path;
        std::shared_ptr<ManualClock> clock;
        test::LogCapture& logs;
        WriteGate gate;
        std::unique_ptr<UsageStore> store;
        std::vector<UsageEvent> kept;
        int n = 0;
        void open(std::chrono::milliseconds interval) {
            store = std::make_unique<UsageStore>(path, clock, interval, UsageStore::kJournalFoldMinimum, gate.faults());
        }
        // Records event n with input n at kNoon + n, expects it accepted, and adds it to `kept`.
        UsageEvent record() {
            ++n;
            const UsageEvent e = event(AgentType::claude, "s", std::to_string(n), kNoon + n, {.tokens = {.inputTokens = n}});
            EXPECT_TRUE(store->record(e));
            kept.push_back(e);
            return e;
        }
        std::string journal() const { return test::readFile(path + ".journal"); }
        int failures() const { return logs.count(kStoreLog, "Failed to save usage store"); }
        // What a store loads from copies of the file and the journal as they are now.
        std::vector<UsageEvent> asAKillWouldLeaveIt() const {
            // Copies the file and journal aside and loads them there, leaving the running store's
            // files alone.
            test::TempDir copy("qvk");
            const std::string copied = copy.path() + "/usage_store.json";
            for (const char* suffix : {"", ".journal"})
                if (fs::exists(path + suffix)) fs::copy_file(path + suffix, copied + suffix);
            return UsageStore(copied, clock, std::chrono::hours(1)).allEvents();
        }
    };
    auto line = [](const UsageEvent& e) { return dumpJson(e.toJson()) + "\n"; };
    // A journal whose one line follows 256 MB of NULs (sparse: quick to
    // make, slow to read), so that its reading back is under way for a while.
    auto journalAfterNuls = [&](const UsageEvent& e) {
        const std::string tail = "\n" + line(e);
        const int fd = ::open((path + ".journal").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), off_t{1} << 28), static_cast<ssize_t>(tail.size()));
        ::close(fd);
    };
    const auto hour = std::chrono::milliseconds(std::chrono::hours(1));
    struct Case {
        const char* name;
        std::function<void(Run&)> act;
        int failures;   // "Failed to save" lines
        int recovered;  // "saved again" lines
        bool onDisk;    // everything kept is on disk before the store is closed
    };
    const Case cases[] = {
        {"a record while an append is under way",
         [&](Run& r) {
             r.open(std::chrono::milliseconds(1));
             // The next write, a's append, blocks in the gate.
             r.gate.holdNext();
             const UsageEvent a = r.record();
             ASSERT_TRUE(r.gate.held());
             // b arrives while a's append is blocked: it stays owed and must follow a in the
             // journal.
             const UsageEvent b = r.record();
             EXPECT_TRUE(r.store->hasUnsavedChanges());
             r.gate.release();
             EXPECT_TRUE(eventually([&] { return r.journal() == line(a) + line(b); }));
         },
         0, 0, true},
        {"a record while a fold is under way",
         [&](Run& r) {
             r.open(std::chrono::milliseconds(1));
             const UsageEvent a = r.record();
             ASSERT_TRUE(eventually([&] { return r.journal() == line(a); }));
             // Holds the fold's write, so b is recorded while the file is being replaced.
             r.gate.holdNext();
             std::thread flush([&] { r.store->flush(); });
             ASSERT_TRUE(r.gate.held());  // the file is written, not yet in place
             const UsageEvent b = r.record();
             r.gate.release();
             flush.join();
             // The file holds the first; the second is journaled after it.
             EXPECT_TRUE(eventually([&] { return r.journal() == line(b); }));
         },
         0, 0, true},
        {"a full disk under an append, then a record",
         [&](Run& r) {
             r.open(hour);
             // a's append fails on the full disk, and the part of its line already written is cut
             // off.
             r.gate.full = true;
             const UsageEvent a = r.record();
             ASSERT_TRUE(eventually([&] { return r.failures() == 1; }));
             EXPECT_EQ(r.journal(), "") << "the part that fitted is cut off";
             const UsageEvent b = r.record();
             r.gate.full = false;
             // Retried after a pause, the failed line first.
             EXPECT_TRUE(eventually([&] { return r.journal() == line(a) + line(b); }, std::chrono::seconds(20)));
         },
         1, 1, true},
        {"a full disk under a fold, then a record",
         [&](Run& r) {
             r.open(hour);
             const UsageEvent a = r.record();
             ASSERT_TRUE(eventually([&] { return !r.store->hasUnsavedChanges(); }));
             // A fold on a full disk fails: there is no file, the journal is untouched, and
             // changes are owed.
             r.gate.full = true;
             r.store->flush();
             EXPECT_FALSE(fs::exists(path));
             EXPECT_EQ(r.journal(), line(a));
             EXPECT_TRUE(r.store->hasUnsavedChanges());
             r.record();
             r.gate.full = false;
             // With space back, the fold writes the file and removes the journal.
             r.store->flush();
             EXPECT_FALSE(fs::exists(path + ".journal"));
         },
         1, 1, true},
        {"a reset after a failed append",
         [&](Run& r) {
             r.open(hour);
             r.gate.full = true;
             r.record();
             ASSERT_TRUE(eventually([&] { return r.failures() == 1; }));
             r.store->resetStore();  // its fold fails too
             // The reset discards the failed event, so nothing from before it is kept.
             r.kept.clear();
             r.gate.full = false;
             r.record();
             r.store->flush();
             EXPECT_FALSE(fs::exists(path + ".journal"));
         },
         2, 1, true},
        {"a reset while an append is under way",
         [&](Run& r) {
             r.open(std::chrono::milliseconds(1));
             r.gate.holdNext(UsageStore::WriteFault::noSpace);  // its line must not come back
             r.record();
             ASSERT_TRUE(r.gate.held());
             std::thread reset([&] {
                 nameThisThread("test.reset");
                 r.store->resetStore();
             });
             // The reset has forgotten everything and waits for the append.
             ASSERT_TRUE(eventually([&] { return test::threadState("test.reset") == 'S'; }));
             r.gate.release();
             reset.join();
             // Only events recorded after the reset count.
             r.kept.clear();
             r.record();
         },
         1, 1, true},
        {"a reset right after the store opens beside a journal",
         [&](Run& r) {
             test::writeFile(path, R"({"schemaVersion":1,"events":[)" + dumpJson(event(AgentType::codex, "f", "1", kNoon).toJson()) +
                                       R"(],"sessions":{},"seenKeys":[]})");
             test::writeFile(path + ".journal", line(event(AgentType::codex, "j", "1", kNoon)));
             r.open(std::chrono::milliseconds(1));
             // Before the journal is read back: neither the file's events
             // nor the journal's come back.
             r.store->resetStore();
             // Zero right after the reset, though the file and the journal each held one event.
             EXPECT_EQ(r.store->eventCount(), 0u);
             r.record();
         },
         0, 0, true},
        {"a reset while the store reads back the journal beside its file",
         [&](Run& r) {
             test::writeFile(path, R"({"schemaVersion":1,"events":[)" + dumpJson(event(AgentType::codex, "f", "1", kNoon).toJson()) +
                                       R"(],"sessions":{},"seenKeys":[]})");
             journalAfterNuls(event(AgentType::codex, "j", "1", kNoon));
             r.open(std::chrono::milliseconds(1));
             // The reading back has begun and is still far from the line.
             ASSERT_TRUE(eventually([&] { return test::openInThisProcess(path + ".journal"); }));
             // The reset happens while the journal is open for replay, before its line is reached.
             r.store->resetStore();
             EXPECT_EQ(r.store->eventCount(), 0u);
             r.record();
         },
         0, 0, true},
        {"a reset whose fold fails while the saver waits, then a record",
         [&](Run& r) {
             r.open(std::chrono::milliseconds(1));
             r.record();
             ASSERT_TRUE(eventually([&] { return !r.store->hasUnsavedChanges(); }));
             // The saver waits for work.
             ASSERT_TRUE(eventually([&] { return test::threadState("usage.saver") == 'S'; }));
             // The reset's fold fails on the full disk. The record after it is saved by a later
             // retry.
             r.gate.full = true;
             r.store->resetStore();
             r.kept.clear();
             r.gate.full = false;
             r.record();
             // Retried after a pause, without a flush: the journal's line
             // from before the reset goes with it.
             EXPECT_TRUE(eventually([&] { return !r.store->hasUnsavedChanges(); }, std::chrono::seconds(20)));
         },
         1, 1, true},
        {"a migration whose fold fails, then a record",
         [&](Run& r) {
             const UsageEvent inFile = event(AgentType::codex, "f", "1", kNoon, {.tokens = {.inputTokens = 1}});
             test::writeFile(path, R"({"events":[)" + dumpJson(inFile.toJson()) + R"(],"sessions":{},"seenKeys":[")" +
                                       inFile.deduplicationKey() + R"("]})");
             // With no schemaVersion the file is legacy, so the store migrates it at start, and
             // that write fails on the full disk.
             r.kept = {inFile};
             r.gate.full = true;
             r.open(std::chrono::milliseconds(1));
             r.gate.full = false;
             r.record();
             EXPECT_TRUE(eventually([&] { return !r.store->hasUnsavedChanges(); }, std::chrono::seconds(20)));
             // The file now begins with the current version member.
             EXPECT_EQ(test::readFile(path).rfind(R"({"schemaVersion":1,)", 0), 0u);
         },
         1, 1, true},
        {"a stop while an append is under way",
         [&](Run& r) {
             r.open(hour);
             r.gate.holdNext();
             r.record();
             ASSERT_TRUE(r.gate.held());
             // A second record comes while the first append is held, then the store is destroyed,
             // which waits for the saver.
             r.record();
             std::thread stop([&] {
                 nameThisThread("test.stop");
                 r.store.reset();
             });
             // The stop waits for the saver.
             ASSERT_TRUE(eventually([&] { return test::threadState("test.stop") == 'S'; }));
             r.gate.release();
             stop.join();
         },
         0, 0, false},
        {"a stop that cuts short the reading back of a journal beside a legacy file",
         [&](Run& r) {
             const UsageEvent inFile = event(AgentType::codex, "f", "1", kNoon, {.tokens = {.inputTokens = 1}});
             const std::string legacy = R"({"events":[)" + dumpJson(inFile.toJson()) +
                                        R"(],"sessions":{},"seenKeys":[")" + inFile.deduplicationKey() + R"("]})";
             test::writeFile(path, legacy);
             const UsageEvent inJournal = event(AgentType::codex, "j", "1", kNoon, {.tokens = {.inputTokens = 2}});
             journalAfterNuls(inJournal);
             r.kept = {inFile, inJournal};
             r.open(std::chrono::milliseconds(1));
             r.record();
             // Stops replay before it reaches the journal's line, which must still load at the
             // next start.
             r.store->interruptReplay();
             // Only appended to from now on; the file is left as it is (the
             // next start migrates it), and nothing is owed once the line is
             // journaled: the saver has nothing left to do.
             EXPECT_TRUE(eventually([&] { return !r.store->hasUnsavedChanges(); }));
             EXPECT_EQ(test::readFile(path), legacy);
         },
         0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir("qvt");
        path = dir.path() + "/usage_store.json";
        test::LogCapture logs;
        Run run{path, clock, logs};
        c.act(run);
        // After a fatal failure the gate is released, so no write stays blocked when the store is
        // destroyed.
        if (::testing::Test::HasFatalFailure()) {
            run.gate.release();
            return;
        }
        // For cases marked onDisk, a copy of the disk, as a kill would leave it, already holds
        // every kept event.
        if (c.onDisk) {
            EXPECT_TRUE(eventually([&] { return !run.store->hasUnsavedChanges(); }));
            EXPECT_EQ(run.asAKillWouldLeaveIt(), run.kept);
        }
        run.store.reset();
        EXPECT_EQ(logs.count(kStoreLog, "Failed to save usage store"), c.failures);
        EXPECT_EQ(logs.count(kStoreLog, "Usage store saved again after a failed save"), c.recovered);
        for (const auto& name : filesIn(dir.path())) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
        // A fresh store on the path loads exactly the kept events.
        EXPECT_EQ(UsageStore(path, clock, hour).allEvents(), run.kept);
    }
}
