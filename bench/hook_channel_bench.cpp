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
#include <unistd.h>

#include "Hooks/HookEventReceiver.h"
#include "Hooks/QuorvelSocketClient.h"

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
