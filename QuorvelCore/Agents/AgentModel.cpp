/*
 * Converts the agent enums to and from their wire texts and labels, and turns integration status
 * and session records into JSON and back. Agent-type texts come from the descriptor rows, while
 * integration and state texts live in local arrays indexed by enum value. The FromJson readers
 * throw JsonDecodeError on a non-string value or an unknown text, which fails the whole record
 * being decoded. Sessions are also wrapped into shared immutable snapshots, and lists of them are
 * compared by pointer or by content.
 */
#include "Agents/AgentModel.h"

#include "Agents/AgentDescriptor.h"

#include <algorithm>

#include <limits>

namespace quorvel {

namespace {

// These arrays are indexed by enum value, so their entries must follow the enums' declaration
// order; the static_asserts below check only the counts, not the order.
constexpr std::string_view kIntegrationRaw[] = {"lifecycle", "plugin", "process", "fallback"};
constexpr std::string_view kIntegrationDisplay[] = {"Lifecycle Hook", "Plugin", "Process Watcher", "Fallback"};
constexpr std::string_view kStateRaw[] = {"unknown", "idle", "working", "waiting", "completed", "error", "stale"};
constexpr std::string_view kStateLabel[] = {"Unknown", "Idle", "Working", "Waiting", "Completed", "Error", "Stale"};
static_assert(std::size(kIntegrationRaw) == kEnumCount<IntegrationType> &&
              std::size(kIntegrationDisplay) == kEnumCount<IntegrationType>);
static_assert(std::size(kStateRaw) == kEnumCount<AgentState> && std::size(kStateLabel) == kEnumCount<AgentState>);

} // namespace

std::string_view rawValue(AgentType t) { return agentDescriptor(t).raw; }
std::string_view displayName(AgentType t) { return agentDescriptor(t).displayName; }
std::string_view iconName(AgentType t) { return agentDescriptor(t).iconName; }
IntegrationType defaultIntegrationType(AgentType t) { return agentDescriptor(t).defaultIntegration; }
// Cast and index, e.g. IntegrationType::process (value 2) gives "process".
std::string_view rawValue(IntegrationType t) { return kIntegrationRaw[static_cast<int>(t)]; }
std::string_view displayName(IntegrationType t) { return kIntegrationDisplay[static_cast<int>(t)]; }
std::string_view rawValue(AgentState s) { return kStateRaw[static_cast<int>(s)]; }
std::string_view displayLabel(AgentState s) { return kStateLabel[static_cast<int>(s)]; }

// A linear scan over the descriptor rows with an exact, case-sensitive match, so a display name or
// a text in other letter case finds nothing.
std::optional<AgentType> agentTypeFromRaw(std::string_view raw) {
    for (const AgentDescriptor& a : agentDescriptors())
        if (a.raw == raw) return a.type;
    return std::nullopt;
}

std::optional<IntegrationType> integrationTypeFromRaw(std::string_view raw) {
    // An entry's position is its enum value, so the index converts straight back, e.g. "plugin" at
    // position 1 gives IntegrationType::plugin.
    for (std::size_t i = 0; i < std::size(kIntegrationRaw); ++i)
        if (kIntegrationRaw[i] == raw) return static_cast<IntegrationType>(i);
    return std::nullopt;
}

std::optional<AgentState> agentStateFromRaw(std::string_view raw) {
    for (std::size_t i = 0; i < std::size(kStateRaw); ++i)
        if (kStateRaw[i] == raw) return static_cast<AgentState>(i);
    return std::nullopt;
}

namespace {
// convert is one of the FromRaw functions above; a non-string JSON value and an unrecognised text
// both reach the throw.
template <typename T, typename F>
T enumFromJson(const Json& v, F convert, const char* what) {
    if (v.is_string()) {
        if (auto r = convert(v.template get_ref<const std::string&>())) return *r;
    }
    // The message names the enum, e.g. "Cannot initialize AgentState from invalid value".
    throw JsonDecodeError(std::string("Cannot initialize ") + what + " from invalid value");
}
} // namespace

AgentType agentTypeFromJson(const Json& v) { return enumFromJson<AgentType>(v, agentTypeFromRaw, "AgentType"); }
IntegrationType integrationTypeFromJson(const Json& v) {
    return enumFromJson<IntegrationType>(v, integrationTypeFromRaw, "IntegrationType");
}
AgentState agentStateFromJson(const Json& v) { return enumFromJson<AgentState>(v, agentStateFromRaw, "AgentState"); }

Json IntegrationStatus::toJson() const {
    Json j = Json::object();
    j["isInstalled"] = isInstalled;
    json::putOptional(j, "agentVersion", agentVersion);
    // Enums are stored as their wire text, which fromJson reads back through the throwing enum
    // readers.
    j["integrationType"] = std::string(rawValue(integrationType));
    j["isIntegrationActive"] = isIntegrationActive;
    json::putOptional(j, "backupPath", backupPath);
    j["statusMessage"] = statusMessage;
    return j;
}

IntegrationStatus IntegrationStatus::fromJson(const Json& j) {
    IntegrationStatus s;
    s.isInstalled = json::requireBool(j, "isInstalled");
    s.agentVersion = json::optionalString(j, "agentVersion");
    s.integrationType = integrationTypeFromJson(json::require(j, "integrationType"));
    s.isIntegrationActive = json::requireBool(j, "isIntegrationActive");
    s.backupPath = json::optionalString(j, "backupPath");
    s.statusMessage = json::requireString(j, "statusMessage");
    return s;
}

// Dates are written in the caller's encoding, and fromJson must be given the same encoding to read
// them back.
Json AgentSession::toJson(DateEncoding dates) const {
    Json j = Json::object();
    j["id"] = id;
    j["agentType"] = std::string(rawValue(agentType));
    j["state"] = std::string(rawValue(state));
    j["startedAt"] = json::encodeDate(startedAt, dates);
    j["lastEventAt"] = json::encodeDate(lastEventAt, dates);
    // pid is written only when it is present.
    if (pid) j["pid"] = *pid;
    json::putOptional(j, "cwd", cwd);
    json::putOptional(j, "hostAppName", hostAppName);
    json::putOptional(j, "lastEventDescription", lastEventDescription);
    if (usageMetrics) j["usageMetrics"] = usageMetrics->toJson(dates);
    j["integrationType"] = std::string(rawValue(integrationType));
    json::putDouble(j, "confidence", confidence);
    return j;
}

AgentSession AgentSession::fromJson(const Json& j, DateEncoding dates) {
    AgentSession s;
    s.id = json::requireString(j, "id");
    s.agentType = agentTypeFromJson(json::require(j, "agentType"));
    s.state = agentStateFromJson(json::require(j, "state"));
    s.startedAt = json::requireDate(j, "startedAt", dates);
    s.lastEventAt = json::requireDate(j, "lastEventAt", dates);
    // pid is read as a 64-bit value and checked against the int32 range before narrowing, so e.g.
    // 4294967296 throws instead of wrapping.
    if (auto pid = json::optionalInt64(j, "pid")) {
        if (*pid < std::numeric_limits<int32_t>::min() || *pid > std::numeric_limits<int32_t>::max())
            throw JsonDecodeError("Key 'pid': out of range");
        s.pid = static_cast<int32_t>(*pid);
    }
    s.cwd = json::optionalString(j, "cwd");
    s.hostAppName = json::optionalString(j, "hostAppName");
    s.lastEventDescription = json::optionalString(j, "lastEventDescription");
    // A missing key and an explicit null both leave usageMetrics empty.
    if (j.contains("usageMetrics") && !j["usageMetrics"].is_null())
        s.usageMetrics = UsageMetrics::fromJson(j["usageMetrics"], dates);
    s.integrationType = integrationTypeFromJson(json::require(j, "integrationType"));
    s.confidence = json::requireDouble(j, "confidence");
    return s;
}

bool sameSessions(const SessionList& a, const SessionList& b) {
    // The four-iterator std::equal also requires equal lengths; a pair matches when both hold the
    // same pointer (both null included) or when both are non-null with equal sessions.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const SharedSession& x, const SharedSession& y) {
        return x == y || (x && y && *x == *y);
    });
}

SessionList sharedCopies(const std::vector<AgentSession>& sessions) {
    SessionList out;
    out.reserve(sessions.size());
    // Each session is copied into a new const snapshot of its own, so later changes to the input
    // vector do not reach the list.
    for (const AgentSession& s : sessions) out.push_back(std::make_shared<const AgentSession>(s));
    return out;
}

} // namespace quorvel
