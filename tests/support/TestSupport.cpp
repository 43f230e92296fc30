/*
 * Test helpers for the filesystem, the environment and the time zone: TempDir owns a mkdtemp
 * directory, ScopedTimeZone saves and restores TZ, and the free functions read, write and inspect
 * files or resolve directories.
 */
#include "support/TestSupport.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace quorvel::test {

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it needs the string's writable buffer.
    char* made = ::mkdtemp(tmpl.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    fs::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& contents) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void makeDirs(const std::string& path) { fs::create_directories(path); }

bool fileExists(const std::string& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symlink still counts as existing.
    return fs::exists(fs::symlink_status(path, ec));
}

bool openInThisProcess(const std::string& path) {
    std::error_code ec;
    // Each /proc/self/fd entry is a link to an open file, compared against the canonical path.
    const auto wanted = fs::canonical(path, ec);
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec))
        if (fs::read_symlink(fd.path(), ec) == wanted) return true;
    return false;
}

std::string testHome() {
    const char* h = std::getenv("HOME");
    return h ? h : "/tmp";
}

std::string binaryDir() {
    const char* b = std::getenv("QUORVEL_BINARY_DIR");
    return b ? b : QUORVEL_BINARY_DIR;
}

std::string fixturesDir() { return QUORVEL_FIXTURES_DIR; }

// tzset makes the C time functions pick up the new TZ.
ScopedTimeZone::ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
}

// Puts the earlier TZ back, or unsets it when none was set.
ScopedTimeZone::~ScopedTimeZone() {
    if (old_)
        ::setenv("TZ", old_->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

} // namespace quorvel::test
