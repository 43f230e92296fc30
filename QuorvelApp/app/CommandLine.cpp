/*
 * Answers the version and help options by scanning every argument for either spelling of each; any
 * other arguments start the application.
 */
#include "app/CommandLine.h"

#include <algorithm>

namespace quorvel {

std::optional<std::string> commandLineResponse(const std::vector<std::string>& args) {
    auto has = [&](const char* a, const char* b) {
        return std::any_of(args.begin(), args.end(), [&](const std::string& s) { return s == a || s == b; });
    };
    // Checked first, so arguments holding both -v and -h print only the version.
    if (has("--version", "-v")) return "Quorvel 0.4.0 (Beta)\n";
    if (has("--help", "-h"))
        return "Quorvel 0.4.0 \xE2\x80\x94 Smart sleep prevention for coding agents\n"
               "Usage: Quorvel [options]\n"
               "Options:\n"
               "  -v, --version    Print version and exit\n"
               "  -h, --help       Print help and exit\n";
    return std::nullopt;
}

} // namespace quorvel
