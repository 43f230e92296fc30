// Cold ingest of a tree of agents' logs (Claude Code projects and Codex
// rollouts) by the usage readers and the usage store, and the steady state
// after it.
//
//   usage_ingest_bench [--megabytes N] [--shape default|many-logs] [--keep DIR] [--generate-only]
//
// --shape many-logs makes what the default tree has little of: many small
// logs (4 KB to 3 MB), subagents' logs in their session's folder, file
// snapshots before each prompt, subagents' reports that carry their usage,
// and Codex turn contexts with the project's instructions.
// Generates about N MB (default 200) of realistic logs (see Generator: streamed
// Claude Code messages with several lines per message id, long tool outputs,
// Codex rollouts with big tool outputs; many short sessions and a few long
// ones), then runs the ingest in a fresh child process (so its peak memory is its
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

#include <array>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <ctime>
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
#include "Usage/CodexUsageProvider.h"
#include "Usage/UsageStore.h"

using namespace quorvel;
using namespace quorvel::bench;
namespace fs = std::filesystem;

namespace {

const char* kWords[] = {"the",    "parser", "fails",  "when",    "input",  "starts", "with",  "a",
                        "byte",   "order",  "mark",   "please",  "check",  "test",   "suite", "and",
                        "fix",    "const",  "char*",  "return",  "buffer", "length", "error", "value",
                        "module", "update", "config", "request", "while",  "loop",   "index", "string",
                        "{",      "}",      "=>",     "if",      "(x)",    "0x1f",   "ok",    "caf\xC3\xA9",
                        "\xE2\x86\x92", "std::vector<int>", "src/parser.c:118:", "PASS", "FAIL", "--", "#", "[1]"};

// The content of a JSON string holding `raw`.
std::string escaped(std::string_view raw) {
    std::string out;
    out.reserve(raw.size() + raw.size() / 8);
    for (char c : raw) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out;
}

// What agents' logs hold, as in the logs users have: Claude Code streams a
// message as one line per content block (thinking with its signature, text,
// tool use), each with the message's id and usage, the last with the final
// output count; tool results come back whole (a file read, a test run), in
// the message and again under toolUseResult, now and then a very long one.
// Codex rollouts hold the session's instructions, reasoning with its
// encrypted content, shell calls and their output (a JSON text inside a JSON
// string), and a token count after each step. Sessions have very different
// sizes: many small ones and a few long ones.
struct Generator {
    std::mt19937_64 rng{42};
    uint64_t counter = 0;
    // The tree of --shape many-logs: what the default tree has little of
    // (see sessionSizes and generate for the sizes and folders).
    bool manyLogs = false;

    size_t between(size_t low, size_t high) { return low + size_t(rng() % (high - low + 1)); }
    bool chance(int percent) { return int(rng() % 100) < percent; }

    // Raw text: words, line breaks, quotes, a little non-ASCII.
    std::string text(size_t bytes) {
        std::string s;
        s.reserve(bytes + 32);
        while (s.size() < bytes) {
            const uint64_t r = rng();
            if (r % 9 == 0)
                s += '\n';
            else if (r % 31 == 0)
                s += "\"quoted\" ";
            else if (r % 53 == 0)
                s += "    ";
            else {
                s += kWords[(r >> 8) % (sizeof kWords / sizeof *kWords)];
                s += ' ';
            }
        }
        return s;
    }
    // A file's contents as a read tool shows them: numbered lines.
    std::string numberedFile(size_t bytes) {
        std::string s;
        for (int line = 1; s.size() < bytes; ++line) {
            s += std::to_string(line) + "\t" + text(between(10, 90));
            s += '\n';
        }
        return s;
    }
    std::string base64(size_t bytes) {
        static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string s(bytes, 'A');
        for (char& c : s) c = kAlphabet[rng() % 64];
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
        std::snprintf(b, sizeof b, "2026-12-%02dT%02d:%02d:%02d.%03dZ", int(1 + counter / 86400 % 28),
                      int(counter / 3600 % 24), int(counter / 60 % 60), int(counter % 60), int(rng() % 1000));
        return b;
    }
    // A tool's output: mostly a few KB, now and then very long.
    size_t toolOutputBytes() {
        if (chance(2)) return between(200'000, 1'000'000);
        if (chance(15)) return between(20'000, 60'000);
        return between(500, 12'000);
    }

    // --- Claude Code

    std::string header(const std::string& session, const std::string& parent, bool sidechain) {
        return "{\"parentUuid\":" + (parent.empty() ? std::string("null") : "\"" + parent + "\"") +
               ",\"isSidechain\":" + (sidechain ? "true" : "false") +
               ",\"userType\":\"external\",\"cwd\":\"/home/dev/project\",\"sessionId\":\"" + session +
               "\",\"version\":\"2.0.14\",\"gitBranch\":\"main\",";
    }
    std::string userPrompt(const std::string& session, std::string& parent, bool sidechain) {
        std::string id = uuid();
        // Claude Code 2 snapshots the files it may edit before each prompt.
        std::string snapshot;
        if (manyLogs)
            snapshot = "{\"type\":\"file-history-snapshot\",\"messageId\":\"" + id + "\",\"snapshot\":{\"messageId\":\"" + id +
                       "\",\"trackedFileBackups\":{\"src/parser.c\":{\"backupFileName\":\"" + uuid().substr(0, 16) +
                       "@v3\",\"version\":3,\"backupTime\":\"" + timestamp() + "\"}},\"timestamp\":\"" + timestamp() +
                       "\"},\"isSnapshotUpdate\":false}\n";
        std::string line = header(session, parent, sidechain) +
                           "\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"" +
                           escaped(text(between(80, 3000))) + "\"},\"uuid\":\"" + id + "\",\"timestamp\":\"" +
                           timestamp() + "\"}\n";
        parent = id;
        return snapshot + line;
    }
    std::string toolResult(const std::string& session, std::string& parent, bool sidechain,
                           const std::string& toolId, bool read) {
        std::string id = uuid();
        const std::string output = read ? numberedFile(toolOutputBytes()) : text(toolOutputBytes());
        const std::string content = escaped(output);
        // A subagent's report (the Task tool) carries the subagent's own usage.
        const bool task = manyLogs && chance(8);
        std::string result =
            task ? "{\"status\":\"completed\",\"prompt\":\"" + escaped(text(between(200, 2000))) +
                       "\",\"agentId\":\"" + uuid().substr(0, 8) + "\",\"content\":[{\"type\":\"text\",\"text\":\"" +
                       content + "\"}],\"totalDurationMs\":" + std::to_string(between(2000, 90000)) +
                       ",\"totalTokens\":" + std::to_string(between(5000, 90000)) +
                       ",\"totalToolUseCount\":" + std::to_string(between(1, 30)) +
                       ",\"usage\":{\"input_tokens\":" + std::to_string(between(1, 900)) +
                       ",\"cache_creation_input_tokens\":" + std::to_string(between(0, 9000)) +
                       ",\"cache_read_input_tokens\":" + std::to_string(between(0, 90000)) +
                       ",\"output_tokens\":" + std::to_string(between(10, 3000)) + "}}"
            : read ? "{\"type\":\"text\",\"file\":{\"filePath\":\"/home/dev/project/src/parser.c\",\"content\":\"" +
                       content + "\",\"numLines\":" + std::to_string(between(10, 2000)) +
                       ",\"startLine\":1,\"totalLines\":" + std::to_string(between(10, 2000)) + "}}"
                 : "{\"stdout\":\"" + content + "\",\"stderr\":\"\",\"interrupted\":false,\"isImage\":false}";
        std::string line = header(session, parent, sidechain) +
                           "\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":\"" +
                           toolId + "\",\"type\":\"tool_result\",\"content\":\"" + content +
                           "\"}]},\"uuid\":\"" + id + "\",\"timestamp\":\"" + timestamp() +
                           "\",\"toolUseResult\":" + result + "}\n";
        parent = id;
        return line;
    }
    // One line of a streamed message: one content block, the message's usage
    // (the output count final on the last block only).
    std::string assistantPart(const std::string& session, std::string& parent, bool sidechain,
                              const std::string& messageId, const std::string& requestId, const std::string& block,
                              int64_t input, int64_t cacheRead, int64_t cacheWrite, int64_t output, bool last) {
        std::string id = uuid();
        const int64_t oneHour = cacheWrite / 3;
        std::string line = header(session, parent, sidechain) + "\"message\":{\"id\":\"" + messageId +
                           "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-sonnet-4-5-20250929\","
                           "\"content\":[" +
                           block + "],\"stop_reason\":" + (last ? "\"tool_use\"" : "null") +
                           ",\"stop_sequence\":null,\"usage\":{\"input_tokens\":" + std::to_string(input) +
                           ",\"cache_creation_input_tokens\":" + std::to_string(cacheWrite) +
                           ",\"cache_read_input_tokens\":" + std::to_string(cacheRead) +
                           ",\"cache_creation\":{\"ephemeral_5m_input_tokens\":" + std::to_string(cacheWrite - oneHour) +
                           ",\"ephemeral_1h_input_tokens\":" + std::to_string(oneHour) +
                           "},\"output_tokens\":" + std::to_string(output) +
                           ",\"service_tier\":\"standard\"}},\"requestId\":\"" + requestId +
                           "\",\"type\":\"assistant\",\"uuid\":\"" + id + "\",\"timestamp\":\"" + timestamp() + "\"}\n";
        parent = id;
        return line;
    }
    // A message of 1 to 3 blocks and, when it used a tool, the tool's result.
    std::string claudeStep(const std::string& session, std::string& parent, bool sidechain, int64_t& context,
                           uint64_t& messages, uint64_t& assistantLines) {
        const std::string messageId = "msg_01" + uuid().substr(0, 22);
        const std::string requestId = "req_011" + uuid().substr(0, 20);
        std::vector<std::string> blocks;
        if (chance(50))
            blocks.push_back("{\"type\":\"thinking\",\"thinking\":\"" + escaped(text(between(300, 4000))) +
                             "\",\"signature\":\"" + base64(between(400, 2400)) + "\"}");
        if (chance(60)) blocks.push_back("{\"type\":\"text\",\"text\":\"" + escaped(text(between(60, 1500))) + "\"}");
        const std::string toolId = "toolu_01" + uuid().substr(0, 22);
        const int tool = chance(85) ? int(rng() % 4) : -1;
        if (tool == 0)
            blocks.push_back("{\"type\":\"tool_use\",\"id\":\"" + toolId +
                             "\",\"name\":\"Read\",\"input\":{\"file_path\":\"/home/dev/project/src/parser.c\"}}");
        else if (tool == 1)
            blocks.push_back("{\"type\":\"tool_use\",\"id\":\"" + toolId +
                             "\",\"name\":\"Bash\",\"input\":{\"command\":\"" + escaped(text(between(20, 300))) +
                             "\",\"description\":\"Run the tests\"}}");
        else if (tool == 2)
            blocks.push_back("{\"type\":\"tool_use\",\"id\":\"" + toolId +
                             "\",\"name\":\"Edit\",\"input\":{\"file_path\":\"/home/dev/project/src/parser.c\","
                             "\"old_string\":\"" +
                             escaped(text(between(100, 3000))) + "\",\"new_string\":\"" +
                             escaped(text(between(100, 3000))) + "\"}}");
        else if (tool == 3)
            blocks.push_back("{\"type\":\"tool_use\",\"id\":\"" + toolId +
                             "\",\"name\":\"Write\",\"input\":{\"file_path\":\"/home/dev/project/src/new.c\","
                             "\"content\":\"" +
                             escaped(text(between(1000, 20000))) + "\"}}");
        if (blocks.empty()) blocks.push_back("{\"type\":\"text\",\"text\":\"Done.\"}");
        context += int64_t(between(500, 5000));
        const int64_t cacheWrite = int64_t(between(0, 4000));
        const int64_t output = int64_t(between(20, 3000));
        std::string chunk;
        for (size_t i = 0; i < blocks.size(); ++i) {
            const bool last = i + 1 == blocks.size();
            chunk += assistantPart(session, parent, sidechain, messageId, requestId, blocks[i],
                                   int64_t(between(1, 12)), context, cacheWrite, last ? output : int64_t(between(1, 9)),
                                   last);
            ++assistantLines;
        }
        ++messages;
        if (tool >= 0) chunk += toolResult(session, parent, sidechain, toolId, tool == 0);
        return chunk;
    }

    // --- Codex

    std::string codexLine(const std::string& type, const std::string& payload) {
        return "{\"timestamp\":\"" + timestamp() + "\",\"type\":\"" + type + "\",\"payload\":" + payload + "}\n";
    }
    std::string tokenCount(const std::array<int64_t, 5>& total, const std::array<int64_t, 5>& last, bool withInfo) {
        auto counts = [](const std::array<int64_t, 5>& c) {
            return "{\"input_tokens\":" + std::to_string(c[0]) + ",\"cached_input_tokens\":" + std::to_string(c[1]) +
                   ",\"output_tokens\":" + std::to_string(c[2]) + ",\"reasoning_output_tokens\":" +
                   std::to_string(c[3]) + ",\"total_tokens\":" + std::to_string(c[4]) + "}";
        };
        const std::string limits = "\"rate_limits\":{\"primary\":{\"used_percent\":" + std::to_string(between(1, 90)) +
                                   ".0,\"window_minutes\":300,\"resets_in_seconds\":" + std::to_string(between(60, 18000)) +
                                   "},\"secondary\":{\"used_percent\":" + std::to_string(between(1, 60)) +
                                   ".0,\"window_minutes\":10080,\"resets_in_seconds\":" +
                                   std::to_string(between(60, 600000)) + "}}";
        if (!withInfo) return codexLine("event_msg", "{\"type\":\"token_count\",\"info\":null," + limits + "}");
        return codexLine("event_msg", "{\"type\":\"token_count\",\"info\":{\"total_token_usage\":" + counts(total) +
                                          ",\"last_token_usage\":" + counts(last) +
                                          ",\"model_context_window\":272000}," + limits + "}");
    }
    std::string codexTurn(std::array<int64_t, 5>& total, uint64_t& turns) {
        // Newer Codex writes the project's instructions into every turn's context.
        const std::string instructions =
            manyLogs ? ",\"user_instructions\":\"" + escaped(text(between(8000, 20000))) + "\"" : std::string();
        std::string chunk = codexLine(
            "turn_context",
            "{\"cwd\":\"/home/dev/project\",\"approval_policy\":\"on-request\",\"sandbox_policy\":{\"mode\":"
            "\"workspace-write\",\"network_access\":false},\"model\":\"gpt-5-codex\",\"effort\":\"medium\","
            "\"summary\":\"auto\"" + instructions + "}");
        const std::string prompt = escaped(text(between(80, 2000)));
        chunk += codexLine("response_item", "{\"type\":\"message\",\"role\":\"user\",\"content\":[{\"type\":"
                                            "\"input_text\",\"text\":\"" + prompt + "\"}]}");
        chunk += codexLine("event_msg", "{\"type\":\"user_message\",\"message\":\"" + prompt + "\",\"images\":[]}");
        chunk += tokenCount(total, total, false);
        const int steps = int(between(1, 8));
        for (int step = 0; step < steps; ++step) {
            const std::string summary = escaped(text(between(60, 600)));
            chunk += codexLine("event_msg", "{\"type\":\"agent_reasoning\",\"text\":\"" + summary + "\"}");
            chunk += codexLine("response_item",
                               "{\"type\":\"reasoning\",\"summary\":[{\"type\":\"summary_text\",\"text\":\"" + summary +
                                   "\"}],\"content\":null,\"encrypted_content\":\"gAAAAA" + base64(between(800, 6000)) +
                                   "\"}");
            const std::string callId = "call_" + uuid().substr(0, 24);
            const std::string command = escaped(text(between(10, 200)));
            chunk += codexLine("response_item", "{\"type\":\"function_call\",\"name\":\"shell\",\"arguments\":\"" +
                                                    escaped("{\"command\":[\"bash\",\"-lc\",\"" + command +
                                                            "\"],\"workdir\":\"/home/dev/project\"}") +
                                                    "\",\"call_id\":\"" + callId + "\"}");
            const std::string output = "{\"output\":\"" + escaped(text(toolOutputBytes())) +
                                       "\",\"metadata\":{\"exit_code\":0,\"duration_seconds\":0.4}}";
            chunk += codexLine("response_item", "{\"type\":\"function_call_output\",\"call_id\":\"" + callId +
                                                    "\",\"output\":\"" + escaped(output) + "\"}");
            const std::array<int64_t, 5> last = {int64_t(between(2000, 60000)), 0, int64_t(between(20, 2000)),
                                                 int64_t(between(0, 1500)), 0};
            std::array<int64_t, 5> turn = last;
            turn[1] = turn[0] * int64_t(between(50, 95)) / 100;
            turn[4] = turn[0] + turn[2];
            for (size_t i = 0; i < 5; ++i) total[i] += turn[i];
            chunk += tokenCount(total, turn, true);
            ++turns;
        }
        const std::string answer = escaped(text(between(100, 2500)));
        chunk += codexLine("response_item", "{\"type\":\"message\",\"role\":\"assistant\",\"content\":[{\"type\":"
                                            "\"output_text\",\"text\":\"" + answer + "\"}]}");
        chunk += codexLine("event_msg", "{\"type\":\"agent_message\",\"message\":\"" + answer + "\"}");
        return chunk;
    }
};

struct Generated {
    uint64_t bytes = 0;
    uint64_t claudeBytes = 0, claudeFiles = 0, assistantLines = 0, messages = 0;
    uint64_t codexBytes = 0, codexFiles = 0, codexTurns = 0;
};

// Session sizes as users have them: a few long sessions and many short
// ones, `share` bytes in all.
std::vector<uint64_t> sessionSizes(Generator& gen, uint64_t share) {
    std::vector<uint64_t> sizes;
    uint64_t left = share;
    // The longest, a fifth of the whole, is the session going on now: written
    // last, the newest (a twentieth with many logs).
    const uint64_t longest = share / (gen.manyLogs ? 20 : 5);
    left -= longest;
    // Log-uniform between 40 KB and 12 MB (4 KB and 3 MB with many logs).
    const double low = gen.manyLogs ? 4e3 : 40e3, high = gen.manyLogs ? 3e6 : 12e6;
    while (left > 0) {
        const double exponent = std::log(low) + (std::log(high) - std::log(low)) * double(gen.rng() % 10000) / 1e4;
        const uint64_t size = std::min<uint64_t>(left, uint64_t(std::exp(exponent)));
        sizes.push_back(size);
        left -= size;
    }
    sizes.push_back(longest);
    return sizes;
}

// A realistic tree: three quarters Claude Code projects (sessions and their
// subagents' side chains), a quarter Codex rollouts, all written today.
// With many logs, subagents' logs lie in their session's folder
// (<session>/subagents/agent-<id>.jsonl, as Claude Code 2 writes them).
Generated generate(const std::string& home, uint64_t totalBytes, bool manyLogs) {
    Generated g;
    Generator gen;
    gen.manyLogs = manyLogs;
    const std::vector<uint64_t> claude = sessionSizes(gen, totalBytes * 3 / 4);
    std::string lastSession;
    for (size_t f = 0; f < claude.size(); ++f) {
        const std::string session = gen.uuid();
        const bool sidechain = manyLogs ? (!lastSession.empty() && gen.chance(40)) : f % 4 == 3;
        std::string dir = home + "/.claude/projects/-home-dev-project" + std::to_string(f % 6);
        if (manyLogs && sidechain) dir += "/" + lastSession + "/subagents";
        if (!sidechain) lastSession = session;
        fs::create_directories(dir);
        const std::string name = sidechain ? "agent-" + session.substr(0, 8) : session;
        std::ofstream out(dir + "/" + name + ".jsonl", std::ios::binary);
        uint64_t written = 0;
        std::string parent;
        int64_t context = 12'000;
        while (written < claude[f]) {
            std::string chunk = gen.userPrompt(session, parent, sidechain);
            const int steps = int(gen.between(1, 8));
            for (int step = 0; step < steps; ++step)
                chunk += gen.claudeStep(session, parent, sidechain, context, g.messages, g.assistantLines);
            out << chunk;
            written += chunk.size();
        }
        g.claudeBytes += written;
        ++g.claudeFiles;
    }
    const std::vector<uint64_t> codex = sessionSizes(gen, totalBytes - totalBytes * 3 / 4);
    const std::time_t now = std::time(nullptr);
    std::tm day{};
    ::localtime_r(&now, &day);
    char folder[64];
    std::snprintf(folder, sizeof folder, "/.codex/sessions/%04d/%02d/%02d", day.tm_year + 1900, day.tm_mon + 1,
                  day.tm_mday);
    fs::create_directories(home + folder);
    for (size_t f = 0; f < codex.size(); ++f) {
        const std::string session = gen.uuid();
        char name[128];
        std::snprintf(name, sizeof name, "/rollout-%04d-%02d-%02dT%02d-%02d-%02d-%s.jsonl", day.tm_year + 1900,
                      day.tm_mon + 1, day.tm_mday, int(f / 3600 % 24), int(f / 60 % 60), int(f % 60), session.c_str());
        std::ofstream out(home + folder + name, std::ios::binary);
        std::string chunk = gen.codexLine(
            "session_meta", "{\"id\":\"" + session + "\",\"timestamp\":\"" + gen.timestamp() +
                                "\",\"cwd\":\"/home/dev/project\",\"originator\":\"codex_cli_rs\",\"cli_version\":"
                                "\"0.46.0\",\"instructions\":null,\"source\":\"cli\",\"model_provider\":\"openai\","
                                "\"base_instructions\":{\"text\":\"" +
                                escaped(gen.text(10'000)) +
                                "\"},\"git\":{\"commit_hash\":\"0e99a0f\",\"branch\":\"main\"}}");
        uint64_t written = chunk.size();
        out << chunk;
        std::array<int64_t, 5> total{};
        while (written < codex[f]) {
            chunk = gen.codexTurn(total, g.codexTurns);
            out << chunk;
            written += chunk.size();
        }
        g.codexBytes += written;
        ++g.codexFiles;
    }
    g.bytes = g.claudeBytes + g.codexBytes;
    return g;
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + t.tv_nsec / 1e9;
}

// Every log of the tree (Claude Code's and Codex's).
std::vector<fs::path> logFiles(const std::string& home) {
    std::vector<fs::path> files;
    for (const char* root : {"/.claude/projects", "/.codex/sessions"}) {
        std::error_code ec;
        if (!fs::is_directory(home + root, ec)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(home + root))
            if (entry.is_regular_file() && entry.path().extension() == ".jsonl") files.push_back(entry.path());
    }
    return files;
}

// The anchor: a plain read of every log of the tree.
int plainRead(const std::string& home) {
    const double wall0 = wallSeconds();
    std::vector<char> buffer(1 << 20);
    uint64_t bytes = 0;
    for (const auto& entry : logFiles(home)) {
        int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC);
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
    CodexUsageProvider codex(home);
    uint64_t delivered = 0;
    reader.startMonitoring([&](const UsageEvent& e) {
        ++delivered;
        store.record(e);
    });
    codex.startMonitoring([&](const UsageEvent& e) {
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
    codex.stopMonitoring();
    // For profiling the cold ingest alone.
    if (std::getenv("QUORVEL_BENCH_COLD_ONLY")) {
        std::fflush(stdout);
        _exit(0);
    }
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
            const std::string id = "msg_steady_" + std::to_string(::getpid()) + "_" + std::to_string(i);
            out << gen.assistantPart("steady", parent, false, id, "req_" + id, "{\"type\":\"text\",\"text\":\"ok\"}", 5,
                                     40'000, 10, 99, true);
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
    bool manyLogs = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--generate-only")) {
            generateOnly = true;
            continue;
        }
        if (!std::strcmp(argv[i], "--ingest") && i + 1 < argc) return ingest(argv[++i]);
        if (!std::strcmp(argv[i], "--plain-read") && i + 1 < argc) return plainRead(argv[++i]);
        if (!std::strcmp(argv[i], "--load-history") && i + 1 < argc) return loadHistory(argv[++i]);
        if (!std::strcmp(argv[i], "--megabytes") && i + 1 < argc) megabytes = std::strtoull(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--shape") && i + 1 < argc) manyLogs = !std::strcmp(argv[++i], "many-logs");
        else if (!std::strcmp(argv[i], "--keep") && i + 1 < argc) keep = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--megabytes N] [--shape default|many-logs] [--keep DIR] [--generate-only]\n",
                         argv[0]);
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
        Generated g = generate(home, megabytes * 1'000'000, manyLogs);
        std::printf("generated %s MB: Claude Code %s MB in %" PRIu64 " files (%" PRIu64 " assistant lines, %" PRIu64
                    " message ids), Codex %s MB in %" PRIu64 " rollouts (%" PRIu64 " turns)\n",
                    fixed(g.bytes / 1e6, 1).c_str(), fixed(g.claudeBytes / 1e6, 1).c_str(), g.claudeFiles,
                    g.assistantLines, g.messages, fixed(g.codexBytes / 1e6, 1).c_str(), g.codexFiles, g.codexTurns);
    }
    if (generateOnly) return keep.empty() ? 2 : 0;
    std::error_code ec;
    // The scratch home: links to the tree's logs, and the store's file.
    char scratchTemplate[] = "/tmp/qv-ingest-run-XXXXXX";
    if (!::mkdtemp(scratchTemplate)) return 1;
    const std::string scratch = scratchTemplate;
    for (const fs::path& path : logFiles(home)) {
        const fs::path to = fs::path(scratch) / fs::relative(path, home);
        fs::create_directories(to.parent_path());
        fs::create_hard_link(path, to, ec);
        if (ec) fs::copy_file(path, to, ec);
        // The reader takes the newest files first: keep their order.
        fs::last_write_time(to, fs::last_write_time(path, ec), ec);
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
