// The Agents pane under LeakSanitizer: every refresh that replaces cards must
// free all it allocated. Only the refreshes are tracked; Qt's own start-up and
// the fixture are allocated with tracking off, and there is no check at exit
// (libraries keep a few allocations for the life of the process).
#include <gtest/gtest.h>

#include <QApplication>
#include <QToolButton>
#include <sanitizer/lsan_interface.h>

#include <memory>

#include "support/Waiting.h"
#include "window/QuorvelAppShellView.h"
#include "window/panes/AgentsPane.h"

extern "C" const char* __lsan_default_options() { return "leak_check_at_exit=0"; }

std::unique_ptr<QCoreApplication> quorvelCreateTestApplication(int& argc, char** argv) {
    __lsan_disable();
    return std::make_unique<QApplication>(argc, argv);
}

using namespace quorvel;

TEST(AgentsPaneLeaks, ReplacingCardsLeavesNothingBehind) {
    ViewServices services;
    AgentsPane pane(services);
    pane.resize(700, 900);
    pane.show();
    // Once through every card, so caches (icons, fonts, styles) are filled untracked.
    for (AgentType agent : agentsPaneAgents()) pane.toggleSetup(agent);
    pane.toggleSetup(agentsPaneAgents().back());
    QCoreApplication::processEvents();

    __lsan_enable();
    // Each press replaces the card that closes and the one that opens.
    for (int round = 0; round < 3; ++round)
        for (AgentType agent : agentsPaneAgents()) pane.toggleSetup(agent);
    QCoreApplication::processEvents();
    __lsan_disable();

    EXPECT_EQ(pane.findChildren<QWidget*>(QStringLiteral("agentCard")).size(), qsizetype(agentsPaneAgents().size()));
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "see the leak report above";
}
