/*
 * Drives a BudgetPane widget attached to a QuorvelAppShellView, with usage figures served by fake
 * view services. The fixture copies the figures a test edits into the fakes and publishes them on
 * the usage feed. The pane then rebuilds its sections, which the tests find by object name, and a
 * missing object means the section was not built. The header buttons are checked through the
 * shell's export sheet and reset confirmation and through counters the fakes keep. The last test
 * saves a picture of the filled pane.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QAccessible>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "App/FakeViewServices.h"
#include "Policy/SettingsStore.h"
#include "support/TestSupport.h"
#include "tray/StatusBarController.h"
#include "window/QuorvelAppShellView.h"
#include "window/panes/BudgetPane.h"

using namespace quorvel;

namespace {

// A minimal status source that is only enough to build the shell. It reports a release decision,
// an idle state, no agent families and in-memory settings, and subscribe ignores its callback.
class PaneSource : public QObject, public StatusBarSource {
    Q_OBJECT
public:
    PaneSource() : store(std::make_shared<InMemorySettingsBackend>()) {}
    WakeDecision decision = WakeDecision::release("No active agents");
    std::vector<AgentFamilyPresentation> families;
    SettingsStore store;
    const WakeDecision& currentDecision() const override { return decision; }
    QuorvelVisualState dominantVisualState() const override { return QuorvelVisualState::idle; }
    const std::vector<AgentFamilyPresentation>& agentFamilies() const override { return families; }
    int64_t activeWorkingCount() const override { return 0; }
    // The interface method is const but hands out a mutable store. The store is a member, so the
    // reference lives as long as this source does.
    SettingsStore& settings() const override { return const_cast<SettingsStore&>(store); }
    // UserActions is built from store, which is declared earlier and therefore already constructed
    // when this initializer runs.
    UserActions userActions{store, [] {}};
    UserActions& actions() override { return userActions; }
    void subscribe(QObject*, std::function<void()>) override {}
    void announce() { emit changed(); }
signals:
    void changed();
};

// A shell with recording services and a pane over inputs the test edits.
struct Fixture {
    // Member order matters here. The shell needs source and fakes built first. Because host is
    // destroyed before shell, the pane, which is host's child, goes before the shell it was built
    // on.
    PaneSource source;
    BudgetPaneInputs inputs;
    test::FakeViewServices fakes;
    std::unique_ptr<QuorvelAppShellView> shell;
    QWidget host;
    // The pane is owned by host through its layout and is never deleted here.
    BudgetPane* pane = nullptr;

    Fixture() {
        // The fixed JSON the fake export returns, which the header-button test expects back from
        // the shell.
        fakes.usage.exported = "{\"version\":1}";
        // The shell opens on the overview section, so the pane under test is a separate one built
        // on it and not the shell's current pane.
        shell = std::make_unique<QuorvelAppShellView>(QuorvelSidebarSection::overview, source, fakes.views());
        host.setObjectName(QStringLiteral("host"));
        // A dark background so the saved picture matches the application's look.
        host.setStyleSheet(QStringLiteral("QWidget#host { background: rgb(28,28,33); }"));
        auto* layout = new QVBoxLayout(&host);
        layout->setContentsMargins(0, 0, 0, 0);
        pane = new BudgetPane(*shell);
        layout->addWidget(pane);
        host.resize(760, 900);
        host.show();  // a view refreshes only while shown
    }

    // Hands the inputs as the test edited them to the usage figures; announce() also announces them.
    void setUsage() {
        // Only copies the figures. The pane sees them once announce publishes the feed or refresh
        // is called, as the rendering test does.
        fakes.usage.today = inputs.todaySummary;
        fakes.usage.recent = inputs.recentSessions;
        fakes.usage.reports = inputs.reports;
    }
    void announce() {
        setUsage();
        fakes.usage.feed.publish();
    }
    // Returns null when the pane has not built the named section, which the tests use to check
    // that an optional section is hidden.
    QWidget* section(const char* name) const { return pane->findChild<QWidget*>(QLatin1String(name)); }
    // findChildren searches all descendants, so labels nested inside rows and cards are included.
    QStringList texts(QWidget* within) const {
        QStringList out;
        for (QLabel* l : within->findChildren<QLabel*>()) out << l->text();
        return out;
    }
};

// Used tokens are derived from the percentage. For example, 18% gives 200000 * 0.82 = 164000 used.
// The plan and reset date only reach the card when the quota is known.
ProviderBudgetReport report(AgentType type, std::optional<double> contextPct, std::optional<double> quotaPct,
                            std::optional<CostBudget> cost = {}, std::optional<LowBudgetLevel> level = {},
                            std::optional<std::string> model = {}, std::optional<std::string> plan = {},
                            std::optional<Date> resets = {}) {
    auto context = BudgetMetric<ContextBudget>::unavailable("no session");
    if (contextPct) {
        ContextBudget c(200000, static_cast<int64_t>(200000 * (1 - *contextPct / 100)));
        c.percentageRemaining = *contextPct;
        context = BudgetMetric<ContextBudget>::known(c, 1.0, "log");
    }
    auto quota = BudgetMetric<AccountQuotaBudget>::unavailable("not exposed");
    if (quotaPct)
        quota = BudgetMetric<AccountQuotaBudget>::known(
            AccountQuotaBudget(*quotaPct, std::nullopt, std::nullopt, resets, plan), 1.0, "log");
    // An alert exists only when a level is given, so reports without one show no badge.
    std::optional<LowBudgetAlert> alert;
    if (level) {
        alert = LowBudgetAlert{};
        alert->level = *level;
    }
    return ProviderBudgetReport(type, std::nullopt, model, context, quota, UsageMetrics{}, cost, alert, Date::fromSecondsSince1970(0),
                                "session log");
}

// The data set covers three cases. OpenCode has neither metric. Claude has a warning badge, an
// API-equivalent cost, a plan and a reset time. Codex is exhausted with a billable cost.
void fillRich(BudgetPaneInputs& in) {
    in.reports.emplace(AgentType::opencode, report(AgentType::opencode, std::nullopt, std::nullopt));
    in.reports.emplace(AgentType::claude, report(AgentType::claude, 18.0, 84.5, CostBudget(0.004, true),
                                                 LowBudgetLevel::warning, "claude-sonnet-4", "team plus",
                                                 Date::fromSecondsSince1970(1700000000)));
    in.reports.emplace(AgentType::codex, report(AgentType::codex, 62.0, 12.0, CostBudget(1.5, false),
                                                LowBudgetLevel::exhausted, "gpt-5-codex", "pro"));
    UsageSummary& s = in.todaySummary;
    s.totalTokens = 1284330;
    s.inputTokens = 902114;
    s.outputTokens = 88410;
    s.cachedTokens = 1200;
    s.reasoningTokens = 40512;
    s.turnCount = 57;
    s.estimatedCostUSD = 4.182;
    AgentUsageSummary codex;
    codex.totalTokens = 810220;
    codex.turnCount = 31;
    codex.estimatedCostUSD = 2.9;
    s.byAgent["codex"] = codex;
    // The "gpt" key matches no agent, so it must not produce a row.
    s.byAgent["gpt"] = codex;
    AgentUsageSummary claude;
    claude.totalTokens = 474110;
    claude.turnCount = 26;
    s.byAgent["claude"] = claude;
    SessionUsageRecord a;
    a.id = "019a2f6e-7c1d-7b21-9d0e-4f1c2a3b4c5d";
    a.agentType = AgentType::codex;
    a.modelId = "gpt-5-codex";
    a.lastActiveAt = Date::fromSecondsSince1970(1700003600);
    a.totalTokens = 810220;
    a.estimatedCostUSD = 2.9;
    // The second session has no model or cost, so its optional texts stay empty.
    SessionUsageRecord b;
    b.id = "ses_claude_7f3a";
    b.agentType = AgentType::claude;
    b.lastActiveAt = Date::fromSecondsSince1970(1700000000);
    b.totalTokens = 474110;
    in.recentSessions = {a, b};
}

} // namespace

// Before any announcement, the today and sessions sections already exist, the optional sections
// are absent, and every metric value is a dash.
TEST(BudgetPane, EmptyDataHidesOptionalSectionsAndShowsTheEmptyText) {
    Fixture f;
    EXPECT_FALSE(f.section("budgetCardsSection"));
    EXPECT_FALSE(f.section("byAgentSection"));
    ASSERT_TRUE(f.section("todaySection"));
    ASSERT_TRUE(f.section("sessionsSection"));
    auto* empty = f.pane->findChild<QLabel*>(QStringLiteral("noSessionsText"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text().toStdString(), kBudgetNoSessionsText);
    QStringList values;
    for (QLabel* l : f.section("todaySection")->findChildren<QLabel*>(QStringLiteral("metricValue")))
        values << l->text();
    EXPECT_EQ(values, QStringList(6, QString::fromUtf8("\u2014")));
    EXPECT_TRUE(f.texts(f.section("todaySection")).contains(QString::fromUtf8("Read: 0 \u00b7 Write: 0")));
}

TEST(BudgetPane, ShowsCardsRowsAndSessionsAndFollowsAnnouncements) {
    Fixture f;
    fillRich(f.inputs);
    f.announce();
    ASSERT_TRUE(f.section("budgetCardsSection"));
    QStringList order;
    for (QWidget* card : f.section("budgetCardsSection")->findChildren<QWidget*>(QStringLiteral("budgetCard")))
        order << card->property("agentType").toString();
    // Cards appear in display-name order, and each carries its agent's raw value in the agentType
    // property.
    EXPECT_EQ(order, (QStringList{"claude", "codex", "opencode"}));
    const QStringList cardTexts = f.texts(f.section("budgetCardsSection"));
    for (const char* t : {"Low", "Exhausted", "<$0.01 est.", "API-Equivalent", "$1.50", "Billable", "Team Plus",
                          "Pro", "Active Rate Limit Window", "85% remaining", "12% remaining", "18% available",
                          "Context unavailable", "Quota unavailable", "Provider does not expose account quota locally",
                          "Source: session log"})
        EXPECT_TRUE(cardTexts.contains(QString::fromUtf8(t))) << t;
    QList<QProgressBar*> bars = f.section("budgetCardsSection")->findChildren<QProgressBar*>();
    // Two cards with both metrics give four bars.
    EXPECT_EQ(bars.size(), 4);  // the OpenCode card has neither metric
    // A screen reader names each bar for what it measures and reads the amount shown beside it.
    for (QProgressBar* bar : bars) {
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(bar);
        ASSERT_NE(iface, nullptr);
        EXPECT_TRUE(iface->text(QAccessible::Name) == "Model context window" ||
                    iface->text(QAccessible::Name) == "Provider account quota")
            << iface->text(QAccessible::Name).toStdString();
        EXPECT_TRUE(cardTexts.contains(iface->text(QAccessible::Description)))
            << iface->text(QAccessible::Description).toStdString();
    }

    ASSERT_TRUE(f.section("byAgentSection"));
    QStringList keys;
    for (QWidget* row : f.section("byAgentSection")->findChildren<QWidget*>(QStringLiteral("agentUsageRow")))
        keys << row->property("key").toString();
    // Rows carry their byAgent key and follow the key order.
    EXPECT_EQ(keys, (QStringList{"claude", "codex"}));  // "gpt" is no agent

    EXPECT_FALSE(f.pane->findChild<QLabel*>(QStringLiteral("noSessionsText")));
    QStringList ids;
    for (QWidget* row : f.section("sessionsSection")->findChildren<QWidget*>(QStringLiteral("sessionUsageRow")))
        ids << row->property("sessionId").toString();
    // Sessions keep the order of the inputs.
    EXPECT_EQ(ids, (QStringList{"019a2f6e-7c1d-7b21-9d0e-4f1c2a3b4c5d", "ses_claude_7f3a"}));

    // Publishing empty inputs rebuilds the pane: the card section goes and the no-sessions text
    // returns.
    f.inputs = BudgetPaneInputs{};
    f.announce();
    EXPECT_FALSE(f.section("budgetCardsSection"));
    EXPECT_TRUE(f.pane->findChild<QLabel*>(QStringLiteral("noSessionsText")));
}

TEST(BudgetPane, HeaderButtonsExportResetAndRefresh) {
    Fixture f;
    f.host.show();
    // Export asks the fake once, and the shell keeps the returned JSON and shows its sheet.
    f.pane->exportButton()->click();
    EXPECT_EQ(f.fakes.usage.exports, 1);
    EXPECT_EQ(f.shell->exportedJSONText(), std::optional<std::string>("{\"version\":1}"));
    EXPECT_TRUE(f.shell->isShowingExportSheet());

    // Reset only opens the shell's confirmation. The fake's reset counter moves only after the
    // dialog's reset button is pressed, and cancel leaves it at zero.
    f.pane->resetButton()->click();
    EXPECT_TRUE(f.shell->isShowingResetConfirmation());
    EXPECT_EQ(f.fakes.usage.resets, 0);  // nothing changes before the confirmation
    ASSERT_TRUE(f.shell->resetDialog());
    f.shell->resetDialog()->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
    EXPECT_EQ(f.fakes.usage.resets, 0);
    f.pane->resetButton()->click();
    f.shell->resetDialog()->findChild<QPushButton*>(QStringLiteral("resetButton"))->click();
    EXPECT_EQ(f.fakes.usage.resets, 1);

    // Every press runs its own refresh; nothing disables the button.
    f.pane->refreshButton()->click();
    f.pane->refreshButton()->click();
    EXPECT_EQ(f.fakes.usage.refreshes, 2);
    EXPECT_TRUE(f.pane->refreshButton()->isEnabled());
}

// A shell opened on the budget section builds a BudgetPane as its current pane, even with empty
// services.
TEST(BudgetPane, ShellShowsThePaneForItsSection) {
    PaneSource source;
    QuorvelAppShellView shell(QuorvelSidebarSection::budget, source, ViewServices{});
    auto* pane = qobject_cast<BudgetPane*>(shell.currentPane());
    ASSERT_TRUE(pane);
    auto* title = pane->findChild<QLabel*>(QStringLiteral("paneTitle"));
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text().toStdString(), kBudgetTitle);
}

// Renders the pane with every kind of card and row for a look by eye.
TEST(BudgetPane, RendersThePane) {
    Fixture f;
    fillRich(f.inputs);
    // Here the figures reach the pane through a direct refresh instead of the feed.
    f.setUsage();
    f.pane->refresh();
    f.host.show();
    // Resizing to the size hint's height captures the whole pane in the picture.
    f.host.resize(760, f.host.sizeHint().height());
    const QString dir = QString::fromStdString(test::binaryDir()) + "/test-artefacts";
    ASSERT_TRUE(QDir().mkpath(dir));
    const QImage image = f.host.grab().toImage();
    EXPECT_FALSE(image.isNull());
    EXPECT_TRUE(image.save(dir + "/budget-pane.png"));
}

#include "BudgetPaneTests.moc"
