// Cold ingest of a Claude Code project tree by the usage reader and the usage
// store, and the steady state after it.
//
//   usage_ingest_bench [--megabytes N] [--keep DIR] [--generate-only]
//
// Generates about N MB (default 200) of realistic Claude Code logs in 5 files
// (long user prompts, tool output, assistant lines with usage, several lines
// per message id, as Claude Code streams a message: one message and request
// id), then runs the ingest in a fresh child process (so its peak memory is its
// own) and reports the wall time until every event is recorded and until the
// last is on disk (journaled; the fold into usage_store.json, which stopping
// the app does, is timed apart), CPU time, peak and final resident memory; the
// anchor, in a child of its own, is a plain read of the same bytes. Then, in the same child: polls of
// unchanged files, and one appended line read and recorded; and a fresh child
// that loads the history the ingest saved. The load average is printed too.
//
// With --generate-only it only makes the tree (into --keep DIR), for
// bench/app_ingest.sh, which measures the same ingest in the real app.
// The generated tree (kept with --keep) is never modified: the ingest runs in
// a scratch home whose logs are hard links to it (copies where links fail),
// and the steady state's lines go to a file of the scratch home's own.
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
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Usage/ClaudeUsageProvider.h"
#include "Usage/UsageStore.h"

using namespace quorvel;
using namespace quorvel::bench;
namespace fs = std::filesystem;

namespace {

const char* kWords[] = {"the",    "parser", "fails",  "when",    "input",  "starts", "with",  "a",
                        "byte",   "order",  "mark",   "please",  "check",  "test",   "suite", "and",
                        "fix",    "const",  "char*",  "return",  "buffer", "length", "error", "value",
                        "module", "update", "config", "request", "while",  "loop",   "index", "string"};

struct Generator {
    std::mt19937_64 rng{42};
    uint64_t counter = 0;

    std::string words(size_t bytes) {
        std::string s;
        s.reserve(bytes + 16);
        while (s.size() < bytes) {
            if (rng() % 11 == 0)
                s += "\\n";  // escaped line breaks, as in real prompts and tool output
            else if (rng() % 29 == 0)
                s += "\\\"quoted\\\" ";
            else {
                s += kWords[rng() % (sizeof kWords / sizeof *kWords)];
                s += ' ';
            }
        }
        return s;
    }
    std::string uuid() {
        char b[40];
        uint64_t a = rng(), c = rng();
        std::snprintf(b, sizeof b, "%08x-%04x-4%03x-8%03x-%012" PRIx64, uint32_t(a), uint32_t(a >> 32) & 0xffff,
                      uint32_t(a >> 48) & 0xfff, uint32_t(c) & 0xfff, uint64_t((c >> 16) & 0xffffffffffffULL));
        return b;
    }
    std::string timestamp() {
        ++counter;
        char b[40];
        std::snprintf(b, sizeof b, "2026-12-%02d T%02d:%02d:%02d.%03dZ", int(1 + counter / 86400 % 28),
                      int(counter / 3600 % 24), int(counter / 60 % 60), int(counter % 60), int(rng() % 1000));
        std::string s = b;
        s.erase(10, 1);  // no space before the T
        return s;
    }

    std::string header(const std::string& session, const std::string& parent) {
        return "{\"parentUuid\":\"" + parent +
               "\",\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/home/dev/project\",\"sessionId\":\"" +
               session + "\",\"version\":\"1.0.51\",\"gitBranch\":\"main\",";
    }
    std::string userPrompt(const std::string& session, std::string& parent) {
        std::string id = uuid();
        std::string line = header(session, parent) + "\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"" +
                           words(1500 + rng() % 6000) + "\"},\"uuid\":\"" + id + "\",\"timestamp\":\"" + timestamp() +
                           "\"}\n";
        parent = id;
        return line;
    }
    std::string toolResult(const std::string& session, std::string& parent) {
        std::string id = uuid();
        std::string line = header(session, parent) +
                           "\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":\"toolu_" +
                           std::to_string(counter) + "\",\"type\":\"tool_result\",\"content\":\"" +
                           words(2000 + rng() % 9000) + "\"}]},\"uuid\":\"" + id + "\",\"timestamp\":\"" + timestamp() +
                           "\",\"toolUseResult\":{\"stdout\":\"" + words(200) + "\",\"stderr\":\"\"}}\n";
        parent = id;
        return line;
    }
    std::string assistant(const std::string& session, std::string& parent, const std::string& messageId, int part,
                          int64_t input, int64_t cacheRead, int64_t cacheWrite, int64_t output) {
        std::string id = uuid();
        std::string content = part == 0 ? "{\"type\":\"text\",\"text\":\"" + words(300 + rng() % 900) + "\"}"
                                        : "{\"type\":\"tool_use\",\"id\":\"toolu_" + std::to_string(counter) +
                                              "\",\"name\":\"Edit\",\"input\":{\"file_path\":\"/home/dev/project/src/"
                                              "parser.c\",\"old_string\":\"" +
                                              words(200 + rng() % 600) + "\",\"new_string\":\"" +
                                              words(200 + rng() % 600) + "\"}}";
        std::string line = header(session, parent) + "\"message\":{\"id\":\"" + messageId +
                           "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-3-5-sonnet-20241022\","
                           "\"content\":[" +
                           content + "],\"stop_reason\":" + (part == 0 ? "null" : "\"tool_use\"") +
                           ",\"stop_sequence\":null,\"usage\":{\"input_tokens\":" + std::to_string(input) +
                           ",\"cache_creation_input_tokens\":" + std::to_string(cacheWrite) +
                           ",\"cache_read_input_tokens\":" + std::to_string(cacheRead) +
                           ",\"output_tokens\":" + std::to_string(output) +
                           ",\"service_tier\":\"standard\"}},\"requestId\":\"req_" + messageId +
                           "\",\"type\":\"assistant\",\"uuid\":\"" + id + "\",\"timestamp\":\"" + timestamp() + "\"}\n";
        parent = id;
        return line;
    }
};

struct Generated {
    uint64_t bytes = 0;
    uint64_t assistantLines = 0;
    uint64_t messages = 0;
};

Generated generate(const std::string& home, uint64_t totalBytes) {
    Generated g;
    Generator gen;
    const int kFiles = 5;
    for (int f = 0; f < kFiles; ++f) {
        const std::string session = gen.uuid();
        const std::string dir = home + "/.claude/projects/-home-dev-project" + std::to_string(f);
        fs::create_directories(dir);
        std::ofstream out(dir + "/" + session + ".jsonl", std::ios::binary);
        uint64_t written = 0;
        std::string parent;
        int64_t context = 12'000;
        while (written < totalBytes / kFiles) {
            std::string chunk = gen.userPrompt(session, parent);
            for (int step = 0; step < 3; ++step) {
                const std::string messageId = "msg_01" + gen.uuid().substr(0, 22);
                const int parts = 2 + int(gen.rng() % 2);
                context += 800 + int64_t(gen.rng() % 4000);
                for (int p = 0; p < parts; ++p) {
                    chunk += gen.assistant(session, parent, messageId, p, 3 + int64_t(gen.rng() % 10), context,
                                           int64_t(gen.rng() % 3000), 20 + int64_t(gen.rng() % 800) * (p + 1));
                    ++g.assistantLines;
                }
                ++g.messages;
                chunk += gen.toolResult(session, parent);
            }
            out << chunk;
            written += chunk.size();
        }
        g.bytes += written;
    }
    return g;
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + t.tv_nsec / 1e9;
}

// The anchor: a plain read of every log of the tree.
int plainRead(const std::string& home) {
    const double wall0 = wallSeconds();
    std::vector<char> buffer(1 << 20);
    uint64_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(home + "/.claude/projects")) {
        if (entry.path().extension() != ".jsonl") continue;
        int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) bytes += uint64_t(n);
        ::close(fd);
    }
    const double wall1 = wallSeconds();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("anchor, plain read of the same %s MB: wall %s s, CPU %s s, peak RSS %s MiB\n",
                fixed(double(bytes) / 1e6, 1).c_str(), fixed(wall1 - wall0, 3).c_str(),
                fixed(cpuSeconds(usage), 3).c_str(), fixed(usage.ru_maxrss / 1024.0, 1).c_str());
    return 0;
}

// A fresh process with the saved history loaded.
int loadHistory(const std::string& home) {
    UsageStore store(home + "/usage_store.json");
    store.todaySummary();
    store.recentSessions(25);
    std::printf("history loaded in a fresh process: %zu events, resident %s MiB\n", store.eventCount(),
                fixed(statusMiB("VmRSS"), 1).c_str());
    std::fflush(stdout);
    _exit(0);
}

// The child: one cold ingest, then the steady state.
int ingest(const std::string& home) {
    const double wall0 = wallSeconds();
    UsageStore store(home + "/usage_store.json");
    ClaudeUsageProvider reader(home);
    uint64_t delivered = 0;
    reader.startMonitoring([&](const UsageEvent& e) {
        ++delivered;
        store.record(e);
    });
    // The first poll runs in startMonitoring(): every event is recorded now.
    const double recordedAt = wallSeconds();
    // Saved = on disk (in the journal); the fold into the file is the stop's.
    while (store.hasUnsavedChanges()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double wall1 = wallSeconds();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("cold ingest: %" PRIu64 " lines with usage, %zu events recorded\n", delivered,
                store.eventCount());
    std::printf("cold ingest: wall %s s until every event is recorded, %s s until the last is on disk (changes are "
                "appended to the journal every %lld ms, at once when %zu KiB pile up, and a burst's rest after a %lld "
                "ms pause)\n",
                fixed(recordedAt - wall0, 3).c_str(), fixed(wall1 - wall0, 3).c_str(),
                static_cast<long long>(UsageStore::kSaveInterval.count()), UsageStore::kJournalBurst >> 10,
                static_cast<long long>(UsageStore::kQuietAfterBurst.count()));
    std::printf("cold ingest: CPU %s s (user %s, system %s; reading, recording and journaling), peak RSS %s MiB, "
                "resident after %s MiB\n",
                fixed(cpuSeconds(usage), 3).c_str(),
                fixed(usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6, 3).c_str(),
                fixed(usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6, 3).c_str(),
                fixed(usage.ru_maxrss / 1024.0, 1).c_str(), fixed(statusMiB("VmRSS"), 1).c_str());
    reader.stopMonitoring();
    {
        const double cf = threadCpuSeconds(), wf = wallSeconds();
        store.flush();
        std::printf("fold of the journal into the file (what stopping the app does): wall %s s, CPU %s s\n",
                    fixed(wallSeconds() - wf, 3).c_str(), fixed(threadCpuSeconds() - cf, 3).c_str());
    }

    // Steady state: polls of unchanged files.
    const int kPolls = 200;
    double c0 = threadCpuSeconds(), w0 = wallSeconds();
    size_t found = 0;
    for (int i = 0; i < kPolls; ++i) found += reader.pollLatestEvents().size();
    double c1 = threadCpuSeconds(), w1 = wallSeconds();
    std::printf("steady state, unchanged files: %s us wall, %s us CPU per poll (%zu events)\n",
                fixed((w1 - w0) / kPolls * 1e6, 1).c_str(), fixed((c1 - c0) / kPolls * 1e6, 1).c_str(), found);

    // One appended line, read and recorded.
    // A log of the scratch home's own: the tree itself is never written.
    fs::create_directories(home + "/.claude/projects/-home-dev-steady");
    const std::string newest = home + "/.claude/projects/-home-dev-steady/steady.jsonl";
    Generator gen;
    gen.rng.seed(7);
    std::string parent = "p";
    const int kAppends = 50;
    double cpu = 0, wall = 0;
    size_t recorded = 0;
    for (int i = 0; i < kAppends; ++i) {
        {
            std::ofstream out(newest, std::ios::binary | std::ios::app);
            out << gen.assistant("steady", parent, "msg_steady_" + std::to_string(::getpid()) + "_" + std::to_string(i), 0, 5, 40'000, 10, 99);
        }
        double ca = threadCpuSeconds(), wa = wallSeconds();
        for (const UsageEvent& e : reader.pollLatestEvents()) recorded += store.record(e) ? 1 : 0;
        cpu += threadCpuSeconds() - ca;
        wall += wallSeconds() - wa;
    }
    std::printf("steady state, one appended line: %s us wall, %s us CPU per poll (%zu recorded)\n",
                fixed(wall / kAppends * 1e6, 1).c_str(), fixed(cpu / kAppends * 1e6, 1).c_str(), recorded);
    store.flush();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    uint64_t megabytes = 200;
    std::string keep;
    bool generateOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--generate-only")) {
            generateOnly = true;
            continue;
        }
        if (!std::strcmp(argv[i], "--ingest") && i + 1 < argc) return ingest(argv[++i]);
        if (!std::strcmp(argv[i], "--plain-read") && i + 1 < argc) return plainRead(argv[++i]);
        if (!std::strcmp(argv[i], "--load-history") && i + 1 < argc) return loadHistory(argv[++i]);
        if (!std::strcmp(argv[i], "--megabytes") && i + 1 < argc) megabytes = std::strtoull(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--keep") && i + 1 < argc) keep = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--megabytes N] [--keep DIR] [--generate-only]\n", argv[0]);
            return 2;
        }
    }
    std::string home = keep;
    if (home.empty()) {
        char tmpl[] = "/tmp/qv-ingest-XXXXXX";
        if (!::mkdtemp(tmpl)) return 1;
        home = tmpl;
    }
    if (!fs::exists(home + "/.claude/projects")) {
        Generated g = generate(home, megabytes * 1'000'000);
        std::printf("generated %s MB in 5 files: %" PRIu64 " assistant lines, %" PRIu64 " message ids\n",
                    fixed(g.bytes / 1e6, 1).c_str(), g.assistantLines, g.messages);
    }
    if (generateOnly) return keep.empty() ? 2 : 0;
    std::error_code ec;
    // The scratch home: links to the tree's logs, and the store's file.
    char scratchTemplate[] = "/tmp/qv-ingest-run-XXXXXX";
    if (!::mkdtemp(scratchTemplate)) return 1;
    const std::string scratch = scratchTemplate;
    for (const auto& entry : fs::recursive_directory_iterator(home + "/.claude/projects")) {
        if (!entry.is_regular_file()) continue;
        const fs::path to = fs::path(scratch) / fs::relative(entry.path(), home);
        fs::create_directories(to.parent_path());
        fs::create_hard_link(entry.path(), to, ec);
        if (ec) fs::copy_file(entry.path(), to, ec);
        // The reader takes the newest files first: keep their order.
        fs::last_write_time(to, entry.last_write_time(), ec);
    }
    std::printf("load average before: %s\n", loadAverage().c_str());
    std::fflush(stdout);
    auto run = [&](const char* mode) {
        pid_t child = ::fork();
        if (child == 0) {
            ::execl("/proc/self/exe", argv[0], mode, scratch.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    };
    run("--plain-read");
    const int result = run("--ingest");
    run("--load-history");
    std::printf("load average after: %s\n", loadAverage().c_str());
    fs::remove_all(scratch, ec);
    if (keep.empty()) fs::remove_all(home, ec);
    return result;
}
