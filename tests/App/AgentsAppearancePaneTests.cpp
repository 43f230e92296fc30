/*
 * Tests for the agents pane's card model, the AgentsPane widget, HookDeliveryLog and the
 * appearance pane. agentCardModel is a pure function of an agent, its sessions, a usage report, an
 * adapter, the expanded agent, a relay command, a detection result and whether the relay runs, so
 * its rules are checked case by case. The widget tests drive real panes and the app shell over
 * fakes for sessions, reports and detection, and find widgets by object name. One end-to-end test
 * joins real detection, the real relay and a hook socket. The two Renders tests save screenshots
 * into the build's test-artefacts folder.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QToolButton>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "App/FakeStatusSource.h"
#include "App/FakeViewServices.h"
#include "Hooks/AgentRegistry.h"
#include "Hooks/AgentExecutables.h"
#include "Hooks/HookDeliveryLog.h"
#include "Hooks/HookEventReceiver.h"
#include "Hooks/HookTestSupport.h"
#include "Foundation/Clock.h"
#include "Platform/ReduceMotion.h"
#include "Policy/SettingsStore.h"
#include "support/TestSupport.h"
#include "support/Waiting.h"
#include "tray/StatusBarController.h"
#include "widgets/PixelWorkerAnimationView.h"
#include "window/QuorvelAppShellView.h"
#include "window/panes/AgentsPane.h"
#include "window/panes/AgentsPaneModel.h"
#include "window/panes/AppearancePane.h"

using namespace quorvel;

namespace {

// One card or tile per agent, the catch-all custom agent apart.
const qsizetype kEveryAgentButCustom = qsizetype(kAllAgentTypes.size()) - 1;

using PaneSource = test::FakeStatusSource;

// Sessions and reports the test sets, announced on demand.
struct FakeInputs {
    test::FakeViewServices fakes;
    // These are references into the fakes, so a test that assigns sessions or reports changes what
    // the services will return.
    std::vector<AgentSession>& sessions = fakes.sessions.list;
    BudgetReportMap& reports = fakes.usage.reports;

    ViewServices services() { return fakes.views(); }
    // Publishing both feeds makes subscribed panes read the lists again; a change to the lists
    // shows only after this call.
    void announce() {
        fakes.sessions.feed.publish();
        fakes.usage.feed.publish();
    }
};

using test::FixedReduceMotion;

AgentSession session(AgentType type, AgentState state, const std::string& id) {
    AgentSession s;
    s.id = id;
    s.agentType = type;
    s.state = state;
    return s;
}

// Every field is fixed, so the report's idle and actionable summary lines are the same on every
// run.
ProviderBudgetReport report(AgentType type) {
    return ProviderBudgetReport(type, std::nullopt, std::string("claude-sonnet-4"),
                                BudgetMetric<ContextBudget>::known(ContextBudget(200000, 150000), 1.0, "log"),
                                BudgetMetric<AccountQuotaBudget>::unavailable("none"), UsageMetrics{},
                                CostBudget(0.42, true), std::nullopt, Date::fromSecondsSince1970(1.7e9), "test");
}

template <typename T>
T* child(QWidget* root, const char* name) {
    // A null root yields null, so a lookup chained through a missing card fails an expectation
    // instead of crashing.
    return root ? root->findChild<T*>(QLatin1String(name)) : nullptr;
}

QString text(QWidget* root, const char* name) {
    QLabel* l = child<QLabel>(root, name);
    // The sentinel makes a missing label visible in failure output, where an empty string would
    // hide it.
    return l ? l->text() : QStringLiteral("<missing>");
}

QString artefactDir() {
    // Creates the folder when needed, so the screenshot saves below can succeed on a clean build.
    const QString dir = QString::fromStdString(test::binaryDir()) + "/test-artefacts";
    QDir().mkpath(dir);
    return dir;
}

} // namespace

// --- Agents: the card model -----------------------------------------------------

TEST(AgentsPaneModel, EveryAgentButCustomWithItsIntegrationLabel) {
    // Each agent's integration is in the agent table's test; here its label.
    const std::map<IntegrationType, std::string> labels = {{IntegrationType::lifecycleHook, "Lifecycle Hook"},
                                                           {IntegrationType::plugin, "Plugin"},
                                                           {IntegrationType::process, "Process Watcher"}};
    // The expected list is the agent table's order with custom removed; the pane must keep that
    // order.
    std::vector<AgentType> expected(kAllAgentTypes.begin(), kAllAgentTypes.end());
    expected.erase(std::remove(expected.begin(), expected.end(), AgentType::custom), expected.end());
    const std::vector<AgentType> agents = agentsPaneAgents();
    ASSERT_EQ(agents, expected) << "every agent but the custom one, in the table's order";
    for (AgentType agent : agents) {
        // With no sessions, report or adapter, the card still carries its id and the label for its
        // default integration.
        const AgentCardModel m = agentCardModel(agent, {}, std::nullopt, nullptr, std::nullopt);
        EXPECT_EQ(m.integrationLabel, labels.at(defaultIntegrationType(agent))) << m.id;
        EXPECT_EQ(m.id, rawValue(agent));
    }
    EXPECT_EQ(agentCardModel(AgentType::claude, {}, std::nullopt, nullptr, std::nullopt).displayName, "Claude Code");
}

TEST(AgentsPaneModel, BadgeAndSubtitleFollowSessionsAndReport) {
    const ProviderBudgetReport r = report(AgentType::codex);
    // The two summary lines must differ, or the cases below could not tell which one was chosen.
    ASSERT_NE(r.actionableSummaryLine(), r.idleSummaryLine());
    struct Case {
        const char* name;
        std::vector<AgentState> states;  // codex sessions
        bool withReport;
        const char* badge;
        std::string subtitle;
        PaletteColor subtitleColor;
    };
    // Any working or waiting session makes the badge Working; sessions of any other state make it
    // Idle; no session makes it Listening. A report replaces the subtitle in the secondary colour:
    // the actionable line when Working, the idle line otherwise. Without one, every session counts
    // in the primary colour, five here including the completed, error, stale and unknown ones.
    const std::vector<Case> cases = {
        {"working", {AgentState::idle, AgentState::working}, false, "Working", "2 session(s) active", PaletteColor::primary},
        {"waiting with report", {AgentState::waiting}, true, "Working", r.actionableSummaryLine(), PaletteColor::secondary},
        {"all finished, no report",
         {AgentState::idle, AgentState::completed, AgentState::error, AgentState::stale, AgentState::unknown},
         false, "Idle", "5 session(s) active", PaletteColor::primary},
        {"idle with report", {AgentState::idle}, true, "Idle", r.idleSummaryLine(), PaletteColor::secondary},
        {"nothing", {}, false, "Listening", "Idle \u00B7 Ready for sessions", PaletteColor::secondary},
        {"report only", {}, true, "Listening", r.idleSummaryLine(), PaletteColor::secondary},
    };
    for (const Case& c : cases) {
        // Sessions of other agents and of custom never count for codex.
        std::vector<AgentSession> sessions = {session(AgentType::claude, AgentState::working, "other"),
                                              session(AgentType::custom, AgentState::working, "custom")};
        int n = 0;
        for (AgentState s : c.states) sessions.push_back(session(AgentType::codex, s, "c" + std::to_string(n++)));
        const AgentCardModel m = agentCardModel(AgentType::codex, sharedCopies(sessions), c.withReport ? std::optional(r) : std::nullopt,
                                                nullptr, std::nullopt);
        EXPECT_EQ(m.badge.text, c.badge) << c.name;
        EXPECT_EQ(m.subtitle, c.subtitle) << c.name;
        EXPECT_EQ(m.subtitleColor, c.subtitleColor) << c.name;
    }
    const AgentCardModel working =
        agentCardModel(AgentType::codex, sharedCopies({session(AgentType::codex, AgentState::working, "w")}), std::nullopt,
                       nullptr, {});
    // The Working badge is green with 1.0 and true, while the Listening badge below is secondary
    // with 0.7 and false.
    EXPECT_EQ(working.badge, (AgentBadgeModel{"Working", PaletteColor::green, 1.0, true}));
    const AgentCardModel listening = agentCardModel(AgentType::codex, {}, std::nullopt, nullptr, {});
    EXPECT_EQ(listening.badge, (AgentBadgeModel{"Listening", PaletteColor::secondary, 0.7, false}));
}

TEST(AgentsPaneModel, SetupTextsComeFromTheAdapter) {
    AgentRegistry& registry = AgentRegistry::shared();
    for (AgentType agent : agentsPaneAgents()) {
        // With an adapter every card offers the setup button and instructions, but only the four
        // hooked agents get a snippet and a caption.
        const AgentCardModel m = agentCardModel(agent, {}, std::nullopt, registry.adapter(agent).get(), std::nullopt);
        EXPECT_TRUE(m.showsSetupButton) << m.id;
        EXPECT_TRUE(m.instructions.has_value()) << m.id;
        const bool hooked = agent == AgentType::claude || agent == AgentType::codex || agent == AgentType::gemini ||
                            agent == AgentType::opencode;
        EXPECT_EQ(m.snippet.has_value(), hooked) << m.id;
        EXPECT_EQ(m.snippetCaption.has_value(), hooked) << m.id;
        if (m.snippet) {
            const auto copyable = copyableSetupSnippet(*registry.adapter(agent), "quorvel-relay");
            // The card's snippet is the adapter's copyable snippet for the default relay command,
            // and its caption is the adapter's target config path.
            EXPECT_EQ(*m.snippet, copyable->body) << m.id;
            EXPECT_EQ(m.snippetCaption, registry.adapter(agent)->targetConfigPath()) << m.id;
            EXPECT_NE(m.snippet->find("quorvel-relay"), std::string::npos) << m.id;
            // The snippet names whatever relay command it is given.
            const AgentCardModel placed = agentCardModel(agent, {}, std::nullopt, registry.adapter(agent).get(),
                                                         std::nullopt, "/opt/q/bin/quorvel-relay");
            EXPECT_NE(placed.snippet->find("/opt/q/bin/quorvel-relay"), std::string::npos) << m.id;
        }
        EXPECT_EQ(m.setupSymbol, "gearshape");
        EXPECT_FALSE(m.showsSetupSection);
    }
    const AgentCardModel open =
        agentCardModel(AgentType::cursor, {}, std::nullopt, registry.adapter(AgentType::cursor).get(), AgentType::cursor);
    EXPECT_TRUE(open.showsSetupSection);
    EXPECT_EQ(open.setupSymbol, "chevron.up");
    EXPECT_EQ(open.instructions, std::optional<std::string>("Cursor is monitored automatically via background process "
                                                            "heuristics. No manual configuration required."));

    // Without an adapter: no button, and no section even when it is the expanded agent.
    const AgentCardModel bare = agentCardModel(AgentType::claude, {}, std::nullopt, nullptr, AgentType::claude);
    EXPECT_FALSE(bare.showsSetupButton);
    EXPECT_FALSE(bare.showsSetupSection);

    // Toggling opens a closed section, moves to another agent, and closes the one that is already
    // open.
    EXPECT_EQ(toggledSetupAgent(std::nullopt, AgentType::claude), AgentType::claude);
    EXPECT_EQ(toggledSetupAgent(AgentType::claude, AgentType::codex), AgentType::codex);
    EXPECT_EQ(toggledSetupAgent(AgentType::codex, AgentType::codex), std::nullopt);
}

// What the open setup section says of each detection result, and the step it offers.
TEST(AgentsPaneModel, SetupStatusTellsWhatDetectionFoundAndHowToFixIt) {
    // The version is kept only when the agent is installed, as detection reports it.
    auto status = [](bool installed, bool active, std::string message, std::optional<std::string> version = "1.2.3") {
        IntegrationStatus s;
        s.isInstalled = installed;
        s.isIntegrationActive = active;
        s.agentVersion = installed ? version : std::nullopt;
        s.statusMessage = std::move(message);
        return s;
    };
    struct Case {
        const char* label;
        AgentType agent;
        std::optional<IntegrationStatus> detected;
        AgentSetupStatusModel want;
        bool relayRuns = true;
    };
    const auto G = PaletteColor::green, O = PaletteColor::orange, S = PaletteColor::secondary;
    const std::string missing =
        "quorvel-relay is missing: no runnable copy is on PATH or beside Quorvel. Reinstall Quorvel (scripts/install, "
        "or its package), then ";
    // Without a result the status reads Checking. When active it is green, as the message plus the
    // version token taken from the answer; an answer with no such token is kept whole, and with no
    // version only a space follows. Inactive hooked agents are orange with a fix that points at
    // the config file, or at the plug-in file. A relay that is not found adds the "cannot run
    // here" sentence, and a relay that does not run at all adds the missing-relay text first.
    // Uninstalled agents and an inactive process-watched agent get the secondary colour with no
    // fix.
    const Case cases[] = {
        {"still detecting", AgentType::claude, std::nullopt, {"Checking\u2026", S, std::nullopt}},
        {"hook active", AgentType::claude, status(true, true, "Hook active"), {"Hook active (v1.2.3)", G, std::nullopt}},
        // The version alone, whatever else the agent's answer says.
        {"Claude Code's answer", AgentType::claude, status(true, true, "Hook active", "2.1.346 (Claude Code)"),
         {"Hook active (v2.1.346)", G, std::nullopt}},
        {"Codex's answer", AgentType::codex, status(true, true, "Hook active", "codex-cli 0.177.3"),
         {"Hook active (v0.177.3)", G, std::nullopt}},
        {"an answer with a v", AgentType::gemini, status(true, true, "Hook active", "gemini v0.61.0,"),
         {"Hook active (v0.61.0)", G, std::nullopt}},
        {"not configured", AgentType::claude, status(true, false, "Installed (Hooks not configured)"),
         {"Installed (Hooks not configured) (v1.2.3)", O, "Copy Snippet and paste it into ~/.claude/settings.json."}},
        {"relay cannot run", AgentType::gemini, status(true, false, "Installed (quorvel-relay not found)", std::nullopt),
         {"Installed (quorvel-relay not found) ", O,
          "The quorvel-relay it names cannot run here. Copy Snippet and paste it into ~/.gemini/settings.json in place "
          "of the old entries."}},
        {"Codex answering without a version", AgentType::codex,
         status(true, false, "Installed (Hook not configured)", "Config present"),
         {"Installed (Hook not configured) (vConfig present)", O, "Copy Snippet and paste it into ~/.codex/config.toml."}},
        {"plug-in missing", AgentType::opencode, status(true, false, "Installed (Plugin not configured)"),
         {"Installed (Plugin not configured) (v1.2.3)", O,
          "Copy Snippet and save it as ~/.config/opencode/plugins/quorvel.js."}},
        {"plug-in's relay cannot run", AgentType::opencode, status(true, false, "Installed (quorvel-relay not found)"),
         {"Installed (quorvel-relay not found) (v1.2.3)", O,
          "The quorvel-relay it names cannot run here. Copy Snippet and save it as "
          "~/.config/opencode/plugins/quorvel.js."}},
        // The relay is gone altogether: the snippet would name it in vain.
        {"relay removed", AgentType::claude, status(true, false, "Installed (quorvel-relay not found)"),
         {"Installed (quorvel-relay not found) (v1.2.3)", O,
          missing + "Copy Snippet and paste it into ~/.claude/settings.json in place of the old entries."},
         false},
        {"relay never installed", AgentType::codex, status(true, false, "Installed (Hook not configured)", "codex-cli 0.177.3"),
         {"Installed (Hook not configured) (v0.177.3)", O, missing + "Copy Snippet and paste it into ~/.codex/config.toml."},
         false},
        {"relay removed, plug-in", AgentType::opencode, status(true, false, "Installed (quorvel-relay not found)"),
         {"Installed (quorvel-relay not found) (v1.2.3)", O,
          missing + "Copy Snippet and save it as ~/.config/opencode/plugins/quorvel.js."},
         false},
        {"agent not installed", AgentType::claude, status(false, true, "Not installed"), {"Not installed ", S, std::nullopt}},
        {"process watched, running", AgentType::cursor, status(true, true, "Running (Process signal)", "Detected"),
         {"Running (Process signal) (vDetected)", G, std::nullopt}},
        {"process watched, nothing to paste", AgentType::aider,
         status(true, false, "Installed (CLI executable detected)", "Installed"),
         {"Installed (CLI executable detected) (vInstalled)", S, std::nullopt}, false},
    };
    AgentRegistry& registry = AgentRegistry::shared();
    for (const auto& c : cases) {
        const AgentAdapter* adapter = registry.adapter(c.agent).get();
        const AgentCardModel open =
            agentCardModel(c.agent, {}, std::nullopt, adapter, c.agent, "quorvel-relay", c.detected, c.relayRuns);
        EXPECT_EQ(open.setupStatus, std::optional<AgentSetupStatusModel>(c.want)) << c.label;
        // Only the open section shows it.
        EXPECT_EQ(agentCardModel(c.agent, {}, std::nullopt, adapter, std::nullopt, "quorvel-relay", c.detected).setupStatus,
                  std::nullopt)
            << c.label;
    }
}

// --- Agents: the pane -----------------------------------------------------------

namespace {

// The application's intake as far as the status needs it: every event that
// reaches the hook socket is noted as its agent's delivery.
struct DeliveryNoter : HookEventReceiverDelegate {
    // Each event that reaches the socket is recorded as its agent's delivery. Detection reads
    // these records back through the environment's lastDelivery.
    explicit DeliveryNoter(HookDeliveryLog& log) : log(log) {}
    void didReceiveHookEvent(const HookEvent& event) override { log.noteDelivery(event.agent); }
    HookDeliveryLog& log;
};

std::string without(std::string text, const std::string& part) {
    // Each search resumes where the last match was erased, so every occurrence goes.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
    return text;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // Only the first occurrence is replaced; text without it comes back unchanged.
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

} // namespace

// The setup section with real detection over a fixture home and the real
// relay delivering to a hook socket: for each agent, what its configuration
// does and what its relay has delivered since the configuration changed.
TEST(AgentsPane, SetupSectionStatusFollowsTheConfigurationAndWhatItsRelayDelivered) {
    test::TempDir root("qvst");
    // bin holds the fake agents, home holds their config folders, and h.sock is the socket that
    // the relay sends to.
    const std::string bin = root.file("bin"), home = root.file("home"), socket = root.file("h.sock");
    for (const std::string& d : {bin, home + "/.claude", home + "/.codex", home + "/.gemini",
                                 home + "/.config/opencode/plugins"})
        test::makeDirs(d);
    // Writes a shell script and marks it executable, so detection on PATH can run it.
    auto script = [](const std::string& path, const std::string& body) {
        test::writeFile(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
    };
    // Each hooked agent answers 2.1.0, which is why every expected status ends in (v2.1.0).
    for (const char* agent : {"claude", "codex", "gemini", "opencode"}) script(bin + "/" + agent, "echo 2.1.0");
    const std::string relay = test::relayPath();
    HookDeliveryLog log(root.file("agent_deliveries.json"));
    auto noter = std::make_shared<DeliveryNoter>(log);
    HookEventReceiver receiver(socket);
    receiver.setDelegate(noter);
    // The receiver must be listening before any step runs the relay against the socket.
    receiver.start();
    ASSERT_TRUE(receiver.isRunning());
    // Detection sees only the fake bin on PATH, the fixture home, and the deliveries recorded in
    // the log.
    AgentRegistry registry([&] {
        AgentEnvironment env;
        env.path = bin;  // the relay is not on it: the snippets name it by its path
        env.homeDirectory = home;
        env.lastDelivery = [&](AgentType agent) { return log.lastDelivery(agent); };
        return env;
    });
    FakeInputs inputs;
    const ViewServices services = inputs.services();
    // Passes each detection to the real registry and hands back the agent's own result, or nullopt
    // when the results lack it.
    inputs.fakes.detection.onDetect = [&](QObject* context, AgentType agent,
                                          std::function<void(std::optional<IntegrationStatus>)> done) {
        registry.detect(agent, context, [agent, done](DetectionResults r) {
            done(r.count(agent) ? std::optional<IntegrationStatus>(r.at(agent)) : std::nullopt);
        });
    };
    AgentsPane pane(services);
    pane.resize(700, 900);
    pane.show();

    // Each agent's config file, the expected texts for each step, the hint for starting a session,
    // and the text given to outdatedSnippetMessage. earlier turns today's snippet into the form an
    // older build wrote.
    struct Agent {
        AgentType type;
        std::string config;
        std::string notConfigured, active, start, outdated;
        // The form an earlier build gave, made from today's snippet.
        std::function<std::string(const std::string&)> earlier;
    };
    // Dropping this suffix from two agents' snippets gives their earlier form.
    const std::string guard = " 2>/dev/null || true";
    const Agent agents[] = {
        {AgentType::claude, home + "/.claude/settings.json", "Installed (Hooks not configured)", "Hook active",
         "Start a new Claude Code session",
         "with this form Claude Code reports a hook error at every event when quorvel-relay is missing",
         [&](const std::string& s) { return without(s, guard); }},
        {AgentType::codex, home + "/.codex/config.toml", "Installed (Hook not configured)", "Hook active",
         "Start a new Codex CLI session and let one turn finish",
         "this form reports Codex CLI as working when a turn has ended",
         [](const std::string& s) { return replaced(s, "\"idle\"]", "\"working\"]"); }},
        {AgentType::gemini, home + "/.gemini/settings.json", "Installed (Hooks not configured)", "Hook active",
         "Start a new Gemini CLI session", "this form stops Gemini CLI when quorvel-relay is missing",
         [&](const std::string& s) { return without(s, guard); }},
        {AgentType::opencode, home + "/.config/opencode/plugins/quorvel.js", "Installed (Plugin not configured)",
         "Plugin active", "Restart OpenCode and start a session",
         "this form reports OpenCode as idle while a session retries",
         [](const std::string& s) {
             return replaced(replaced(s, "(status === 'busy' || status === 'retry' || status === 'running') ? 'working' : ''",
                                      "(status === 'busy' || status === 'running') ? 'working' : 'idle'"),
                             "status === 'idle' ? 'idle' : ", "");
         }},
    };
    // The steps run in this order and each one builds on the file and the deliveries left by the
    // one before it.
    enum class Step { notConfigured, silent, delivered, changedSinceDelivery, earlierForm };
    struct Case {
        const char* label;
        Step step;
    };
    const Case cases[] = {
        {"not configured", Step::notConfigured},
        {"configured, nothing delivered yet", Step::silent},
        {"configured and delivered", Step::delivered},
        {"configuration changed after the delivery", Step::changedSinceDelivery},
        {"a form an earlier build gave", Step::earlierForm},
    };
    for (const Agent& a : agents) {
        // The snippet names the relay by its full path, since bin does not contain it.
        const std::string snippet = copyableSetupSnippet(*registry.adapter(a.type), relay)->body;
        const std::string name(rawValue(a.type));
        int delivered = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(name + ": " + c.label);
            QString status, fix;
            PaletteColor color = PaletteColor::orange;
            bool copyBesideStatus = false;
            // For file-based agents, paste adds "in place of the old entries.", while again asks
            // only for a paste into the file. The plug-in agent's text is the same in both.
            const std::string paste = a.type == AgentType::opencode ? "Copy Snippet and save it as ~/.config/opencode/plugins/quorvel.js."
                                                                     : "Copy Snippet and paste it into " +
                                                                           registry.adapter(a.type)->targetConfigPath().value() +
                                                                           " in place of the old entries.";
            const std::string again = a.type == AgentType::opencode ? paste
                                                                     : "Copy Snippet and paste it into " +
                                                                           registry.adapter(a.type)->targetConfigPath().value() + ".";
            // The switch sets up the files and deliveries for this step and fills in the expected
            // status, colour and fix; the shared checks that follow compare them with the card.
            switch (c.step) {
            case Step::notConfigured:
                ::unlink(a.config.c_str());
                status = QString::fromStdString(a.notConfigured + " (v2.1.0)");
                fix = QString::fromStdString(again);
                break;
            case Step::silent:
                // The correct snippet is in place but nothing has arrived yet, so the status waits
                // for a first event and the fix hints at a restart.
                test::writeFile(a.config, snippet);
                status = QString::fromStdString(awaitingFirstEventMessage(a.type) + " (v2.1.0)");
                color = PaletteColor::secondary;
                fix = QString::fromStdString(a.start + ": its first event turns this to " + a.active +
                                             ". No event once it runs? " + paste);
                break;
            case Step::delivered: {
                // The agent's relay delivers one event, as its hook would.
                const test::ProcessResult r =
                    test::runProcess({relay, "--agent", name, "--state", "idle", "--socket", socket});
                ASSERT_EQ(r.exitStatus, 0);
                ASSERT_TRUE(test::processEventsUntil([&] { return log.lastDelivery(a.type).has_value(); }));
                ++delivered;
                status = QString::fromStdString(a.active + " (v2.1.0)");
                color = PaletteColor::green;
                break;
            }
            case Step::changedSinceDelivery: {
                // Edited after its last event: the evidence is for the old text.
                test::writeFile(a.config, snippet + "\n");
                // The file's new modification time is set one second after the last delivery,
                // converted from the system clock to the file clock: mtime = now + (lastDelivery +
                // 1 - now). That delivery then predates the edit and no longer counts.
                const double after = log.lastDelivery(a.type)->secondsSince1970() + 1;
                std::filesystem::last_write_time(
                    a.config, std::filesystem::file_time_type::clock::now() +
                                  std::chrono::duration_cast<std::filesystem::file_time_type::duration>(
                                      std::chrono::duration<double>(after - Clock::system()->now().secondsSince1970())));
                status = QString::fromStdString(awaitingFirstEventMessage(a.type) + " (v2.1.0)");
                color = PaletteColor::secondary;
                fix = QString::fromStdString(a.start + ": its first event turns this to " + a.active +
                                             ". No event once it runs? " + paste);
                break;
            }
            case Step::earlierForm:
                // Even after it has delivered: the form itself is the fault.
                test::writeFile(a.config, a.earlier(snippet));
                ASSERT_NE(a.earlier(snippet), snippet);
                ASSERT_TRUE(test::runProcess({relay, "--agent", name, "--state", "idle", "--socket", socket}).exitStatus == 0);
                status = QString::fromStdString(outdatedSnippetMessage(a.outdated) + " (v2.1.0)");
                fix = QString::fromStdString(paste);
                copyBesideStatus = true;
                break;
            }
            // Opening the section detects afresh.
            pane.toggleSetup(a.type);
            ASSERT_EQ(pane.expandedSetupAgent(), a.type);
            QWidget* card = nullptr;
            ASSERT_TRUE(test::processEventsUntil([&] {
                card = pane.cardWidget(a.type);
                return text(card, "setupStatus") == status;
            })) << text(card, "setupStatus").toStdString() << "\nwanted " << status.toStdString();
            QLabel* statusLabel = child<QLabel>(card, "setupStatus");
            // The colour is read from the label's paletteColor property, stored as an int.
            EXPECT_EQ(statusLabel->property("paletteColor").toInt(), static_cast<int>(color));
            // A missing fix label compares as an empty string, which is the expected value for the
            // delivered step.
            EXPECT_EQ(child<QLabel>(card, "setupFix") ? text(card, "setupFix") : QString(), fix);
            QPushButton* besideStatus = child<QPushButton>(card, "statusCopySnippetButton");
            EXPECT_EQ(besideStatus != nullptr, copyBesideStatus);
            if (besideStatus) {
                QApplication::clipboard()->clear();
                besideStatus->click();
                // The button beside the status copies exactly the current snippet to the
                // clipboard.
                EXPECT_EQ(QApplication::clipboard()->text().toStdString(), snippet);
            }
            // Above the instructions and the snippet.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QCoreApplication::processEvents();
            EXPECT_LT(statusLabel->mapTo(card, QPoint()).y(),
                      child<QWidget>(card, "setupInstructions")->mapTo(card, QPoint()).y());
            EXPECT_LT(statusLabel->mapTo(card, QPoint()).y(), child<QWidget>(card, "snippetBox")->mapTo(card, QPoint()).y());
            // Toggling again closes the section, and its status label is gone from the card.
            pane.toggleSetup(a.type);
            EXPECT_EQ(child<QWidget>(pane.cardWidget(a.type), "setupStatus"), nullptr);
        }
        // Exactly one step per agent delivers.
        EXPECT_EQ(delivered, 1);
    }
    receiver.stop();
}

// The configuration names the relay by a name the agent may not find: only
// what arrives makes it green, and the delivery survives a restart of the
// application (the log is read back from its file).
TEST(AgentsPane, DeliveriesSurviveARestartOfTheApplication) {
    test::TempDir root("qvsd");
    const std::string file = root.file("data/agent_deliveries.json");
    auto clock = std::make_shared<ManualClock>(Date::fromSecondsSince1970(1.8e9));
    {
        // The clock is manual, so each recorded time is exact: 1.8e9 plus 5 seconds gives
        // 1800000005.
        HookDeliveryLog log(file, clock);
        EXPECT_EQ(log.lastDelivery(AgentType::gemini), std::nullopt);
        log.noteDelivery(AgentType::gemini);
        clock->advance(5);
        log.noteDelivery(AgentType::gemini);  // within the minute: kept in memory until the flush
        log.noteDelivery(AgentType::custom);
    }  // the application stops
    HookDeliveryLog again(file, clock);
    EXPECT_EQ(again.lastDelivery(AgentType::gemini), Date::fromSecondsSince1970(1.8e9 + 5));
    EXPECT_EQ(again.lastDelivery(AgentType::custom), Date::fromSecondsSince1970(1.8e9 + 5));
    EXPECT_EQ(again.lastDelivery(AgentType::claude), std::nullopt);
    // The file holds one number per agent that has delivered, and only the latest time for each.
    EXPECT_EQ(test::readFile(file), "{\n  \"gemini\": 1800000005.0,\n  \"custom\": 1800000005.0\n}\n");
    // A file that is not ours to read is no evidence, and is replaced by the next save.
    test::writeFile(file, "{\"gemini\": \"yesterday\", \"claude\": [1]}");
    // Entries that are not numbers are ignored, and the next flush rewrites the whole file, so
    // only claude's entry remains.
    HookDeliveryLog unreadable(file, clock);
    EXPECT_EQ(unreadable.lastDelivery(AgentType::gemini), std::nullopt);
    unreadable.noteDelivery(AgentType::claude);
    unreadable.flush();
    EXPECT_EQ(test::readFile(file), "{\n  \"claude\": 1800000005.0\n}\n");
}

// The user leaves for the editor where the snippet goes and comes back: the
// open section's agent is detected again when the main window is in front
// once more (Qt tells the window, not the pane, of that).
TEST(AgentsPane, ComingBackToTheWindowDetectsTheOpenSectionAgain) {
    PaneSource source;
    FakeInputs inputs;
    const ViewServices services = inputs.services();
    const int& detections = inputs.fakes.detection.detections;
    // Answers active only while the fake's counter reads 1, which it does at the first detection,
    // and not found from then on.
    inputs.fakes.detection.onDetect = [&](QObject*, AgentType, std::function<void(std::optional<IntegrationStatus>)> done) {
        IntegrationStatus s;
        s.isInstalled = true;
        s.isIntegrationActive = detections == 1;
        s.statusMessage = detections == 1 ? "Hook active" : "Installed (quorvel-relay not found)";
        done(s);
    };
    QuorvelAppShellView shell(QuorvelSidebarSection::agents, source, services);
    shell.resize(780, 560);
    shell.show();
    auto* pane = qobject_cast<AgentsPane*>(shell.currentPane());
    ASSERT_TRUE(pane);
    shell.activateWindow();
    // The shell must already be the active window, so that the later return to it counts as a new
    // activation.
    ASSERT_TRUE(test::processEventsUntil([&] { return shell.isActiveWindow(); }));
    pane->toggleSetup(AgentType::claude);
    ASSERT_TRUE(test::processEventsUntil([&] { return detections == 1; }));
    // There is no version, so only a trailing space follows the message.
    EXPECT_EQ(text(pane->cardWidget(AgentType::claude), "setupStatus"), "Hook active ");

    QWidget editor;
    editor.resize(200, 100);
    editor.show();
    editor.activateWindow();
    ASSERT_TRUE(test::processEventsUntil([&] { return editor.isActiveWindow(); }));
    // Another window becoming active starts no detection.
    EXPECT_EQ(detections, 1);  // going behind changes nothing
    shell.activateWindow();
    // Making the shell active again detects the open section's agent a second time, and the card
    // shows the new answer.
    ASSERT_TRUE(test::processEventsUntil([&] { return detections == 2; }));
    ASSERT_TRUE(test::processEventsUntil([&] {
        return text(pane->cardWidget(AgentType::claude), "setupStatus") == "Installed (quorvel-relay not found) ";
    }));
}

TEST(AgentsPane, EightCardsFollowTheAnnouncedInputs) {
    FakeInputs inputs;
    // The custom session must produce no card, and the single idle session gives its agent the
    // Idle badge.
    inputs.sessions = {session(AgentType::custom, AgentState::working, "x"),
                       session(AgentType::gemini, AgentState::idle, "g")};
    const ViewServices services = inputs.services();
    AgentsPane pane(services);
    pane.resize(700, 900);
    pane.show();
    // One card per agent except custom.
    EXPECT_EQ(pane.findChildren<QWidget*>(QStringLiteral("agentCard")).size(), kEveryAgentButCustom);
    EXPECT_EQ(pane.cardWidget(AgentType::custom), nullptr);
    EXPECT_EQ(text(pane.cardWidget(AgentType::gemini), "agentBadge"), "Idle");
    EXPECT_EQ(text(pane.cardWidget(AgentType::gemini), "agentSubtitle"), "1 session(s) active");
    EXPECT_EQ(text(pane.cardWidget(AgentType::aider), "agentBadge"), "Listening");

    inputs.sessions.push_back(session(AgentType::gemini, AgentState::working, "g2"));
    inputs.reports.emplace(AgentType::gemini, report(AgentType::gemini));
    // The pane changes only after both feeds publish, not when the lists are edited.
    inputs.announce();
    EXPECT_EQ(text(pane.cardWidget(AgentType::gemini), "agentBadge"), "Working");
    // A working session together with a report shows the report's actionable line in place of the
    // session count.
    EXPECT_EQ(text(pane.cardWidget(AgentType::gemini), "agentSubtitle"),
              QString::fromStdString(report(AgentType::gemini).actionableSummaryLine()));
    EXPECT_EQ(text(pane.cardWidget(AgentType::gemini), "integrationChip"), "Lifecycle Hook");
    // The card count stays the same after the update.
    EXPECT_EQ(pane.findChildren<QWidget*>(QStringLiteral("agentCard")).size(), kEveryAgentButCustom);
}

TEST(AgentsPane, OneSetupSectionAtATimeAndCopySnippet) {
    PaneSource source;
    FakeInputs inputs;
    QuorvelAppShellView shell(QuorvelSidebarSection::agents, source, inputs.services());
    shell.resize(780, 560);
    shell.show();
    auto* pane = qobject_cast<AgentsPane*>(shell.currentPane());
    ASSERT_TRUE(pane);

    // Clicks the card's setup button and then runs the event loop once more, so the section and
    // symbol have updated before the next check.
    auto press = [&](AgentType agent) {
        QToolButton* b = child<QToolButton>(pane->cardWidget(agent), "setupButton");
        ASSERT_TRUE(b);
        b->click();
        ASSERT_TRUE(test::processEventsUntil([&] { return pane->expandedSetupAgent() != std::nullopt || true; }));
        QCoreApplication::processEvents();
    };
    auto symbol = [&](AgentType agent) {
        QToolButton* b = child<QToolButton>(pane->cardWidget(agent), "setupButton");
        return b ? b->property("symbol").toString() : QStringLiteral("<missing>");
    };
    auto sectionOpen = [&](AgentType agent) { return child<QWidget>(pane->cardWidget(agent), "setupSection") != nullptr; };

    // A closed section shows the gearshape symbol, and an open one shows chevron.up.
    EXPECT_EQ(symbol(AgentType::claude), "gearshape");
    EXPECT_EQ(child<QToolButton>(pane->cardWidget(AgentType::claude), "setupButton")->toolTip(),
              "View Manual Setup Instructions");
    press(AgentType::claude);
    ASSERT_TRUE(test::processEventsUntil([&] { return sectionOpen(AgentType::claude); }));
    EXPECT_EQ(symbol(AgentType::claude), "chevron.up");
    press(AgentType::codex);
    ASSERT_TRUE(test::processEventsUntil([&] { return sectionOpen(AgentType::codex); }));
    // Opening a second agent's section closes the first one's.
    EXPECT_FALSE(sectionOpen(AgentType::claude));
    EXPECT_EQ(symbol(AgentType::claude), "gearshape");
    EXPECT_EQ(symbol(AgentType::codex), "chevron.up");

    // Copy replaces the clipboard with exactly the snippet.
    auto* earlier = new QMimeData;
    earlier->setHtml("<b>old</b>");
    QGuiApplication::clipboard()->setMimeData(earlier);
    // The clipboard first holds HTML, so the copy must replace all of its contents, not only add
    // text.
    QPushButton* copy = child<QPushButton>(pane->cardWidget(AgentType::codex), "copySnippetButton");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->text(), "Copy Snippet");
    copy->click();
    // The expected text is the adapter's snippet for the command the app names its relay by.
    const std::string snippet =
        copyableSetupSnippet(*AgentRegistry::shared().adapter(AgentType::codex), snippetRelayCommand())->body;
    const QMimeData* now = QGuiApplication::clipboard()->mimeData();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->text(), QString::fromStdString(snippet));
    EXPECT_FALSE(now->hasHtml());
    EXPECT_EQ(text(pane->cardWidget(AgentType::codex), "snippetText"), QString::fromStdString(snippet));
    // The target file is a caption, not part of what is copied.
    EXPECT_EQ(text(pane->cardWidget(AgentType::codex), "snippetCaption"), "~/.codex/config.toml");
    // The caption shows the target file, and the copied text does not start with a comment line
    // naming it.
    EXPECT_FALSE(now->text().startsWith("#"));

    // Still open after visiting another section.
    shell.setSelectedSection(QuorvelSidebarSection::overview);
    shell.setSelectedSection(QuorvelSidebarSection::agents);
    // Going back to the agents section shows the same pane object, so its open section survives
    // the visit.
    EXPECT_EQ(shell.currentPane(), pane);
    EXPECT_TRUE(sectionOpen(AgentType::codex));

    press(AgentType::codex);
    ASSERT_TRUE(test::processEventsUntil([&] { return !sectionOpen(AgentType::codex); }));
    EXPECT_EQ(pane->expandedSetupAgent(), std::nullopt);

    // Cursor: the divider and its instruction text, no snippet block.
    press(AgentType::cursor);
    ASSERT_TRUE(test::processEventsUntil([&] { return sectionOpen(AgentType::cursor); }));
    QWidget* cursorSection = child<QWidget>(pane->cardWidget(AgentType::cursor), "setupSection");
    // The process-watched agent's section has a divider and instructions, but no snippet text and
    // no copy button.
    EXPECT_TRUE(child<QWidget>(cursorSection, "divider"));
    EXPECT_EQ(text(cursorSection, "setupInstructions"),
              "Cursor is monitored automatically via background process heuristics. No manual configuration required.");
    EXPECT_FALSE(child<QWidget>(cursorSection, "snippetText"));
    EXPECT_FALSE(child<QWidget>(cursorSection, "copySnippetButton"));
}

TEST(AgentsPane, Renders) {
    PaneSource source;
    FakeInputs inputs;
    inputs.sessions = {session(AgentType::claude, AgentState::working, "a"), session(AgentType::codex, AgentState::idle, "b"),
                       session(AgentType::codex, AgentState::completed, "c")};
    inputs.reports.emplace(AgentType::claude, report(AgentType::claude));
    QuorvelAppShellView shell(QuorvelSidebarSection::agents, source, inputs.services());
    shell.resize(780, 900);
    shell.show();
    auto* pane = qobject_cast<AgentsPane*>(shell.currentPane());
    ASSERT_TRUE(pane);
    pane->toggleSetup(AgentType::claude);
    // Let the layout settle: the scroll view sizes the pane after the card's layout request.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    const int width = pane->width();
    // A pane shorter than its heightForWidth would have cut off part of the open section.
    EXPECT_GE(pane->height(), pane->heightForWidth(width)) << "the pane is never squeezed";
    EXPECT_TRUE(shell.grab().toImage().save(artefactDir() + "/main-window-agents.png"));
}

// --- Appearance -----------------------------------------------------------------

TEST(AppearancePane, FixedTextsAndPreviewsInOrder) {
    // The five preview states in display order, each with its label and its subtitle.
    const std::vector<std::tuple<QuorvelVisualState, const char*, const char*>> expected = {
        {QuorvelVisualState::idle, "Idle", "Static resting"},
        {QuorvelVisualState::working, "Working", "Typing 4.5 FPS"},
        {QuorvelVisualState::waiting, "Waiting", "Thinking 2.2 FPS"},
        {QuorvelVisualState::completed, "Complete", "Celebrate 2.8 FPS"},
        {QuorvelVisualState::error, "Error", "Caution alert"}};
    FixedReduceMotion motion;
    AppearancePane pane(&motion);
    pane.resize(560, 480);
    pane.show();
    ASSERT_EQ(pane.previewMascots().size(), expected.size());
    const QList<QLabel*> labels = pane.findChildren<QLabel*>(QStringLiteral("previewLabel"));
    const QList<QLabel*> subtitles = pane.findChildren<QLabel*>(QStringLiteral("previewSubtitle"));
    ASSERT_EQ(labels.size(), 5);
    ASSERT_EQ(subtitles.size(), 5);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(pane.previewMascots()[i]->visualState(), std::get<0>(expected[i]));
        EXPECT_EQ(labels[int(i)]->text(), std::get<1>(expected[i]));
        EXPECT_EQ(subtitles[int(i)]->text(), std::get<2>(expected[i]));
        // All five in one row.
        EXPECT_EQ(pane.previewMascots()[i]->mapTo(&pane, QPoint()).y(), pane.previewMascots()[0]->mapTo(&pane, QPoint()).y());
    }
    // The card's mascot shows the working state.
    EXPECT_EQ(pane.cardMascot()->visualState(), QuorvelVisualState::working);
    EXPECT_EQ(text(&pane, "mascotCardSubtitle"), "Canonical Mascot \u00B7 Minimalist, cute, responsive pixel companion");
}

TEST(AppearancePane, AnimatesWhileShownUnlessMotionIsReduced) {
    FixedReduceMotion motion;
    {
        AppearancePane pane(&motion);
        pane.show();
        std::vector<PixelWorkerAnimationView*> all = pane.previewMascots();
        all.push_back(pane.cardMascot());
        // Six mascots exist, five previews and the card, and five of them animate while the pane
        // is shown.
        ASSERT_TRUE(test::processEventsUntil([&] {
            int n = 0;
            for (auto* m : all) n += m->isAnimating();
            return n == 5;
        }));
        // The idle preview is the one that never animates.
        EXPECT_FALSE(pane.previewMascots()[0]->isAnimating()) << "idle stays still";
        pane.hide();
        // Hiding the pane stops every mascot.
        for (auto* m : all) EXPECT_FALSE(m->isAnimating());
    }
    FixedReduceMotion reduce;
    // With reduced motion every mascot stays on frame 0 and never animates.
    reduce.value = true;
    AppearancePane pane(&reduce);
    pane.show();
    QCoreApplication::processEvents();
    std::vector<PixelWorkerAnimationView*> all = pane.previewMascots();
    all.push_back(pane.cardMascot());
    for (auto* m : all) {
        EXPECT_FALSE(m->isAnimating());
        EXPECT_EQ(m->currentFrameIndex(), 0);
    }
}

TEST(AppearancePane, Renders) {
    PaneSource source;
    // The appearance pane renders with empty services, since it needs no sessions or reports.
    QuorvelAppShellView shell(QuorvelSidebarSection::appearance, source, {});
    shell.resize(780, 560);
    shell.show();
    ASSERT_TRUE(qobject_cast<AppearancePane*>(shell.currentPane()));
    EXPECT_TRUE(shell.grab().toImage().save(artefactDir() + "/main-window-appearance.png"));
}

