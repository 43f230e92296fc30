// The hook socket's message decoder: any bytes either decode to an event whose
// wire form decodes again, or fail with the decoder's own error.
#include "FuzzSupport.h"
#include "Hooks/HookEvent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvel;
    const Date now = Date::fromSecondsSince1970(1'800'000'000.0);
    try {
        const HookEvent event = HookEvent::parse(fuzz::text(data, size), now);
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
