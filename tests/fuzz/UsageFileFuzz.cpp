// The usage store's file and journal decoders over any bytes.
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "Usage/UsageStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvel;
    bool legacy = false;
    UsageStore::decode(fuzz::text(data, size), legacy);
    std::vector<char> padded(size + UsageStore::kDecodePadding, '\0');
    if (size) std::memcpy(padded.data(), data, size);
    size_t complete = 0, bad = 0;
    UsageStore::decodeJournal(padded.data(), size, padded.size(), complete, bad);
    return 0;
}
