#pragma once
// The usage store's compact form of what it holds (the record form and the
// key table): events in fixed-size records, their texts in arenas and pools,
// and the deduplication keys in an open-addressed table; and the few helpers
// the store's objects share. Internal to the store (UsageStore, UsageFile,
// UsageJournal, UsageFileCodec).
#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <sys/stat.h>

#include "Foundation/Date.h"
#include "Foundation/TokenCounts.h"
#include "Usage/UsageRecords.h"

namespace quorvel {

namespace detail {
// "<what>: <the errno's text>", for the store's log lines.
std::string failureText(const std::string& what, int error);

// Which file a path named when the store read or wrote it: a file deleted
// and made anew, or replaced by a rename, is another.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    static FileIdentity of(const struct stat& st) {
        return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    }
    bool operator==(const FileIdentity&) const = default;
};

// Anonymous mappings aligned to 2 MiB, so that the kernel may back them with
// huge pages: a store of 10^6 events fills a few hundred MB, and faulting that
// in 4 KiB at a time is much of a load's time. Throws std::bad_alloc.
void* mapBlock(size_t bytes);
void unmapBlock(void* block, size_t bytes);

// Blocks of 2 MB and more get mappings of their own (see mapBlock); smaller
// ones come from operator new.
void* allocateLargeBlock(size_t bytes);
void freeLargeBlock(void* block, size_t bytes);

template <class T>
struct LargeBlockAllocator {
    using value_type = T;
    LargeBlockAllocator() = default;
    template <class U>
    LargeBlockAllocator(const LargeBlockAllocator<U>&) {}
    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocateLargeBlock(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) { freeLargeBlock(p, n * sizeof(T)); }
    friend bool operator==(const LargeBlockAllocator&, const LargeBlockAllocator&) { return true; }
};

// A usage event's fields as views (into a record, the store, or the bytes
// being read): what reading, writing and storing events pass around without
// copying every text.
struct UsageEventView : TokenCounts {
    std::string_view id;
    AgentType agentType = AgentType::custom;
    std::string_view sessionId;
    std::optional<std::string_view> turnId;
    std::optional<std::string_view> modelId;
    std::optional<double> costEstimateUSD;
    std::optional<double> quotaRemainingPercent;
    Date timestamp;
    std::string_view source;

    static UsageEventView of(const UsageEvent& event);
    // Every field as it stands (no total rule applied).
    UsageEvent toEvent() const;
};

// Texts one after another in large blocks, each behind its length; a text is
// referred to by 8 bytes.
class TextArena {
public:
    using Ref = uint64_t;
    TextArena() = default;
    ~TextArena() { clear(); }
    TextArena(TextArena&& other) noexcept : blocks_(std::move(other.blocks_)) { other.blocks_.clear(); }
    TextArena& operator=(TextArena&& other) noexcept;
    Ref add(std::string_view text);
    std::string_view view(Ref ref) const;
    void clear();

private:
    struct Block {
        char* data;
        size_t size;
        size_t used;
    };
    std::vector<Block> blocks_;
};

// Distinct texts (session ids, models, sources), each kept once.
class TextPool {
public:
    uint32_t intern(std::string_view text);
    std::string_view view(uint32_t index) const { return texts_[index]; }
    size_t size() const { return texts_.size(); }

private:
    std::deque<std::string> texts_;  // elements never move
    std::unordered_map<std::string_view, uint32_t> index_;
    uint32_t last_ = UINT32_MAX;
};

// One recorded event in fixed size (96 bytes): counts that fit in 32 bits
// (nearly all) inline, else in a side table; the cost, quota and time as
// numbers; the session, model and source as indexes into pools; the id (a
// canonical UUID inline, else in the arena) and the turn id in the arena.
struct StoredEvent {
    enum : uint16_t {
        kInput = 1 << 0, kOutput = 1 << 1, kCached = 1 << 2, kCacheWrite = 1 << 3, kReasoning = 1 << 4,
        kTotal = 1 << 5, kContextWindow = 1 << 6, kCost = 1 << 7, kQuota = 1 << 8, kTurn = 1 << 9, kModel = 1 << 10,
        kUuidUpper = 1 << 11, kUuidLower = 1 << 12,
        kOwnsKey = 1 << 13,  // the key table maps this event's key to it
        kWide = 1 << 14,     // counts[0] is an index into StoreContent::wideCounts
    };
    // In the order of kTokenCountNames; count i is present with bit 1 << i.
    int32_t counts[7];
    uint16_t flags;
    uint8_t agent;
    uint8_t unused;
    uint32_t session;
    uint32_t model;
    uint32_t source;
    uint32_t unused2;
    double cost;
    double quota;
    Date timestamp;
    union {
        uint8_t uuid[16];
        TextArena::Ref ref;
    } id;
    TextArena::Ref turn;
};
static_assert(sizeof(StoredEvent) == 96);

// The recorded events, in blocks that never move.
class StoredEvents {
public:
    StoredEvents() = default;
    ~StoredEvents() { clear(); }
    StoredEvents(StoredEvents&& other) noexcept;
    StoredEvents& operator=(StoredEvents&& other) noexcept;
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    StoredEvent& operator[](size_t i) { return blocks_[i >> kShift][i & (kPerBlock - 1)]; }
    const StoredEvent& operator[](size_t i) const { return blocks_[i >> kShift][i & (kPerBlock - 1)]; }
    StoredEvent& append();
    void clear();
    template <class F>
    void forEach(F f) const {
        size_t left = size_;
        for (StoredEvent* block : blocks_) {
            const size_t n = std::min(left, kPerBlock);
            for (size_t i = 0; i < n; ++i) f(block[i]);
            left -= n;
            if (left == 0) break;
        }
    }

private:
    static constexpr size_t kShift = 16;
    static constexpr size_t kPerBlock = size_t{1} << kShift;
    std::vector<StoredEvent*> blocks_;
    size_t size_ = 0;
};

// Deduplication keys -> the event recorded under each (or a key kept without
// an event of its own). A slot holds the upper half of the key's 64-bit hash
// and the value; a match of the hash is confirmed by the caller comparing the
// keys themselves.
class KeyTable {
public:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    static constexpr uint32_t kExtra = 1u << 31;  // value: index into the kept keys
    template <class Same>
    uint32_t* find(uint64_t hash, Same same) {
        if (slots_.empty()) return nullptr;
        const uint32_t tag = static_cast<uint32_t>(hash >> 32);
        const size_t mask = slots_.size() - 1;
        for (size_t i = position(tag);; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (slot.value == kEmpty) return nullptr;
            if (slot.tag == tag && same(slot.value)) return &slot.value;
        }
    }
    // The key must not be in the table yet.
    void insert(uint64_t hash, uint32_t value);
    // Asks for the key's slot to be fetched into the caches. Without a branch:
    // GCC drops a prefetch that is under one (an empty table's address is
    // never read: a prefetch does not fault).
    void prefetch(uint64_t hash) const {
        const uint32_t tag = static_cast<uint32_t>(hash >> 32);
        const uintptr_t at = reinterpret_cast<uintptr_t>(slots_.data()) + sizeof(Slot) * (tag >> ((32 - bits_) & 31));
        __builtin_prefetch(reinterpret_cast<const void*>(at));
    }
    void reserve(size_t keys);
    size_t size() const { return used_; }
    void clear();

private:
    struct Slot {
        uint32_t tag;
        uint32_t value;
    };
    size_t position(uint32_t tag) const { return bits_ == 0 ? 0 : tag >> (32 - bits_); }
    void grow(unsigned bits);
    std::vector<Slot, LargeBlockAllocator<Slot>> slots_;
    unsigned bits_ = 0;
    size_t used_ = 0;
};

// Everything the store holds: the events, their texts, the key table, the
// keys kept without an event of their own, and the session records.
struct StoreContent {
    StoredEvents events;
    TextArena texts;
    TextPool sessionIds;
    TextPool models;
    TextPool sources;
    std::vector<bool> globalSources;  // per source: hasGlobalTurnIds
    KeyTable keys;
    std::vector<TextArena::Ref> extraKeys;
    std::vector<std::array<int64_t, 7>> wideCounts;  // counts beyond 32 bits
    std::unordered_map<std::string, SessionUsageRecord> sessions;

    // A count (0 when absent).
    int64_t count(const StoredEvent& event, int i) const {
        if (!(event.flags & (1u << i))) return 0;
        return (event.flags & StoredEvent::kWide) ? wideCounts[static_cast<uint32_t>(event.counts[0])][i]
                                                  : event.counts[i];
    }
    std::optional<int64_t> optionalCount(const StoredEvent& event, int i) const {
        if (!(event.flags & (1u << i))) return std::nullopt;
        return count(event, i);
    }
    TokenCounts counts(const StoredEvent& event) const;
    // Sets the seven counts and their presence (the other flags stay).
    void setCounts(StoredEvent& event, const TokenCounts& values);
    // Appends the event (its key is not looked at).
    size_t append(const UsageEventView& event);
    // The event's fields; `idBuffer` holds an inline id's text.
    UsageEventView view(const StoredEvent& event, char (&idBuffer)[36]) const;
    UsageEvent toEvent(size_t index) const;
    void appendKey(std::string& out, const StoredEvent& event) const;
    // The value under `key` (hash: hashKey(key)), or nullptr.
    uint32_t* findKey(std::string_view key, uint64_t hash);
    // Makes the event at `index` the owner of its key unless the key is known.
    void indexEvent(size_t index);
    void indexEvent(size_t index, uint64_t hash);
    // Keeps a key without an event of its own unless it is known.
    void addKey(std::string_view key);
    static uint64_t hashKey(std::string_view key);
    void clearEvents();

private:
    std::string key_, verify_;  // key texts, reused
};
} // namespace detail

} // namespace quorvel
