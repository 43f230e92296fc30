// The usage store under a first start's load: recording 100,000 distinct
// events into a fresh store (saves coalesced by the store's saver), and
// loading a usage file that holds 100,000 events.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

#include "Foundation/Paths.h"
#include "Foundation/Uuid.h"
#include "Usage/UsageStore.h"

using namespace quorvel;

namespace {

// Used both for the number of events built and for the items-processed figure, so the two always
// agree.
constexpr int kEvents = 100'000;

// Builds `count` events that are all distinct: each gets a fresh uuid and its own turn id from
// `i`. Every 200 consecutive events share one session (`i / 200`), every third event is a codex
// one, and timestamps step 0.731 s from a fixed start.
std::vector<UsageEvent> makeEvents(int count) {
    std::vector<UsageEvent> events;
    events.reserve(static_cast<size_t>(count));
    const double start = 1'796'000'000.0;
    for (int i = 0; i < count; ++i) {
        char turn[40];
        // Hex of `i` zero-padded to 32 digits, 37 characters with the terminator, so it fits the
        // 40-byte buffer; for example, i = 255 gives "msg_" then 30 zeros then "ff".
        std::snprintf(turn, sizeof turn, "msg_%032x", i);
        events.emplace_back(UsageEvent::Fields{
            .id = makeUuid(),
            .agentType = i % 3 == 0 ? AgentType::codex : AgentType::claude,
            .sessionId = "session-" + std::to_string(i / 200),
            .turnId = std::string(turn),
            .modelId = std::string("claude-sonnet-4-5-20250929"),
            .tokens = {.inputTokens = 1'200 + i % 5'000,
                       .outputTokens = 300 + i % 700,
                       .cachedTokens = 40'000 + i % 9'000,
                       .cacheWriteTokens = i % 2'000,
                       .reasoningTokens = i % 4 == 0 ? std::optional<int64_t>(i % 300) : std::nullopt,
                       .contextWindow = 200'000},
            .costEstimateUSD = 0.0123 + (i % 100) * 0.0001,
            .timestamp = Date::fromSecondsSince1970(start + i * 0.731),
            .source = "claude-project-log",
        });
    }
    return events;
}

// `mkdtemp` overwrites the XXXXXX in the string's own buffer, which `data()` exposes writably; a
// failure aborts rather than running the benchmark against no directory.
std::string freshDir() {
    std::string tmpl = paths::temporaryDirectory() + "/qvbench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl;
}

void BM_RecordDistinctEvents(benchmark::State& state) {
    // Built once outside the timed loop, so event construction and uuid generation are not part of
    // the measured recording.
    const auto events = makeEvents(kEvents);
    for (auto _ : state) {
        // Directory creation is paused so each iteration starts from an empty store without timing
        // `mkdtemp`.
        state.PauseTiming();
        const std::string dir = freshDir();
        state.ResumeTiming();
        {
            // The scope ends inside the timed region, so the store's destruction counts toward the
            // iteration.
            UsageStore store(dir + "/usage_store.json");
            for (const auto& e : events) benchmark::DoNotOptimize(store.record(e));
            store.flush();  // what shut-down does: the last events reach the file
        }
        // Removing the directory is paused so file deletion does not count toward the iteration.
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}
// Wall-clock time is reported rather than this thread's CPU time, so work the store does outside
// the calling thread is included.
BENCHMARK(BM_RecordDistinctEvents)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_LoadFileOf100kEvents(benchmark::State& state) {
    // Setup runs once, untimed: the store writes the file itself and closes at the end of the
    // scope, and the file-size read below relies on that.
    const std::string dir = freshDir();
    const std::string path = dir + "/usage_store.json";
    {
        UsageStore store(path);
        for (const auto& e : makeEvents(kEvents)) store.record(e);
    }
    // Reported in decimal megabytes (bytes / 1e6).
    state.counters["fileMB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    for (auto _ : state) {
        auto store = std::make_unique<UsageStore>(path);
        // A load that does not end in `loaded` marks the run as failed instead of timing an empty
        // store.
        if (store->loadOutcome() != UsageStore::LoadOutcome::loaded) state.SkipWithError("file did not load");
        benchmark::DoNotOptimize(store.get());
        state.PauseTiming();
        // Destroying the store is paused so only construction, which includes loading, is timed.
        store.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadFileOf100kEvents)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

BENCHMARK_MAIN();
