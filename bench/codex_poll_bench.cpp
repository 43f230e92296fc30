// Codex reader polls over a long history: a sessions tree of N rollouts
// (default 5,000) spread over D day folders (default 300, the newest today),
// one cold start, then P polls (default 200) with nothing new, and P polls
// each after one line appended to today's newest rollout. Prints wall and CPU
// time per poll beside an anchor measured in the same run (listing and
// stat-ing today's folder by hand), and the load average.
//
//   codex_poll_bench [--rollouts N] [--days D] [--polls P]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchSupport.h"
#include "Usage/CodexUsageProvider.h"

using namespace quorvel;
using namespace quorvel::bench;
namespace fs = std::filesystem;

namespace {

std::string dayFolder(const std::string& root, std::time_t at) {
    std::tm day{};
    ::localtime_r(&at, &day);
    char text[32];
    std::snprintf(text, sizeof text, "/%04d/%02d/%02d", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
    return root + text;
}

std::string tokenLine(int n) {
    return "{\"timestamp\":\"2026-03-07T10:00:00Z\",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\","
           "\"info\":{\"total_token_usage\":{\"input_tokens\":" +
           std::to_string(n * 100) + ",\"output_tokens\":" + std::to_string(n * 10) +
           ",\"total_tokens\":" + std::to_string(n * 110) +
           "},\"last_token_usage\":{\"input_tokens\":100,\"output_tokens\":10,\"total_tokens\":110}}}}\n";
}

double cpuNow() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return cpuSeconds(u);
}

} // namespace

int main(int argc, char** argv) {
    int rollouts = 5000, days = 300, polls = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--rollouts")) rollouts = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--days")) days = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--polls")) polls = std::atoi(argv[i + 1]);
    }
    if (rollouts < 1 || days < 1 || polls < 1) return 2;
    char pattern[] = "/tmp/codex-poll-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::string home = pattern;
    const std::string root = home + "/.codex/sessions";
    const std::time_t now = std::time(nullptr);
    std::string newest;
    for (int i = 0; i < rollouts; ++i) {
        const int age = days - 1 - (i * days / rollouts);  // days before today
        const std::time_t at = now - std::time_t(age) * 86400 - 60;
        const std::string dir = dayFolder(root, at);
        fs::create_directories(dir);
        const std::string path = dir + "/rollout-" + std::to_string(i) + "-0000-" + std::to_string(i) + ".jsonl";
        std::ofstream(path) << tokenLine(1);
        const fs::file_time_type mtime =
            fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(at));
        fs::last_write_time(path, mtime);
        newest = path;
    }

    CodexUsageProvider provider(home);
    double wall = wallSeconds(), cpu = cpuNow();
    const size_t coldEvents = provider.pollLatestEvents().size();
    const double coldWall = wallSeconds() - wall, coldCpu = cpuNow() - cpu;

    wall = wallSeconds();
    cpu = cpuNow();
    size_t idleEvents = 0;
    for (int i = 0; i < polls; ++i) idleEvents += provider.pollLatestEvents().size();
    const double idleWall = (wallSeconds() - wall) / polls, idleCpu = (cpuNow() - cpu) / polls;

    wall = wallSeconds();
    cpu = cpuNow();
    size_t appendedEvents = 0;
    for (int i = 0; i < polls; ++i) {
        std::ofstream(newest, std::ios::app) << tokenLine(i + 2);
        appendedEvents += provider.pollLatestEvents().size();
    }
    const double appendWall = (wallSeconds() - wall) / polls, appendCpu = (cpuNow() - cpu) / polls;

    // Anchor: what an ordinary poll cannot do without, listing today's folder
    // and stat-ing its rollouts.
    wall = wallSeconds();
    size_t seen = 0;
    for (int i = 0; i < polls; ++i) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dayFolder(root, now), ec)) {
            (void)entry.last_write_time(ec);
            ++seen;
        }
    }
    const double anchorWall = (wallSeconds() - wall) / polls;

    std::printf("tree: %d rollouts over %d day folders\n", rollouts, days);
    std::printf("cold start: %s ms wall, %s ms CPU, %zu events\n", fixed(coldWall * 1e3, 1).c_str(),
                fixed(coldCpu * 1e3, 1).c_str(), coldEvents);
    std::printf("poll, nothing new: %s ms wall, %s ms CPU (%zu events)\n", fixed(idleWall * 1e3, 3).c_str(),
                fixed(idleCpu * 1e3, 3).c_str(), idleEvents);
    std::printf("poll, one line appended: %s ms wall, %s ms CPU (%zu events)\n", fixed(appendWall * 1e3, 3).c_str(),
                fixed(appendCpu * 1e3, 3).c_str(), appendedEvents);
    std::printf("anchor, list today's folder: %s ms wall (%zu entries)\n", fixed(anchorWall * 1e3, 3).c_str(),
                seen / size_t(polls));
    std::printf("load average: %s\n", loadAverage().c_str());
    fs::remove_all(home);
    return 0;
}
