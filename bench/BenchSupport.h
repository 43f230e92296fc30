#pragma once
// Shared by the benchmarks: clocks, the process's own figures from /proc, the
// load average printed beside every figure, and locale-free number text.
#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>

namespace quorvel::bench {

// Fixed-point text without the C locale's say (no printf %f here).
inline std::string fixed(double value, int digits) {
    char b[64];
    auto r = std::to_chars(b, b + sizeof b, value, std::chars_format::fixed, digits);
    return std::string(b, r.ptr);
}

inline double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double cpuSeconds(const rusage& u) {
    return double(u.ru_utime.tv_sec) + u.ru_utime.tv_usec / 1e6 + double(u.ru_stime.tv_sec) + u.ru_stime.tv_usec / 1e6;
}

// User and system time of this process so far.
inline double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return cpuSeconds(u);
}

// The text after "field:" on its line of a /proc file such as /proc/self/status;
// empty where there is no such line.
inline std::string procField(const char* path, const char* field) {
    std::ifstream in(path);
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return line.substr(n + 1);
    return {};
}

// A field of /proc/self/status in MiB (VmRSS, VmHWM).
inline double statusMiB(const char* field) {
    return std::strtod(procField("/proc/self/status", field).c_str(), nullptr) / 1024.0;
}

// A counter of /proc/self/io (wchar, syscw...).
inline uint64_t ioField(const char* field) {
    return std::strtoull(procField("/proc/self/io", field).c_str(), nullptr, 10);
}

// CPU seconds another process has used so far, from the scheduler's own
// counts (/proc/PID/task/*/schedstat, nanoseconds), summed over its threads
// alive now; < 0 when it cannot be read.
inline double processCpuSeconds(long pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return -1;
    double total = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        unsigned long long ns = 0;
        if (in >> ns) total += double(ns) / 1e9;
    }
    ::closedir(d);
    return total;
}

// The 1, 5 and 15 minute load averages, "?" where /proc/loadavg cannot be read.
inline std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    if (!(in >> a >> b >> c)) return "?";
    return a + " " + b + " " + c;
}

} // namespace quorvel::bench
