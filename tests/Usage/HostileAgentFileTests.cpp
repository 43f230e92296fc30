// Whatever sits at an agent's path, the reader that skips it says so once:
// one line naming the path and what is wrong, not one per poll.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "Hooks/LifecycleHookAdapters.h"
#include "Hooks/OpenCodeAdapter.h"
#include "Hooks/ProcessMonitor.h"
#include "Usage/JsonlTailReader.h"
#include "Usage/OpenCodeUsageProvider.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace quorvel;
using namespace quorvel::test;

namespace {

enum class Hostility { fifo, directory, devZero, unreadable, huge, garbage };

// Puts the hostile thing at path (its folder is made first).
void plant(const std::string& path, Hostility kind) {
    makeDirs(path.substr(0, path.rfind('/')));
    switch (kind) {
    case Hostility::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Hostility::directory: makeDirs(path); break;
    case Hostility::devZero: ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); break;
    case Hostility::unreadable:
        writeFile(path, "{}");
        ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
        break;
    case Hostility::huge: {
        // Sparse: larger than any configuration the adapters read.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxAgentConfigBytes) + 1), 0);
        ::close(fd);
        break;
    }
    case Hostility::garbage: writeFile(path, std::string(4096, 'x')); break;
    }
}

} // namespace

TEST(HostileAgentFiles, EachReaderLogsOneLineNamingThePathAndTheProblem) {
    TempDir home;
    AgentEnvironment env;
    env.homeDirectory = home.path();
    auto environment = [env] { return env; };
    const std::string brain = home.file(".gemini/antigravity/brain");

    struct Case {
        const char* label;
        std::string path;
        Hostility kind;
        std::function<void()> read;  // what the reader does at each poll
        const char* category;
        const char* problem;
    };
    JsonlFileState state;
    const Case cases[] = {
        {"Claude Code settings", home.file(".claude/settings.json"), Hostility::fifo,
         [&] { ClaudeCodeAdapter(environment).detect(); }, "com.quorvel.app.agents", "a FIFO, not a regular file"},
        {"Codex configuration", home.file(".codex/config.toml"), Hostility::directory,
         [&] { CodexAdapter(environment).detect(); }, "com.quorvel.app.agents", "a directory, not a regular file"},
        {"Gemini CLI settings", home.file(".gemini/settings.json"), Hostility::devZero,
         [&] { GeminiAdapter(environment).detect(); }, "com.quorvel.app.agents",
         "a symbolic link to /dev/zero (a character device), not a regular file"},
        {"OpenCode plug-in", home.file(".config/opencode/plugins/quorvel.js"), Hostility::huge,
         [&] { OpenCodeAdapter(environment).detect(); }, "com.quorvel.app.agents", "too large (67108865 bytes)"},
        {"agent log", home.file(".claude/projects/p/s.jsonl"), Hostility::devZero,
         [&] { JsonlTailReader::readNewLines(home.file(".claude/projects/p/s.jsonl"), state, [](const JsonlLine&) {}); },
         "com.quorvel.app.agents", "a symbolic link to /dev/zero (a character device), not a regular file"},
        {"unreadable agent log", home.file(".codex/sessions/r.jsonl"), Hostility::unreadable,
         [&] { JsonlTailReader::readNewLines(home.file(".codex/sessions/r.jsonl"), state, [](const JsonlLine&) {}); },
         "com.quorvel.app.agents", "not readable (Permission denied)"},
        {"Antigravity transcript", brain + "/s1/.system_generated/logs/transcript.jsonl", Hostility::fifo,
         [&] { processscan::readTranscriptDates(brain); }, "com.quorvel.app.agents", "a FIFO, not a regular file"},
        {"OpenCode database, a FIFO", home.file("oc1/opencode.db"), Hostility::fifo,
         [&] { OpenCodeUsageProvider(home.file("oc1/opencode.db")).pollLatestEvents(); },
         "com.quorvel.app.usage.opencode", "a FIFO, not a regular file"},
        {"OpenCode database, not a database", home.file("oc2/opencode.db"), Hostility::garbage,
         [&] { OpenCodeUsageProvider(home.file("oc2/opencode.db")).pollLatestEvents(); },
         "com.quorvel.app.usage.opencode", "file is not a database"},
        {"OpenCode write-ahead log", home.file("oc3/opencode.db-wal"), Hostility::directory,
         [&] {
             writeFile(home.file("oc3/opencode.db"), "");
             OpenCodeUsageProvider(home.file("oc3/opencode.db")).pollLatestEvents();
         },
         "com.quorvel.app.usage.opencode", "a directory, not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.kind == Hostility::unreadable && ::geteuid() == 0) continue;  // root reads anything
        plant(c.path, c.kind);
        LogCapture logs;
        for (int poll = 0; poll < 3; ++poll) c.read();
        const std::string line = "Agent file " + c.path + " skipped: " + c.problem;
        EXPECT_EQ(logs.count(c.category, line), 1) << "lines: " << logs.entries().size();
        EXPECT_EQ(logs.count(c.path), 1u);
    }
}

// A file that is fine again is forgotten, so the next fault is heard.
TEST(HostileAgentFiles, AFileThatRecoversAndBreaksAgainIsLoggedAgain) {
    TempDir dir;
    const std::string path = dir.file("s.jsonl");
    JsonlFileState state;
    auto poll = [&] { JsonlTailReader::readNewLines(path, state, [](const JsonlLine&) {}); };
    LogCapture logs;
    plant(path, Hostility::fifo);
    poll();
    ASSERT_EQ(::unlink(path.c_str()), 0);
    writeFile(path, "{}\n");
    poll();
    poll();
    ASSERT_EQ(::unlink(path.c_str()), 0);
    plant(path, Hostility::directory);
    poll();
    poll();
    EXPECT_EQ(logs.count(path + " skipped: a FIFO"), 1u);
    EXPECT_EQ(logs.count(path + " skipped: a directory"), 1u);
    EXPECT_EQ(logs.count(path), 2u);
}
