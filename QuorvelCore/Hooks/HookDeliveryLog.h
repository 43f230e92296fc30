#pragma once
// When each agent's relay last delivered an event to the application: the
// evidence that an agent's hook or plug-in really works, which detection
// weighs against the time its configuration last changed ("Hook active" only
// once the configuration has delivered).
//
// Kept in a small file of its own, <data>/agent_deliveries.json, so that an
// agent whose hook has worked does not fall back to "no event yet" after a
// restart of the application:
//   {"claude": 1765800000.25, "gemini": 1765800123.5}
// (agent → seconds since 1970 of the last event the application took from it).
// The file is rewritten atomically where the write policy allows, when an
// agent delivers for the first time since start, then at most once a minute
// while events come, and at flush() (the application's stop).
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "Agents/AgentModel.h"
#include "Foundation/Clock.h"
#include "Foundation/Date.h"

namespace quorvel {

class HookDeliveryLog {
public:
    // A delivery older than this in the file is rewritten at the next event.
    static constexpr double kSaveInterval = 60.0;

    // Reads what the file holds (nothing when it is missing or unreadable; an
    // unreadable file is replaced at the next save).
    explicit HookDeliveryLog(std::string filePath, std::shared_ptr<Clock> clock = Clock::system());
    ~HookDeliveryLog();
    HookDeliveryLog(const HookDeliveryLog&) = delete;
    HookDeliveryLog& operator=(const HookDeliveryLog&) = delete;

    // The application's: <data>/agent_deliveries.json.
    static HookDeliveryLog& shared();
    static std::string defaultFilePath();

    // An event of the agent arrived now. Any thread; cheap (a save, when one
    // is due, runs on a worker of the global thread pool).
    void noteDelivery(AgentType agent);
    std::optional<Date> lastDelivery(AgentType agent) const;
    // Saves now, on the calling thread, what has not been saved yet.
    void flush();

private:
    struct State;
    std::shared_ptr<State> state_;
    std::shared_ptr<Clock> clock_;
};

} // namespace quorvel
