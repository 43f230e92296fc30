/*
 * Tests the OpenCode usage reader against real SQLite files, built by a small helper that writes
 * the message table the way OpenCode does. Each test stores rows, points a provider at the file
 * with a manual clock, and checks what pollLatestEvents returns and how latestBudgetReport follows
 * the newest message. An empty path makes the provider use the default path under the test home. A
 * provider delivers a row as an event once, and only after the row has a completion time;
 * unfinished rows still feed the report. The monitoring tests run the provider's own thread and
 * count what reaches a callback.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "Foundation/Json.h"
#include "Usage/ModelRateCard.h"
#include "Usage/OpenCodeUsageProvider.h"
#include "Usage/UsageReaderTestSupport.h"

using namespace quorvel;
using namespace quorvel::test;

namespace {

// A fixed clock reading later than every message time used here, so a row created at time 0 can be
// seen taking this value.
const Date kNow = Date::fromSecondsSince1970(1'800'000'000.0);

// OpenCode's message table, written the way OpenCode writes it (WAL on).
class OpenCodeDatabase {
public:
    // Makes the parent directory, opens or creates the file and sets the journal mode before
    // creating the table. DELETE mode is chosen where a test needs a writer's lock to block
    // readers, or a rollback journal beside the file.
    explicit OpenCodeDatabase(const std::string& path, const char* journalMode = "WAL") {
        makeDirs(path.substr(0, path.rfind('/')));
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        exec(std::string("PRAGMA journal_mode=") + journalMode + ";");
        exec("CREATE TABLE IF NOT EXISTS message (id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, "
             "time_updated INTEGER, data TEXT);");
    }
    // sqlite3_close_v2 defers the real close while any statement is still unfinalised, instead of
    // failing.
    ~OpenCodeDatabase() { sqlite3_close_v2(db_); }

    void exec(const std::string& sql) {
        char* error = nullptr;
        // sqlite3_exec allocates the error text, and sqlite3_free releases it; freeing null does
        // nothing.
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
    }
    // Inserts or replaces a message; a null data or session binds SQL NULL.
    void put(const std::string& id, const char* session, int64_t createdMs, const std::optional<std::string>& data) {
        sqlite3_stmt* s = nullptr;
        // ?3 fills both time_created and time_updated, so every row's update time equals its
        // creation time.
        ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO message VALUES (?1, ?2, ?3, ?3, ?4);", -1, &s, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        // SQLite reads unbound parameters as NULL, which is how the NULL session and NULL data
        // cases are written.
        if (session) sqlite3_bind_text(s, 2, session, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 3, createdMs);
        if (data) sqlite3_bind_text(s, 4, data->c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
        sqlite3_finalize(s);
    }
    sqlite3* handle() { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// An assistant message's data as OpenCode stores it.
std::string assistant(Json tokens, std::optional<int64_t> completedMs = 1'760'000'001'000, Json extra = Json::object()) {
    // The record's own id is fixed at ignored, so an event's turn id must come from the row id.
    // extra is merged last and overrides any field set here, as the cost and modelID cases do.
    Json time = {{"created", 1'760'000'000'000}};
    if (completedMs) time["completed"] = *completedMs;
    Json data = {{"id", "ignored"},
                 {"role", "assistant"},
                 {"modelID", "gpt-4o"},
                 {"providerID", "openai"},
                 {"cost", 0},
                 {"tokens", std::move(tokens)},
                 {"time", std::move(time)}};
    data.update(extra);
    return data.dump();
}

// The database a provider opens when given no path and no XDG_DATA_HOME.
std::string dbPath() { return testHome() + "/.local/share/opencode/opencode.db"; }

} // namespace

TEST(OpenCodeUsageProvider, NoDatabaseGivesNothing) {
    // An empty path means the default database, which does not exist in this test.
    OpenCodeUsageProvider provider({}, std::make_shared<ManualClock>(kNow));
    EXPECT_TRUE(provider.pollLatestEvents().empty());
    EXPECT_FALSE(provider.latestBudgetReport());
}

TEST(OpenCodeUsageProvider, FollowsXdgDataHomeLikeOpenCode) {
    ::setenv("XDG_DATA_HOME", "/tmp/qv-data", 1);
    // An absolute XDG_DATA_HOME replaces ~/.local/share; a relative one is ignored, as is an unset
    // one.
    EXPECT_EQ(OpenCodeUsageProvider::defaultDatabasePath(), "/tmp/qv-data/opencode/opencode.db");
    ::setenv("XDG_DATA_HOME", "relative/data", 1);
    EXPECT_EQ(OpenCodeUsageProvider::defaultDatabasePath(), testHome() + "/.local/share/opencode/opencode.db");
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(OpenCodeUsageProvider::defaultDatabasePath(), testHome() + "/.local/share/opencode/opencode.db");
}

// Each case row sits between two valid rows created one millisecond before and after it. A case
// without a check must yield no event and must leave both neighbours delivered.
TEST(OpenCodeUsageProvider, RowTable) {
    struct Case {
        const char* name;
        std::optional<std::string> data;
        const char* session = "ses_1";
        std::function<void(const UsageEvent&)> check = {};  // empty: no event
    };
    const std::vector<Case> cases = {
        {"input and output, no cost: the rate card's estimate",
         assistant({{"input", 1200}, {"output", 300}, {"reasoning", 0}, {"cache", {{"read", 0}, {"write", 0}}}}), "ses_1",
         [](const UsageEvent& e) {
             EXPECT_EQ(e.agentType, AgentType::opencode);
             EXPECT_EQ(e.sessionId, "ses_1");
             EXPECT_EQ(e.modelId, "gpt-4o");
             EXPECT_EQ(e.totalTokens, 1500);
             EXPECT_EQ(e.contextWindow, 128000);
             // gpt-4o at 2.5 and 10 per million gives 1,200 × 2.5 + 300 × 10 = 6,000 per million,
             // or 0.006. The estimate is used because the stored cost is 0.
             EXPECT_NEAR(*e.costEstimateUSD, 0.006, 1e-12);
             EXPECT_EQ(e.source, "opencode-db");
         }},
        {"an actual cost wins", assistant({{"input", 10}}, 1, {{"cost", 0.25}}), "ses_1",
         [](const UsageEvent& e) { EXPECT_EQ(e.costEstimateUSD, 0.25); }},
        {"cache tokens count here",
         assistant({{"cache", {{"read", 500}, {"write", 100}}}}), "ses_1",
         [](const UsageEvent& e) {
             // Cache reads and writes enter the total, 500 + 100, and are also reported apart.
             EXPECT_EQ(e.totalTokens, 600);
             EXPECT_EQ(e.cachedTokens, 500);
             EXPECT_EQ(e.cacheWriteTokens, 100);
         }},
        {"a given total", assistant({{"input", 10}, {"total", 99}}), "ses_1",
         [](const UsageEvent& e) { EXPECT_EQ(e.totalTokens, 99); }},
        {"no model: the free default", assistant({{"input", 10}}, 1, {{"modelID", nullptr}}), "ses_1",
         [](const UsageEvent& e) {
             // A null modelID falls back to this free model, whose zero prices make the estimate
             // 0.
             EXPECT_EQ(e.modelId, "nemotron-3.5-lightning-free");
             EXPECT_EQ(e.costEstimateUSD, 0.0);
         }},
        {"model as an object falls back to model text",
         assistant({{"input", 10}}, 1, {{"modelID", {{"id", "x"}}}, {"model", "o1-mini"}}), "ses_1",
         [](const UsageEvent& e) { EXPECT_EQ(e.modelId, "o1-mini"); }},
        {"counts of the wrong kind are absent", assistant({{"input", 2.5}, {"output", "7"}, {"reasoning", 4.0}}), "ses_1",
         [](const UsageEvent& e) {
             // 2.5 and the string "7" are dropped, while reasoning given as 4.0 still counts,
             // which gives a total of 4.
             EXPECT_EQ(e.inputTokens, std::nullopt);
             EXPECT_EQ(e.outputTokens, std::nullopt);
             EXPECT_EQ(e.totalTokens, 4);
         }},
        {"total 0", assistant({{"input", 0}, {"output", 0}})},
        {"empty tokens", assistant(Json::object())},
        {"not finished yet", assistant({{"input", 10}}, std::nullopt)},
        {"NULL data", std::nullopt},
        {"NULL session", assistant({{"input", 10}}), nullptr},
        {"not JSON", std::string("{\"tokens\": {")},
        {"not an object", std::string("[\"tokens\"]")},
        {"tokens not an object", std::string(R"({"tokens": 5})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per case keeps one case's rows out of the next provider.
        TempDir dir("qvo");
        const std::string path = dir.file("opencode.db");
        OpenCodeDatabase db(path);
        db.put("msg_case", c.session, 1'760'000'000'000, c.data);
        // A good neighbour either side.
        db.put("msg_before", "ses_1", 1'760'000'000'000 - 1, assistant({{"input", 1}}));
        db.put("msg_after", "ses_1", 1'760'000'000'000 + 1, assistant({{"input", 1}}));
        OpenCodeUsageProvider provider(path, std::make_shared<ManualClock>(kNow));
        auto events = provider.pollLatestEvents();
        // Events come newest creation time first, so a valid case row lands in the middle as a
        // third event.
        ASSERT_EQ(events.size(), c.check ? 3u : 2u);
        EXPECT_EQ(events.front().turnId, "msg_after");  // newest first
        EXPECT_EQ(events.back().turnId, "msg_before");
        if (c.check) {
            EXPECT_EQ(events[1].turnId, "msg_case");
            c.check(events[1]);
        }
    }
}

TEST(OpenCodeUsageProvider, AMessageCountsOnceItIsFinishedAndOnlyOnce) {
    TempDir dir("qvo");
    const std::string path = dir.file("opencode.db");
    OpenCodeDatabase db(path);
    OpenCodeUsageProvider provider(path, std::make_shared<ManualClock>(kNow));

    // While OpenCode works, the message's tokens change with every step: it
    // feeds the report but is not an event yet.
    db.put("msg_1", "ses_1", 1'760'000'000'000, assistant({{"input", 100}, {"output", 5}}, std::nullopt));
    EXPECT_TRUE(provider.pollLatestEvents().empty());
    // Without a completion time the row gives no event, yet the report already shows its 105
    // tokens and its creation time as the last update.
    auto report = provider.latestBudgetReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->context.value()->tokensConsumed, 105);
    EXPECT_EQ(report->lastUpdated, Date::fromSecondsSince1970(1'760'000'000.0));

    // The same row id, now completed with new counts, replaces the earlier row.
    db.put("msg_1", "ses_1", 1'760'000'000'000, assistant({{"input", 100}, {"output", 400}}));
    auto events = provider.pollLatestEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].totalTokens, 500);
    // Polling the same provider again returns nothing, because the finished message was already
    // delivered.
    EXPECT_TRUE(provider.pollLatestEvents().empty());
    report = provider.latestBudgetReport();
    EXPECT_EQ(report->context.value()->tokensConsumed, 500);
    EXPECT_EQ(report->context.source(), "opencode-db");
    EXPECT_EQ(report->quota.unavailableReason(), "Quota unavailable");
    ASSERT_TRUE(report->cost);
    EXPECT_TRUE(report->cost->isEstimated);

    // An older message does not replace the report of a newer one.
    db.put("msg_0", "ses_0", 1'759'000'000'000, assistant({{"input", 7}}));
    // msg_0 was created before msg_1, so it is delivered as an event but the report stays with
    // ses_1.
    ASSERT_EQ(provider.pollLatestEvents().size(), 1u);
    EXPECT_EQ(provider.latestBudgetReport()->sessionId, "ses_1");

    // A restarted reader delivers them again, with the same keys for the store.
    OpenCodeUsageProvider restarted(path, std::make_shared<ManualClock>(kNow));
    // A new provider keeps nothing from the first one, so both messages come back.
    auto again = restarted.pollLatestEvents();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].deduplicationKey(), events[0].deduplicationKey());
}

// A creation time of 0 becomes the clock's now in the event timestamp. The row still comes last in
// the newest-first order, which follows the stored time. Because its time is now, its session
// takes the report from msg_new.
TEST(OpenCodeUsageProvider, ZeroCreationTimeIsNowAndAlwaysReplacesTheReport) {
    TempDir dir("qvo");
    const std::string path = dir.file("opencode.db");
    OpenCodeDatabase db(path);
    db.put("msg_new", "ses_new", 1'760'000'000'000, assistant({{"input", 1}}));
    db.put("msg_zero", "ses_zero", 0, assistant({{"input", 2}}));
    auto clock = std::make_shared<ManualClock>(kNow);
    OpenCodeUsageProvider provider(path, clock);
    auto events = provider.pollLatestEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].timestamp, kNow);
    EXPECT_EQ(provider.latestBudgetReport()->sessionId, "ses_zero");
}

TEST(OpenCodeUsageProvider, ALockedDatabaseGivesAnEmptyPollAndNoHarm) {
    TempDir dir("qvo");
    const std::string path = dir.file("opencode.db");
    // In DELETE journal mode a writer's exclusive transaction locks readers out; in WAL mode
    // readers would still see the last commit.
    OpenCodeDatabase db(path, "DELETE");
    db.put("msg_1", "ses_1", 1'760'000'000'000, assistant({{"input", 1}}));
    OpenCodeUsageProvider provider(path, std::make_shared<ManualClock>(kNow));
    db.exec("BEGIN EXCLUSIVE;");
    // A locked read yields nothing and marks nothing as delivered, so the same message arrives
    // once the lock is released.
    EXPECT_TRUE(provider.pollLatestEvents().empty());
    db.exec("COMMIT;");
    EXPECT_EQ(provider.pollLatestEvents().size(), 1u);

    // Not a database at all.
    writeFile(dir.file("garbage.db"), "this is not a database");
    // A file that is not SQLite gives an empty poll rather than an error, and so does a database
    // without the message table.
    OpenCodeUsageProvider garbage(dir.file("garbage.db"), std::make_shared<ManualClock>(kNow));
    EXPECT_TRUE(garbage.pollLatestEvents().empty());
    // A database without the table.
    OpenCodeDatabase other(dir.file("other.db"));
    other.exec("DROP TABLE message;");
    OpenCodeUsageProvider empty(dir.file("other.db"), std::make_shared<ManualClock>(kNow));
    EXPECT_TRUE(empty.pollLatestEvents().empty());
}

// SQLite opens by name and would wait for ever on a FIFO: the database and the
// companion files it may open must be regular files.
TEST(OpenCodeUsageProvider, AFifoAtTheDatabaseOrBesideItNeverBlocks) {
    struct Case { const char* fifo; };
    // The empty suffix puts the FIFO at the database path itself. The others put it where SQLite's
    // WAL, shared-memory or rollback journal file would go, beside a valid database.
    for (const Case c : {Case{""}, Case{"-wal"}, Case{"-shm"}, Case{"-journal"}}) {
        TempDir dir("qvo");
        const std::string path = dir.file("opencode.db");
        if (std::string(c.fifo).empty()) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else {
            OpenCodeDatabase db(path, "DELETE");
            db.put("msg_1", "ses_1", 1'760'000'000'000, assistant({{"input", 1}}));
            ASSERT_EQ(::mkfifo((path + c.fifo).c_str(), 0600), 0);
        }
        OpenCodeUsageProvider provider(path, std::make_shared<ManualClock>(kNow));
        // Even with a valid database beside the FIFO, nothing is read and no report forms.
        EXPECT_TRUE(provider.pollLatestEvents().empty()) << c.fifo;
        EXPECT_FALSE(provider.latestBudgetReport()) << c.fifo;
    }
}

TEST(OpenCodeUsageProvider, MonitoringDeliversNewMessagesUntilStopped) {
    OpenCodeDatabase db(dbPath());
    db.put("msg_1", "ses_1", 1'760'000'000'000, assistant({{"input", 1}}));
    // An empty path reads the default database at dbPath(), polled every 50 ms.
    OpenCodeUsageProvider provider({}, std::make_shared<ManualClock>(kNow), std::chrono::milliseconds(50));
    TurnRecorder recorder;
    provider.startMonitoring(recorder.callback());
    // startMonitoring delivers the stored message before it returns, so the count is 1 without any
    // wait.
    EXPECT_EQ(recorder.count(), 1u);
    db.put("msg_2", "ses_1", 1'760'000'000'001, assistant({{"input", 1}}));
    ASSERT_TRUE(waitUntil([&] { return recorder.count() == 2; }));
    // threadState is checked right after this call, so stopMonitoring must have ended the
    // usage.opencode thread by the time it returns.
    provider.stopMonitoring();
    // The reader's thread is gone: nothing reads or delivers any more.
    EXPECT_EQ(threadState("usage.opencode"), std::nullopt);
    db.put("msg_3", "ses_1", 1'760'000'000'002, assistant({{"input", 1}}));
    EXPECT_EQ(recorder.count(), 2u);
    // What came after the stop is there to be read.
    EXPECT_EQ(provider.pollLatestEvents().size(), 1u);
    // The poll returns only msg_3, since the monitor already delivered msg_1 and msg_2, and
    // polling does not call the callback.
    EXPECT_EQ(recorder.count(), 2u);
}

TEST(OpenCodeUsageProvider, ReadsNewMessagesWhenTheDatabaseChangesWithoutAPollTimer) {
    // No database yet, and an interval no test waits for.
    OpenCodeUsageProvider provider({}, std::make_shared<ManualClock>(kNow), std::chrono::hours(1));
    TurnRecorder recorder;
    provider.startMonitoring(recorder.callback());
    // The provider reports watching before the database file exists, and it still picks the file
    // up once it is created.
    EXPECT_TRUE(provider.isWatchingChanges());
    OpenCodeDatabase db(dbPath());
    db.put("msg_1", "ses_1", 1'760'000'000'000, assistant({{"input", 1}}));
    ASSERT_TRUE(waitUntil([&] { return recorder.count() == 1; }));
    db.put("msg_2", "ses_1", 1'760'000'000'001, assistant({{"input", 1}}));
    ASSERT_TRUE(waitUntil([&] { return recorder.count() == 2; }));
    provider.stopMonitoring();
}
