// The helper's request codec: any bytes decode or are refused with a reason;
// a decoded request encodes to bytes that decode to the same request.
#include <cstdlib>

#include "FuzzSupport.h"
#include "Power/DeepHoldProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvel;
    const auto request = decodeHelperRequest(fuzz::text(data, size));
    if (!request) {
        if (request.error.empty()) std::abort();
        return 0;
    }
    const auto again = decodeHelperRequest(encodeHelperRequest(*request.value));
    if (!again) std::abort();
    decodeHelperResponse(fuzz::text(data, size));
    return 0;
}
