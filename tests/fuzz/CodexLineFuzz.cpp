// Codex's rollout reader over lines of any bytes: events and a report or
// nothing, never a crash.
#include <memory>

#include "FuzzSupport.h"
#include "Usage/CodexUsageProvider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvel;
    const std::string& home = fuzz::scratchDirectory();
    fuzz::writeBytes(home + "/.codex/sessions/rollout-2025-07-14T09-00-00-7c9e6679-7425-40de-944b-e07fc1f90ae7.jsonl",
                     fuzz::text(data, size));
    CodexUsageProvider provider(home, std::make_shared<ManualClock>(Date::fromSecondsSince1970(1'800'000'000.0)));
    provider.pollLatestEvents();
    provider.latestBudgetReport();
    return 0;
}
