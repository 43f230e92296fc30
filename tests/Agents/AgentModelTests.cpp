/*
 * Table-driven checks of the agent model: each agent type's raw value, names, icon, default
 * integration and descriptor entries, and the agent states' labels. Parsing from raw text and JSON
 * is exercised with exact and malformed input. Compile-time asserts tie the enum's enumerator
 * count to `kAllAgentTypes`. The JSON forms of integration status, sessions, usage metrics, power
 * snapshots and thermal states are checked for omitted absent fields, required keys and round
 * trips.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "Agents/AgentDescriptor.h"
#include "Agents/AgentModel.h"
#include "Platform/PowerSourceSnapshot.h"
#include "Usage/UsageRecords.h"

using namespace quorvel;

// Every row is checked against all four lookups, and `agentTypeFromRaw` must invert `rawValue` for
// each one.
TEST(AgentType, TableOfRawValuesNamesAndIcons) {
    struct Row { AgentType type; const char* raw; const char* name; const char* icon; IntegrationType integration; };
    const Row rows[] = {
        {AgentType::claude, "claude", "Claude Code", "sparkles", IntegrationType::lifecycleHook},
        {AgentType::codex, "codex", "Codex CLI", "terminal", IntegrationType::lifecycleHook},
        {AgentType::gemini, "gemini", "Gemini CLI", "bolt.fill", IntegrationType::lifecycleHook},
        {AgentType::opencode, "opencode", "OpenCode", "chevron.left.forwardslash.chevron.right", IntegrationType::plugin},
        {AgentType::antigravity, "antigravity", "Antigravity", "circle.hexagongrid.fill", IntegrationType::process},
        {AgentType::cursor, "cursor", "Cursor", "cursorarrow.rays", IntegrationType::process},
        {AgentType::windsurf, "windsurf", "Windsurf", "wind", IntegrationType::process},
        {AgentType::aider, "aider", "Aider", "wrench.and.screwdriver", IntegrationType::process},
        {AgentType::custom, "custom", "Custom Agent", "cpu", IntegrationType::process},
    };
    // The known agents keep their order (lists show them so), the custom agent
    // last; an agent added among them does not move these rows.
    auto position = [](AgentType t) {
        // A type missing from the list gets the list's size as its position.
        return std::find(kAllAgentTypes.begin(), kAllAgentTypes.end(), t) - kAllAgentTypes.begin();
    };
    EXPECT_EQ(kAllAgentTypes.back(), AgentType::custom);
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        if (i > 0) {
            // Positions must strictly increase from row to row, so the rows keep their relative
            // order in `kAllAgentTypes` while other types may sit between them.
            EXPECT_LT(position(rows[i - 1].type), position(r.type)) << r.raw;
        }
        EXPECT_EQ(rawValue(r.type), r.raw);
        EXPECT_EQ(displayName(r.type), r.name);
        EXPECT_EQ(iconName(r.type), r.icon);
        EXPECT_EQ(defaultIntegrationType(r.type), r.integration);
        EXPECT_EQ(agentTypeFromRaw(r.raw), r.type);
    }
    // Parsing is exact: a capital letter, a leading or trailing space, or empty text yields no
    // type.
    for (const char* bad : {"Claude", " claude", "", "claude "}) EXPECT_FALSE(agentTypeFromRaw(bad)) << bad;
}

namespace {
enum class ThreeCases { a, b, c };
enum class OneCase : unsigned char { only };
// Local enums confirm that `kEnumCount` counts enumerators, with both the default and an `unsigned
// char` underlying type.
static_assert(kEnumCount<ThreeCases> == 3 && kEnumCount<OneCase> == 1);
// An enumerator added to `AgentType` but not to `kAllAgentTypes` fails here at compile time.
static_assert(kEnumCount<AgentType> == kAllAgentTypes.size() && kAllAgentTypes.back() == AgentType::custom);
} // namespace

// What the table cannot check by its size: each row whole, and the names
// other parts look agents up by told apart.
TEST(AgentDescriptor, EveryRowIsWholeAndItsNamesAreUnique) {
    // One set per kind of name; a failed insert means two agents share a name.
    std::set<std::string_view> raws, displays, programs, words, entries;
    for (AgentType type : kAllAgentTypes) {
        const AgentDescriptor& d = agentDescriptor(type);
        SCOPED_TRACE(std::string(d.raw));
        EXPECT_EQ(d.type, type);
        // The descriptor for a type is the table element at the type's enum index, so the table
        // order equals the enum order.
        EXPECT_EQ(&d, &agentDescriptors()[static_cast<size_t>(type)]);
        EXPECT_TRUE(raws.insert(d.raw).second) << "raw value used twice";
        EXPECT_TRUE(displays.insert(d.displayName).second) << "display name used twice";
        for (std::string_view text : {d.raw, d.displayName, d.iconName, d.hostApplication, d.familySymbol})
            EXPECT_FALSE(text.empty());
        // Raw values may hold only lowercase letters, digits, hyphens and underscores.
        EXPECT_EQ(d.raw.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_"), std::string_view::npos);
        EXPECT_GT(d.defaultContextWindow, 0);
        // A program name is optional; when given, it must be unique, must map back to this agent,
        // and must be a bare name without a slash.
        if (!d.program.empty()) {
            EXPECT_TRUE(programs.insert(d.program).second) << "program claimed twice";
            EXPECT_EQ(agentRunningProgram(d.program), type);
            EXPECT_EQ(d.program.find('/'), std::string_view::npos);
        }
        if (!d.applicationWord.empty()) {
            EXPECT_TRUE(words.insert(d.applicationWord).second);
        }
        for (std::string_view entry : d.configuration) {
            // Joined to the home folder by the write policy: relative, and inside it.
            EXPECT_FALSE(entry.empty());
            // No leading or trailing slash and no "..", so joining an entry to the home folder
            // stays inside it.
            EXPECT_FALSE(entry.starts_with("/") || entry.ends_with("/") || entry.find("..") != std::string_view::npos)
                << entry;
            EXPECT_TRUE(entries.insert(entry).second) << entry;
        }
    }
    // The count of distinct entries across all descriptors must equal the size of the combined
    // list.
    EXPECT_EQ(entries.size(), agentConfigurationEntries().size());
    // Empty text and a capitalised name map to no agent.
    EXPECT_FALSE(agentRunningProgram(""));
    EXPECT_FALSE(agentRunningProgram("Claude"));
}

// The per-agent values the rest of the program reads from the table.
TEST(AgentDescriptor, HostsSymbolsApplicationsAndProgramsPerAgent) {
    // An empty string means the agent has none of that value; for example, gemini has a program
    // but no application word.
    struct Row { AgentType type; const char* host; const char* symbol; const char* application; const char* program; };
    const Row rows[] = {
        {AgentType::claude, "Terminal", "sparkles", "Claude", "claude"},
        {AgentType::codex, "Terminal", "terminal.fill", "ChatGPT", "codex"},
        {AgentType::gemini, "Terminal", "bolt.fill", "", "gemini"},
        {AgentType::opencode, "OpenCode", "chevron.left.forwardslash.chevron.right", "OpenCode", "opencode"},
        {AgentType::antigravity, "Antigravity", "circle.hexagongrid.fill", "Antigravity", ""},
        {AgentType::cursor, "Cursor", "cursorarrow.rays", "Cursor", ""},
        {AgentType::windsurf, "Windsurf", "wind", "Windsurf", ""},
        {AgentType::aider, "Terminal", "wrench.and.screwdriver", "", "aider"},
        {AgentType::custom, "Terminal", "cpu", "", ""},
    };
    for (const Row& r : rows) {
        const AgentDescriptor& d = agentDescriptor(r.type);
        SCOPED_TRACE(std::string(d.raw));
        EXPECT_EQ(d.hostApplication, r.host);
        EXPECT_EQ(d.familySymbol, r.symbol);
        EXPECT_EQ(d.application, r.application);
        EXPECT_EQ(d.program, r.program);
    }
}

// Rows must follow `kAllAgentStates` in order; only working and waiting count as actively working.
TEST(AgentState, LabelsAndActivity) {
    struct Row { AgentState s; const char* raw; const char* label; bool active; };
    const Row rows[] = {
        {AgentState::unknown, "unknown", "Unknown", false}, {AgentState::idle, "idle", "Idle", false},
        {AgentState::working, "working", "Working", true},  {AgentState::waiting, "waiting", "Waiting", true},
        {AgentState::completed, "completed", "Completed", false}, {AgentState::error, "error", "Error", false},
        {AgentState::stale, "stale", "Stale", false},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(kAllAgentStates[i], rows[i].s);
        EXPECT_EQ(rawValue(rows[i].s), rows[i].raw);
        EXPECT_EQ(displayLabel(rows[i].s), rows[i].label);
        EXPECT_EQ(isActivelyWorking(rows[i].s), rows[i].active);
        EXPECT_EQ(agentStateFromRaw(rows[i].raw), rows[i].s);
    }
}

TEST(IntegrationType, WireTextIsTheRawValueOnly) {
    // The wire text "lifecycle" differs from the enumerator name, and decoding the enumerator name
    // fails both as raw text and as JSON.
    EXPECT_EQ(rawValue(IntegrationType::lifecycleHook), "lifecycle");
    EXPECT_EQ(displayName(IntegrationType::process), "Process Watcher");
    EXPECT_EQ(displayName(IntegrationType::fallback), "Fallback");
    EXPECT_EQ(integrationTypeFromRaw("lifecycle"), IntegrationType::lifecycleHook);
    EXPECT_FALSE(integrationTypeFromRaw("lifecycleHook"));
    EXPECT_THROW(integrationTypeFromJson(Json("lifecycleHook")), JsonDecodeError);
    // A number is rejected where an agent type's JSON string is expected.
    EXPECT_THROW(agentTypeFromJson(Json(3)), JsonDecodeError);
}

TEST(IntegrationStatus, JsonOmitsAbsentOptionalsAndRequiresTheRest) {
    // Positional initialisation; the two nullopt fields leave no keys in the dumped JSON.
    IntegrationStatus s{true, std::nullopt, IntegrationType::plugin, false, std::nullopt, "Plug-in missing"};
    EXPECT_EQ(dumpJson(s.toJson()),
              R"({"isInstalled":true,"integrationType":"plugin","isIntegrationActive":false,"statusMessage":"Plug-in missing"})");
    EXPECT_EQ(IntegrationStatus::fromJson(s.toJson()), s);
    Json noMessage = s.toJson();
    noMessage.erase("statusMessage");
    // `statusMessage` is required: decoding fails without it.
    EXPECT_THROW(IntegrationStatus::fromJson(noMessage), JsonDecodeError);
}

TEST(AgentSession, JsonFormAndEquality) {
    AgentSession s;
    s.id = "s-1";
    s.agentType = AgentType::codex;
    s.state = AgentState::working;
    s.startedAt = Date::fromSecondsSince2001(10);
    s.lastEventAt = Date::fromSecondsSince2001(12.5);
    s.integrationType = IntegrationType::lifecycleHook;
    s.confidence = 1.0;
    // By default dates encode as numbers of seconds since 2001, and absent optionals are left out.
    EXPECT_EQ(dumpJson(s.toJson()),
              R"({"id":"s-1","agentType":"codex","state":"working","startedAt":10.0,"lastEventAt":12.5,"integrationType":"lifecycle","confidence":1.0})");
    EXPECT_EQ(AgentSession::fromJson(s.toJson()), s);

    AgentSession full = s;
    full.lastEventAt = Date::fromSecondsSince2001(12);  // ISO-8601 carries whole seconds
    full.pid = 42;
    full.cwd = "/w";
    full.hostAppName = "Terminal";
    full.lastEventDescription = "working";
    full.usageMetrics = UsageMetrics{{.inputTokens = 5}, {}, Date::fromSecondsSince2001(1)};
    EXPECT_EQ(AgentSession::fromJson(full.toJson(DateEncoding::iso8601), DateEncoding::iso8601), full);
    // 10 seconds after the 2001 reference encodes as "2001-01-01T00:00:10Z".
    EXPECT_EQ(full.toJson(DateEncoding::iso8601)["startedAt"], "2001-01-01T00:00:10Z");

    AgentSession other = s;
    other.confidence = 0.6;
    // Confidence takes part in equality.
    EXPECT_NE(other, s);
    EXPECT_TRUE(s.isWorking());

    Json badState = s.toJson();
    badState["state"] = "Working";
    // State decoding is case-sensitive.
    EXPECT_THROW(AgentSession::fromJson(badState), JsonDecodeError);
}

TEST(UsageMetrics, EffectiveTotalAndJson) {
    UsageMetrics m{{.inputTokens = 100, .outputTokens = 20, .cachedTokens = 500, .reasoningTokens = 5},
                   {},
                   Date::fromSecondsSince2001(3)};
    // Input, output and reasoning tokens are summed while cached tokens are not: 100 + 20 + 5 =
    // 125.
    EXPECT_EQ(m.effectiveTotalTokens(), 125);
    m.totalTokens = 0;
    EXPECT_EQ(m.effectiveTotalTokens(), 0);  // a given total wins whatever its value
    UsageMetrics none{{.cachedTokens = 9}, {}, Date::fromSecondsSince2001(3)};
    // With only cached tokens there is no total at all, not zero.
    EXPECT_FALSE(none.effectiveTotalTokens());
    UsageMetrics huge{{.inputTokens = INT64_MAX, .outputTokens = INT64_MAX}, {}, {}};
    // INT64_MAX + INT64_MAX saturates at INT64_MAX instead of overflowing.
    EXPECT_EQ(huge.effectiveTotalTokens(), INT64_MAX);
    // Only present counts are written, and `recordedAt` is a number.
    EXPECT_EQ(dumpJson(none.toJson()), R"({"cachedTokens":9,"recordedAt":3.0})");
    EXPECT_EQ(UsageMetrics::fromJson(m.toJson()), m);
    // `recordedAt` is required.
    EXPECT_THROW(UsageMetrics::fromJson(Json::parse(R"({"inputTokens":1})")), JsonDecodeError);
}

TEST(PowerSourceSnapshot, JsonAndEquality) {
    // The desktop default is on AC, not charging and not in low-power mode, with no battery
    // percentage key.
    EXPECT_EQ(dumpJson(PowerSourceSnapshot::desktopDefault().toJson()),
              R"({"isCharging":false,"isOnAC":true,"isLowPowerMode":false})");
    PowerSourceSnapshot zero{0, false, false, false, std::nullopt};
    PowerSourceSnapshot none{std::nullopt, false, false, false, std::nullopt};
    // A battery percentage of 0 is distinct from an absent one, and 0 is still written.
    EXPECT_NE(zero, none);
    EXPECT_EQ(zero.toJson()["batteryPercent"], 0);
    // `isOnAC` is required.
    EXPECT_THROW(PowerSourceSnapshot::fromJson(Json::parse(R"({"isCharging":false,"isLowPowerMode":false})")),
                 JsonDecodeError);
    // An explicit null decodes as absent, and the unknown key "x" is ignored.
    auto decoded = PowerSourceSnapshot::fromJson(
        Json::parse(R"({"batteryPercent":null,"isCharging":true,"isOnAC":false,"isLowPowerMode":false,"x":1})"));
    EXPECT_FALSE(decoded.batteryPercent);
    EXPECT_TRUE(decoded.isCharging);
}

TEST(SystemThermalState, OrderAndConversions) {
    // Process-info states map by number, with 3 as critical; out-of-range values such as 4 and -1
    // fall back to nominal.
    EXPECT_EQ(thermalStateFromProcessInfoState(3), SystemThermalState::critical);
    EXPECT_EQ(thermalStateFromProcessInfoState(4), SystemThermalState::nominal);
    EXPECT_EQ(thermalStateFromProcessInfoState(-1), SystemThermalState::nominal);
    // The states compare in severity order.
    EXPECT_GT(SystemThermalState::critical, SystemThermalState::serious);
    EXPECT_LT(SystemThermalState::nominal, SystemThermalState::fair);
    // Raw thermal text is matched lowercase only, and unknown JSON text throws.
    EXPECT_FALSE(thermalStateFromRaw("Critical"));
    EXPECT_EQ(thermalStateFromRaw("serious"), SystemThermalState::serious);
    EXPECT_THROW(thermalStateFromJson(Json("hot")), JsonDecodeError);
}
