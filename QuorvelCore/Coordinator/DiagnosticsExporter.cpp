/*
 * Builds a support report from state the caller passes in, plus the OS name, CPU architecture and
 * logind's inhibitor list, and turns it to and from JSON. generateReport fills every field it can
 * at once, then starts the inhibitor query, whose callback sets the summary and hands the finished
 * report to done. toJson rejects non-finite numbers and writes dates as ISO-8601 text, and
 * fromJson reads that shape back. exportJSON sorts keys and pretty-prints, falling back to "{}".
 */
#include "Coordinator/DiagnosticsExporter.h"

#include <QString>
#include <QSysInfo>
#include <cmath>
#include <sys/utsname.h>

#include "Foundation/Clock.h"
#include "Foundation/TextMatching.h"
#include "Platform/LogindInhibitors.h"

namespace quorvel {

namespace {

// Throws rather than writing a substitute value, so one bad number fails the whole encoding.
void requireFinite(double v) {
    if (!std::isfinite(v)) throw JsonDecodeError("A number in the report is not finite");
}

// The default coder writes keys in any order; this report sorts them.
nlohmann::json sorted(const Json& value) { return nlohmann::json::parse(value.dump()); }

} // namespace

// Each date is checked before it is written because Date::iso8601 quietly turns a non-finite time
// into 1970-01-01. Checking first makes such a report throw instead of exporting a false time.
Json DiagnosticsReport::toJson() const {
    requireFinite(timestamp.secondsSince1970());
    Json j = Json::object();
    j["activeAgentCount"] = activeAgentCount;
    j["appName"] = appName;
    j["appVersion"] = appVersion;
    j["architecture"] = architecture;
    // Empty text is left out here and read back as "" by fromJson, so a round trip keeps it empty.
    if (!assertionStatus.empty()) j["assertionStatus"] = assertionStatus;
    j["batteryStatus"] = batteryStatus.toJson();
    if (deepHelperStatus) {
        Json status = deepHelperStatus->toJson();
        // Overwrites any leaseExpiresAt that DeepSleepStatus::toJson wrote, so the lease uses the
        // same ISO form as the report's other dates.
        if (deepHelperStatus->leaseExpiresAt) {
            requireFinite(deepHelperStatus->leaseExpiresAt->secondsSince1970());
            status["leaseExpiresAt"] = deepHelperStatus->leaseExpiresAt->iso8601();
        }
        j["deepHelperStatus"] = status;
    }
    j["isHolding"] = isHolding;
    if (!lidHoldStatus.empty()) j["lidHoldStatus"] = lidHoldStatus;
    j["osVersion"] = osVersion;
    j["policyDecision"] = policyDecision;
    Json list = Json::array();
    for (const auto& s : sessions) {
        // The session's own toJson is not relied on to reject bad numbers, so the session's
        // confidence, dates and optional cost are checked here first.
        requireFinite(s.confidence);
        requireFinite(s.startedAt.secondsSince1970());
        requireFinite(s.lastEventAt.secondsSince1970());
        if (s.usageMetrics) {
            requireFinite(s.usageMetrics->recordedAt.secondsSince1970());
            if (s.usageMetrics->sessionCostEstimateUSD) requireFinite(*s.usageMetrics->sessionCostEstimateUSD);
        }
        list.push_back(s.toJson(DateEncoding::iso8601));
    }
    j["sessions"] = list;
    j["systemAssertionsSummary"] = systemAssertionsSummary;
    j["thermalState"] = thermalState;
    j["timestamp"] = timestamp.iso8601();
    return j;
}

// Each required key throws JsonDecodeError, naming the key, when it is missing or has the wrong
// type. The two optional status texts become "" when absent or null.
DiagnosticsReport DiagnosticsReport::fromJson(const Json& j) {
    DiagnosticsReport r;
    r.appName = json::requireString(j, "appName");
    r.appVersion = json::requireString(j, "appVersion");
    r.osVersion = json::requireString(j, "osVersion");
    r.architecture = json::requireString(j, "architecture");
    r.timestamp = json::requireDate(j, "timestamp", DateEncoding::iso8601);
    r.policyDecision = json::requireString(j, "policyDecision");
    r.isHolding = json::requireBool(j, "isHolding");
    r.activeAgentCount = json::requireInt64(j, "activeAgentCount");
    r.batteryStatus = PowerSourceSnapshot::fromJson(json::require(j, "batteryStatus"));
    r.thermalState = json::requireString(j, "thermalState");
    // A null deepHelperStatus counts as absent, as it does for the optional readers.
    if (j.contains("deepHelperStatus") && !j["deepHelperStatus"].is_null()) {
        Json status = j["deepHelperStatus"];
        // The lease date is read as ISO text and removed before DeepSleepStatus::fromJson sees the
        // object. It is then set on the result, so that decoder never meets the report's date
        // form.
        std::optional<Date> expires = json::optionalDate(status, "leaseExpiresAt", DateEncoding::iso8601);
        status.erase("leaseExpiresAt");
        r.deepHelperStatus = DeepSleepStatus::fromJson(status);
        r.deepHelperStatus->leaseExpiresAt = expires;
    }
    const Json& list = json::require(j, "sessions");
    // require only finds the key, so the type is checked here before iterating.
    if (!list.is_array()) throw JsonDecodeError("Key 'sessions': expected an array");
    for (const auto& s : list) r.sessions.push_back(AgentSession::fromJson(s, DateEncoding::iso8601));
    r.systemAssertionsSummary = json::requireString(j, "systemAssertionsSummary");
    r.assertionStatus = json::optionalString(j, "assertionStatus").value_or("");
    r.lidHoldStatus = json::optionalString(j, "lidHoldStatus").value_or("");
    return r;
}

std::shared_ptr<const DiagnosticsExporter> DiagnosticsExporter::forThisSystem() {
    return std::make_shared<const DiagnosticsExporter>(systemEnvironment());
}

DiagnosticsExporter::Environment DiagnosticsExporter::systemEnvironment() {
    Environment e;
    e.osVersion = [] { return QSysInfo::prettyProductName().toStdString(); };
    // Uses uname's machine field, and Qt's CPU architecture name only when uname fails.
    e.architecture = [] {
        struct utsname u {};
        if (::uname(&u) == 0) return std::string(u.machine);
        return QSysInfo::currentCpuArchitecture().toStdString();
    };
    e.systemAssertions = [](QObject* context, std::function<void(std::string)> done) {
        // Waits up to 2000 ms for logind.
        askSystemInhibitors(context, std::move(done), 2000);
    };
    e.clock = Clock::system();
    return e;
}

DiagnosticsExporter::DiagnosticsExporter(Environment environment) : environment_(std::move(environment)) {}

void DiagnosticsExporter::generateReport(const WakeDecision& decision, const PowerSourceSnapshot& power,
                                         SystemThermalState thermal, const std::vector<AgentSession>& sessions,
                                         const std::optional<DeepSleepStatus>& helper, QObject* context,
                                         std::function<void(DiagnosticsReport)> done) const {
    DiagnosticsReport r;
    r.appName = "Quorvel";
    r.appVersion = "1.0.0";
    // An unset hook gives empty text, and an unset clock falls back to the process-wide system
    // clock.
    r.osVersion = environment_.osVersion ? environment_.osVersion() : std::string();
    r.architecture = environment_.architecture ? environment_.architecture() : std::string();
    r.timestamp = environment_.clock ? environment_.clock->now() : Clock::system()->now();
    r.policyDecision = decision.statusDescription();
    r.isHolding = decision.isHolding();
    // Counts only sessions whose isWorking() is true: three sessions with two working give 2.
    r.activeAgentCount = std::count_if(sessions.begin(), sessions.end(), [](const AgentSession& s) { return s.isWorking(); });
    r.batteryStatus = power;
    r.thermalState = std::string(rawValue(thermal));
    r.deepHelperStatus = helper;
    r.sessions = sessions;
    // The report and done are moved into the callback, which is mutable so it can move the report
    // on into done.
    auto finish = [r = std::move(r), done = std::move(done)](std::string summary) mutable {
        // Not valid UTF-8: the empty text.
        r.systemAssertionsSummary = text::isValidUtf8(summary) ? std::move(summary) : std::string();
        done(std::move(r));
    };
    // With no hook, finish runs at once on the calling thread, before generateReport returns.
    if (environment_.systemAssertions) environment_.systemAssertions(context, std::move(finish));
    else finish(std::string());
}

std::string DiagnosticsExporter::exportJSON(const DiagnosticsReport& report) const {
    try {
        // Re-reading the text as nlohmann::json, whose objects keep keys in std::map order, sorts
        // them. The strict handler throws on invalid UTF-8 rather than replacing it, and any
        // exception becomes "{}".
        return sorted(report.toJson()).dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception&) {
        return "{}";
    }
}

void askSystemInhibitors(QObject* context, std::function<void(std::string)> done, int timeoutMs) {
    askLogindInhibitors(
        context,
        [done = std::move(done)](const LogindInhibitors& inhibitors) {
            std::string out;
            // When the inhibitor list could not be read, the empty vector gives empty text.
            // Otherwise each inhibitor becomes one newline-ended line.
            for (const auto& i : inhibitors.value_or(std::vector<LogindInhibitor>{}))
                out += i.what + " " + i.mode + " " + i.who + " (pid " + std::to_string(i.pid) + ", uid " +
                       std::to_string(i.uid) + "): " + i.why + "\n";
            done(std::move(out));
        },
        timeoutMs);
}

} // namespace quorvel
