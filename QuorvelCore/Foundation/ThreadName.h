#pragma once
// The name a thread of ours shows in ps, top, gdb and /proc/<pid>/task/*/comm.
#include <string>

namespace quorvel {

// Names the calling thread; Linux keeps the first 15 bytes.
void nameThisThread(const std::string& name);

// The calling thread's name now ("" when it cannot be read).
std::string thisThreadName();

// Names a borrowed thread (a pool's worker) for as long as it runs one job of
// ours, then gives it its own name back.
class ScopedThreadName {
public:
    explicit ScopedThreadName(const std::string& name);
    ~ScopedThreadName();
    ScopedThreadName(const ScopedThreadName&) = delete;
    ScopedThreadName& operator=(const ScopedThreadName&) = delete;

private:
    std::string previous_;
};

} // namespace quorvel
