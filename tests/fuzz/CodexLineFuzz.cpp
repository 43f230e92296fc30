// Codex's rollout reader over lines of any bytes: events and a report or
// nothing, never a crash. Then the decoders alone, without a file: the bytes
// cut into lines as they come in pieces, each line decoded.
#include <algorithm>

#include "FuzzSupport.h"
#include "Usage/CodexRolloutDecoder.h"
#include "Usage/CodexUsageProvider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvel;
    const std::string_view bytes = fuzz::text(data, size);
    fuzz::readOneLog<CodexUsageProvider>(
        ".codex/sessions/rollout-2025-07-14T09-00-00-7c9e6679-7425-40de-944b-e07fc1f90ae7.jsonl", bytes);

    // Small blocks and a small line bound, so that growing and passing over
    // long lines are met too.
    JsonlLineSplitter split(0, 0, 16, 256);
    CodexRolloutDecoder decoder("rollout-fuzz");
    CodexRolloutDecoder::RolloutContext rollout;
    const Date now = Date::fromSecondsSince1970(1'800'000'000.0);
    auto decode = [&](const JsonlLine& line) {
        (void)decoder.turnKey(line.text);
        (void)decoder.forkedFrom(line.text);
        (void)decoder.decode(line, rollout, now, true);
    };
    size_t at = 0;
    for (;;) {
        split.cut(decode, [] { return false; });
        split.makeRoom();
        if (at == bytes.size()) break;
        const size_t n = std::min({size_t{7}, split.room(), bytes.size() - at});
        std::copy_n(bytes.data() + at, n, split.space());
        split.filled(n);
        at += n;
    }
    (void)decoder.report(rollout, now, now);
    return 0;
}
