/*
 * Holds the table of agent rows and answers lookups against it. agentDescriptor finds a row by
 * casting the enum to an index, which works because two static_asserts check that there is one row
 * per case and that row i carries case i. The configuration entries of all rows are gathered once,
 * on first use, into a vector that lasts for the rest of the program. The program-name lookup
 * scans the rows in order and ignores an empty name.
 */
#include "Agents/AgentDescriptor.h"

#include <array>
#include <vector>

#include "Foundation/EnumCount.h"

namespace quorvel {

namespace {

// The context window a row falls back to when a hook's usage report names no known model; two rows
// use the larger value below.
constexpr int64_t kCommonWindow = 128'000;
constexpr int64_t kGeminiWindow = 1'000'000;

// Each configuration list is its own array so that a row's span can point at it; rows with no
// entries use an empty span, {}.
constexpr std::string_view kClaudeConfiguration[] = {".claude", ".claude.json"};
constexpr std::string_view kCodexConfiguration[] = {".codex"};
// Antigravity keeps its brain under ~/.gemini too.
constexpr std::string_view kGeminiConfiguration[] = {".gemini"};
constexpr std::string_view kOpenCodeConfiguration[] = {".config/opencode"};
constexpr std::string_view kAntigravityConfiguration[] = {".antigravity"};
constexpr std::string_view kCursorConfiguration[] = {".cursor"};
constexpr std::string_view kWindsurfConfiguration[] = {".windsurf"};

using enum AgentType;
using enum IntegrationType;

// clang-format off
constexpr AgentDescriptor kAgents[] = {
    // type       raw            display          iconName                                   integration    host           familySymbol                              application    configuration               program     applicationWord context
    {claude,      "claude",      "Claude Code",   "sparkles",                                lifecycleHook, "Terminal",    "sparkles",                               "Claude",      kClaudeConfiguration,       "claude",   "",             kCommonWindow},
    {codex,       "codex",       "Codex CLI",     "terminal",                                lifecycleHook, "Terminal",    "terminal.fill",                          "ChatGPT",     kCodexConfiguration,        "codex",    "",             kCommonWindow},
    {gemini,      "gemini",      "Gemini CLI",    "bolt.fill",                               lifecycleHook, "Terminal",    "bolt.fill",                              "",            kGeminiConfiguration,       "gemini",   "",             kGeminiWindow},
    {opencode,    "opencode",    "OpenCode",      "chevron.left.forwardslash.chevron.right", plugin,        "OpenCode",    "chevron.left.forwardslash.chevron.right", "OpenCode",    kOpenCodeConfiguration,     "opencode", "",             kCommonWindow},
    {antigravity, "antigravity", "Antigravity",   "circle.hexagongrid.fill",                 process,       "Antigravity", "circle.hexagongrid.fill",                "Antigravity", kAntigravityConfiguration,  "",         "",             kGeminiWindow},
    {cursor,      "cursor",      "Cursor",        "cursorarrow.rays",                        process,       "Cursor",      "cursorarrow.rays",                       "Cursor",      kCursorConfiguration,       "",         "cursor",       kCommonWindow},
    {windsurf,    "windsurf",    "Windsurf",      "wind",                                    process,       "Windsurf",    "wind",                                   "Windsurf",    kWindsurfConfiguration,     "",         "windsurf",     kCommonWindow},
    {aider,       "aider",       "Aider",         "wrench.and.screwdriver",                  process,       "Terminal",    "wrench.and.screwdriver",                 "",            {},                         "aider",    "",             kCommonWindow},
    {custom,      "custom",      "Custom Agent",  "cpu",                                     process,       "Terminal",    "cpu",                                    "",            {},                         "",         "",             kCommonWindow},
};
// clang-format on

constexpr bool rowsInCaseOrder() {
    // Evaluated at compile time: row i must hold the enum case whose value is i, e.g.
    // kAgents[3].type must be opencode.
    for (std::size_t i = 0; i < std::size(kAgents); ++i)
        if (kAgents[i].type != static_cast<AgentType>(i)) return false;
    return true;
}
// Together with the order check, this keeps the cast-and-index lookup below inside the array for
// every declared AgentType.
static_assert(std::size(kAgents) == kEnumCount<AgentType>, "every AgentType needs its row");
static_assert(rowsInCaseOrder(), "the rows follow AgentType's order");

} // namespace

// Indexes the row directly with no search; the precondition is that type is one of the enum's
// declared cases.
const AgentDescriptor& agentDescriptor(AgentType type) { return kAgents[static_cast<std::size_t>(type)]; }

std::span<const AgentDescriptor> agentDescriptors() { return kAgents; }

std::span<const std::string_view> agentConfigurationEntries() {
    // Built once on the first call; a function-local static is initialised in a thread-safe way
    // and lives until exit, so the returned span stays valid. Entries follow row order; the rows
    // above give 8 of them, two from the first row and none from the last two.
    static const std::vector<std::string_view> entries = [] {
        std::vector<std::string_view> all;
        for (const AgentDescriptor& agent : kAgents) all.insert(all.end(), agent.configuration.begin(), agent.configuration.end());
        return all;
    }();
    return entries;
}

std::optional<AgentType> agentRunningProgram(std::string_view programName) {
    // Several rows have an empty program, so without this check an empty name would match the
    // first of those rows.
    if (programName.empty()) return std::nullopt;
    // The first row in table order whose name matches exactly, case included, wins.
    for (const AgentDescriptor& agent : kAgents)
        if (agent.program == programName) return agent.type;
    return std::nullopt;
}

} // namespace quorvel
