// Hook channel micro-benchmarks, and a live receiver for bench/relay.sh:
//   hook_channel_bench                   runs the micro-benchmarks
//   hook_channel_bench --serve <socket>  serves the socket until SIGINT/SIGTERM
#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "Hooks/HookEventReceiver.h"
#include "Hooks/QuorvelSocketClient.h"
#include "Sessions/AgentStateCoordinator.h"

using namespace quorvel;

namespace {

class CountingDelegate : public HookEventReceiverDelegate {
public:
    void didReceiveHookEvent(const HookEvent&) override { ++count; }
    std::atomic<long> count{0};
};

HookEvent sampleEvent() {
    return HookEvent({.agent = AgentType::claude, .sessionId = "0f6c1c7e-5d2b-4bb0-9a49-1c2f3e4d5a6b",
                      .state = AgentState::working, .timestamp = Date::fromSecondsSince1970(1765700000.123),
                      .pid = 4242, .cwd = "/home/dev/projects/quorvel",
                      .tokens = {.inputTokens = 1200, .outputTokens = 340},
                      .model = "claude-3-5-sonnet"});
}

void BM_EncodeEvent(benchmark::State& state) {
    HookEvent e = sampleEvent();
    for (auto _ : state) benchmark::DoNotOptimize(e.toJsonData());
}
BENCHMARK(BM_EncodeEvent);

void BM_DecodeEvent(benchmark::State& state) {
    std::string data = sampleEvent().toJsonData();
    for (auto _ : state) benchmark::DoNotOptimize(HookEvent::parse(data, Date()));
}
BENCHMARK(BM_DecodeEvent);

// One whole exchange through a real socket: connect, send, server decodes and
// replies, delegate called.
void BM_SendToReceiver(benchmark::State& state) {
    std::string path = "/tmp/qvbench-" + std::to_string(::getpid()) + "/run/quorvel.sock";
    HookEventReceiver receiver(path);
    auto delegate = std::make_shared<CountingDelegate>();
    receiver.setDelegate(delegate);
    receiver.start();
    QuorvelSocketClient client(path);
    HookEvent e = sampleEvent();
    for (auto _ : state) {
        if (!client.send(e, 100)) state.SkipWithError("send failed");
    }
    receiver.stop();
    ::rmdir(("/tmp/qvbench-" + std::to_string(::getpid()) + "/run").c_str());
    ::rmdir(("/tmp/qvbench-" + std::to_string(::getpid())).c_str());
    state.counters["delivered"] = static_cast<double>(delegate->count.load());
}
BENCHMARK(BM_SendToReceiver)->UseRealTime();

// What the application's coordinator does with a change notice (its
// evaluation gate's request) while a flood runs: an evaluation is already
// queued, so the notice only marks a burst.
class BurstGateDelegate final : public AgentStateCoordinatorDelegate {
public:
    void agentSessionsDidChange(const SessionTableNotice&) override {
        if (stopped.load()) return;
        if (queued.load() || queued.exchange(true)) {
            if (!burst.load()) burst.store(true);
        }
    }
    std::atomic<bool> queued{true};
    std::atomic<bool> burst{false};
    std::atomic<bool> stopped{false};
};

// The usage side's test for a state change: no tokens and no model, nothing to record.
class StateOnlyUsageSink final : public UsageHookSink {
public:
    void handleHookEvent(const HookEvent& event) override {
        if (event.inputTokens.value_or(0) + event.outputTokens.value_or(0) < 1 && !event.model) return;
        ++recorded;
    }
    long recorded = 0;
};

// Out of line, so callgrind can count it alone:
//   valgrind --tool=callgrind --toggle-collect='*feedHookEvent*' hook_channel_bench --benchmark_filter=SessionTable
[[gnu::noinline]] void feedHookEvent(AgentStateCoordinator& table, HookEvent& event, const Clock& clock) {
    // The decoder stamps an event without a timestamp with its arrival.
    event.timestamp = clock.now();
    table.didReceiveHookEvent(event);
}

// One decoded hook event through the session table, as the receiver's thread
// runs it in the flood of bench/hook_flood.sh: "working" for session
// preload-N (pid 100000+N), N cycling over the table's range(0) sessions, all
// preloaded. The log line goes wherever stderr does (run with 2>/dev/null).
void BM_SessionTableHookEvent(benchmark::State& state) {
    const long sessions = state.range(0);
    AgentStateCoordinator table;
    auto delegate = std::make_shared<BurstGateDelegate>();
    table.setDelegate(delegate);
    table.setUsageSink(std::make_shared<StateOnlyUsageSink>());
    std::vector<HookEvent> events;
    events.reserve(sessions);
    for (long n = 0; n < sessions; ++n)
        events.push_back(HookEvent({.agent = AgentType::claude, .sessionId = "preload-" + std::to_string(n),
                                    .state = AgentState::working, .pid = static_cast<int32_t>(100000 + n)}));
    const auto system = Clock::system();
    for (HookEvent& e : events) {
        e.timestamp = system->now();
        table.didReceiveHookEvent(e);
    }
    long n = 0;
    for (auto _ : state) {
        feedHookEvent(table, events[n], *system);
        if (++n == sessions) n = 0;
    }
    state.counters["sessions"] = static_cast<double>(table.sessionCount());
}
BENCHMARK(BM_SessionTableHookEvent)->Arg(10)->Arg(20000);

int serve(const char* path) {
    // The receiver's thread inherits the blocked mask; main waits for the signal.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    HookEventReceiver receiver(path);
    auto delegate = std::make_shared<CountingDelegate>();
    receiver.setDelegate(delegate);
    try {
        receiver.start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot serve %s: %s\n", path, e.what());
        return 1;
    }
    std::printf("serving %s\n", path);
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    receiver.stop();
    std::printf("received %ld events\n", delegate->count.load());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) return serve(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
