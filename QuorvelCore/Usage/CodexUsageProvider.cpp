#include "Usage/CodexUsageProvider.h"

#include <simdjson.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "Foundation/Json.h"
#include "Foundation/Log.h"
#include "Foundation/Numbers.h"
#include "Foundation/Uuid.h"
#include "Usage/ModelRateCard.h"
#include "Usage/UsageLineValues.h"

namespace quorvel {

using namespace usage_detail;

namespace {

// Lines that name none of these keys change nothing (most of a rollout:
// messages, tool calls and their output) and are not parsed.
bool mayMatter(std::string_view line) {
    for (std::string_view needle : {std::string_view("\"info\""), std::string_view("\"rate_limits\""),
                                    std::string_view("\"model\""), std::string_view("\"session_meta\"")})
        if (::memmem(line.data(), line.size(), needle.data(), needle.size())) return true;
    return false;
}

bool isRollout(const std::filesystem::path& path) {
    return path.extension() == ".jsonl" && path.filename().string().find("rollout") != std::string::npos;
}

std::optional<int64_t> modifiedNs(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The object under `key` at the top level, else under "payload".
std::optional<simdjson::dom::object> objectHereOrInPayload(simdjson::dom::object root,
                                                           const std::optional<simdjson::dom::object>& payload,
                                                           std::string_view key) {
    if (auto value = objectAt(root, key)) return value;
    if (payload) return objectAt(*payload, key);
    return std::nullopt;
}

// FNV-1a, 64 bits, as 16 hex digits.
std::string contentHash(std::string_view text) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, hash >>= 4) out[static_cast<size_t>(i)] = kHex[hash & 0xF];
    return out;
}

// Codex counts cached input inside input_tokens and reasoning inside
// output_tokens; events and reports carry them apart (fresh input, cached,
// output without reasoning, reasoning), as the other agents' do, so that
// neither the cost nor any sum counts a token twice.
struct SplitCounts {
    std::optional<int64_t> input, output;
};
SplitCounts splitCounts(std::optional<int64_t> input, std::optional<int64_t> output, std::optional<int64_t> cached,
                        std::optional<int64_t> reasoning) {
    auto less = [](std::optional<int64_t> whole, std::optional<int64_t> part) -> std::optional<int64_t> {
        if (!whole || !part) return whole;
        return std::max<int64_t>(0, saturatingAdd(*whole, -std::max<int64_t>(*part, INT64_MIN + 1)));
    };
    return {less(input, cached), less(output, reasoning)};
}

CodexUsageProvider::CumulativeUsage countsOf(simdjson::dom::object block) {
    return {wholeNumberAt(block, "input_tokens"), wholeNumberAt(block, "output_tokens"),
            wholeNumberAt(block, "cached_input_tokens"), wholeNumberAt(block, "reasoning_output_tokens"),
            wholeNumberAt(block, "total_tokens")};
}

// A turn as its counts tell it: the session's running total after it and the
// turn's own usage. Within one session (and its forks' copies) no two turns
// share it: the running total only grows.
std::string turnKey(const std::optional<CodexUsageProvider::CumulativeUsage>& total,
                    const CodexUsageProvider::CumulativeUsage& last) {
    std::string key;
    auto put = [&](std::optional<int64_t> n) {
        if (n) key += std::to_string(*n);
        key += ',';
    };
    for (const auto* block : {total ? &*total : nullptr, &last}) {
        if (block) {
            put(block->input);
            put(block->output);
            put(block->cached);
            put(block->reasoning);
            put(block->total);
        }
        key += '|';
    }
    return key;
}

std::optional<int64_t> wholeNumberHereOrInPayload(simdjson::dom::object root,
                                                  const std::optional<simdjson::dom::object>& payload,
                                                  std::string_view key) {
    if (auto value = wholeNumberAt(root, key)) return value;
    if (payload) return wholeNumberAt(*payload, key);
    return std::nullopt;
}

} // namespace

CodexUsageProvider::CodexUsageProvider(std::string homeDirectory, std::shared_ptr<Clock> clock,
                                       std::chrono::milliseconds pollInterval)
    : JsonlUsageProvider(AgentType::codex, pollInterval, "usage.codex", std::move(homeDirectory),
                         std::move(clock)) {}

CodexUsageProvider::~CodexUsageProvider() { stopMonitoring(); }

std::string CodexUsageProvider::watchedDirectory() const { return home() + "/.codex/sessions"; }

const QLoggingCategory& CodexUsageProvider::logCategory() const { return log::usageCodex(); }

std::string CodexUsageProvider::startedLogLine() const {
    return "CodexUsageProvider started watching " + watchedDirectory();
}

// What a later read of a rollout needs of what came before its position: the
// model, the running total (a count written again is no turn) and the fork
// (its parent's copied turns may still follow). The quota and the context
// come back with the rollout's next lines.
void CodexUsageProvider::forEachFileState(
    const std::function<void(const std::string&, const JsonlFileState&, Json&)>& fn) {
    for (const auto& [path, entry] : files_) {
        const RolloutContext& rollout = entry.context;
        Json extras = Json::object();
        extras["model"] = rollout.model;
        if (rollout.runningTotal) {
            Json total = Json::object();
            const CumulativeUsage& t = *rollout.runningTotal;
            for (const auto& [key, value] : {std::pair{"input", t.input}, std::pair{"output", t.output},
                                             std::pair{"cached", t.cached}, std::pair{"reasoning", t.reasoning},
                                             std::pair{"total", t.total}})
                if (value) total[key] = *value;
            extras["runningTotal"] = std::move(total);
        }
        if (rollout.metaSeen) extras["metaSeen"] = true;
        if (rollout.forkedFrom) extras["forkedFrom"] = *rollout.forkedFrom;
        fn(path, entry.state, extras);
    }
}

const JsonlFileState* CodexUsageProvider::fileState(const std::string& path) const {
    auto it = files_.find(path);
    return it == files_.end() ? nullptr : &it->second.state;
}

void CodexUsageProvider::restoreFileState(const std::string& path, JsonlFileState state, const Json& extras) {
    FileEntry entry;
    entry.state = std::move(state);
    RolloutContext& rollout = entry.context;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = extras.find(key);
        if (it == extras.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    if (auto model = text("model"); model && !model->empty()) rollout.model = *model;
    if (auto total = extras.find("runningTotal"); total != extras.end() && total->is_object()) {
        auto count = [&](const char* key) -> std::optional<int64_t> {
            auto it = total->find(key);
            return it == total->end() ? std::nullopt : json::asInt64(*it);
        };
        rollout.runningTotal =
            CumulativeUsage{count("input"), count("output"), count("cached"), count("reasoning"), count("total")};
    }
    if (auto seen = extras.find("metaSeen"); seen != extras.end() && seen->is_boolean()) rollout.metaSeen = *seen;
    rollout.forkedFrom = text("forkedFrom");
    files_[path] = std::move(entry);
}

size_t CodexUsageProvider::dropFileStates(const std::function<bool(const std::string&)>& drop) {
    return std::erase_if(files_, [&](const auto& item) { return drop(item.first); });
}

std::vector<std::string> CodexUsageProvider::findFiles() {
    namespace fs = std::filesystem;
    const Date at = now();
    const double sinceWalk = lastFullWalk_ ? at.secondsSince1970() - lastFullWalk_->secondsSince1970() : 0;
    if (!lastFullWalk_ || !(sinceWalk >= 0 && sinceWalk < double(kFullWalkSpacing.count()))) {
        std::vector<FoundFile> found = findLogFiles(watchedDirectory(), isRollout);
        allRollouts_.clear();
        for (const FoundFile& file : found) allRollouts_.push_back(file.path);
        lastFullWalk_ = at;
        return filesSinceYesterday(std::move(found), at, kFilesPerPoll);
    }

    const std::string root = watchedDirectory();
    std::vector<FoundFile> found;
    std::set<std::string> seen;
    std::error_code ec;
    const std::time_t seconds = static_cast<std::time_t>(std::floor(at.secondsSince1970()));
    for (int offset : {1, 0, -1}) {
        std::tm day{};
        if (!::localtime_r(&seconds, &day)) continue;
        day.tm_mday -= offset;
        day.tm_hour = 12;
        day.tm_isdst = -1;
        if (std::mktime(&day) == std::time_t(-1)) continue;
        char folder[48];
        std::snprintf(folder, sizeof folder, "/%04d/%02d/%02d", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
        fs::directory_iterator it(root + folder, ec);
        for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.empty() || name.front() == '.' || !isRollout(it->path())) continue;
            std::string path = it->path().string();
            if (seen.insert(path).second) found.push_back({path, modifiedNs(path)});
        }
        ec.clear();
    }
    for (const auto& [path, entry] : files_)
        if (!seen.count(path))
            if (auto modified = modifiedNs(path)) found.push_back({path, modified});
    return filesSinceYesterday(std::move(found), at, kFilesPerPoll);
}

std::optional<std::string> CodexUsageProvider::findRollout(const std::function<bool(const std::string&)>& match) {
    for (bool walked = false;; walked = true) {
        auto path = std::find_if(allRollouts_.begin(), allRollouts_.end(), match);
        if (path != allRollouts_.end()) return *path;
        // Perhaps begun since the last walk: walked again, once.
        if (walked) return std::nullopt;
        allRollouts_.clear();
        for (FoundFile& file : findLogFiles(watchedDirectory(), isRollout))
            allRollouts_.push_back(std::move(file.path));
    }
}

std::optional<std::string> CodexUsageProvider::rolloutOf(const std::string& sessionId) {
    // Rollouts are named rollout-<time>-<session id>.jsonl.
    const std::string suffix = "-" + sessionId + ".jsonl";
    return findRollout([&](const std::string& path) {
        return path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
}

std::set<std::string> CodexUsageProvider::turnsOf(const std::string& path) {
    std::set<std::string> turns;
    JsonlFileState state;
    simdjson::dom::parser parser;
    JsonlTailReader::readNewLines(
        path, state,
        [&](const JsonlLine& line) {
            static constexpr std::string_view kNeedle = "\"last_token_usage\"";
            if (!::memmem(line.text.data(), line.text.size(), kNeedle.data(), kNeedle.size())) return;
            simdjson::dom::element document;
            simdjson::dom::object root;
            if (parser.parse(line.text.data(), line.text.size(), false).get(document) != simdjson::SUCCESS ||
                document.get(root) != simdjson::SUCCESS)
                return;
            auto info = objectHereOrInPayload(root, objectAt(root, "payload"), "info");
            if (!info) return;
            auto lastTurn = objectAt(*info, "last_token_usage");
            auto cumulative = objectAt(*info, "total_token_usage");
            if (lastTurn && cumulative) turns.insert(turnKey(countsOf(*cumulative), countsOf(*lastTurn)));
        },
        {}, cancelFlag());
    return turns;
}

void CodexUsageProvider::setRecordedSessionLookup(RecordedSession lookup) {
    std::lock_guard lock(pollMutex_);
    recordedSession_ = std::move(lookup);
}

bool CodexUsageProvider::recordedUnderFormerId(const std::string& sessionId, std::string_view formerTurnId) {
    std::string key;
    appendDeduplicationKey(key, AgentType::codex, sessionId, formerTurnId, true, Date{}, std::nullopt);
    const std::optional<std::string> recorded = recordedSession_(key);
    if (!recorded) return false;
    // The former id did not name the session, so the recorded event may be
    // another session's turn with equal counts (not this one), or a fork's
    // copy of this turn read before this rollout (this one).
    if (*recorded == sessionId) return true;
    // Events name their session by the rollout's file name, which ends in
    // the id a fork's session_meta names its parent by.
    const std::optional<std::string> parent = parentOf(*recorded);
    return parent && sessionId.size() > parent->size() + 1 && sessionId.ends_with(*parent) &&
           sessionId[sessionId.size() - parent->size() - 1] == '-';
}

std::optional<std::string> CodexUsageProvider::parentOf(const std::string& rolloutName) {
    if (auto known = parents_.find(rolloutName); known != parents_.end()) return known->second;
    std::optional<std::string> parent;
    auto path = findRollout([&](const std::string& p) { return sessionIdFromPath(p) == rolloutName; });
    if (path) {
        JsonlFileState state;
        simdjson::dom::parser parser;
        // Only the first line matters: the read ends after it (a stop of the
        // reader is seen once that line is read).
        std::atomic<bool> firstRead{false};
        JsonlTailReader::readNewLines(
            *path, state,
            [&](const JsonlLine& line) {
                if (firstRead.exchange(true)) return;
                simdjson::dom::element document;
                simdjson::dom::object root;
                if (parser.parse(line.text.data(), line.text.size(), false).get(document) != simdjson::SUCCESS ||
                    document.get(root) != simdjson::SUCCESS ||
                    textAt(root, "type") != std::optional<std::string_view>("session_meta"))
                    return;
                if (auto payload = objectAt(root, "payload"))
                    if (auto id = textAt(*payload, "forked_from_id"); id && !id->empty()) parent = std::string(*id);
            },
            {}, &firstRead);
    }
    if (!cancelFlag()->load()) parents_[rolloutName] = parent;
    return parent;
}

void CodexUsageProvider::parseFile(const std::string& path, bool updateOffsets,
                                   std::optional<ProviderBudgetReport>& report, const EventSink& sink) {
    FileEntry fresh;
    FileEntry& entry = updateOffsets ? files_[path] : fresh;
    RolloutContext& rollout = entry.context;
    const std::string sessionId = sessionIdFromPath(path);
    const Date readStarted = now();
    simdjson::dom::parser parser;
    bool undecided = false;
    // Turn ids named their session before read positions were saved: only a
    // read from the file's start can meet a turn stored under its former id.
    bool fromStart = entry.state.offset == 0;

    auto onLine = [&](const JsonlLine& line) {
        if (!mayMatter(line.text)) return;
        simdjson::dom::element document;
        if (parser.parse(line.text.data(), line.text.size(), false).get(document) != simdjson::SUCCESS) return;
        simdjson::dom::object root;
        if (document.get(root) != simdjson::SUCCESS) return;
        const std::optional<simdjson::dom::object> payload = objectAt(root, "payload");

        // The rollout's own session_meta comes first; a fork's names its parent.
        if (!rollout.metaSeen && textAt(root, "type") == std::optional<std::string_view>("session_meta")) {
            rollout.metaSeen = true;
            if (payload)
                if (auto parent = textAt(*payload, "forked_from_id"); parent && !parent->empty())
                    rollout.forkedFrom = std::string(*parent);
            return;
        }

        // The model: a text under payload wins even when empty (then nothing changes).
        std::optional<std::string_view> model;
        if (payload) model = textAt(*payload, "model");
        if (!model) model = textAt(root, "model");
        if (model && !model->empty()) rollout.model = std::string(*model);

        if (auto limits = objectHereOrInPayload(root, payload, "rate_limits")) {
            if (auto primary = objectAt(*limits, "primary")) {
                if (auto used = numberAt(*primary, "used_percent")) {
                    std::optional<Date> resetsAt;
                    if (auto seconds = numberAt(*primary, "resets_at"); seconds && std::isfinite(*seconds))
                        resetsAt = Date::fromSecondsSince1970(*seconds);
                    std::optional<std::string_view> plan = textAt(*limits, "plan_type");
                    if (!plan) plan = textAt(*primary, "plan_type");
                    rollout.quota = AccountQuotaBudget(std::clamp(100.0 - *used, 0.0, 100.0), *used,
                                                       wholeNumberAt(*primary, "window_minutes"), resetsAt,
                                                       plan ? std::optional<std::string>(*plan) : std::nullopt);
                }
            }
        }

        auto info = objectHereOrInPayload(root, payload, "info");
        if (!info) return;
        const int64_t contextWindow = wholeNumberAt(*info, "model_context_window")
                                          .value_or(ModelRateCard::contextWindow(rollout.model)
                                                        .value_or(kDefaultContextWindow));
        auto lastTurn = objectAt(*info, "last_token_usage");
        auto cumulative = objectAt(*info, "total_token_usage");

        std::optional<int64_t> input, output, cached, reasoning, total;
        if (lastTurn) {
            input = wholeNumberAt(*lastTurn, "input_tokens");
            output = wholeNumberAt(*lastTurn, "output_tokens");
            cached = wholeNumberAt(*lastTurn, "cached_input_tokens");
            reasoning = wholeNumberAt(*lastTurn, "reasoning_output_tokens");
            total = wholeNumberAt(*lastTurn, "total_tokens");
            const int64_t consumed = total.value_or(saturatingAdd(input, output));
            rollout.context = ContextBudget(contextWindow, consumed);
        }
        std::optional<CumulativeUsage> runningTotal;
        if (auto block = cumulative ? cumulative : lastTurn) {
            auto in = wholeNumberAt(*block, "input_tokens");
            auto out = wholeNumberAt(*block, "output_tokens");
            auto cachedSoFar = wholeNumberAt(*block, "cached_input_tokens");
            auto reasoningSoFar = wholeNumberAt(*block, "reasoning_output_tokens");
            auto totalSoFar = wholeNumberAt(*block, "total_tokens");
            const SplitCounts split = splitCounts(in, out, cachedSoFar, reasoningSoFar);
            rollout.sessionUsage = UsageMetrics{
                {.inputTokens = split.input.value_or(0),
                 .outputTokens = split.output.value_or(0),
                 .cachedTokens = cachedSoFar.value_or(0),
                 .reasoningTokens = reasoningSoFar.value_or(0),
                 .totalTokens = totalSoFar.value_or(saturatingAdd(in, out)),
                 .contextWindow = contextWindow},
                std::nullopt,
                now()};
            if (cumulative) runningTotal = CumulativeUsage{in, out, cachedSoFar, reasoningSoFar, totalSoFar};
        }
        if (!lastTurn) return;
        // Codex writes the same count again (interface and rate-limit
        // refreshes): a line that leaves the session's running total where it
        // was adds nothing and is no turn.
        if (runningTotal) {
            if (rollout.runningTotal == runningTotal) return;
            rollout.runningTotal = runningTotal;
        }

        const std::string key = turnKey(runningTotal, countsOf(*lastTurn));
        // A fork may begin with a copy of its parent's lines (with new line
        // times): those turns are the parent's, and count from its rollout.
        if (rollout.forkedFrom && updateOffsets) {
            if (!rollout.parentTurns) {
                auto parent = rolloutOf(*rollout.forkedFrom);
                rollout.parentTurns = parent ? turnsOf(*parent) : std::set<std::string>{};
                if (cancelFlag()->load()) {
                    // Stopped while reading the parent: nothing is decided,
                    // and the line is gone past; the fork is read again.
                    rollout.parentTurns.reset();
                    undecided = true;
                    return;
                }
            }
            if (rollout.parentTurns->count(key)) return;
            // The fork's own turns have begun; no copy follows them.
            rollout.forkedFrom.reset();
            rollout.parentTurns.reset();
        }

        // Named by its session and counts, so that equal counts in two
        // sessions are two turns. Without a running total, by its place in
        // the session.
        std::string turnId;
        if (runningTotal) {
            turnId = sessionId + ":tc_" + contentHash(key);
            // A turn the store holds under the id turns had before they were
            // named by their session (read again at the first start since)
            // is not recorded twice.
            if (recordedSession_ && updateOffsets && fromStart) {
                std::string former = simdjson::minify(*info);
                if (auto limits = objectHereOrInPayload(root, payload, "rate_limits"))
                    former += simdjson::minify(*limits);
                if (recordedUnderFormerId(sessionId, "tc_" + contentHash(former))) return;
            }
        } else if (auto ordinal = wholeNumberHereOrInPayload(root, payload, "ordinal")) {
            turnId = sessionId + ":turn_" + std::to_string(*ordinal);
        } else {
            turnId = sessionId + ":turn_idx_" + std::to_string(line.index);
        }
        const SplitCounts split = splitCounts(input, output, cached, reasoning);

        std::optional<int64_t> eventTotal = total;
        if (!eventTotal) {
            const int64_t sum = saturatingAdd(input, output);
            if (sum > 0) eventTotal = sum;
        }
        std::optional<Date> timestamp;
        if (auto text = textAt(root, "timestamp")) timestamp = Date::parseISO8601(*text);

        sink(UsageEvent(UsageEvent::Fields{
            .id = makeUuid(),
            .agentType = AgentType::codex,
            .sessionId = sessionId,
            .turnId = std::move(turnId),
            .modelId = rollout.model,
            .tokens = {.inputTokens = split.input,
                       .outputTokens = split.output,
                       .cachedTokens = cached,
                       .reasoningTokens = reasoning,
                       .totalTokens = eventTotal,
                       .contextWindow = contextWindow},
            .costEstimateUSD =
                ModelRateCard::estimateCost(rollout.model, split.input, split.output, cached, reasoning, std::nullopt),
            .quotaRemainingPercent =
                rollout.quota ? std::optional<double>(rollout.quota->percentageRemaining) : std::nullopt,
            .timestamp = timestamp.value_or(now()),
            .source = "codex-session-rollout",
        }));
    };
    const JsonlReadResult read = JsonlTailReader::readNewLines(
        path, entry.state, onLine,
        [&] {
            rollout = RolloutContext{};
            fromStart = true;
        },
        cancelFlag());
    if (undecided) {
        // From its start at the next read (the store absorbs the turns read twice).
        entry = FileEntry{};
        return;
    }
    if (read.bytesRead == 0) return;

    const UsageMetrics usage = rollout.sessionUsage.value_or(UsageMetrics{.recordedAt = readStarted});
    std::optional<CostBudget> cost;
    if (auto amount = ModelRateCard::estimateCost(rollout.model, usage.inputTokens.value_or(0),
                                                  usage.outputTokens.value_or(0), usage.cachedTokens.value_or(0),
                                                  usage.reasoningTokens.value_or(0), std::nullopt))
        cost = CostBudget(*amount, true);
    report.emplace(AgentType::codex, sessionId, rollout.model,
                   rollout.context ? BudgetMetric<ContextBudget>::known(*rollout.context, 1.0, "codex-rollout")
                                   : BudgetMetric<ContextBudget>::unavailable("Context unavailable"),
                   rollout.quota ? BudgetMetric<AccountQuotaBudget>::known(*rollout.quota, 1.0, "codex-rate-limits")
                                 : BudgetMetric<AccountQuotaBudget>::unavailable("Quota unavailable"),
                   usage, cost, std::nullopt, now(), "codex");
}

} // namespace quorvel
