// Claude Code's session log reader over lines of any bytes: events and a report
// or nothing, never a crash.
#include <memory>

#include "FuzzSupport.h"
#include "Usage/ClaudeUsageProvider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvel;
    const std::string& home = fuzz::scratchDirectory();
    fuzz::writeBytes(home + "/.claude/projects/-home-dev-proj/5f3c2a10-8d4e-4b7a-9c1f-2e6d8a0b4c11.jsonl",
                     fuzz::text(data, size));
    ClaudeUsageProvider provider(home, std::make_shared<ManualClock>(Date::fromSecondsSince1970(1'800'000'000.0)));
    provider.pollLatestEvents();
    provider.latestBudgetReport();
    return 0;
}
