/*
 * Reads the agent's SQLite message table read-only on every poll and decodes each row's JSON data
 * into token counts, a cost and a completion flag. The newest row, by creation time, becomes the
 * cached budget report. Each completed message id not seen before becomes one UsageEvent, which is
 * returned and also passed to the callback. `startMonitoring` stores the callback, polls once and
 * then starts a timer on the database files. `stopMonitoring` stops the timer first and then
 * clears the callback. `mutex_` guards the report, the seen ids and the callback, `timerMutex_`
 * guards the timer, and the callback always runs outside `mutex_`.
 */
#include "Usage/OpenCodeUsageProvider.h"

#include <filesystem>

#include <sqlite3.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>

#include "Foundation/Json.h"
#include "Foundation/Log.h"
#include "Foundation/Numbers.h"
#include "Foundation/OutsideFile.h"
#include "Foundation/OutsideFileReport.h"
#include "Foundation/Paths.h"
#include "Foundation/TextMatching.h"
#include "Foundation/Uuid.h"
#include "Usage/ModelRateCard.h"

namespace quorvel {

namespace {

std::optional<int64_t> wholeNumber(const Json& object, const char* key) {
    auto it = object.find(key);
    // A missing key gives nullopt, and every present value is left to json::asInt64 to convert.
    if (it == object.end()) return std::nullopt;
    return json::asInt64(*it);
}

std::optional<std::string> textValue(const Json& object, const char* key) {
    auto it = object.find(key);
    // A value that is present but not a string, such as a numeric modelID, is treated as absent so
    // that the next fallback is used.
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> columnText(sqlite3_stmt* statement, int column) {
    if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
    const unsigned char* bytes = sqlite3_column_text(statement, column);
    if (!bytes) return std::nullopt;
    // The length comes from sqlite3_column_bytes, called after sqlite3_column_text as SQLite
    // requires, so text with embedded NUL bytes is kept whole.
    return std::string(reinterpret_cast<const char*>(bytes),
                       static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

struct Connection {
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    // The statement is finalised before the database is closed, and both handles are released on
    // every early return from `openMessages` or `pollLatestEvents`.
    ~Connection() {
        if (statement) sqlite3_finalize(statement);
        if (db) sqlite3_close_v2(db);
    }
};

// SQLite's own words for a database it cannot use ("file is not a database");
// a lock held by OpenCode while it writes is no fault of the file.
void reportDatabaseProblem(const std::string& path, sqlite3* db) {
    // Masking with 0xff reduces an extended result code to its primary code, so variants of busy
    // and locked are also left unreported. When there is no handle, the problem is treated as
    // SQLITE_CANTOPEN.
    const int code = db ? sqlite3_errcode(db) & 0xff : SQLITE_CANTOPEN;
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) return;
    reportOutsideFile(log::usageOpencode(), path, std::string(db ? sqlite3_errmsg(db) : sqlite3_errstr(code)));
}

// Opens the database read-only with the message query prepared; false (the
// problem reported) when it cannot be used. SQLite opens by name and would
// block on a FIFO: the database and the companion files it may open must be
// regular files (or, for those, absent).
bool openMessages(const std::string& path, Connection& connection, int busyTimeoutMs, const char* query) {
    const OutsideFileError databaseError = checkRegularFile(path);
    if (databaseError != OutsideFileError::none) {
        reportOutsideFile(log::usageOpencode(), path, databaseError);
        return false;
    }
    // Each companion file is checked even when it is absent. A missing one is allowed, and any
    // other problem stops the open before SQLite touches the path.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const OutsideFileError companion = checkRegularFile(path + suffix);
        reportOutsideFile(log::usageOpencode(), path + suffix, companion);
        if (companion != OutsideFileError::none && companion != OutsideFileError::missing) return false;
    }
    // sqlite3_open_v2 can hand back a handle even when it fails, and that handle carries the error
    // message that `reportDatabaseProblem` reads. Connection closes it afterwards.
    if (sqlite3_open_v2(path.c_str(), &connection.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) !=
            SQLITE_OK ||
        !connection.db) {
        reportDatabaseProblem(path, connection.db);
        return false;
    }
    // While the writer holds a lock, steps wait up to busyTimeoutMs before giving up with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(connection.db, busyTimeoutMs);
    if (sqlite3_prepare_v2(connection.db, query, -1, &connection.statement, nullptr) != SQLITE_OK ||
        !connection.statement) {
        reportDatabaseProblem(path, connection.db);
        return false;
    }
    reportOutsideFile(log::usageOpencode(), path, std::string());
    return true;
}

// What one message's data column says of its usage.
struct MessageUsage {
    std::string model;
    TokenCounts counts;  // totalTokens and contextWindow always set
    std::optional<double> cost;
    bool actualCost = false;  // OpenCode's own figure, not the rate card's estimate
    bool completed = false;   // its tokens are final
};

// None when the data is not an object with tokens, or counts fewer than 1 token.
std::optional<MessageUsage> decodeMessageUsage(std::string_view data, const char* defaultModel,
                                               int64_t defaultContextWindow) {
    std::optional<Json> message = parseJson(data);
    // Input that is not JSON, is not an object, or is an empty object gives no usage.
    if (!message || !message->is_object() || message->empty()) return std::nullopt;
    auto tokensIt = message->find("tokens");
    if (tokensIt == message->end() || !tokensIt->is_object()) return std::nullopt;
    const Json& tokens = *tokensIt;
    const auto input = wholeNumber(tokens, "input");
    const auto output = wholeNumber(tokens, "output");
    const auto reasoning = wholeNumber(tokens, "reasoning");
    std::optional<int64_t> cacheRead, cacheWrite;
    // Cache counts are read only when "cache" is an object, and otherwise both stay absent.
    if (auto cacheIt = tokens.find("cache"); cacheIt != tokens.end() && cacheIt->is_object()) {
        cacheRead = wholeNumber(*cacheIt, "read");
        cacheWrite = wholeNumber(*cacheIt, "write");
    }
    MessageUsage usage;
    // The model is taken from "modelID", then from "model", then from the caller's default, and
    // each value must be a string to be used.
    usage.model = textValue(*message, "modelID").value_or(textValue(*message, "model").value_or(defaultModel));
    // An explicit "total" wins, even when it is 0, in which case the message is dropped. Otherwise
    // the total is a saturating sum of the parts: input 100, output 20, reasoning 5, read 300 and
    // write 0 give 425.
    const int64_t total = wholeNumber(tokens, "total")
                              .value_or(saturatingAdd(saturatingAdd(saturatingAdd(input, output), reasoning),
                                                      saturatingAdd(cacheRead, cacheWrite)));
    if (total < 1) return std::nullopt;

    if (auto costIt = message->find("cost"); costIt != message->end() && costIt->is_number()) {
        const double amount = costIt->get<double>();
        // Only a finite, positive cost counts as the agent's own figure. A cost of 0, a negative
        // cost or a non-numeric cost falls through to the estimate.
        if (std::isfinite(amount) && amount > 0) {
            usage.cost = amount;
            usage.actualCost = true;
        }
    }
    // The estimate receives cache reads as cached tokens and passes no one-hour split. An unknown
    // model leaves the cost absent.
    if (!usage.cost) usage.cost = ModelRateCard::estimateCost(usage.model, input, output, cacheRead, reasoning, cacheWrite);

    // OpenCode rewrites a message's tokens at every step; they are final
    // once the message has its completion time.
    if (auto timeIt = message->find("time"); timeIt != message->end() && timeIt->is_object())
        if (auto doneIt = timeIt->find("completed"); doneIt != timeIt->end() && doneIt->is_number())
            usage.completed = true;

    usage.counts = TokenCounts{.inputTokens = input,
                               .outputTokens = output,
                               .cachedTokens = cacheRead,
                               .cacheWriteTokens = cacheWrite,
                               .reasoningTokens = reasoning,
                               .totalTokens = total,
                               .contextWindow = ModelRateCard::contextWindow(usage.model).value_or(defaultContextWindow)};
    return usage;
}

// The report a message makes as the latest one.
ProviderBudgetReport budgetReport(const std::string& sessionId, const MessageUsage& usage, Date timestamp, Date now) {
    std::optional<CostBudget> costBudget;
    // A cost that did not come from the agent itself is marked as an estimate.
    if (usage.cost) costBudget = CostBudget(*usage.cost, !usage.actualCost);
    // Both values are dereferenced without a check because `decodeMessageUsage` always sets them.
    const int64_t contextWindow = *usage.counts.contextWindow;
    const int64_t total = *usage.counts.totalTokens;
    // The account quota metric is always reported as unavailable for this source.
    return ProviderBudgetReport(
        AgentType::opencode, sessionId, usage.model,
        BudgetMetric<ContextBudget>::known(ContextBudget(contextWindow, total), 1.0, "opencode-db"),
        BudgetMetric<AccountQuotaBudget>::unavailable("Quota unavailable"), UsageMetrics{usage.counts, std::nullopt, now},
        costBudget, std::nullopt, timestamp, "opencode-db");
}

} // namespace

OpenCodeUsageProvider::OpenCodeUsageProvider(std::string databasePath, std::shared_ptr<Clock> clock,
                                             std::chrono::milliseconds pollInterval)
    : pathOverride_(std::move(databasePath)),
      clock_(clock ? std::move(clock) : Clock::system()),
      pollInterval_(pollInterval) {}

// Stopping here ensures the timer's callback, which captures `this`, is stopped as part of
// destruction.
OpenCodeUsageProvider::~OpenCodeUsageProvider() { stopMonitoring(); }

std::string OpenCodeUsageProvider::defaultDatabasePath() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // XDG_DATA_HOME is used only when it is an absolute path. An unset, empty or relative value
    // falls back to the home directory.
    if (dataHome && dataHome[0] == '/') return std::string(dataHome) + "/opencode/opencode.db";
    return paths::homeDirectory() + "/.local/share/opencode/opencode.db";
}

std::string OpenCodeUsageProvider::databasePath() const {
    return pathOverride_.empty() ? defaultDatabasePath() : pathOverride_;
}

void OpenCodeUsageProvider::startMonitoring(EventCallback onEvent) {
    {
        std::lock_guard lock(mutex_);
        // The callback is stored before the first poll, so messages that are already complete
        // reach it on that first poll.
        onEvent_ = std::move(onEvent);
    }
    pollLatestEvents();
    {
        std::lock_guard lock(timerMutex_);
        // Polls when the database or its journal changes (OpenCode writes
        // every message there), every interval only when that cannot be watched.
        const std::filesystem::path db(databasePath());
        const std::string name = db.filename().string();
        // Watches the parent folder for the database file and its -wal and -journal names. The
        // change spacing is capped at the poll interval.
        timer_.startWatching({WatchedFolder{db.parent_path().string(), 0, {name, name + "-wal", name + "-journal"}}},
                             std::min(pollInterval_, PollTimer::kChangeSpacing), pollInterval_, [this] { pollLatestEvents(); });
    }
    qCInfo(log::usageOpencode()).noquote() << log::q("OpenCodeUsageProvider active on " + log::escaped(databasePath()));
}

void OpenCodeUsageProvider::stopMonitoring() {
    {
        std::lock_guard lock(timerMutex_);
        // The timer stops before the callback is cleared.
        timer_.stop();
    }
    std::lock_guard lock(mutex_);
    onEvent_ = nullptr;
}

std::optional<ProviderBudgetReport> OpenCodeUsageProvider::latestBudgetReport() {
    {
        std::lock_guard lock(mutex_);
        // A cached report is returned without touching the database. A poll happens only while no
        // report exists yet, and that poll can also deliver events to the callback.
        if (lastKnownReport_) return lastKnownReport_;
    }
    pollLatestEvents();
    std::lock_guard lock(mutex_);
    return lastKnownReport_;
}

std::vector<UsageEvent> OpenCodeUsageProvider::pollLatestEvents() {
    std::vector<UsageEvent> result;
    const std::string path = databasePath();
    Connection connection;
    // Every poll opens a fresh connection, which Connection closes at the end of the scope. When
    // the database cannot be used, the poll returns no events.
    if (!openMessages(path, connection, kBusyTimeoutMs, kQuery)) return result;

    while (sqlite3_step(connection.statement) == SQLITE_ROW) {
        sqlite3_stmt* row = connection.statement;
        // Columns are read by position: 0 is the message id, 1 the session id, 2 the creation time
        // and 3 the data.
        auto messageId = columnText(row, 0);
        auto sessionId = columnText(row, 1);
        auto data = columnText(row, 3);
        // Ids and session ids end up in the usage file, which must stay valid UTF-8.
        if (!messageId || !sessionId || !data || !text::isValidUtf8(*messageId) ||
            !text::isValidUtf8(*sessionId))
            continue;
        // The creation time is in milliseconds, so 2,500 becomes 2.5 seconds. A value of 0 or
        // below, including the 0 that SQLite returns for NULL, uses the clock's current time.
        const int64_t created = sqlite3_column_int64(row, 2);
        const Date timestamp = created >= 1 ? Date::fromSecondsSince1970(static_cast<double>(created) / 1000.0)
                                            : clock_->now();
        std::optional<MessageUsage> usage = decodeMessageUsage(*data, kDefaultModel, kDefaultContextWindow);
        if (!usage) continue;
        {
            std::lock_guard lock(mutex_);
            // A row replaces the report when it is not older, so among rows with equal timestamps
            // the last one read wins. Incomplete messages also update the report.
            if (!lastKnownReport_ || timestamp >= lastKnownReport_->lastUpdated)
                lastKnownReport_ = budgetReport(*sessionId, *usage, timestamp, clock_->now());
        }
        // An incomplete message produces no event and is read again on every poll until it has a
        // completion time.
        if (!usage->completed) continue;

        EventCallback callback;
        {
            std::lock_guard lock(mutex_);
            // Each message id is emitted once per provider object. The id is recorded and the
            // callback is copied under the same lock, so two concurrent polls cannot both emit the
            // same message.
            if (!knownMessageIds_.insert(*messageId).second) continue;
            callback = onEvent_;
        }
        result.emplace_back(UsageEvent::Fields{
            .id = makeUuid(),
            .agentType = AgentType::opencode,
            .sessionId = *sessionId,
            .turnId = *messageId,
            .modelId = usage->model,
            .tokens = usage->counts,
            .costEstimateUSD = usage->cost,
            .timestamp = timestamp,
            .source = "opencode-db",
        });
        // The copied callback is called after the lock is released, so it can call
        // `latestBudgetReport` without deadlocking on the non-recursive mutex.
        if (callback) callback(result.back());
    }
    return result;
}

} // namespace quorvel
