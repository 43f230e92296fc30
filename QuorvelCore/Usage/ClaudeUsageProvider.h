#pragma once
// Claude Code's usage, read from its project logs (~/.claude/projects/**/*.jsonl):
// one usage event per message (the usage of its last assistant or result line
// with token usage), and a context-window report from the last such line.
// Reads every log written since the start of yesterday, at least the newest
// five. A message's turn id is its id, joined by ":" to its request id where
// the line has one. Reads, never writes.
#include <map>
#include <memory>
#include <string>

#include "Usage/JsonlUsageProvider.h"

namespace quorvel {

class ClaudeUsageProvider final : public JsonlUsageProvider {
public:
    static constexpr std::chrono::milliseconds kPollInterval{3000};
    static constexpr int64_t kDefaultContextWindow = 200'000;
    static constexpr const char* kDefaultModel = "claude-3-5-sonnet";
    static constexpr size_t kFilesPerPoll = 5;

    // An empty home means the user's home directory, looked up at every use.
    // Tests shorten the poll interval.
    explicit ClaudeUsageProvider(std::string homeDirectory = {}, std::shared_ptr<Clock> clock = Clock::system(),
                                std::chrono::milliseconds pollInterval = kPollInterval);
    ~ClaudeUsageProvider() override;

    std::string watchedDirectory() const override;  // <home>/.claude/projects

protected:
    std::vector<std::string> findFiles() override;
    void parseFile(const std::string& path, bool updateOffsets, std::optional<ProviderBudgetReport>& report,
                   const EventSink& sink) override;
    const QLoggingCategory& logCategory() const override;
    std::string startedLogLine() const override;
};

} // namespace quorvel
