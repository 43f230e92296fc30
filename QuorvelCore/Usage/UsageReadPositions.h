#pragma once
// Where the log readers stopped in each file, kept in a small file beside the
// usage file (usage_positions.json), so that a restart reads only what was
// appended since. The usage file itself is left as it is.
//
// The file is one JSON object: the agent's raw value to what its reader saved
// (an array of file entries; see encodeFileState). It is written only after
// the store holds on disk every event read before those positions, so a crash
// can at most make the next start read some lines again (which the store's
// de-duplication absorbs), never skip one.
#include <cstddef>
#include <optional>
#include <string>

#include "Foundation/Json.h"
#include "Usage/JsonlTailReader.h"

namespace quorvel::usage_positions {

// <folder of the usage file>/usage_positions.json
std::string pathBeside(const std::string& usageFilePath);

// The file's object; an empty object when it is missing, not a regular file,
// too large, or not a JSON object (said once: the logs are then read again
// from their start).
Json load(const std::string& path);
// Removes the temporaries that writes killed midway left beside the file
// (once a start); how many.
size_t removeLeftovers(const std::string& path);
// Writes atomically where the write policy allows; false when it could not.
bool save(const std::string& path, const Json& positions);

// One file's read state, with its path, as an object; and back (nothing for
// an entry that is not one).
Json encodeFileState(const std::string& path, const JsonlFileState& state);
std::optional<std::pair<std::string, JsonlFileState>> decodeFileState(const Json& entry);

} // namespace quorvel::usage_positions
