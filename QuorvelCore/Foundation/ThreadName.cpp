/*
 * Thin wrappers over pthread naming for the calling thread, plus a guard that renames it for one
 * scope and restores the earlier name when destroyed.
 */
#include "Foundation/ThreadName.h"

#include <pthread.h>

namespace quorvel {

void nameThisThread(const std::string& name) {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

std::string thisThreadName() {
    char buffer[16] = {};
    if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) != 0) return {};
    return buffer;
}

ScopedThreadName::ScopedThreadName(const std::string& name) : previous_(thisThreadName()) { nameThisThread(name); }

ScopedThreadName::~ScopedThreadName() {
    if (!previous_.empty()) nameThisThread(previous_);
}

} // namespace quorvel
