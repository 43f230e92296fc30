/*
 * Tests the display state and the status surfaces that show it: states are equal only when the
 * decision's payload and the other fields all match, and each surface gives its own identifier and
 * renders without changing the state it is handed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Coordinator/StatusSurface.h"

using namespace quorvel;

namespace {

// Every field but the decision is fixed, so two states built here differ only by the decision
// passed in.
QuorvelDisplayState state(WakeDecision decision) {
    return QuorvelDisplayState(QuorvelVisualState::working, 2, 3, std::move(decision), 64, false, false, true, 120.0,
                               true, 42.5);
}

TEST(StatusSurface, DisplayStatesCompareTheDecisionsPayload) {
    EXPECT_EQ(state(WakeDecision::hold("Agents active", 2, true)), state(WakeDecision::hold("Agents active", 2, true)));
    EXPECT_NE(state(WakeDecision::hold("Agents active", 2, true)), state(WakeDecision::hold("Manual hold", 2, true)));
    QuorvelDisplayState other = state(WakeDecision::hold("Agents active", 2, true));
    // Clearing only the optional pause remaining makes the states unequal, so equality covers that
    // field as well as the decision.
    other.pauseRemainingSeconds.reset();
    EXPECT_NE(other, state(WakeDecision::hold("Agents active", 2, true)));
}

TEST(StatusSurface, IdentifiersAndRenderingLeaveTheStateAlone) {
    std::vector<std::pair<std::unique_ptr<StatusSurface>, const char*>> surfaces;
    surfaces.emplace_back(std::make_unique<MenuBarStatusSurface>(), "com.quorvel.surface.menubar");
    surfaces.emplace_back(std::make_unique<PopoverStatusSurface>(), "com.quorvel.surface.popover");
    surfaces.emplace_back(std::make_unique<NotchStatusSurface>(), "com.quorvel.surface.notch");
    const QuorvelDisplayState before = state(WakeDecision::blocked(SafetyBlock::paused));
    for (auto& [surface, id] : surfaces) {
        EXPECT_EQ(surface->surfaceIdentifier(), id);
        // Each surface renders a copy, which must still equal the original afterwards.
        QuorvelDisplayState shown = before;
        surface->render(shown);
        EXPECT_EQ(shown, before) << id;
    }
}

} // namespace
