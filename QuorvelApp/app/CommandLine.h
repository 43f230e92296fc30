#pragma once
// The two options the program answers before any window system is touched.
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// What to print for the arguments (the program path included), or nullopt to
// start the application. "-v"/"--version" wins over "-h"/"--help".
std::optional<std::string> commandLineResponse(const std::vector<std::string>& arguments);

} // namespace quorvel
