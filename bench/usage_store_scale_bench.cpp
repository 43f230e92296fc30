// The usage store at a year's scale, each figure measured in a fresh child
// process (so its memory is its own) and printed with its anchor and the
// machine's load average:
//
//   usage_store_scale_bench [--events N] [--seconds S] [--dir DIR]
//
// - load: opening a store whose file holds N events (default 1,000,000):
//   wall, CPU, resident memory after the load and its peak; anchor: a plain
//   read and a warm parse (simdjson, every value visited) of the same bytes.
// - writes: a store of 100,000 events with one agent working (one new event
//   a second, for S seconds, default 60): bytes written per minute (write()
//   calls, /proc/self/io wchar) and the longest time from record() until the
//   change was on disk (the journal flushed).
#include <simdjson.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Foundation/Uuid.h"
#include "Usage/UsageStore.h"

using namespace quorvel;
using namespace quorvel::bench;
namespace fs = std::filesystem;

namespace {

UsageEvent makeEvent(uint64_t i, double at) {
    char turn[48];
    std::snprintf(turn, sizeof turn, "msg_01%030" PRIx64, i * 2654435761u);
    return UsageEvent(UsageEvent::Fields{
        .id = makeUuid(),
        .agentType = i % 3 == 0 ? AgentType::codex : AgentType::claude,
        .sessionId = "5f1c2a9e-4b7d-4e21-9a3c-" + std::to_string(100000000000 + i / 300),
        .turnId = std::string(turn),
        .modelId = std::string(i % 3 == 0 ? "gpt-5-codex" : "claude-sonnet-4-5-20250929"),
        .tokens = {.inputTokens = int64_t(3 + i % 5'000),
                   .outputTokens = int64_t(20 + i % 900),
                   .cachedTokens = int64_t(40'000 + i % 90'000),
                   .cacheWriteTokens = int64_t(i % 2'000),
                   .reasoningTokens = i % 3 == 0 ? std::optional<int64_t>(i % 300) : std::nullopt,
                   .contextWindow = 200'000},
        .costEstimateUSD = 0.0123 + double(i % 100) * 0.0001,
        .timestamp = Date::fromSecondsSince1970(at),
        .source = i % 3 == 0 ? "codex-session-rollout" : "claude-project-log",
    });
}

// A usage file of `count` events, written by the store itself.
void makeStore(const std::string& path, uint64_t count) {
    UsageStore store(path);
    const double start = 1'765'000'000.0;
    for (uint64_t i = 0; i < count; ++i) store.record(makeEvent(i, start + double(i) * 31.0));
    store.flush();
}

int childLoad(const std::string& path) {
    const double w0 = wallSeconds(), c0 = cpuSeconds();
    auto store = std::make_unique<UsageStore>(path);
    const double w1 = wallSeconds(), c1 = cpuSeconds();
    const double rss = statusMiB("VmRSS"), peak = statusMiB("VmHWM");
    std::printf("load: %zu events: wall %s s, CPU %s s, resident after %s MiB, peak %s MiB\n",
                store->eventCount(), fixed(w1 - w0, 3).c_str(), fixed(c1 - c0, 3).c_str(),
                fixed(rss, 1).c_str(), fixed(peak, 1).c_str());
    std::fflush(stdout);
    _exit(0);  // no fold at exit: the load alone is measured
}

int childAnchor(const std::string& path) {
    const double w0 = wallSeconds();
    simdjson::padded_string bytes;
    if (simdjson::padded_string::load(path).get(bytes)) return 1;
    const double w1 = wallSeconds(), c1 = cpuSeconds();
    simdjson::ondemand::parser parser;
    uint64_t values = 0;
    auto doc = parser.iterate(bytes);
    for (auto member : doc.get_object()) {
        auto v = member.value();
        if (v.type() != simdjson::ondemand::json_type::array) continue;
        for (auto element : v.get_array()) {
            if (element.type() != simdjson::ondemand::json_type::object) {
                ++values;
                continue;
            }
            for (auto field : element.get_object()) {
                auto x = field.value();
                switch (x.type()) {
                case simdjson::ondemand::json_type::string:
                    values += std::string_view(x.get_string()).size() > 0;
                    break;
                case simdjson::ondemand::json_type::number:
                    values += x.get_double() != 0;
                    break;
                default:
                    ++values;
                }
            }
        }
    }
    const double w2 = wallSeconds(), c2 = cpuSeconds();
    std::printf("anchor: plain read %s s wall; warm parse of the bytes %s s wall, %s s CPU (%" PRIu64
                " values), peak %s MiB\n",
                fixed(w1 - w0, 3).c_str(), fixed(w2 - w1, 3).c_str(), fixed(c2 - c1, 3).c_str(), values,
                fixed(statusMiB("VmHWM"), 1).c_str());
    std::fflush(stdout);
    _exit(0);
}

int childWrites(const std::string& path, int seconds) {
    UsageStore store(path);
    const uint64_t wchar0 = ioField("wchar"), disk0 = ioField("write_bytes");
    const double w0 = wallSeconds();
    double worst = 0, total = 0;
    for (int i = 0; i < seconds; ++i) {
        const double at = wallSeconds();
        store.record(makeEvent(10'000'000 + uint64_t(i), 1'800'000'000.0 + i));
        while (store.hasUnsavedChanges()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const double durable = wallSeconds() - at;
        worst = std::max(worst, durable);
        total += durable;
        const double next = w0 + (i + 1);
        while (wallSeconds() < next) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double minutes = (wallSeconds() - w0) / 60.0;
    const uint64_t wchar = ioField("wchar") - wchar0, disk = ioField("write_bytes") - disk0;
    std::printf("writes: %d events in %s min on a %zu-event store: %s MiB/min written (write calls), %s MiB/min "
                "reaching the disk; durable after %s ms on average, %s ms at worst\n",
                seconds, fixed(minutes, 2).c_str(), store.eventCount(),
                fixed(double(wchar) / minutes / 1048576.0, 3).c_str(),
                fixed(double(disk) / minutes / 1048576.0, 3).c_str(), fixed(total / seconds * 1000, 1).c_str(),
                fixed(worst * 1000, 1).c_str());
    std::fflush(stdout);
    _exit(0);  // as if killed: what the fold at shut-down writes is not part of the minute
}

int runChild(const char* self, std::vector<std::string> args) {
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child == 0) {
        std::vector<char*> argv{const_cast<char*>(self)};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char** argv) {
    uint64_t events = 1'000'000;
    int seconds = 60;
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--child-load") && i + 1 < argc) return childLoad(argv[i + 1]);
        if (!std::strcmp(argv[i], "--child-anchor") && i + 1 < argc) return childAnchor(argv[i + 1]);
        if (!std::strcmp(argv[i], "--child-writes") && i + 2 < argc) return childWrites(argv[i + 1], std::atoi(argv[i + 2]));
        if (!std::strcmp(argv[i], "--events") && i + 1 < argc) events = std::strtoull(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) dir = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--events N] [--seconds S] [--dir DIR]\n", argv[0]);
            return 2;
        }
    }
    const bool own = dir.empty();
    if (own) {
        char tmpl[] = "/tmp/qv-store-XXXXXX";
        if (!::mkdtemp(tmpl)) return 1;
        dir = tmpl;
    }
    const std::string big = dir + "/big/usage_store.json";
    const std::string year = dir + "/year/usage_store.json";
    fs::create_directories(dir + "/big");
    fs::create_directories(dir + "/year");
    if (!fs::exists(big)) makeStore(big, events);
    if (!fs::exists(year)) makeStore(year, 100'000);
    std::printf("load average before: %s\n", loadAverage().c_str());
    std::printf("file of %" PRIu64 " events: %s MB\n", events, fixed(double(fs::file_size(big)) / 1e6, 1).c_str());
    runChild(argv[0], {"--child-anchor", big});
    runChild(argv[0], {"--child-load", big});
    std::printf("file of 100000 events: %s MB\n", fixed(double(fs::file_size(year)) / 1e6, 1).c_str());
    runChild(argv[0], {"--child-load", year});
    runChild(argv[0], {"--child-writes", year, std::to_string(seconds)});
    fs::remove(year + ".journal");  // the next run starts from the same 100,000 events
    std::printf("load average after: %s\n", loadAverage().c_str());
    if (own) fs::remove_all(dir);
    return 0;
}
