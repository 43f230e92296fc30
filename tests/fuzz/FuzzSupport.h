#pragma once
// Shared by the fuzz targets: every target defines LLVMFuzzerTestOneInput and
// is linked either with libFuzzer (scripts/fuzz, clang) or with ReplayMain.cpp,
// which runs it over its corpus as a test.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A private directory for targets that read files, made once per process.
const std::string& scratchDirectory();

// Writes bytes to path (creating parent folders), replacing what was there.
void writeBytes(const std::string& path, std::string_view bytes);

} // namespace quorvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
