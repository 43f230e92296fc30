// The usage file and journal decoders over any bytes.
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "Usage/UsageFileCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvel;
    UsageFileCodec::decode(fuzz::text(data, size));
    // decodeJournal gets kDecodePadding zero bytes past the input, with the data length and the
    // larger buffer size passed separately.
    std::vector<char> padded(size + UsageFileCodec::kDecodePadding, '\0');
    // Skipped for empty input, where data may be null.
    if (size) std::memcpy(padded.data(), data, size);
    UsageFileCodec::decodeJournal(padded.data(), size, padded.size());
    return 0;
}
