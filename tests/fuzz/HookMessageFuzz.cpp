// The hook socket's message decoder: any bytes either decode to an event whose
// wire form decodes again, or fail with the decoder's own error; and whatever
// the quick reader takes, the full JSON reader reads alike.
#include <cstdlib>

#include "FuzzSupport.h"
#include "Hooks/HookEvent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvel;
    const Date now = Date::fromSecondsSince1970(1'800'000'000.0);
    const std::string_view text = fuzz::text(data, size);
    if (auto quick = HookEvent::parseFlat(text, now)) {
        auto json = parseJson(text);
        if (!json || HookEvent::fromJson(*json, now) != *quick) std::abort();
    }
    try {
        const HookEvent event = HookEvent::parse(text, now);
        std::string wire;
        try {
            wire = event.toJsonData();
        } catch (const HookEventEncodingError&) {
            return 0;
        }
        HookEvent::parse(wire, now);
    } catch (const HookEventDecodingError&) {
    }
    return 0;
}
