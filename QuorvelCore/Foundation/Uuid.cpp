/*
 * Builds a version 4 UUID from two 64-bit draws of one process-wide Mersenne Twister, seeded once
 * from random_device; the mutex lets threads share the engine.
 */
#include "Foundation/Uuid.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>

namespace quorvel {

std::string makeUuid() {
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    uint64_t hi, lo;
    {
        std::lock_guard lock(mutex);
        hi = engine();
        lo = engine();
    }
    // Forces the version nibble so the third group starts with 4, and the next line sets the top
    // two bits of lo to 10 for the variant.
    hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
    lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    auto put = [&](uint64_t v, int nibbles) {
        for (int i = nibbles - 1; i >= 0; --i) out += hex[(v >> (i * 4)) & 0xF];
    };
    put(hi >> 32, 8);
    out += '-';
    put((hi >> 16) & 0xFFFF, 4);
    out += '-';
    put(hi & 0xFFFF, 4);
    out += '-';
    put(lo >> 48, 4);
    out += '-';
    put(lo & 0xFFFFFFFFFFFFULL, 12);
    return out;
}

} // namespace quorvel
