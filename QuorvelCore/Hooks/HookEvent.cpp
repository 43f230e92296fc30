#include "Hooks/HookEvent.h"

#include <cmath>
#include <limits>

#include "Foundation/Numbers.h"
#include "Foundation/TextMatching.h"

namespace quorvel {

namespace {

// The texts a decoding failure reports (to the log and back to the sender).
constexpr const char* kNotInCorrectFormat = "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
constexpr const char* kMissing = "The data couldn\u2019t be read because it is missing.";

std::string fallbackSessionId(AgentType agent, std::optional<int32_t> pid) {
    std::string id(rawValue(agent));
    id += '-';
    id += pid ? formatInt(*pid) : std::string("default");
    return id;
}

const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// A required name: a string, else the whole event fails.
std::string requiredName(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v) throw HookEventDecodingError(kMissing);
    if (!v->is_string()) throw HookEventDecodingError(kNotInCorrectFormat);
    return text::lowercasedForMatching(v->get_ref<const std::string&>());
}

std::optional<int64_t> lenientInt64(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v) return std::nullopt;
    return json::asInt64(*v);
}

std::optional<std::string> lenientString(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

} // namespace

std::string describe(HookEventError error) {
    return "The operation couldn\u2019t be completed. (quorvel.HookEventError error " +
           formatInt(static_cast<int>(error)) + ".)";
}

HookEvent::HookEvent(Fields f)
    : TokenCounts(f.tokens),
      schema(f.schema),
      agent(f.agent),
      sessionId(f.sessionId ? std::move(*f.sessionId) : fallbackSessionId(f.agent, f.pid)),
      state(f.state),
      timestamp(f.timestamp),
      pid(f.pid),
      cwd(std::move(f.cwd)),
      model(std::move(f.model)),
      turnId(std::move(f.turnId)) {}

HookEvent HookEvent::fromJson(const Json& j, Date now) {
    if (!j.is_object()) throw HookEventDecodingError(kNotInCorrectFormat);
    HookEvent e;
    e.schema = lenientInt64(j, "schema").value_or(1);
    e.agent = agentTypeFromRaw(requiredName(j, "agent")).value_or(AgentType::custom);
    e.state = agentStateFromRaw(requiredName(j, "state")).value_or(AgentState::unknown);
    if (auto pid = lenientInt64(j, "pid");
        pid && *pid >= std::numeric_limits<int32_t>::min() && *pid <= std::numeric_limits<int32_t>::max())
        e.pid = static_cast<int32_t>(*pid);
    auto session = lenientString(j, "session_id");
    e.sessionId = session && !session->empty() ? std::move(*session) : fallbackSessionId(e.agent, e.pid);
    // Seconds since 1970; anything else (text, absent, a number too large to
    // be finite) is the moment of decoding.
    e.timestamp = now;
    if (const Json* t = member(j, "timestamp"); t && t->is_number()) {
        double seconds = t->get<double>();
        if (std::isfinite(seconds)) e.timestamp = Date::fromSecondsSince1970(seconds);
    }
    e.cwd = lenientString(j, "cwd");
    e.model = lenientString(j, "model");
    e.turnId = lenientString(j, "turn_id");
    for (const auto& c : kTokenCountNames)
        if (c.hookName) e.*c.member = lenientInt64(j, c.hookName);
    return e;
}

HookEvent HookEvent::parse(std::string_view data, Date now) {
    // The JSON reader would stop at a NUL and accept what came before it.
    if (data.find('\0') != std::string_view::npos) throw HookEventDecodingError(kNotInCorrectFormat);
    auto j = parseJson(data);
    if (!j) throw HookEventDecodingError(kNotInCorrectFormat);
    return fromJson(*j, now);
}

Json HookEvent::toJson() const {
    double seconds = timestamp.secondsSince1970();
    if (!std::isfinite(seconds)) throw HookEventEncodingError("The timestamp is not a finite number.");
    Json j = Json::object();
    j["schema"] = schema;
    j["agent"] = std::string(rawValue(agent));
    j["session_id"] = sessionId;
    j["state"] = std::string(rawValue(state));
    j["timestamp"] = seconds;
    if (pid) j["pid"] = *pid;
    json::putOptional(j, "cwd", cwd);
    for (const auto& c : kTokenCountNames)
        if (c.hookName) json::putOptional(j, c.hookName, this->*c.member);
    json::putOptional(j, "model", model);
    json::putOptional(j, "turn_id", turnId);
    return j;
}

std::string HookEvent::toJsonData() const { return dumpJson(toJson()); }

} // namespace quorvel
