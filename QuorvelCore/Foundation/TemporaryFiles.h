#pragma once
// Temporaries written beside a file before they replace it. They are named
// "<file>.tmp-<pid>-XXXXXX" so that one left behind by a killed writer is
// recognisable as ours, and as stale once its process is gone.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

// Creates a new temporary beside target (mode 0600, close-on-exec) and returns
// its descriptor, or -1 with errno set. *path receives its name.
int createTemporaryBeside(const std::string& target, std::string* path);

// Removes temporaries of target whose writer no longer runs (a process killed
// mid-write leaves one as large as the file). Returns how many were removed.
std::size_t removeStaleTemporaries(const std::string& target);

// Writes contents to a temporary beside target, flushes it to disk and renames
// it over target, so a reader never sees half a file. On failure returns false
// with errno set, and nothing is left behind. mode >= 0 sets the new file's
// permission bits (else 0600).
bool writeFileAtomically(const std::string& target, std::string_view contents, int mode = -1);

} // namespace quorvel
