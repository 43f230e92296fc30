#include "Usage/ClaudeUsageProvider.h"

#include <simdjson.h>

#include <cstring>
#include <filesystem>

#include "Foundation/Log.h"
#include "Foundation/Uuid.h"
#include "Usage/ModelRateCard.h"
#include "Usage/UsageLineRepair.h"
#include "Usage/UsageLineValues.h"

namespace quorvel {

using namespace usage_detail;

namespace {

// What the report of the last counted line is made from.
struct CountedLine {
    std::string sessionId;
    std::string model;
    std::optional<int64_t> input, output, cacheRead, cacheCreation, thinking;
    int64_t total = 0;
    int64_t contextWindow = 0;
    std::optional<double> cost;
    Date timestamp;
};

bool mentionsUsage(std::string_view line) {
    static constexpr std::string_view kNeedle = "\"usage\"";
    return ::memmem(line.data(), line.size(), kNeedle.data(), kNeedle.size()) != nullptr;
}

// A counted line and the turn it belongs to.
struct LineUsage {
    CountedLine counted;
    std::string turnId;
    bool timed = false;  // the line gave its time (else the reader's now is meant)
};

// What one log line counts: an assistant or result message with usage of at
// least 1 token; none for any other line. A line without a session id takes
// the file's.
std::optional<LineUsage> countLine(simdjson::dom::parser& parser, const JsonlLine& line,
                                   const std::string& fileSessionId, const char* defaultModel,
                                   int64_t defaultContextWindow) {
    // Only lines that mention usage can count; the rest (most of the log:
    // prompts, tool output) is not even parsed.
    if (!mentionsUsage(line.text)) return std::nullopt;
    simdjson::dom::element document;
    simdjson::error_code error = parser.parse(line.text.data(), line.text.size(), false).get(document);
    if (error == simdjson::UTF8_ERROR || error == simdjson::STRING_ERROR) {
        // Valid but for text that is not valid Unicode (bytes that are not
        // UTF-8, half a surrogate pair): read as Claude Code's own tools read
        // it, that text replaced.
        const RepairedLine repaired = repairedLine(line.text, simdjson::SIMDJSON_PADDING);
        error = parser.parse(repaired.bytes.data(), repaired.length, false).get(document);
    }
    if (error != simdjson::SUCCESS) return std::nullopt;
    simdjson::dom::object root;
    if (document.get(root) != simdjson::SUCCESS) return std::nullopt;
    auto type = textAt(root, "type");
    if (!type || (*type != "assistant" && *type != "result")) return std::nullopt;
    auto message = objectAt(root, "message");
    if (!message) return std::nullopt;
    auto usage = objectAt(*message, "usage");
    if (!usage) return std::nullopt;

    CountedLine counted;
    auto model = textAt(*message, "model");
    counted.model = model ? std::string(*model) : defaultModel;
    auto sessionId = textAt(root, "sessionId");
    counted.sessionId = sessionId ? std::string(*sessionId) : fileSessionId;
    counted.input = wholeNumberAt(*usage, "input_tokens");
    counted.output = wholeNumberAt(*usage, "output_tokens");
    counted.cacheRead = wholeNumberAt(*usage, "cache_read_input_tokens");
    counted.cacheCreation = wholeNumberAt(*usage, "cache_creation_input_tokens");
    if (auto details = objectAt(*usage, "output_tokens_details"))
        counted.thinking = wholeNumberAt(*details, "thinking_tokens");
    // Writes to the one-hour cache cost more than those to the five-minute
    // one; the log tells them apart beside the total.
    std::optional<int64_t> oneHourWrites;
    if (auto split = objectAt(*usage, "cache_creation"))
        oneHourWrites = wholeNumberAt(*split, "ephemeral_1h_input_tokens");

    auto total = checkedSum({counted.input, counted.output, counted.cacheRead, counted.cacheCreation});
    if (!total || *total < 1) return std::nullopt;
    counted.total = *total;
    counted.contextWindow = ModelRateCard::contextWindow(counted.model).value_or(defaultContextWindow);
    counted.cost = ModelRateCard::estimateCost(counted.model, counted.input, counted.output, counted.cacheRead,
                                               counted.thinking, counted.cacheCreation, oneHourWrites);
    std::optional<Date> timestamp;
    if (auto text = textAt(root, "timestamp")) timestamp = Date::parseISO8601(*text);
    if (timestamp) counted.timestamp = *timestamp;

    std::string turnId;
    if (auto id = textAt(*message, "id")) {
        turnId = std::string(*id);
        if (auto request = textAt(root, "requestId")) {
            turnId += ':';
            turnId += *request;
        }
    } else if (auto uuid = textAt(root, "uuid"))
        turnId = std::string(*uuid);
    else
        turnId = counted.sessionId + "_turn_" + std::to_string(line.index);
    return LineUsage{std::move(counted), std::move(turnId), timestamp.has_value()};
}

TokenCounts tokenCounts(const CountedLine& c) {
    return {.inputTokens = c.input,
            .outputTokens = c.output,
            .cachedTokens = c.cacheRead,
            .cacheWriteTokens = c.cacheCreation,
            .reasoningTokens = c.thinking,
            .totalTokens = c.total,
            .contextWindow = c.contextWindow};
}

} // namespace

ClaudeUsageProvider::ClaudeUsageProvider(std::string homeDirectory, std::shared_ptr<Clock> clock,
                                         std::chrono::milliseconds pollInterval)
    : JsonlUsageProvider(AgentType::claude, pollInterval, "usage.claude", std::move(homeDirectory),
                         std::move(clock)) {}

ClaudeUsageProvider::~ClaudeUsageProvider() { stopMonitoring(); }

std::string ClaudeUsageProvider::watchedDirectory() const { return home() + "/.claude/projects"; }

const QLoggingCategory& ClaudeUsageProvider::logCategory() const { return log::usageClaude(); }

std::string ClaudeUsageProvider::startedLogLine() const {
    return "ClaudeUsageProvider active on " + watchedDirectory();
}

std::vector<std::string> ClaudeUsageProvider::findFiles() {
    // Every file written since the start of yesterday (sessions and subagents
    // of a busy day are many), and at least the newest few.
    return filesSinceYesterday(
        findLogFiles(watchedDirectory(), [](const std::filesystem::path& path) { return path.extension() == ".jsonl"; }),
        now(), kFilesPerPoll);
}

void ClaudeUsageProvider::parseFile(const std::string& path, bool updateOffsets,
                                    std::optional<ProviderBudgetReport>& report, const EventSink& sink) {
    JsonlFileState fresh;
    JsonlFileState& state = updateOffsets ? fileStateFor(path) : fresh;
    const std::string fileSessionId = sessionIdFromPath(path);
    simdjson::dom::parser parser;
    std::optional<CountedLine> last;
    // Claude Code writes a streamed message as one line per content block,
    // all with the message's id; only the last carries the final output count
    // (the earlier ones a placeholder). A message's event is held until a line
    // of another message (or the end of the read) shows it complete; a message
    // whose lines span two reads is updated in the store by the later one.
    std::optional<UsageEvent> pending;

    auto onLine = [&](const JsonlLine& line) {
        std::optional<LineUsage> usage = countLine(parser, line, fileSessionId, kDefaultModel, kDefaultContextWindow);
        if (!usage) return;
        if (!usage->timed) usage->counted.timestamp = now();
        const CountedLine& counted = usage->counted;
        if (pending && pending->turnId != usage->turnId) sink(std::move(*pending));
        pending.emplace(UsageEvent::Fields{
            .id = makeUuid(),
            .agentType = AgentType::claude,
            .sessionId = counted.sessionId,
            .turnId = std::move(usage->turnId),
            .modelId = counted.model,
            .tokens = tokenCounts(counted),
            .costEstimateUSD = counted.cost,
            .timestamp = counted.timestamp,
            .source = "claude-project-log",
        });
        last = std::move(usage->counted);
    };
    notePassedOver(path, JsonlTailReader::readNewLines(path, state, onLine, {}, cancelFlag()));
    if (pending) sink(std::move(*pending));

    if (last) {
        std::optional<CostBudget> cost;
        if (last->cost) cost = CostBudget(*last->cost, true);
        report.emplace(AgentType::claude, last->sessionId, last->model,
                       BudgetMetric<ContextBudget>::known(ContextBudget(last->contextWindow, last->total), 1.0,
                                                          "claude-project-log"),
                       BudgetMetric<AccountQuotaBudget>::unavailable("Quota unavailable"),
                       UsageMetrics{tokenCounts(*last), std::nullopt, now()}, cost, std::nullopt, last->timestamp,
                       "claude");
    }
}

} // namespace quorvel
