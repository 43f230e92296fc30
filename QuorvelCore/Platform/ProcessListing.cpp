#include "Platform/ProcessListing.h"

#include "Foundation/OutsideFile.h"
#include "Platform/ProcFiles.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cwchar>
#include <cwctype>
#include <locale.h>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel {

namespace {

// ps reads at most this much of a command line.
constexpr size_t kMaxCmdlineBytes = 128 * 1024;
// A process that appears is read again at the next list: a fork that then
// runs another program, or a program that renames itself as it starts, is
// seen as it settles.
constexpr int kRereadsOfANewProcess = 1;

std::optional<int32_t> parsePid(std::string_view text) {
    if (text.empty() || text.front() < '1' || text.front() > '9') return std::nullopt;
    int32_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

std::optional<std::string> readLink(const std::string& path) {
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            return buffer;
        }
        if (buffer.size() >= 65536) return std::nullopt;
        buffer.resize(buffer.size() * 4);
    }
}

// The UTF-8 locale whose character classes ps uses in a UTF-8 session; made
// once, independent of the process's own locale.
locale_t utf8Locale() {
    static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return locale;
}

// The sequence length a lead byte announces: 1 for ASCII and stray
// continuation bytes, 0 for bytes that cannot start a character.
size_t leadLength(unsigned char c) {
    if (c < 0xC0) return 1;
    if (c < 0xC2) return 0;
    if (c < 0xE0) return 2;
    if (c < 0xF0) return 3;
    if (c < 0xF5) return 4;
    return 0;
}

// As ps prints outside text in a UTF-8 session: printable characters as they
// are; a control character, a character that is not printable or a malformed
// sequence as '?'; and once a byte that cannot start a character appears (or
// a sequence runs past the end), every byte of the rest that is not printable
// ASCII as '?'.
void appendEscaped(std::string& out, std::string_view text) {
    const locale_t utf8 = utf8Locale();
    auto printableAscii = [](unsigned char c) { return c >= 0x20 && c < 0x7F; };
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t n = leadLength(c);
        if (n == 0 || i + n > text.size()) {
            for (; i < text.size(); ++i) {
                unsigned char r = static_cast<unsigned char>(text[i]);
                out.push_back(printableAscii(r) ? static_cast<char>(r) : '?');
            }
            return;
        }
        if (n == 1) {
            out.push_back(printableAscii(c) ? static_cast<char>(c) : '?');
            ++i;
            continue;
        }
        wchar_t wc = 0;
        size_t used = static_cast<size_t>(-1);
        bool printable = false;
        if (utf8) {
            std::mbstate_t state{};
            locale_t previous = ::uselocale(utf8);
            used = std::mbrtowc(&wc, text.data() + i, n, &state);
            ::uselocale(previous);
            printable = used == n && ::iswprint_l(static_cast<wint_t>(wc), utf8);
        }
        if (used != n) {
            out.push_back('?');  // the lead byte; its continuation bytes follow as stray bytes
            ++i;
            continue;
        }
        if (printable) {
            out.append(text.substr(i, n));
        } else {
            out.push_back('?');
        }
        i += n;
    }
}

} // namespace

std::string ProcProcessTable::commandFromCmdline(std::string_view cmdline, std::string_view name, bool zombie) {
    while (!cmdline.empty() && cmdline.back() == '\0') cmdline.remove_suffix(1);
    std::string out;
    if (cmdline.empty()) {
        out.push_back('[');
        appendEscaped(out, name);
        out.push_back(']');
        if (zombie) out += " <defunct>";
        return out;
    }
    std::string joined(cmdline);
    std::replace(joined.begin(), joined.end(), '\0', ' ');
    std::replace(joined.begin(), joined.end(), '\n', ' ');
    out.reserve(joined.size());
    appendEscaped(out, joined);
    return out;
}

std::vector<std::string> ProcProcessTable::argumentsFromCmdline(std::string_view cmdline) {
    while (!cmdline.empty() && cmdline.back() == '\0') cmdline.remove_suffix(1);
    std::vector<std::string> arguments;
    if (cmdline.empty()) return arguments;
    size_t start = 0;
    while (true) {
        const size_t end = cmdline.find('\0', start);
        arguments.emplace_back(cmdline.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return arguments;
}

ProcProcessTable::ProcProcessTable(std::string procRoot) : root_(std::move(procRoot)) {}

std::shared_ptr<ProcProcessTable> ProcProcessTable::system() {
    static const std::shared_ptr<ProcProcessTable> table = [] {
        const char* root = std::getenv("QUORVEL_PROC_ROOT");
        return std::make_shared<ProcProcessTable>(root && root[0] == '/' ? std::string(root) : std::string("/proc"));
    }();
    return table;
}

uint64_t ProcProcessTable::processReads() const {
    std::lock_guard lock(mutex_);
    return processReads_;
}

uint64_t ProcProcessTable::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

bool ProcProcessTable::readProcess(int32_t pid, Cached& into) {
    const std::string dir = root_ + "/" + std::to_string(pid);
    auto statText = readKernelFile(dir + "/stat", proc::kMaxStatBytes, FinalLink::refuse);
    if (!statText) return false;
    auto stat = proc::parseStat(*statText);
    if (!stat) return false;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return false;
    ++processReads_;
    std::string cmdline =
        readKernelFile(dir + "/cmdline", kMaxCmdlineBytes, FinalLink::refuse).value_or(std::string());
    into.startTime = stat->startTime;
    into.process.pid = pid;
    into.process.parentPid = stat->parentPid;
    into.process.uid = st.st_uid;
    into.process.command = commandFromCmdline(cmdline, stat->name, stat->state == 'Z');
    into.process.arguments = argumentsFromCmdline(cmdline);
    into.process.executable = readLink(dir + "/exe");
    if (auto& exe = into.process.executable) {
        exe->resize(proc::withoutDeletedSuffix(*exe).size());
        if (exe->empty()) exe.reset();
    }
    return true;
}

std::shared_ptr<const std::vector<ProcProcess>> ProcProcessTable::processes(std::chrono::milliseconds reuse) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (last_ && reuse.count() > 0 && now - madeAt_ < reuse) return last_;
    return refresh(now, false);
}

bool ProcProcessTable::refreshIfSettled() {
    std::lock_guard lock(mutex_);
    return refresh(std::chrono::steady_clock::now(), true) != nullptr;
}

std::shared_ptr<const std::vector<ProcProcess>> ProcProcessTable::refresh(std::chrono::steady_clock::time_point now,
                                                                          bool onlyIfSettled) {
    DIR* dir = ::opendir(root_.c_str());
    if (!dir) return nullptr;
    std::vector<std::pair<int32_t, uint64_t>> entries;
    entries.reserve(cache_.size() + 16);
    while (dirent* entry = ::readdir(dir)) {
        if (auto pid = parsePid(entry->d_name)) entries.emplace_back(*pid, static_cast<uint64_t>(entry->d_ino));
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end());

    if (onlyIfSettled) {
        // Only a list made from what is known already: every directory the
        // same as at the last list, and nothing due to be read again.
        for (const auto& [pid, inode] : entries) {
            auto it = cache_.find(pid);
            if (it == cache_.end() || it->second.inode != inode || it->second.rereadsLeft != 0) return nullptr;
        }
    }

    // A steady machine: the same directories as last time and nothing due to
    // be read again make the same list, so it is handed out again as it is
    // (no copy of every command line each second).
    if (last_ && entries == lastEntries_ &&
        std::none_of(cache_.begin(), cache_.end(), [](const auto& e) { return e.second.rereadsLeft != 0; })) {
        madeAt_ = now;
        return last_;
    }

    // The first list reads everything; a process that appears after it is new.
    const bool primed = refreshes_ > 0;
    ++refreshes_;
    auto list = std::make_shared<std::vector<ProcProcess>>();
    list->reserve(entries.size());
    for (const auto& [pid, inode] : entries) {
        auto it = cache_.find(pid);
        if (it != cache_.end() && it->second.inode == inode && it->second.rereadsLeft == 0) {
            it->second.seen = refreshes_;
            list->push_back(it->second.process);
            continue;
        }
        if (it != cache_.end() && it->second.inode != inode && it->second.rereadsLeft == 0) {
            // The entry was made again: the same process (same start time) or another one under the same pid.
            auto statText =
                readKernelFile(root_ + "/" + std::to_string(pid) + "/stat", proc::kMaxStatBytes, FinalLink::refuse);
            auto stat = statText ? proc::parseStat(*statText) : std::nullopt;
            if (!stat) {
                cache_.erase(it);
                continue;
            }
            if (stat->startTime == it->second.startTime) {
                it->second.inode = inode;
                it->second.seen = refreshes_;
                it->second.process.parentPid = stat->parentPid;
                list->push_back(it->second.process);
                continue;
            }
        }
        Cached fresh;
        if (!readProcess(pid, fresh)) {
            if (it != cache_.end()) cache_.erase(it);
            continue;
        }
        fresh.inode = inode;
        fresh.seen = refreshes_;
        const bool sameProcess = it != cache_.end() && it->second.startTime == fresh.startTime;
        fresh.rereadsLeft = sameProcess ? std::max(it->second.rereadsLeft - 1, 0) : (primed ? kRereadsOfANewProcess : 0);
        list->push_back(fresh.process);
        cache_[pid] = std::move(fresh);
    }
    std::erase_if(cache_, [&](const auto& e) { return e.second.seen != refreshes_; });
    if (!last_ || *last_ != *list) ++generation_;
    lastEntries_ = std::move(entries);
    last_ = std::move(list);
    madeAt_ = now;
    return last_;
}

std::shared_ptr<ProcessListing> ProcessListing::system() {
    static const std::shared_ptr<ProcessListing> listing =
        std::make_shared<ProcProcessListing>(ProcProcessTable::system(), ProcProcessTable::kSharedReuse);
    return listing;
}

ProcProcessListing::ProcProcessListing(std::shared_ptr<ProcProcessTable> table, std::chrono::milliseconds reuse)
    : table_(std::move(table)), reuse_(reuse) {}

std::optional<std::vector<ProcessEntry>> ProcProcessListing::processes() {
    auto list = table_->processes(reuse_);
    if (!list) return std::nullopt;
    std::vector<ProcessEntry> out;
    out.reserve(list->size());
    for (const auto& p : *list) out.push_back(ProcessEntry{p.pid, p.command, p.parentPid, p.arguments});
    return out;
}

} // namespace quorvel
