#pragma once
// The bytes of the usage file (<data>/usage_store.json) and of its journal
// (one event a line): decoding them into the store's content or full
// records, and encoding events and content into them. No state and no lock:
// the file and the journal on disk are UsageFile's and UsageJournal's, what
// memory holds is UsageStore's.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Usage/UsageRecords.h"

namespace quorvel {

namespace detail {
struct StoreContent;  // the compact form of what the store holds (UsageStoreContent.h)
} // namespace detail

class UsageFileCodec {
public:
    static constexpr int64_t kSchemaVersion = 1;

    // The usage file's current layout, as full records.
    struct DiskFormat {
        int64_t schemaVersion = kSchemaVersion;
        std::vector<UsageEvent> events;
        std::unordered_map<std::string, SessionUsageRecord> sessions;
        std::vector<std::string> seenKeys;
    };
    // Which layout a file held, and how long it was.
    struct FileLayout {
        bool legacy = false;  // no usable schemaVersion
        int64_t version = kSchemaVersion;
        uint64_t bytes = 0;
    };
    struct Decoded {
        DiskFormat format;
        bool legacy = false;
    };
    // Decodes the file's bytes: the current layout, else the legacy one,
    // else nullopt. Throws only std::bad_alloc, when memory runs out (which
    // says nothing about the bytes).
    static std::optional<Decoded> decode(std::string_view bytes);
    static constexpr size_t kDecodePadding = 64;
    // A journal's complete lines (a torn last line left by a crash is not
    // part of them): their length, and how many did not decode.
    struct JournalLines {
        uint64_t complete = 0;
        size_t bad = 0;
    };
    struct DecodedJournal {
        std::vector<UsageEvent> events;
        JournalLines lines;
    };
    // Decodes a journal (padded by kDecodePadding): the events of its
    // complete lines. Throws only std::bad_alloc.
    static DecodedJournal decodeJournal(const char* data, size_t length, size_t capacity);

    // The streamed reading of the file: it is read in windows, each record
    // handed to the parser on its own, so that neither the file's text nor a
    // parse of all of it is ever held whole.
    struct ReadFailure {
        int error;  // errno of the failed read
    };
    // A read given a stop flag stopped because it was set.
    struct ReadStopped {};
    // No journal line is longer (an event's line is a few hundred bytes): a
    // longer one is skipped as unreadable without being held in memory.
    static constexpr size_t kMaxJournalLine = (4u << 20) - 8192;
    // The file's layout and content, when it holds the current or the
    // legacy layout.
    struct DecodedFile {
        FileLayout layout;
        std::unique_ptr<detail::StoreContent> content;
    };
    // Decodes the file open on `fd`; nullopt when it does not decode. Throws
    // ReadFailure and std::bad_alloc.
    static std::optional<DecodedFile> decodeFile(int fd, size_t sizeHint);
    // Reads the journal open on `fd` line by line, each complete line's event
    // to `apply`; lines longer than kMaxJournalLine count as not decoding.
    // Throws ReadFailure, std::bad_alloc, and ReadStopped once `stop` (when
    // given) is set.
    static JournalLines readJournal(int fd, const std::function<void(const UsageEvent&)>& apply,
                                    const std::atomic<bool>* stop = nullptr);

    // Appends the event's journal line (its JSON and a newline) to `out`:
    // the same text as dumping the event's toJson().
    static void appendJournalLine(std::string& out, const UsageEvent& event);
    // What writing the file's bytes gave: their length, or the errno of the
    // write that failed.
    struct Written {
        uint64_t bytes = 0;
        int error = 0;
    };
    // Writes the whole of `content` to `fd` as the usage file's JSON, in the
    // current layout: the events, the session records, then each event's own
    // key and the keys kept without an event.
    static Written writeFile(int fd, const detail::StoreContent& content);
};

} // namespace quorvel
