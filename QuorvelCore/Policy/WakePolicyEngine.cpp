/*
 * Turns a PolicyEvaluationContext into one of three decisions (hold, release or blocked) and
 * converts decisions and configurations to and from JSON. evaluate() first checks the safety
 * blocks in a fixed order and returns the first that applies. It then counts working sessions from
 * one of three sources, applies manual hold, then the release debounce, and otherwise names the
 * working agents. Block texts double as the JSON form of a block, so the text table and
 * safetyBlockFromRaw must stay in step with the SafetyBlock enum.
 */
#include "Policy/WakePolicyEngine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "Foundation/EnumCount.h"
#include "Foundation/Numbers.h"

namespace quorvel {

namespace {
// Indexed by the SafetyBlock's underlying value, so the order must follow the enum's declaration
// order. These texts are also what toJson writes, so editing one stops fromJson from decoding
// decisions stored with the old text.
constexpr std::string_view kBlockRaw[] = {
    "Master switch disabled",
    "Protection paused",
    "Battery level below safety cutoff",
    "AC power disconnected (AC-only mode)",
    "Thermal critical safety cutoff",
    "Manual system sleep requested",
};
static_assert(std::size(kBlockRaw) == kEnumCount<SafetyBlock>, "every SafetyBlock needs its text");
constexpr const char* kEmDash = "\xE2\x80\x94";
} // namespace

std::string_view rawValue(SafetyBlock b) { return kBlockRaw[static_cast<int>(b)]; }

// Exact, case-sensitive linear match against the table; an unknown text gives nullopt, which
// fromJson turns into a decode error.
std::optional<SafetyBlock> safetyBlockFromRaw(std::string_view raw) {
    for (std::size_t i = 0; i < std::size(kBlockRaw); ++i)
        if (kBlockRaw[i] == raw) return static_cast<SafetyBlock>(i);
    return std::nullopt;
}

bool isCriticalSafety(SafetyBlock b) {
    return b == SafetyBlock::batteryBelowFloor || b == SafetyBlock::thermalCritical ||
           b == SafetyBlock::manualSleepRequested;
}

std::string WakeDecision::statusDescription() const {
    return match(
        [](const Hold& h) {
            // With a count of 1 this reads "Active (1 working agent) — reason"; any other count, 0
            // included, takes the plural "agents".
            return "Active (" + formatInt(h.activeAgentCount) + " working agent" +
                   (h.activeAgentCount == 1 ? "" : "s") + ") " + kEmDash + " " + h.reason;
        },
        [](const Release& r) { return std::string("Sleep enabled ") + kEmDash + " " + r.reason; },
        [](const Blocked& b) { return "Safety blocked: " + std::string(rawValue(b.block)); });
}

// The result is a one-key object naming the case, such as {"release":{"reason":"…"}}; fromJson
// accepts only this shape.
Json WakeDecision::toJson() const {
    Json inner = Json::object();
    Json out = Json::object();
    match(
        [&](const Hold& h) {
            inner["reason"] = h.reason;
            inner["activeAgentCount"] = h.activeAgentCount;
            inner["requiresDeepHold"] = h.requiresDeepHold;
            out["hold"] = inner;
        },
        [&](const Release& r) {
            inner["reason"] = r.reason;
            out["release"] = inner;
        },
        [&](const Blocked& b) {
            inner["block"] = std::string(rawValue(b.block));
            out["blocked"] = inner;
        });
    return out;
}

WakeDecision WakeDecision::fromJson(const Json& j) {
    if (!j.is_object()) throw JsonDecodeError("Expected an object");
    int found = 0;
    for (const char* k : {"hold", "release", "blocked"})
        if (j.contains(k)) ++found;
    // found rejects two case keys at once, and size rejects any extra key, so {"hold":{…},"x":1}
    // fails even though exactly one case key is present.
    if (found != 1 || j.size() != 1) throw JsonDecodeError("Invalid number of keys found, expected one.");
    if (j.contains("hold")) {
        const Json& p = j["hold"];
        return hold(json::requireString(p, "reason"), json::requireInt64(p, "activeAgentCount"),
                    json::requireBool(p, "requiresDeepHold"));
    }
    if (j.contains("release")) return release(json::requireString(j["release"], "reason"));
    const Json& b = json::require(j["blocked"], "block");
    // A non-string "block" value fails the same way as an unknown text.
    auto block = b.is_string() ? safetyBlockFromRaw(b.get<std::string>()) : std::nullopt;
    if (!block) throw JsonDecodeError("Cannot initialize SafetyBlock from invalid value");
    return blocked(*block);
}

PolicyConfiguration PolicyConfiguration::make(bool masterEnabled, bool manualHoldEnabled, int64_t floor,
                                              int64_t hysteresis, bool onlyOnAC, double debounce, double stale,
                                              bool deepLid) {
    PolicyConfiguration c;
    c.masterEnabled = masterEnabled;
    c.manualHoldEnabled = manualHoldEnabled;
    // Floor is kept within 5…50 and hysteresis within 1…10; for example, make(…, 3, 20, …) stores
    // 5 and 10. A NaN or negative debounce becomes 0, and a NaN or sub-60 stale TTL becomes 60.
    c.batteryFloorPercent = std::clamp<int64_t>(floor, 5, 50);
    c.batteryHysteresisPercent = std::clamp<int64_t>(hysteresis, 1, 10);
    c.onlyOnAC = onlyOnAC;
    c.releaseDebounceSeconds = (std::isnan(debounce) || debounce < 0) ? 0.0 : debounce;
    c.staleSessionTTLSeconds = (std::isnan(stale) || stale < 60) ? 60.0 : stale;
    c.deepLidProtectionEnabled = deepLid;
    return c;
}

Json PolicyConfiguration::toJson() const {
    Json j = Json::object();
    j["masterEnabled"] = masterEnabled;
    j["manualHoldEnabled"] = manualHoldEnabled;
    j["batteryFloorPercent"] = batteryFloorPercent;
    j["batteryHysteresisPercent"] = batteryHysteresisPercent;
    j["onlyOnAC"] = onlyOnAC;
    json::putDouble(j, "releaseDebounceSeconds", releaseDebounceSeconds);
    json::putDouble(j, "staleSessionTTLSeconds", staleSessionTTLSeconds);
    j["deepLidProtectionEnabled"] = deepLidProtectionEnabled;
    return j;
}

// No clamping is applied here: values come back exactly as stored, unlike make().
PolicyConfiguration PolicyConfiguration::fromJson(const Json& j) {
    PolicyConfiguration c;
    c.masterEnabled = json::requireBool(j, "masterEnabled");
    c.manualHoldEnabled = json::requireBool(j, "manualHoldEnabled");
    c.batteryFloorPercent = json::requireInt64(j, "batteryFloorPercent");
    c.batteryHysteresisPercent = json::requireInt64(j, "batteryHysteresisPercent");
    c.onlyOnAC = json::requireBool(j, "onlyOnAC");
    c.releaseDebounceSeconds = json::requireDouble(j, "releaseDebounceSeconds");
    c.staleSessionTTLSeconds = json::requireDouble(j, "staleSessionTTLSeconds");
    c.deepLidProtectionEnabled = json::requireBool(j, "deepLidProtectionEnabled");
    return c;
}

// With floor 15 and hysteresis 5 this gives 20; the saturating add keeps extreme values decoded by
// fromJson from overflowing.
int64_t PolicyConfiguration::batteryResumePercent() const {
    return saturatingAdd(batteryFloorPercent, batteryHysteresisPercent);
}

WakeDecision WakePolicyEngine::evaluate(const PolicyEvaluationContext& ctx) const {
    const PolicyConfiguration& cfg = ctx.config;
    // The order of these checks decides which block is reported when several apply: a pause during
    // critical thermal state reports paused, not thermalCritical.
    if (!cfg.masterEnabled) return WakeDecision::blocked(SafetyBlock::masterDisabled);
    if (isPauseActive(ctx.pauseUntil, ctx.now)) return WakeDecision::blocked(SafetyBlock::paused);
    if (ctx.thermalState == SystemThermalState::critical) return WakeDecision::blocked(SafetyBlock::thermalCritical);
    if (cfg.onlyOnAC && !ctx.powerSource.isOnAC) return WakeDecision::blocked(SafetyBlock::acDisconnected);

    const auto& power = ctx.powerSource;
    // The battery check applies only when the percent is known and the machine is neither on AC
    // nor charging. It has hysteresis: with floor 15 and hysteresis 5, an unblocked machine blocks
    // at 15 or below, while a machine already blocked stays blocked at 19 and clears only at 20.
    if (power.batteryPercent && !power.isOnAC && !power.isCharging) {
        int64_t percent = *power.batteryPercent;
        if (ctx.isCurrentlyBatteryBlocked) {
            if (percent < cfg.batteryResumePercent())
                return WakeDecision::blocked(SafetyBlock::batteryBelowFloor);
        } else if (percent <= cfg.batteryFloorPercent) {
            return WakeDecision::blocked(SafetyBlock::batteryBelowFloor);
        }
    }

    int64_t active = 0;
    // Which agents work, marked per session; named once at the end (thousands
    // of sessions may be working).
    std::array<bool, kAllAgentTypes.size()> working{};
    auto count = [&](const AgentSession& session) {
        if (!isActivelyWorking(session.state)) return;
        // A future lastEventAt gives a negative age and counts; a NaN age does not.
        double age = ctx.now - session.lastEventAt;
        if (std::isnan(age) || age > cfg.staleSessionTTLSeconds) return;
        ++active;
        working[static_cast<size_t>(session.agentType)] = true;
    };
    // Sources are tried in order: a precomputed tally, then the shared active list, then the full
    // session map. The tally's counts are taken as given, without the stale-age filter that
    // count() applies.
    if (ctx.activeTally) {
        active = ctx.activeTally->active;
        for (AgentType agent : kAllAgentTypes)
            working[static_cast<size_t>(agent)] = ctx.activeTally->byAgent[static_cast<size_t>(agent)] > 0;
    } else if (ctx.activeSessions) {
        for (const SharedSession& session : *ctx.activeSessions) count(*session);
    } else {
        for (const auto& [id, session] : ctx.sessions) count(session);
    }

    // Manual hold comes after every safety block, so a block still wins over it; the real working
    // count is still reported.
    if (cfg.manualHoldEnabled)
        return WakeDecision::hold("Manual hold requested", active, cfg.deepLidProtectionEnabled);

    if (active == 0) {
        if (!ctx.lastActiveAgentStoppedAt) return WakeDecision::release("No active agent sessions");
        double elapsed = ctx.now - *ctx.lastActiveAgentStoppedAt;
        // A stop time in the future (negative elapsed) skips the debounce and releases. Example:
        // with a 30 s debounce and 12.4 s elapsed, ceil(17.6) gives "Release debounce (18s)", a
        // hold with 0 agents.
        if (elapsed >= 0 && elapsed < cfg.releaseDebounceSeconds) {
            int64_t remaining = clampToInt64(std::ceil(cfg.releaseDebounceSeconds - elapsed));
            return WakeDecision::hold("Release debounce (" + formatInt(remaining) + "s)", 0,
                                      cfg.deepLidProtectionEnabled);
        }
        return WakeDecision::release("No active agent sessions");
    }

    // The set removes duplicates and sorts by display name, so each name appears once in byte
    // order whatever the order of the agent types.
    std::set<std::string_view> names;
    for (AgentType agent : kAllAgentTypes)
        if (working[static_cast<size_t>(agent)]) names.insert(displayName(agent));
    std::string reason;
    for (auto name : names) {
        if (!reason.empty()) reason += ", ";
        reason += name;
    }
    reason += " working";
    return WakeDecision::hold(std::move(reason), active, cfg.deepLidProtectionEnabled);
}

} // namespace quorvel
