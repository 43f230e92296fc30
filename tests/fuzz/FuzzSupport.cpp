/*
 * Gives the fuzz targets one private temporary home per process and a way to drop input bytes into
 * files below it. The first call to scratchDirectory creates the folder, points HOME and the XDG
 * config and data variables inside it, and registers a static object that deletes the whole tree
 * at process exit. writeBytes then places each input there, so call scratchDirectory before
 * anything reads those variables.
 */
#include "FuzzSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace quorvel::fuzz {

const std::string& scratchDirectory() {
    static const std::string dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-fuzz-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, hence the writable buffer; a failure throws out of
        // the first call.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        // Reader paths follow HOME and the XDG folders: keep them all inside.
        ::setenv("HOME", pattern.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (pattern + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (pattern + "/data").c_str(), 1);
        static struct Cleanup {
            std::string path;
            ~Cleanup() {
                std::error_code ec;
                std::filesystem::remove_all(path, ec);
            }
        } cleanup{pattern};
        return pattern;
    }();
    return dir;
}

void writeBytes(const std::string& path, std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace quorvel::fuzz
