// Codex's rollout reader over lines of any bytes: events and a report or
// nothing, never a crash.
#include "FuzzSupport.h"
#include "Usage/CodexUsageProvider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quorvel::fuzz::readOneLog<quorvel::CodexUsageProvider>(
        ".codex/sessions/rollout-2025-07-14T09-00-00-7c9e6679-7425-40de-944b-e07fc1f90ae7.jsonl",
        quorvel::fuzz::text(data, size));
    return 0;
}
