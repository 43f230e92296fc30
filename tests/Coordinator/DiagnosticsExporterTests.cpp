/*
 * Tests the diagnostics exporter, which builds a report from a wake decision, a thermal state, the
 * sessions and an optional helper status. The OS, the architecture, the system assertions and the
 * clock come from an injected environment. generateReport hands the report to a callback once the
 * assertions answer. exportJSON writes it with keys in ascending order, and
 * DiagnosticsReport::fromJson reads it back equal. The tests check counts, ISO 8601 dates, round
 * trips, the empty object for unencodable reports, and that the report is fixed at the moment it
 * is asked for.
 */
#include <gtest/gtest.h>

#include <QObject>
#include <cmath>
#include <optional>

#include "Coordinator/DiagnosticsExporter.h"

using namespace quorvel;

namespace {

// Builds an exporter whose environment answers at once: fixed OS and architecture strings, the
// given assertions text passed straight to the callback, and a manual clock that is never moved,
// so every report carries the same timestamp.
DiagnosticsExporter makeExporter(std::string assertions = "idle block Quorvel (pid 7, uid 1000): Quorvel: x\n\n") {
    DiagnosticsExporter::Environment e;
    e.osVersion = [] { return std::string("Debian GNU/Linux 12 (bookworm)"); };
    e.architecture = [] { return std::string("x86_64"); };
    e.systemAssertions = [assertions](QObject*, std::function<void(std::string)> done) { done(assertions); };
    e.clock = std::make_shared<ManualClock>(Date::fromSecondsSince1970(1767607200.0));  // 2026-01-05T10:00:00Z
    return DiagnosticsExporter(e);
}

// A Claude session in the given state; startedAt is 200 seconds and lastEventAt 100 seconds before
// the exporter's clock, so their written forms can be checked against the report's timestamp.
AgentSession session(const std::string& id, AgentState state) {
    AgentSession s;
    s.id = id;
    s.agentType = AgentType::claude;
    s.state = state;
    s.startedAt = Date::fromSecondsSince1970(1767607000.0);
    s.lastEventAt = Date::fromSecondsSince1970(1767607100.0);
    s.pid = 42;
    s.cwd = "/home/u/project";
    s.integrationType = IntegrationType::lifecycleHook;
    s.confidence = 1.0;
    return s;
}

// The report of an exporter whose assertions answer at once.
DiagnosticsReport generated(const DiagnosticsExporter& exporter, const WakeDecision& decision,
                            SystemThermalState thermal, const std::vector<AgentSession>& sessions,
                            const std::optional<DeepSleepStatus>& helper) {
    // Because the fake assertions call done synchronously, the callback has already filled report
    // by the time generateReport returns, while context is still alive.
    QObject context;
    std::optional<DiagnosticsReport> report;
    exporter.generateReport(decision, PowerSourceSnapshot::desktopDefault(), thermal, sessions, helper, &context,
                            [&](DiagnosticsReport r) { report = std::move(r); });
    // Fails the test if the callback never ran, but still returns a default report so the caller
    // can carry on.
    EXPECT_TRUE(report.has_value());
    return report.value_or(DiagnosticsReport{});
}

} // namespace

TEST(DiagnosticsExporter, ReportCountsActiveSessionsAndSortsKeys) {
    auto exporter = makeExporter();
    auto report = generated(
        exporter, WakeDecision::release("No active agent sessions"), SystemThermalState::serious,
        {session("a", AgentState::working), session("b", AgentState::waiting), session("c", AgentState::stale),
         session("d", AgentState::idle), session("e", AgentState::completed)},
        std::nullopt);
    // Two of the five sessions count as active, yet all five are listed in sessions.
    EXPECT_EQ(report.activeAgentCount, 2);
    EXPECT_EQ(report.sessions.size(), 5u);
    EXPECT_FALSE(report.isHolding);
    EXPECT_EQ(report.architecture, "x86_64");
    // Exporting twice must give identical text, and with no helper status passed the
    // deepHelperStatus key is left out entirely.
    std::string text = exporter.exportJSON(report);
    EXPECT_EQ(text, exporter.exportJSON(report));  // stable
    EXPECT_EQ(text.find("deepHelperStatus"), std::string::npos);
    EXPECT_NE(text.find("\"thermalState\": \"serious\""), std::string::npos);
    // A release decision is written as a fixed sleep-enabled prefix followed by the decision's
    // reason.
    EXPECT_NE(text.find("\"policyDecision\": \"Sleep enabled \xE2\x80\x94 No active agent sessions\""), std::string::npos);
    EXPECT_NE(text.find("\"timestamp\": \"2026-01-05T10:00:00Z\""), std::string::npos);
    // Dates are written in ISO 8601 with a Z suffix; startedAt comes out 200 seconds before the
    // timestamp.
    EXPECT_NE(text.find("\"startedAt\": \"2026-01-05T09:56:40Z\""), std::string::npos);
    // The assertions text is kept as given, with its newlines escaped inside the JSON string.
    EXPECT_NE(text.find("\"systemAssertionsSummary\": \"idle block Quorvel (pid 7, uid 1000): Quorvel: x\\n\\n\""),
              std::string::npos);
    // Top-level keys in ascending order.
    std::vector<std::string> keys = {"activeAgentCount", "appName", "appVersion", "architecture", "batteryStatus",
                                     "isHolding", "osVersion", "policyDecision", "sessions",
                                     "systemAssertionsSummary", "thermalState", "timestamp"};
    // Each key is searched for at a line start with exactly two spaces of indent, so only
    // top-level keys match and deeper keys inside sessions do not; each must come after the one
    // before it.
    size_t last = 0;
    for (const auto& k : keys) {
        size_t at = text.find("\n  \"" + k + "\"");
        ASSERT_NE(at, std::string::npos) << k;
        EXPECT_GT(at, last) << k;
        last = at;
    }
    // Parsing the exported text back must give a report equal to the one exported.
    EXPECT_EQ(DiagnosticsReport::fromJson(Json::parse(text)), report);
}

TEST(DiagnosticsExporter, HelperStatusDatesAreIso8601) {
    auto exporter = makeExporter();
    DeepSleepStatus status;
    status.isHelperInstalled = true;
    status.isDeepHoldActive = true;
    status.activeLeaseId = "L-1";
    status.leaseExpiresAt = Date::fromSecondsSince1970(1767607260.0);
    // A hold decision makes isHolding true, and the helper status is written with its lease expiry
    // 60 seconds after the clock.
    auto report = generated(exporter, WakeDecision::hold("x", 1, true), SystemThermalState::nominal, {}, status);
    std::string text = exporter.exportJSON(report);
    EXPECT_NE(text.find("\"leaseExpiresAt\": \"2026-01-05T10:01:00Z\""), std::string::npos);
    EXPECT_NE(text.find("\"isHolding\": true"), std::string::npos);
    EXPECT_EQ(DiagnosticsReport::fromJson(Json::parse(text)), report);
}

TEST(DiagnosticsExporter, UnencodableReportsAndBadSummaries) {
    auto bad = session("a", AgentState::working);
    // A NaN confidence cannot be written as JSON, so exportJSON gives an empty object rather than
    // a partial report.
    bad.confidence = std::nan("");
    auto exporter = makeExporter();
    auto report = generated(exporter, WakeDecision::initial(), SystemThermalState::nominal, {bad}, std::nullopt);
    EXPECT_EQ(exporter.exportJSON(report), "{}");

    // Assertions text that is not valid UTF-8 is dropped from the report, leaving the summary
    // empty.
    auto invalidUtf8 = makeExporter("abc\xff\n");
    auto r2 = generated(invalidUtf8, WakeDecision::initial(), SystemThermalState::nominal, {}, std::nullopt);
    EXPECT_EQ(r2.systemAssertionsSummary, "");
}

TEST(DiagnosticsExporter, WhatQuorvelHoldsIsWrittenInKeyOrderAndReadBack) {
    auto exporter = makeExporter();
    auto report =
        generated(exporter, WakeDecision::hold("Claude Code working", 1, true), SystemThermalState::nominal, {}, std::nullopt);
    // assertionStatus and lidHoldStatus are left out of the JSON while empty and appear once set.
    const std::string empty = exporter.exportJSON(report);  // absent while empty
    EXPECT_EQ(empty.find("assertionStatus"), std::string::npos);
    EXPECT_EQ(empty.find("lidHoldStatus"), std::string::npos);
    report.assertionStatus = "PreventUserIdleSystemSleep: not held (org.freedesktop.portal.Inhibit: refused (response 2))";
    report.lidHoldStatus = "Lid hold unavailable \u2014 helper not running";
    const std::string text = exporter.exportJSON(report);
    // The new keys must fall in sorted order between their neighbours: assertionStatus between
    // architecture and batteryStatus, lidHoldStatus between isHolding and osVersion.
    const size_t architecture = text.find("\n  \"architecture\""), assertion = text.find("\n  \"assertionStatus\""),
                 battery = text.find("\n  \"batteryStatus\""), holding = text.find("\n  \"isHolding\""),
                 lid = text.find("\n  \"lidHoldStatus\""), os = text.find("\n  \"osVersion\"");
    ASSERT_NE(assertion, std::string::npos);
    ASSERT_NE(lid, std::string::npos);
    EXPECT_LT(architecture, assertion);
    EXPECT_LT(assertion, battery);
    EXPECT_LT(holding, lid);
    EXPECT_LT(lid, os);
    EXPECT_EQ(DiagnosticsReport::fromJson(Json::parse(text)), report);
}

TEST(DiagnosticsExporter, TheReportIsOfTheMomentItWasAskedForAndComesWithTheAssertions) {
    DiagnosticsExporter::Environment e;
    std::function<void(std::string)> answer;  // the system's assertions, answered when the test says
    // The callback is stored instead of called, so the test can change the clock and the sessions
    // before the assertions arrive.
    e.systemAssertions = [&](QObject*, std::function<void(std::string)> done) { answer = std::move(done); };
    auto clock = std::make_shared<ManualClock>(Date::fromSecondsSince1970(1767607200.0));
    e.clock = clock;
    DiagnosticsExporter exporter(e);
    QObject context;
    std::optional<DiagnosticsReport> report;
    std::vector<AgentSession> sessions{session("a", AgentState::working)};
    exporter.generateReport(WakeDecision::hold("Claude Code working", 1, false), PowerSourceSnapshot::desktopDefault(),
                            SystemThermalState::fair, sessions, std::nullopt, &context,
                            [&](DiagnosticsReport r) { report = std::move(r); });
    EXPECT_FALSE(report.has_value());  // nothing waited for the assertions
    ASSERT_TRUE(answer);
    // Moving the clock and emptying the caller's vector after the call must not change the report:
    // its timestamp and active count are taken when generateReport is called, not when the
    // assertions answer.
    clock->advance(2.0);
    sessions.clear();
    answer("sleep block quorvel-helper (pid 1, uid 0): Lid-closed protection\n");
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->timestamp, Date::fromSecondsSince1970(1767607200.0));
    EXPECT_EQ(report->activeAgentCount, 1);
    EXPECT_EQ(report->systemAssertionsSummary, "sleep block quorvel-helper (pid 1, uid 0): Lid-closed protection\n");
    // The thermal state is written by its name.
    EXPECT_EQ(report->thermalState, "fair");
}
