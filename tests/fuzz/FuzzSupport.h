#pragma once
// Shared by the fuzz targets: every target defines LLVMFuzzerTestOneInput and
// is linked either with libFuzzer (scripts/fuzz, clang) or with ReplayMain.cpp,
// which runs it over its corpus as a test.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Foundation/Clock.h"

namespace quorvel::fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A private directory for targets that read files, made once per process.
const std::string& scratchDirectory();

// Writes bytes to path (creating parent folders), replacing what was there.
void writeBytes(const std::string& path, std::string_view bytes);

// A usage reader over one log of any bytes at relativePath below the scratch
// home, on a clock that stands still: it reads the log and builds its report.
template <class Reader>
void readOneLog(const std::string& relativePath, std::string_view bytes) {
    const std::string& home = scratchDirectory();
    writeBytes(home + "/" + relativePath, bytes);
    Reader reader(home, std::make_shared<ManualClock>());
    reader.pollLatestEvents();
    reader.latestBudgetReport();
}

} // namespace quorvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
