/*
 * Keeps, for each agent, the time of the last relay event in memory and stores it as a JSON object
 * of seconds since 1970. The constructor loads the file once. noteDelivery updates the agent's
 * slot under the state mutex and, when a save is due and none is queued, hands the save to a
 * thread-pool worker. flush, which the destructor also calls, saves on the calling thread.
 * Everything lives in a shared State that a queued worker also holds, so a pending save keeps that
 * State alive.
 */
#include "Hooks/HookDeliveryLog.h"

#include <QThreadPool>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "Agents/AgentDescriptor.h"
#include "Foundation/Json.h"
#include "Foundation/Log.h"
#include "Foundation/OutsideFile.h"
#include "Foundation/Paths.h"
#include "Foundation/QuorvelWritePolicy.h"
#include "Foundation/TemporaryFiles.h"

namespace quorvel {

namespace {

constexpr std::size_t kMaxFileBytes = 64 * 1024;
constexpr std::size_t kAgentCount = kAllAgentTypes.size();

// Gives the agent's index in kAllAgentTypes; an agent missing from that list uses the last index.
std::size_t slot(AgentType agent) {
    for (std::size_t i = 0; i < kAgentCount; ++i)
        if (kAllAgentTypes[i] == agent) return i;
    return kAgentCount - 1;
}

} // namespace

struct HookDeliveryLog::State {
    std::string path;
    mutable std::mutex mutex;
    std::array<std::optional<Date>, kAgentCount> last{};
    // Records whether each agent has had a save queued since this object was made, which makes an
    // agent's first event due for a save.
    std::array<bool, kAgentCount> savedSinceStart{};
    std::optional<Date> lastSaveAt;
    bool dirty = false;
    // Set while a save waits in the pool, so further events only mark the state dirty instead of
    // queuing a second save.
    bool saveQueued = false;
    std::mutex writeMutex;  // one write at a time, each of the latest values

    void load() {
        OutsideFileRead file = readOutsideFile(path, kMaxFileBytes);
        // A missing, unreadable or non-object file leaves every slot empty; entries that are not
        // numbers, or not finite, are skipped one by one.
        if (!file.ok()) return;
        const std::optional<Json> json = parseJson(file.bytes);
        if (!json || !json->is_object()) return;
        for (std::size_t i = 0; i < kAgentCount; ++i) {
            auto it = json->find(std::string(rawValue(kAllAgentTypes[i])));
            if (it == json->end() || !it->is_number()) continue;
            const double seconds = it->get<double>();
            if (std::isfinite(seconds)) last[i] = Date::fromSecondsSince1970(seconds);
        }
    }

    // Writes the values as they are when the write starts.
    void save() {
        std::lock_guard writing(writeMutex);
        Json json = Json::object();
        {
            std::lock_guard lock(mutex);
            // Cleared before the dirty check, so an event that arrives from here on may queue a
            // new save.
            saveQueued = false;
            if (!dirty) return;
            dirty = false;
            for (std::size_t i = 0; i < kAgentCount; ++i)
                if (last[i]) json[std::string(rawValue(kAllAgentTypes[i]))] = last[i]->secondsSince1970();
        }
        // When the policy forbids writing, dirty is already false, so nothing is retried until the
        // next event marks it again.
        if (!QuorvelWritePolicy::mayWrite(path, agentConfigurationEntries())) return;
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        if (!writeFileAtomically(path, dumpJson(json, 2) + "\n")) {
            qCWarning(log::hooks(), "Could not save %s: %s", path.c_str(), std::strerror(errno));
            std::lock_guard lock(mutex);
            dirty = true;  // tried again at the next event or the flush
        }
    }
};

HookDeliveryLog::HookDeliveryLog(std::string filePath, std::shared_ptr<Clock> clock)
    : state_(std::make_shared<State>()), clock_(clock ? std::move(clock) : Clock::system()) {
    state_->path = std::move(filePath);
    state_->load();
}

HookDeliveryLog::~HookDeliveryLog() { flush(); }

HookDeliveryLog& HookDeliveryLog::shared() {
    static HookDeliveryLog log(defaultFilePath());
    return log;
}

std::string HookDeliveryLog::defaultFilePath() { return paths::dataDirectory() + "/agent_deliveries.json"; }

void HookDeliveryLog::noteDelivery(AgentType agent) {
    const Date now = clock_->now();
    const std::size_t i = slot(agent);
    bool queue = false;
    {
        std::lock_guard lock(state_->mutex);
        // A clock set back never makes the evidence older than it was.
        if (state_->last[i] && *state_->last[i] > now) return;
        state_->last[i] = now;
        state_->dirty = true;
        // A save is due when this agent has had none queued since start, when none was ever
        // queued, when 60 seconds have passed since the last one, or when the clock now reads
        // earlier than that save. For example, after a save at t=100 a repeat event at 130 only
        // marks the state dirty, and one at 160 queues a save. A due event that finds a save
        // already queued leaves savedSinceStart unset, so that agent's next event is due again.
        const bool due = !state_->savedSinceStart[i] || !state_->lastSaveAt ||
                         now - *state_->lastSaveAt >= kSaveInterval || now < *state_->lastSaveAt;
        if (due && !state_->saveQueued) {
            state_->savedSinceStart[i] = true;
            state_->lastSaveAt = now;
            state_->saveQueued = queue = true;
        }
    }
    // The worker captures the State rather than this object, so it can outlive the log.
    if (queue) QThreadPool::globalInstance()->start([state = state_] { state->save(); });
}

std::optional<Date> HookDeliveryLog::lastDelivery(AgentType agent) const {
    std::lock_guard lock(state_->mutex);
    return state_->last[slot(agent)];
}

// Goes through the same writeMutex as queued saves, so it waits for a running save and then writes
// whatever is still dirty.
void HookDeliveryLog::flush() { state_->save(); }

} // namespace quorvel
