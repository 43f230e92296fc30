// The usage store's file and journal decoders over any bytes.
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "Usage/UsageStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvel;
    UsageStore::decode(fuzz::text(data, size));
    std::vector<char> padded(size + UsageStore::kDecodePadding, '\0');
    if (size) std::memcpy(padded.data(), data, size);
    UsageStore::decodeJournal(padded.data(), size, padded.size());
    return 0;
}
