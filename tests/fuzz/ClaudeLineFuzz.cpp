// Claude Code's session log reader over lines of any bytes: events and a report
// or nothing, never a crash.
#include "FuzzSupport.h"
#include "Usage/ClaudeUsageProvider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quorvel::fuzz::readOneLog<quorvel::ClaudeUsageProvider>(
        ".claude/projects/-home-dev-proj/5f3c2a10-8d4e-4b7a-9c1f-2e6d8a0b4c11.jsonl",
        quorvel::fuzz::text(data, size));
    return 0;
}
