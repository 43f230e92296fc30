#pragma once
// A one-shot snapshot of the system's state for support, copied by the user as
// pretty-printed JSON.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Agents/AgentModel.h"
#include "Foundation/Clock.h"
#include "Foundation/Date.h"
#include "Platform/PowerSourceSnapshot.h"
#include "Policy/WakePolicyEngine.h"
#include "Power/DeepHoldProtocol.h"

class QObject;

namespace quorvel {

struct DiagnosticsReport {
    std::string appName;
    std::string appVersion;
    std::string osVersion;
    std::string architecture;
    Date timestamp;
    std::string policyDecision;
    bool isHolding = false;
    int64_t activeAgentCount = 0;
    PowerSourceSnapshot batteryStatus;
    std::string thermalState;
    std::optional<DeepSleepStatus> deepHelperStatus;
    std::vector<AgentSession> sessions;
    std::string systemAssertionsSummary;
    // What Quorvel itself holds, checked against what the services granted:
    // the idle-sleep assertions and the interfaces holding them (or why not),
    // and the lid hold ("held", or why not). Left out when empty.
    std::string assertionStatus;
    std::string lidHoldStatus;

    bool operator==(const DiagnosticsReport&) const = default;
    // Keys sorted at every level, dates as ISO-8601 text. Throws JsonDecodeError
    // when a number in the report is not finite.
    Json toJson() const;
    static DiagnosticsReport fromJson(const Json& json);
};

class DiagnosticsExporter {
public:
    struct Environment {
        std::function<std::string()> osVersion;
        std::function<std::string()> architecture;
        // Asks for the system's power assertions, one per line, without
        // waiting: done gets them on context's thread within ~2 s (the empty
        // text when they could not be read), never once context is gone.
        std::function<void(QObject* context, std::function<void(std::string)> done)> systemAssertions;
        std::shared_ptr<Clock> clock;
    };

    // An exporter over systemEnvironment().
    static std::shared_ptr<const DiagnosticsExporter> forThisSystem();
    static Environment systemEnvironment();
    explicit DiagnosticsExporter(Environment environment);

    // Takes the given state as it is now, asks for the system's assertions
    // and hands the report to done on context's thread once they came (the
    // calling thread waits for nothing).
    void generateReport(const WakeDecision& currentDecision, const PowerSourceSnapshot& powerSource,
                        SystemThermalState thermalState, const std::vector<AgentSession>& sessions,
                        const std::optional<DeepSleepStatus>& deepHelperStatus, QObject* context,
                        std::function<void(DiagnosticsReport)> done) const;
    // Never fails: "{}" when the report cannot be encoded.
    std::string exportJSON(const DiagnosticsReport& report) const;

private:
    Environment environment_;
};

// logind's inhibitors, one per line ("what mode who (pid N, uid N): why"),
// asked without waiting; the empty text when logind cannot be asked within the
// timeout.
void askSystemInhibitors(QObject* context, std::function<void(std::string)> done, int timeoutMs = 2000);

} // namespace quorvel
