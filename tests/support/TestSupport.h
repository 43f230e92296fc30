#pragma once
// Shared helpers for the test executables.
#include <optional>
#include <string>

namespace quorvel::test {

// A fresh directory under /tmp (short, so socket paths fit), removed with the object.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "qv");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& contents);
std::string readFile(const std::string& path);
void makeDirs(const std::string& path);
bool fileExists(const std::string& path);
// Whether this process has the file at `path` open (another thread's read under way).
bool openInThisProcess(const std::string& path);

// The directory the current test runs in (its HOME); fresh for every test.
std::string testHome();

// Sets TZ (a zone name or a POSIX rule) for the object's life, then puts back what was there.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> old_;
};

// Where the built programs are (the CMake build directory).
std::string binaryDir();
std::string fixturesDir();

} // namespace quorvel::test

#include <QCoreApplication>
#include <memory>
// Defined weakly by the test main; a GUI test executable defines it to return a QApplication.
std::unique_ptr<QCoreApplication> quorvelCreateTestApplication(int& argc, char** argv);
