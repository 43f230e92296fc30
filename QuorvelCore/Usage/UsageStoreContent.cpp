/*
 * Keeps usage events compactly in memory. `append` turns a `UsageEventView` into a 96-byte
 * `StoredEvent`: ids and turn ids go to the `TextArena`, sessions, models and sources to
 * `TextPool`s, and counts beyond 32 bits to `wideCounts`. `view` and `toEvent` rebuild the fields
 * from those parts. Event blocks, arena blocks and large key-table arrays come from `mapBlock`,
 * which returns 2 MiB-aligned anonymous mappings. Deduplication goes through `KeyTable`, which
 * holds only hash halves and indexes; `findKey` and `indexEvent` confirm each hash match by
 * rebuilding key text with `appendKey`. `append` leaves the key table alone, so callers index each
 * event separately. `clearEvents` drops events, texts and keys but keeps the pools and sessions.
 */
#include "Usage/UsageStoreContent.h"

#include <cstring>
#include <functional>
#include <sys/mman.h>

#include "Foundation/LogText.h"

namespace quorvel {

namespace detail {

std::string failureText(const std::string& what, int error) { return what + ": " + log::errnoText(error); }

namespace {
// 2u << 20 is 2 MiB, the huge-page size that mappings are aligned and rounded to.
constexpr size_t kHugePage = 2u << 20;
// Rounds up to whole huge pages: 3 MiB becomes 4 MiB, and 4 MiB stays 4 MiB.
size_t roundToHugePages(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }
} // namespace

void* mapBlock(size_t bytes) {
    // `unmapBlock` rounds the same way, so it must be given the same byte count that was mapped.
    const size_t size = roundToHugePages(bytes);
    // Mapped with a huge page's worth to spare, and trimmed to an aligned start.
    void* p = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A failed mapping surfaces as std::bad_alloc, just as a failed operator new would.
    if (p == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(p);
    // Next 2 MiB boundary at or after start; for example, start 0x7f0000100000 gives
    // 0x7f0000200000.
    const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
    // Gives back the part below the boundary; an already aligned start cuts nothing here and
    // leaves the whole spare page at the tail.
    if (aligned > start) ::munmap(p, aligned - start);
    const uintptr_t end = start + size + kHugePage;
    // Gives back what lies past aligned + size; the head and tail cuts add up to exactly
    // kHugePage, so exactly size bytes stay mapped.
    if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
    ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void unmapBlock(void* block, size_t bytes) {
    // Null is ignored; the length is rounded the way `mapBlock` rounded it.
    if (block) ::munmap(block, roundToHugePages(bytes));
}

void* allocateLargeBlock(size_t bytes) {
    // `freeLargeBlock` chooses between delete and munmap by the same byte test, so it must get the
    // count that was allocated.
    if (bytes < kHugePage) return ::operator new(bytes);
    return mapBlock(bytes);
}

void freeLargeBlock(void* block, size_t bytes) {
    if (!block) return;
    if (bytes < kHugePage) ::operator delete(block);
    else unmapBlock(block, bytes);
}

// The view's strings point into e's strings, so the view is valid only while e lives unchanged.
UsageEventView UsageEventView::of(const UsageEvent& e) {
    UsageEventView v;
    v.id = e.id;
    v.agentType = e.agentType;
    v.sessionId = e.sessionId;
    if (e.turnId) v.turnId = *e.turnId;
    if (e.modelId) v.modelId = *e.modelId;
    // Copies all token counts at once through the shared `TokenCounts` base.
    static_cast<TokenCounts&>(v) = e;
    v.costEstimateUSD = e.costEstimateUSD;
    v.quotaRemainingPercent = e.quotaRemainingPercent;
    v.timestamp = e.timestamp;
    v.source = e.source;
    return v;
}

// Copies every text, so the event outlives whatever the view pointed into.
UsageEvent UsageEventView::toEvent() const {
    UsageEvent e;
    e.id = std::string(id);
    e.agentType = agentType;
    e.sessionId = std::string(sessionId);
    if (turnId) e.turnId = std::string(*turnId);
    if (modelId) e.modelId = std::string(*modelId);
    static_cast<TokenCounts&>(e) = *this;
    e.costEstimateUSD = costEstimateUSD;
    e.quotaRemainingPercent = quotaRemainingPercent;
    e.timestamp = timestamp;
    e.source = std::string(source);
    return e;
}

// MARK: TextArena

namespace {
constexpr size_t kArenaBlock = 4u << 20;
}

TextArena& TextArena::operator=(TextArena&& other) noexcept {
    if (this != &other) {
        // Unmaps this arena's own blocks first, so they are not leaked when the vector is
        // replaced.
        clear();
        blocks_ = std::move(other.blocks_);
        // Left empty so that other's destructor unmaps nothing it handed over.
        other.blocks_.clear();
    }
    return *this;
}

// Each entry is a 4-byte length followed by the bytes, written with memcpy at any alignment; the
// Ref holds the block index in its high 32 bits and the offset in its low 32 bits.
TextArena::Ref TextArena::add(std::string_view text) {
    // The length must fit the 32-bit prefix together with the 4 prefix bytes.
    if (text.size() > UINT32_MAX - 4) throw std::bad_alloc();
    const size_t need = 4 + text.size();
    // Entries never span blocks: when the last block cannot hold the whole entry, its remainder
    // stays unused and a new block starts.
    if (blocks_.empty() || blocks_.back().size - blocks_.back().used < need) {
        if (blocks_.size() >= UINT32_MAX) throw std::bad_alloc();
        // A text larger than 4 MiB gets a block of exactly its own size.
        const size_t size = std::max(kArenaBlock, need);
        // Reserving before mapping means push_back cannot throw after `mapBlock` succeeded, which
        // would lose the mapping.
        blocks_.reserve(blocks_.size() + 1);
        blocks_.push_back(Block{static_cast<char*>(mapBlock(size)), size, 0});
    }
    Block& block = blocks_.back();
    const uint32_t length = static_cast<uint32_t>(text.size());
    std::memcpy(block.data + block.used, &length, 4);
    if (!text.empty()) std::memcpy(block.data + block.used + 4, text.data(), text.size());
    // For example, block 2 at offset 100 gives ref 0x0000000200000064.
    const Ref ref = (static_cast<Ref>(blocks_.size() - 1) << 32) | block.used;
    block.used += need;
    return ref;
}

// There is no bounds check: ref must come from `add` on this arena since its last clear.
std::string_view TextArena::view(Ref ref) const {
    const Block& block = blocks_[ref >> 32];
    const char* p = block.data + (ref & UINT32_MAX);
    uint32_t length;
    std::memcpy(&length, p, 4);
    return std::string_view(p + 4, length);
}

void TextArena::clear() {
    for (const Block& block : blocks_) unmapBlock(block.data, block.size);
    // Every earlier Ref is invalid after this.
    blocks_.clear();
}

// MARK: TextPool

uint32_t TextPool::intern(std::string_view text) {
    // Events come in runs of one session, model and source.
    if (last_ < texts_.size() && texts_[last_] == text) return last_;
    // The map's keys are views of the strings held in texts_, so a lookup by view needs no copy.
    auto it = index_.find(text);
    // Remembers the hit, so a run of the same text is answered by the compare above.
    if (it != index_.end()) return last_ = it->second;
    if (texts_.size() >= UINT32_MAX) throw std::bad_alloc();
    const uint32_t index = static_cast<uint32_t>(texts_.size());
    texts_.emplace_back(text);
    // The key views the stored copy, not the caller's text, so it stays valid after the call.
    index_.emplace(texts_.back(), index);
    return last_ = index;
}

// MARK: StoredEvents

StoredEvents::StoredEvents(StoredEvents&& other) noexcept : blocks_(std::move(other.blocks_)), size_(other.size_) {
    // Emptied so that other's destructor unmaps nothing it handed over.
    other.blocks_.clear();
    other.size_ = 0;
}

StoredEvents& StoredEvents::operator=(StoredEvents&& other) noexcept {
    if (this != &other) {
        clear();
        blocks_ = std::move(other.blocks_);
        size_ = other.size_;
        other.blocks_.clear();
        other.size_ = 0;
    }
    return *this;
}

StoredEvent& StoredEvents::append() {
    // A block holds 65536 records of 96 bytes, 6 MiB, a whole number of huge pages; size_ equal to
    // capacity means every block is full.
    if (size_ == blocks_.size() * kPerBlock) {
        blocks_.reserve(blocks_.size() + 1);
        blocks_.push_back(static_cast<StoredEvent*>(mapBlock(kPerBlock * sizeof(StoredEvent))));
    }
    // Returns the record in place for the caller to fill; the index splits into block (i >> 16)
    // and slot.
    StoredEvent& e = (*this)[size_];
    ++size_;
    return e;
}

void StoredEvents::clear() {
    for (StoredEvent* block : blocks_) unmapBlock(block, kPerBlock * sizeof(StoredEvent));
    blocks_.clear();
    size_ = 0;
}

// MARK: KeyTable

void KeyTable::reserve(size_t keys) {
    // At most 70 % full.
    unsigned bits = 10;
    while (bits < 32 && (size_t{1} << bits) * 7 / 10 < keys) ++bits;
    // Picks the smallest power of two, at least 2^10, whose 70 % covers keys; 1000 keys gives 2048
    // slots, since 1024 × 7/10 = 716. The table is never shrunk here.
    if (bits > bits_) grow(bits);
}

void KeyTable::grow(unsigned bits) {
    // Made beside the old table, so running out of memory leaves every key in place.
    std::vector<Slot, LargeBlockAllocator<Slot>> fresh(size_t{1} << bits, Slot{0, kEmpty});
    // After the swap, fresh holds the old slots and slots_ the empty new array.
    fresh.swap(slots_);
    bits_ = bits;
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : fresh) {
        if (slot.value == kEmpty) continue;
        // A slot's home is the top bits bits of its tag, so it changes with the table size and
        // every entry is placed anew.
        size_t i = position(slot.tag);
        while (slots_[i].value != kEmpty) i = (i + 1) & mask;
        // Linear probing: the entry lands in the first empty slot after its home, wrapping at the
        // end.
        slots_[i] = slot;
    }
}

void KeyTable::insert(uint64_t hash, uint32_t value) {
    // The first insert makes 1024 slots; at 1024 slots, 716 keys fit and the 717th doubles the
    // table.
    if (slots_.empty() || (used_ + 1) > slots_.size() * 7 / 10) {
        // 2^32 slots is the limit, since position takes bits from a 32-bit tag.
        if (bits_ >= 32) throw std::bad_alloc();
        grow(std::max(10u, bits_ + 1));
    }
    const uint32_t tag = static_cast<uint32_t>(hash >> 32);
    const size_t mask = slots_.size() - 1;
    size_t i = position(tag);
    while (slots_[i].value != kEmpty) i = (i + 1) & mask;
    // No duplicate check is made here; callers look the key up first.
    slots_[i] = Slot{tag, value};
    ++used_;
}

void KeyTable::clear() {
    // Frees the array itself; with bits_ at 0, position returns 0 and find sees an empty table.
    slots_.clear();
    slots_.shrink_to_fit();
    bits_ = 0;
    used_ = 0;
}

// MARK: StoreContent

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Packs a canonical UUID text (8-4-4-4-12 hex digits, one case throughout)
// into 16 bytes; 0 when the text is not one, else the case flag.
uint16_t packUuid(std::string_view text, uint8_t (&out)[16]) {
    if (text.size() != 36) return 0;
    bool upper = false, lower = false;
    size_t n = 0;
    for (size_t i = 0; i < 36; ++i) {
        const char c = text[i];
        // These four positions must be dashes, giving the 8-4-4-4-12 groups.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return 0;
            continue;
        }
        const int v = hexValue(c);
        if (v < 0) return 0;
        if (c >= 'A' && c <= 'F') upper = true;
        if (c >= 'a' && c <= 'f') lower = true;
        // Digits are packed in pairs, high nibble first; the 32 digits fill all 16 bytes.
        if (n % 2 == 0) out[n / 2] = static_cast<uint8_t>(v << 4);
        else out[n / 2] |= static_cast<uint8_t>(v);
        ++n;
    }
    // A mixed-case id could not be rebuilt exactly, so it is kept as text; an all-digit id returns
    // kUuidUpper and rebuilds the same, since digits have no case.
    if (upper && lower) return 0;
    return lower ? StoredEvent::kUuidLower : StoredEvent::kUuidUpper;
}

void unpackUuid(const uint8_t (&in)[16], bool lower, char (&out)[36]) {
    // Dashes go before bytes 4, 6, 8 and 10, which rebuilds the 8-4-4-4-12 layout; out is filled
    // with exactly 36 chars and no terminator.
    const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    size_t o = 0;
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
        out[o++] = digits[in[i] >> 4];
        out[o++] = digits[in[i] & 15];
    }
}

template <class T>
std::optional<T> present(uint16_t flags, uint16_t bit, T value) {
    return (flags & bit) ? std::optional<T>(value) : std::nullopt;
}

} // namespace

TokenCounts StoreContent::counts(const StoredEvent& e) const {
    TokenCounts counts;
    // Member pointers in kTokenCountNames order, so count i pairs with flag bit 1 << i.
    for (int i = 0; i < 7; ++i) counts.*kTokenCountNames[i].member = optionalCount(e, i);
    return counts;
}

void StoreContent::setCounts(StoredEvent& e, const TokenCounts& counts) {
    static_assert(kTokenCountNames.size() == 7);
    const std::optional<int64_t>* values[7];
    for (int i = 0; i < 7; ++i) values[i] = &(counts.*kTokenCountNames[i].member);
    // Keeps flags 7 and up and clears the seven presence bits before they are set again.
    uint16_t flags = e.flags & static_cast<uint16_t>(~0x7Fu);
    bool wide = false;
    for (int i = 0; i < 7; ++i) {
        if (!*values[i]) continue;
        flags |= static_cast<uint16_t>(1u << i);
        const int64_t v = **values[i];
        // A single count outside int32 moves all seven counts to the side table.
        if (v < INT32_MIN || v > INT32_MAX) wide = true;
    }
    if (wide) {
        uint32_t slot;
        if (e.flags & StoredEvent::kWide) {
            // An already wide event reuses its slot rather than adding one.
            slot = static_cast<uint32_t>(e.counts[0]);
        } else {
            if (wideCounts.size() >= UINT32_MAX) throw std::bad_alloc();
            slot = static_cast<uint32_t>(wideCounts.size());
            wideCounts.emplace_back();
        }
        // Absent counts are stored as 0; presence is still read from the flags.
        for (int i = 0; i < 7; ++i) wideCounts[slot][i] = values[i]->value_or(0);
        std::fill(std::begin(e.counts), std::end(e.counts), 0);
        // counts[0] now holds the slot index, and the other inline counts are zero.
        e.counts[0] = static_cast<int32_t>(slot);
        flags |= StoredEvent::kWide;
    } else {
        for (int i = 0; i < 7; ++i) e.counts[i] = static_cast<int32_t>(values[i]->value_or(0));
        flags &= static_cast<uint16_t>(~StoredEvent::kWide);
    }
    e.flags = flags;
}

size_t StoreContent::append(const UsageEventView& v) {
    // Event indexes must stay below 2^31, because a key-table value with the top bit set names a
    // kept key instead.
    if (events.size() >= KeyTable::kExtra) throw std::bad_alloc();
    // Zero-initialised, so unused fields and absent values are 0 in the record.
    StoredEvent e{};
    uint16_t flags = 0;
    setCounts(e, v);
    flags = e.flags;
    if (v.costEstimateUSD) {
        e.cost = *v.costEstimateUSD;
        flags |= StoredEvent::kCost;
    }
    if (v.quotaRemainingPercent) {
        e.quota = *v.quotaRemainingPercent;
        flags |= StoredEvent::kQuota;
    }
    e.timestamp = v.timestamp;
    // UUID-shaped ids go inline in the union with their case flag; any other id goes to the arena
    // as text.
    if (const uint16_t uuid = packUuid(v.id, e.id.uuid)) flags |= uuid;
    else e.id.ref = texts.add(v.id);
    if (v.turnId) {
        e.turn = texts.add(*v.turnId);
        flags |= StoredEvent::kTurn;
    }
    if (v.modelId) {
        e.model = models.intern(*v.modelId);
        flags |= StoredEvent::kModel;
    }
    e.session = sessionIds.intern(v.sessionId);
    e.source = sources.intern(v.source);
    // A new source gets the next index, equal to the old size, so its hasGlobalTurnIds result is
    // recorded once, when it first appears.
    if (e.source >= globalSources.size()) globalSources.push_back(hasGlobalTurnIds(v.source));
    e.agent = static_cast<uint8_t>(v.agentType);
    e.flags = flags;
    // Copies the finished record into the slot `StoredEvents` hands out.
    events.append() = e;
    return events.size() - 1;
}

UsageEventView StoreContent::view(const StoredEvent& e, char (&idBuffer)[36]) const {
    UsageEventView v;
    if (e.flags & (StoredEvent::kUuidUpper | StoredEvent::kUuidLower)) {
        unpackUuid(e.id.uuid, e.flags & StoredEvent::kUuidLower, idBuffer);
        // This view points into the caller's buffer and is valid only as long as idBuffer.
        v.id = std::string_view(idBuffer, 36);
    } else {
        v.id = texts.view(e.id.ref);
    }
    v.agentType = static_cast<AgentType>(e.agent);
    v.sessionId = sessionIds.view(e.session);
    if (e.flags & StoredEvent::kTurn) v.turnId = texts.view(e.turn);
    if (e.flags & StoredEvent::kModel) v.modelId = models.view(e.model);
    static_cast<TokenCounts&>(v) = counts(e);
    v.costEstimateUSD = present(e.flags, StoredEvent::kCost, e.cost);
    v.quotaRemainingPercent = present(e.flags, StoredEvent::kQuota, e.quota);
    v.timestamp = e.timestamp;
    v.source = sources.view(e.source);
    return v;
}

UsageEvent StoreContent::toEvent(size_t index) const {
    char id[36];
    // The buffer is local, but toEvent copies every text before returning.
    return view(events[index], id).toEvent();
}

void StoreContent::appendKey(std::string& out, const StoredEvent& e) const {
    const std::optional<std::string_view> turn =
        (e.flags & StoredEvent::kTurn) ? std::optional<std::string_view>(texts.view(e.turn)) : std::nullopt;
    // Count 5 is the total (kTotal is 1 << 5); the key also uses the source's global-turn-id flag.
    appendDeduplicationKey(out, static_cast<AgentType>(e.agent), sessionIds.view(e.session), turn,
                           globalSources[e.source], e.timestamp,
                           optionalCount(e, 5));
}

// The upper 32 bits of this hash become the KeyTable tag and choose the slot.
uint64_t StoreContent::hashKey(std::string_view key) { return std::hash<std::string_view>{}(key); }

uint32_t* StoreContent::findKey(std::string_view key, uint64_t hash) {
    return keys.find(hash, [&](uint32_t value) {
        // A value with the top bit set is a kept key, compared as stored text; any other value is
        // an event index whose key is rebuilt for comparison.
        if (value & KeyTable::kExtra) return texts.view(extraKeys[value & ~KeyTable::kExtra]) == key;
        // `verify_` is a shared member buffer, so one lookup at a time may run per `StoreContent`.
        verify_.clear();
        appendKey(verify_, events[value]);
        return std::string_view(verify_) == key;
    });
}

void StoreContent::indexEvent(size_t index) {
    key_.clear();
    appendKey(key_, events[index]);
    indexEvent(index, hashKey(key_));
}

void StoreContent::indexEvent(size_t index, uint64_t hash) {
    bool keyBuilt = false;
    // The event's own key is built only at the first tag match, so an event whose tag matches no
    // slot needs no key text here.
    const bool known = keys.find(hash, [&](uint32_t value) {
        if (!keyBuilt) {
            key_.clear();
            appendKey(key_, events[index]);
            keyBuilt = true;
        }
        if (value & KeyTable::kExtra) return texts.view(extraKeys[value & ~KeyTable::kExtra]) == key_;
        verify_.clear();
        appendKey(verify_, events[value]);
        return verify_ == key_;
    });
    if (known) return;  // the first event under a key keeps it
    keys.insert(hash, static_cast<uint32_t>(index));
    // Marks the event as the holder of its key in the table.
    events[index].flags |= StoredEvent::kOwnsKey;
}

void StoreContent::addKey(std::string_view key) {
    const uint64_t hash = hashKey(key);
    if (findKey(key, hash)) return;
    // A kept key's index must fit below the kExtra bit.
    if (extraKeys.size() >= KeyTable::kExtra) throw std::bad_alloc();
    // The key text is copied into the arena, so the caller's string need not live on.
    extraKeys.push_back(texts.add(key));
    keys.insert(hash, KeyTable::kExtra | static_cast<uint32_t>(extraKeys.size() - 1));
}

void StoreContent::clearEvents() {
    events.clear();
    wideCounts.clear();
    // `extraKeys` holds arena Refs, so it is cleared together with the arena; the pools,
    // globalSources and sessions stay.
    texts.clear();
    keys.clear();
    extraKeys.clear();
}

} // namespace detail

} // namespace quorvel
