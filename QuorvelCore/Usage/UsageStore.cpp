#include "Usage/UsageStore.h"

#include <algorithm>
#include <charconv>
#include <type_traits>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/Log.h"
#include "Foundation/Numbers.h"
#include "Foundation/OutsideFile.h"
#include "Foundation/Paths.h"
#include "Foundation/QuorvelWritePolicy.h"
#include "Foundation/TemporaryFiles.h"

namespace quorvel {

namespace {

// Adds events up, overall and per agent, counting distinct sessions. Sums
// run in the events' order (the cost is a floating sum).
struct Amounts {
    int64_t total, input, output, cached, cacheWrite, reasoning;
    std::optional<double> cost;
};

template <class Totals>
void addAmounts(Totals& t, const Amounts& a) {
    t.totalTokens = saturatingAdd(t.totalTokens, a.total);
    t.inputTokens = saturatingAdd(t.inputTokens, a.input);
    t.outputTokens = saturatingAdd(t.outputTokens, a.output);
    t.cachedTokens = saturatingAdd(t.cachedTokens, a.cached);
    t.cacheWriteTokens = saturatingAdd(t.cacheWriteTokens, a.cacheWrite);
    t.reasoningTokens = saturatingAdd(t.reasoningTokens, a.reasoning);
    if (a.cost) t.estimatedCostUSD = t.estimatedCostUSD.value_or(0.0) + *a.cost;
}

// Over full records.
class SummaryBuilder {
public:
    void add(const UsageEvent& e) {
        const Amounts a{e.effectiveTotalTokens().value_or(0), e.inputTokens.value_or(0), e.outputTokens.value_or(0),
                        e.cachedTokens.value_or(0), e.cacheWriteTokens.value_or(0), e.reasoningTokens.value_or(0),
                        e.costEstimateUSD};
        addAmounts(summary_, a);
        sessions_.insert(e.sessionId);
        ++turns_;
        std::string agent(rawValue(e.agentType));
        AgentUsageSummary& perAgent = summary_.byAgent[agent];
        addAmounts(perAgent, a);
        perAgent.turnCount = saturatingAdd(perAgent.turnCount, int64_t{1});
        auto& agentSessions = agentSessions_[agent];
        agentSessions.insert(e.sessionId);
        perAgent.sessionCount = static_cast<int64_t>(agentSessions.size());
    }

    UsageSummary finish() {
        summary_.sessionCount = static_cast<int64_t>(sessions_.size());
        summary_.turnCount = turns_;
        return std::move(summary_);
    }

private:
    UsageSummary summary_;
    // Views into the summarised events' session ids (alive while summarising).
    std::unordered_set<std::string_view> sessions_;
    std::map<std::string, std::unordered_set<std::string_view>> agentSessions_;
    int64_t turns_ = 0;
};

// Over the store's compact events: sessions are counted by their pool index.
class StoredSummaryBuilder {
public:
    explicit StoredSummaryBuilder(const detail::StoreContent& content)
        : content_(content), marks_(content.sessionIds.size(), 0) {}
    void add(const detail::StoredEvent& e) {
        using S = detail::StoredEvent;
        const detail::StoreContent& c = content_;
        int64_t total;
        if (e.flags & S::kTotal) total = c.count(e, 5);
        else total = derivedTotalTokens(c.optionalCount(e, 0), c.optionalCount(e, 1), c.optionalCount(e, 4)).value_or(0);
        const Amounts a{total,
                        c.count(e, 0),
                        c.count(e, 1),
                        c.count(e, 2),
                        c.count(e, 3),
                        c.count(e, 4),
                        (e.flags & S::kCost) ? std::optional<double>(e.cost) : std::nullopt};
        addAmounts(summary_, a);
        ++turns_;
        const unsigned agent = e.agent;
        AgentUsageSummary& perAgent = agents_[agent];
        used_[agent] = true;
        addAmounts(perAgent, a);
        perAgent.turnCount = saturatingAdd(perAgent.turnCount, int64_t{1});
        uint16_t& mark = marks_[e.session];
        if (!(mark & kAny)) {
            mark |= kAny;
            ++sessions_;
        }
        if (!(mark & (1u << agent))) {
            mark |= static_cast<uint16_t>(1u << agent);
            ++perAgent.sessionCount;
        }
    }

    UsageSummary finish() {
        for (size_t i = 0; i < kAllAgentTypes.size(); ++i)
            if (used_[i]) summary_.byAgent[std::string(rawValue(kAllAgentTypes[i]))] = agents_[i];
        summary_.sessionCount = sessions_;
        summary_.turnCount = turns_;
        return std::move(summary_);
    }

private:
    static constexpr uint16_t kAny = 1u << 15;
    static_assert(kAllAgentTypes.size() < 15);
    const detail::StoreContent& content_;
    UsageSummary summary_;
    AgentUsageSummary agents_[kAllAgentTypes.size()]{};
    bool used_[kAllAgentTypes.size()]{};
    std::vector<uint16_t> marks_;  // per session: seen at all, seen per agent
    int64_t sessions_ = 0;
    int64_t turns_ = 0;
};

std::string errnoText(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Buffered writes of many pieces to one descriptor.
class PieceWriter {
public:
    explicit PieceWriter(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }
    void put(std::string_view piece) {
        if (failed_) return;
        if (buffer_.size() + piece.size() > kBufferSize) {
            flush();
            if (piece.size() >= kBufferSize) {
                writeAll(piece);
                return;
            }
        }
        buffer_.append(piece);
    }
    bool finish() {
        flush();
        return !failed_;
    }
    int error() const { return error_; }

private:
    static constexpr size_t kBufferSize = 1 << 20;
    void flush() {
        if (!buffer_.empty()) writeAll(buffer_);
        buffer_.clear();
    }
    void writeAll(std::string_view data) {
        while (!failed_ && !data.empty()) {
            ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                failed_ = true;
                error_ = errno;
                return;
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
    }
    int fd_;
    std::string buffer_;
    bool failed_ = false;
    int error_ = 0;
};


// The file's and the journal's records, written straight into the output:
// the same text as dumping the records' toJson() (same members in the same
// order, the same number forms), without building a JSON value per record.
void putText(std::string& out, std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
            out += dumpJson(Json(std::string(text)));  // escapes, and mends broken UTF-8
            return;
        }
    }
    out += '"';
    out += text;
    out += '"';
}

void putNumber(std::string& out, int64_t value) {
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
}

void putNumber(std::string& out, double value) {
    if (!std::isfinite(value)) value = 0.0;
    char buffer[64];
    char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
}

void putMember(std::string& out, const char* name) {
    out += ",\"";
    out += name;
    out += "\":";
}

template <class T>
void putOptional(std::string& out, const char* name, const std::optional<T>& value) {
    if (!value) return;
    if constexpr (std::is_same_v<T, double>) {
        if (!std::isfinite(*value)) return;
    }
    putMember(out, name);
    if constexpr (std::is_same_v<T, std::string>) putText(out, *value);
    else putNumber(out, *value);
}

void putOptional(std::string& out, const char* name, const std::optional<std::string_view>& value) {
    if (!value) return;
    putMember(out, name);
    putText(out, *value);
}

void putEvent(std::string& out, const detail::UsageEventView& e) {
    out += "{\"id\":";
    putText(out, e.id);
    putMember(out, "agentType");
    putText(out, rawValue(e.agentType));
    putMember(out, "sessionId");
    putText(out, e.sessionId);
    putOptional(out, "turnId", e.turnId);
    putOptional(out, "modelId", e.modelId);
    putOptional(out, "inputTokens", e.inputTokens);
    putOptional(out, "outputTokens", e.outputTokens);
    putOptional(out, "cachedTokens", e.cachedTokens);
    putOptional(out, "cacheWriteTokens", e.cacheWriteTokens);
    putOptional(out, "reasoningTokens", e.reasoningTokens);
    putOptional(out, "totalTokens", e.totalTokens);
    putOptional(out, "contextWindow", e.contextWindow);
    putOptional(out, "costEstimateUSD", e.costEstimateUSD);
    putOptional(out, "quotaRemainingPercent", e.quotaRemainingPercent);
    putMember(out, "timestamp");
    putNumber(out, e.timestamp.secondsSince2001());
    putMember(out, "source");
    putText(out, e.source);
    out += '}';
}

void putSession(std::string& out, const SessionUsageRecord& r) {
    out += "{\"id\":";
    putText(out, r.id);
    putMember(out, "agentType");
    putText(out, rawValue(r.agentType));
    putOptional(out, "modelId", r.modelId);
    putMember(out, "startedAt");
    putNumber(out, r.startedAt.secondsSince2001());
    putMember(out, "lastActiveAt");
    putNumber(out, r.lastActiveAt.secondsSince2001());
    putMember(out, "durationSeconds");
    putNumber(out, r.durationSeconds);
    putMember(out, "totalTokens");
    putNumber(out, r.totalTokens);
    putMember(out, "inputTokens");
    putNumber(out, r.inputTokens);
    putMember(out, "outputTokens");
    putNumber(out, r.outputTokens);
    putMember(out, "cachedTokens");
    putNumber(out, r.cachedTokens);
    putMember(out, "cacheWriteTokens");
    putNumber(out, r.cacheWriteTokens);
    putMember(out, "reasoningTokens");
    putNumber(out, r.reasoningTokens);
    putOptional(out, "estimatedCostUSD", r.estimatedCostUSD);
    putOptional(out, "contextWindow", r.contextWindow);
    putOptional(out, "quotaRemainingPercent", r.quotaRemainingPercent);
    out += '}';
}

} // namespace

namespace detail {

namespace {
constexpr size_t kHugePage = 2u << 20;
size_t roundToHugePages(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }
} // namespace

void* mapBlock(size_t bytes) {
    const size_t size = roundToHugePages(bytes);
    // Mapped with a huge page's worth to spare, and trimmed to an aligned start.
    void* p = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
    if (aligned > start) ::munmap(p, aligned - start);
    const uintptr_t end = start + size + kHugePage;
    if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
    ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void unmapBlock(void* block, size_t bytes) {
    if (block) ::munmap(block, roundToHugePages(bytes));
}

void* allocateLargeBlock(size_t bytes) {
    if (bytes < kHugePage) return ::operator new(bytes);
    return mapBlock(bytes);
}

void freeLargeBlock(void* block, size_t bytes) {
    if (!block) return;
    if (bytes < kHugePage) ::operator delete(block);
    else unmapBlock(block, bytes);
}

UsageEventView UsageEventView::of(const UsageEvent& e) {
    UsageEventView v;
    v.id = e.id;
    v.agentType = e.agentType;
    v.sessionId = e.sessionId;
    if (e.turnId) v.turnId = *e.turnId;
    if (e.modelId) v.modelId = *e.modelId;
    v.inputTokens = e.inputTokens;
    v.outputTokens = e.outputTokens;
    v.cachedTokens = e.cachedTokens;
    v.cacheWriteTokens = e.cacheWriteTokens;
    v.reasoningTokens = e.reasoningTokens;
    v.totalTokens = e.totalTokens;
    v.contextWindow = e.contextWindow;
    v.costEstimateUSD = e.costEstimateUSD;
    v.quotaRemainingPercent = e.quotaRemainingPercent;
    v.timestamp = e.timestamp;
    v.source = e.source;
    return v;
}

UsageEvent UsageEventView::toEvent() const {
    UsageEvent e;
    e.id = std::string(id);
    e.agentType = agentType;
    e.sessionId = std::string(sessionId);
    if (turnId) e.turnId = std::string(*turnId);
    if (modelId) e.modelId = std::string(*modelId);
    e.inputTokens = inputTokens;
    e.outputTokens = outputTokens;
    e.cachedTokens = cachedTokens;
    e.cacheWriteTokens = cacheWriteTokens;
    e.reasoningTokens = reasoningTokens;
    e.totalTokens = totalTokens;
    e.contextWindow = contextWindow;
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
        clear();
        blocks_ = std::move(other.blocks_);
        other.blocks_.clear();
    }
    return *this;
}

TextArena::Ref TextArena::add(std::string_view text) {
    if (text.size() > UINT32_MAX - 4) throw std::bad_alloc();
    const size_t need = 4 + text.size();
    if (blocks_.empty() || blocks_.back().size - blocks_.back().used < need) {
        if (blocks_.size() >= UINT32_MAX) throw std::bad_alloc();
        const size_t size = std::max(kArenaBlock, need);
        blocks_.reserve(blocks_.size() + 1);
        blocks_.push_back(Block{static_cast<char*>(mapBlock(size)), size, 0});
    }
    Block& block = blocks_.back();
    const uint32_t length = static_cast<uint32_t>(text.size());
    std::memcpy(block.data + block.used, &length, 4);
    if (!text.empty()) std::memcpy(block.data + block.used + 4, text.data(), text.size());
    const Ref ref = (static_cast<Ref>(blocks_.size() - 1) << 32) | block.used;
    block.used += need;
    return ref;
}

std::string_view TextArena::view(Ref ref) const {
    const Block& block = blocks_[ref >> 32];
    const char* p = block.data + (ref & UINT32_MAX);
    uint32_t length;
    std::memcpy(&length, p, 4);
    return std::string_view(p + 4, length);
}

void TextArena::clear() {
    for (const Block& block : blocks_) unmapBlock(block.data, block.size);
    blocks_.clear();
}

// MARK: TextPool

uint32_t TextPool::intern(std::string_view text) {
    // Events come in runs of one session, model and source.
    if (last_ < texts_.size() && texts_[last_] == text) return last_;
    auto it = index_.find(text);
    if (it != index_.end()) return last_ = it->second;
    if (texts_.size() >= UINT32_MAX) throw std::bad_alloc();
    const uint32_t index = static_cast<uint32_t>(texts_.size());
    texts_.emplace_back(text);
    index_.emplace(texts_.back(), index);
    return last_ = index;
}

// MARK: StoredEvents

StoredEvents::StoredEvents(StoredEvents&& other) noexcept : blocks_(std::move(other.blocks_)), size_(other.size_) {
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
    if (size_ == blocks_.size() * kPerBlock) {
        blocks_.reserve(blocks_.size() + 1);
        blocks_.push_back(static_cast<StoredEvent*>(mapBlock(kPerBlock * sizeof(StoredEvent))));
    }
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
    if (bits > bits_) grow(bits);
}

void KeyTable::grow(unsigned bits) {
    // Made beside the old table, so running out of memory leaves every key in place.
    std::vector<Slot, LargeBlockAllocator<Slot>> fresh(size_t{1} << bits, Slot{0, kEmpty});
    fresh.swap(slots_);
    bits_ = bits;
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : fresh) {
        if (slot.value == kEmpty) continue;
        size_t i = position(slot.tag);
        while (slots_[i].value != kEmpty) i = (i + 1) & mask;
        slots_[i] = slot;
    }
}

void KeyTable::insert(uint64_t hash, uint32_t value) {
    if (slots_.empty() || (used_ + 1) > slots_.size() * 7 / 10) {
        if (bits_ >= 32) throw std::bad_alloc();
        grow(std::max(10u, bits_ + 1));
    }
    const uint32_t tag = static_cast<uint32_t>(hash >> 32);
    const size_t mask = slots_.size() - 1;
    size_t i = position(tag);
    while (slots_[i].value != kEmpty) i = (i + 1) & mask;
    slots_[i] = Slot{tag, value};
    ++used_;
}

void KeyTable::clear() {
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
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return 0;
            continue;
        }
        const int v = hexValue(c);
        if (v < 0) return 0;
        if (c >= 'A' && c <= 'F') upper = true;
        if (c >= 'a' && c <= 'f') lower = true;
        if (n % 2 == 0) out[n / 2] = static_cast<uint8_t>(v << 4);
        else out[n / 2] |= static_cast<uint8_t>(v);
        ++n;
    }
    if (upper && lower) return 0;
    return lower ? StoredEvent::kUuidLower : StoredEvent::kUuidUpper;
}

void unpackUuid(const uint8_t (&in)[16], bool lower, char (&out)[36]) {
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

void StoreContent::setCounts(StoredEvent& e, const std::optional<int64_t>* const (&values)[7]) {
    uint16_t flags = e.flags & static_cast<uint16_t>(~0x7Fu);
    bool wide = false;
    for (int i = 0; i < 7; ++i) {
        if (!*values[i]) continue;
        flags |= static_cast<uint16_t>(1u << i);
        const int64_t v = **values[i];
        if (v < INT32_MIN || v > INT32_MAX) wide = true;
    }
    if (wide) {
        uint32_t slot;
        if (e.flags & StoredEvent::kWide) {
            slot = static_cast<uint32_t>(e.counts[0]);
        } else {
            if (wideCounts.size() >= UINT32_MAX) throw std::bad_alloc();
            slot = static_cast<uint32_t>(wideCounts.size());
            wideCounts.emplace_back();
        }
        for (int i = 0; i < 7; ++i) wideCounts[slot][i] = values[i]->value_or(0);
        std::fill(std::begin(e.counts), std::end(e.counts), 0);
        e.counts[0] = static_cast<int32_t>(slot);
        flags |= StoredEvent::kWide;
    } else {
        for (int i = 0; i < 7; ++i) e.counts[i] = static_cast<int32_t>(values[i]->value_or(0));
        flags &= static_cast<uint16_t>(~StoredEvent::kWide);
    }
    e.flags = flags;
}

size_t StoreContent::append(const UsageEventView& v) {
    if (events.size() >= KeyTable::kExtra) throw std::bad_alloc();
    StoredEvent e{};
    uint16_t flags = 0;
    const std::optional<int64_t>* counts[7] = {&v.inputTokens,     &v.outputTokens, &v.cachedTokens, &v.cacheWriteTokens,
                                               &v.reasoningTokens, &v.totalTokens,  &v.contextWindow};
    setCounts(e, counts);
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
    if (e.source >= globalSources.size()) globalSources.push_back(hasGlobalTurnIds(v.source));
    e.agent = static_cast<uint8_t>(v.agentType);
    e.flags = flags;
    events.append() = e;
    return events.size() - 1;
}

UsageEventView StoreContent::view(const StoredEvent& e, char (&idBuffer)[36]) const {
    UsageEventView v;
    if (e.flags & (StoredEvent::kUuidUpper | StoredEvent::kUuidLower)) {
        unpackUuid(e.id.uuid, e.flags & StoredEvent::kUuidLower, idBuffer);
        v.id = std::string_view(idBuffer, 36);
    } else {
        v.id = texts.view(e.id.ref);
    }
    v.agentType = static_cast<AgentType>(e.agent);
    v.sessionId = sessionIds.view(e.session);
    if (e.flags & StoredEvent::kTurn) v.turnId = texts.view(e.turn);
    if (e.flags & StoredEvent::kModel) v.modelId = models.view(e.model);
    v.inputTokens = optionalCount(e, 0);
    v.outputTokens = optionalCount(e, 1);
    v.cachedTokens = optionalCount(e, 2);
    v.cacheWriteTokens = optionalCount(e, 3);
    v.reasoningTokens = optionalCount(e, 4);
    v.totalTokens = optionalCount(e, 5);
    v.contextWindow = optionalCount(e, 6);
    v.costEstimateUSD = present(e.flags, StoredEvent::kCost, e.cost);
    v.quotaRemainingPercent = present(e.flags, StoredEvent::kQuota, e.quota);
    v.timestamp = e.timestamp;
    v.source = sources.view(e.source);
    return v;
}

UsageEvent StoreContent::toEvent(size_t index) const {
    char id[36];
    return view(events[index], id).toEvent();
}

void StoreContent::appendKey(std::string& out, const StoredEvent& e) const {
    const std::optional<std::string_view> turn =
        (e.flags & StoredEvent::kTurn) ? std::optional<std::string_view>(texts.view(e.turn)) : std::nullopt;
    appendDeduplicationKey(out, static_cast<AgentType>(e.agent), sessionIds.view(e.session), turn,
                           globalSources[e.source], e.timestamp,
                           optionalCount(e, 5));
}

uint64_t StoreContent::hashKey(std::string_view key) { return std::hash<std::string_view>{}(key); }

uint32_t* StoreContent::findKey(std::string_view key, uint64_t hash) {
    return keys.find(hash, [&](uint32_t value) {
        if (value & KeyTable::kExtra) return texts.view(extraKeys[value & ~KeyTable::kExtra]) == key;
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
    events[index].flags |= StoredEvent::kOwnsKey;
}

void StoreContent::addKey(std::string_view key) {
    const uint64_t hash = hashKey(key);
    if (findKey(key, hash)) return;
    if (extraKeys.size() >= KeyTable::kExtra) throw std::bad_alloc();
    extraKeys.push_back(texts.add(key));
    keys.insert(hash, KeyTable::kExtra | static_cast<uint32_t>(extraKeys.size() - 1));
}

void StoreContent::clearEvents() {
    events.clear();
    wideCounts.clear();
    texts.clear();
    keys.clear();
    extraKeys.clear();
}

} // namespace detail

UsageStore& UsageStore::shared() {
    // Never destroyed: readers' threads may still record while the process exits.
    static UsageStore* store = new UsageStore(paths::usageStorePath());
    return *store;
}

UsageStore::UsageStore(std::string filePath, std::shared_ptr<Clock> clock, std::chrono::milliseconds saveInterval,
                       uint64_t journalFoldMinimum)
    : filePath_(std::move(filePath)),
      clock_(clock ? std::move(clock) : Clock::system()),
      saveInterval_(saveInterval),
      journalFoldMinimum_(journalFoldMinimum),
      content_(std::make_unique<detail::StoreContent>()) {
    // A save killed midway leaves a temporary as large as the store.
    if (const size_t removed = removeStaleTemporaries(filePath_))
        qCInfo(log::usageStore(), "Removed %ld stale temporary usage files", static_cast<long>(removed));
    load();
    bool saveMigration = false;
    {
        std::lock_guard lock(mutex_);
        // With a journal to read back first, the saver folds the migration after it.
        saveMigration = loadOutcome_ == LoadOutcome::migrated && !replaying_;
    }
    if (saveMigration) save(true, true);
}

UsageStore::~UsageStore() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        stopReplay_ = true;
    }
    wake_.notify_all();
    if (saver_.joinable()) saver_.join();
    save(true, true);
    if (journalFd_ >= 0) ::close(journalFd_);
}

UsageStore::LoadOutcome UsageStore::loadLocked(std::unique_ptr<detail::StoreContent>& content, bool& legacy,
                                               int64_t& version, std::string& error) {
    lastLoadAttempt_ = std::chrono::steady_clock::now();
    const LoadFault fault = loadFaultForTesting ? loadFaultForTesting() : LoadFault::none;
    struct stat st {};
    OutsideFileError openError = OutsideFileError::none;
    int fd = fault == LoadFault::openError ? (errno = EMFILE, -1) : openRegularFile(filePath_, &st, &openError);
    if (fd < 0) {
        if (openError == OutsideFileError::missing) return LoadOutcome::noFile;
        // Something that is not a file cannot hold the store's content.
        if (openError == OutsideFileError::notRegular) return LoadOutcome::unreadable;
        error = errnoText("Could not open " + filePath_, errno);
        return LoadOutcome::deferred;
    }
    bool decoded = false;
    try {
        if (fault == LoadFault::readError) throw ReadFailure{EIO};
        if (fault == LoadFault::outOfMemory) throw std::bad_alloc();
        content = std::make_unique<detail::StoreContent>();
        uint64_t bytes = 0;
        decoded = decodeFile(fd, static_cast<size_t>(st.st_size), *content, legacy, version, bytes);
        fileBytes_ = bytes;
    } catch (const ReadFailure& failure) {
        ::close(fd);
        content.reset();
        error = errnoText("Could not read " + filePath_, failure.error);
        return LoadOutcome::deferred;
    } catch (const std::bad_alloc&) {
        ::close(fd);
        content.reset();
        error = "Not enough memory to read " + filePath_;
        return LoadOutcome::deferred;
    }
    ::close(fd);
    if (!decoded) {
        content.reset();
        return LoadOutcome::unreadable;
    }
    return legacy ? LoadOutcome::migrated : LoadOutcome::loaded;
}

UsageStore::JournalRead UsageStore::readJournalFile(const std::function<void(const UsageEvent&)>& apply,
                                                    const std::atomic<bool>* stop) const {
    JournalRead read;
    const std::string path = journalPath();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return read;
        read.end = JournalRead::End::failed;
        read.error = errnoText("Could not open " + path, errno);
        return read;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        read.end = JournalRead::End::failed;
        read.error = path + " is not a file";
        return read;
    }
    read.identified = true;
    read.device = st.st_dev;
    read.inode = st.st_ino;
    // Applied line by line as read: a journal can be as large as the file.
    try {
        read.complete = readJournal(
            fd,
            [&](const UsageEvent& e) {
                ++read.replayed;
                if (!(e.costEstimateUSD && !std::isfinite(*e.costEstimateUSD))) apply(e);
            },
            read.bad, stop);
    } catch (const ReadStopped&) {
        read.end = JournalRead::End::stopped;
    } catch (const ReadFailure& failure) {
        read.end = JournalRead::End::failed;
        read.error = errnoText("Could not read " + path, failure.error);
    } catch (const std::bad_alloc&) {
        read.end = JournalRead::End::failed;
        read.error = "Not enough memory to read " + path;
    }
    ::close(fd);
    if (read.bad > 0)
        qCWarning(log::usageStore(), "Skipped %ld unreadable lines of the usage journal %s", static_cast<long>(read.bad),
                  log::escaped(path).c_str());
    if (read.replayed > 0)
        qCInfo(log::usageStore(), "Replayed %ld usage changes from the journal", static_cast<long>(read.replayed));
    if (read.end == JournalRead::End::stopped)
        qCInfo(log::usageStore(), "Stopped reading the usage journal back; it is kept for the next start");
    return read;
}

void UsageStore::adoptJournalRead(const JournalRead& read) {
    // A torn last line is cut off before the next append.
    journalBytes_ = read.complete;
    journalTrusted_ = true;
    journalIdentified_ = read.identified;
    journalDevice_ = read.device;
    journalInode_ = read.inode;
}

UsageStore::LoadOutcome UsageStore::replayJournalLocked(std::string& error) {
    const JournalRead read = readJournalFile([this](const UsageEvent& e) { recordLocked(e, false); }, nullptr);
    if (read.end != JournalRead::End::read) {
        error = read.error;
        return LoadOutcome::deferred;
    }
    adoptJournalRead(read);
    return LoadOutcome::loaded;
}

void UsageStore::load() {
    std::lock_guard lock(mutex_);
    std::unique_ptr<detail::StoreContent> content;
    bool legacy = false;
    int64_t version = kSchemaVersion;
    std::string error;
    loadOutcome_ = loadLocked(content, legacy, version, error);
    if (loadOutcome_ == LoadOutcome::loaded || loadOutcome_ == LoadOutcome::migrated)
        adoptLocked(std::move(content), legacy, version);
    else if (loadOutcome_ == LoadOutcome::unreadable)
        // Set aside before the first fold instead of overwriting it.
        setAsidePending_ = true;
    if (loadOutcome_ != LoadOutcome::deferred) {
        struct stat st {};
        if (::lstat(journalPath().c_str(), &st) == 0) {
            replaying_ = true;
            startSaverLocked();
            if (!saver_.joinable()) {
                replaying_ = false;
                // The file's content is taken, but a fold would lose the journal's.
                if (replayJournalLocked(error) == LoadOutcome::deferred) loadOutcome_ = LoadOutcome::deferred;
            }
        }
    }
    if (loadOutcome_ == LoadOutcome::deferred) {
        // The file may well be fine: keep it as it is, record in memory (and
        // in the journal) and try again later, never writing over it meanwhile.
        qCWarning(log::usageStore(), "Could not load the usage file yet (%s); keeping it untouched and trying again later",
                  log::escaped(error).c_str());
        if (!stopping_ && !saver_.joinable()) startSaverLocked();
    }
}

void UsageStore::replayJournal() {
    // The journal's state belongs to the replay until it ends; a save that
    // cannot wait for it asks it to stop first (see save()).
    std::lock_guard saveLock(saveMutex_);
    uint64_t resetsAtStart = 0;
    {
        std::lock_guard lock(mutex_);
        resetsAtStart = resets_;
    }
    constexpr size_t kBatch = 512;
    std::vector<UsageEvent> batch;
    auto applyBatch = [&] {
        std::lock_guard lock(mutex_);
        if (resets_ == resetsAtStart)
            for (const UsageEvent& e : batch) recordLocked(e, false);
        batch.clear();
    };
    const JournalRead read = readJournalFile(
        [&](const UsageEvent& e) {
            batch.push_back(e);
            if (batch.size() >= kBatch) applyBatch();
        },
        &stopReplay_);
    if (!batch.empty()) applyBatch();
    if (read.end == JournalRead::End::failed)
        qCWarning(log::usageStore(), "Could not load the usage file yet (%s); keeping it untouched and trying again later",
                  log::escaped(read.error).c_str());
    {
        std::lock_guard lock(mutex_);
        if (resets_ == resetsAtStart) {
            switch (read.end) {
            case JournalRead::End::read:
                adoptJournalRead(read);
                break;
            case JournalRead::End::stopped:
                journalPartial_ = true;
                break;
            case JournalRead::End::failed:
                // The file's content is taken, but a fold would lose the
                // journal's: the load is tried again later.
                loadOutcome_ = LoadOutcome::deferred;
                break;
            }
        }
        // Recorded meanwhile, after the journal's older changes (a reset
        // dropped them with everything else).
        for (const UsageEvent& e : recordedDuringReplay_) recordLocked(e, false);
        recordedDuringReplay_.clear();
        recordedDuringReplay_.shrink_to_fit();
        replaying_ = false;
    }
    replayDone_.notify_all();
}

void UsageStore::interruptReplay() { stopReplay_ = true; }

void UsageStore::waitForReplay(std::unique_lock<std::mutex>& lock) const {
    replayDone_.wait(lock, [this] { return !replaying_; });
}

void UsageStore::adoptLocked(std::unique_ptr<detail::StoreContent> content, bool legacy, int64_t version) {
    std::unique_ptr<detail::StoreContent> meanwhile = std::move(content_);
    content_ = std::move(content);
    if (legacy) {
        loadOutcome_ = LoadOutcome::migrated;
        foldWanted_ = true;
        dirty_ = true;
        qCInfo(log::usageStore(), "Migrated %ld usage events from legacy schema to schema v1",
               static_cast<long>(content_->events.size()));
    } else {
        loadOutcome_ = LoadOutcome::loaded;
        qCInfo(log::usageStore(), "Loaded %ld usage events across %ld sessions from disk (schema v%ld)",
               static_cast<long>(content_->events.size()), static_cast<long>(content_->sessions.size()),
               static_cast<long>(version));
    }
    // Already journaled (or waiting to be): recorded again without a new line.
    for (size_t i = 0; i < meanwhile->events.size(); ++i) recordLocked(meanwhile->toEvent(i), false);
}

bool UsageStore::retryDeferredLoad(bool forced) {
    std::lock_guard lock(mutex_);
    if (loadOutcome_ != LoadOutcome::deferred) return true;
    if (!forced && std::chrono::steady_clock::now() < lastLoadAttempt_ + kLoadRetryInterval) return false;
    std::unique_ptr<detail::StoreContent> content;
    bool legacy = false;
    int64_t version = kSchemaVersion;
    std::string error;
    LoadOutcome outcome = loadLocked(content, legacy, version, error);
    if (outcome == LoadOutcome::deferred) return false;  // said once already
    if (outcome == LoadOutcome::loaded || outcome == LoadOutcome::migrated) {
        adoptLocked(std::move(content), legacy, version);
    } else {
        loadOutcome_ = outcome;
        if (outcome == LoadOutcome::unreadable) setAsidePending_ = true;
    }
    const LoadOutcome settled = loadOutcome_;
    if (replayJournalLocked(error) == LoadOutcome::deferred) {
        loadOutcome_ = LoadOutcome::deferred;
        return false;
    }
    loadOutcome_ = settled;
    return true;
}

bool UsageStore::record(const UsageEvent& event) {
    if (event.costEstimateUSD && !std::isfinite(*event.costEstimateUSD)) {
        // It could not be written to the file, and it would poison every sum.
        qCCritical(log::usageStore(), "Refused usage event %s: its cost is not a finite number", log::escaped(event.id).c_str());
        return false;
    }
    std::lock_guard lock(mutex_);
    if (replaying_) {
        // Applied after the journal's older changes, in the order given; a
        // repeat then changes nothing, as a repeat in the journal does.
        recordedDuringReplay_.push_back(event);
        journalLocked(event);
        return true;
    }
    return recordLocked(event);
}

bool UsageStore::recordLocked(const UsageEvent& event, bool journal) {
    if (!applyLocked(event)) return false;
    // Every change is journaled as the event that made it: replaying the
    // journal through applyLocked() repeats the same changes in the same order
    // (and a change the file already holds changes nothing).
    if (journal) journalLocked(event);
    return true;
}

void UsageStore::journalLocked(const UsageEvent& event) {
    if (afterBurst_) lastJournaledRecord_ = std::chrono::steady_clock::now();
    const size_t before = unjournaled_.size();
    putEvent(unjournaled_, detail::UsageEventView::of(event));
    unjournaled_ += '\n';
    if (!dirty_) {
        dirty_ = true;
        if (!saver_.joinable() && !stopping_) startSaverLocked();
        wake_.notify_one();
    } else if (before < kJournalBurst && unjournaled_.size() >= kJournalBurst) {
        wake_.notify_one();
    }
}

namespace {

bool sameUsage(const detail::StoreContent& c, const detail::StoredEvent& s, const UsageEvent& e) {
    using S = detail::StoredEvent;
    auto same = [&](uint16_t bit, int i, const std::optional<int64_t>& v) {
        return (s.flags & bit) ? (v && *v == c.count(s, i)) : !v;
    };
    const bool model = (s.flags & S::kModel) ? (e.modelId && c.models.view(s.model) == *e.modelId) : !e.modelId;
    const bool cost = (s.flags & S::kCost) ? (e.costEstimateUSD && *e.costEstimateUSD == s.cost) : !e.costEstimateUSD;
    const bool quota = (s.flags & S::kQuota) ? (e.quotaRemainingPercent && *e.quotaRemainingPercent == s.quota)
                                             : !e.quotaRemainingPercent;
    return model && same(S::kInput, 0, e.inputTokens) && same(S::kOutput, 1, e.outputTokens) &&
           same(S::kCached, 2, e.cachedTokens) && same(S::kCacheWrite, 3, e.cacheWriteTokens) &&
           same(S::kReasoning, 4, e.reasoningTokens) && same(S::kTotal, 5, e.totalTokens) &&
           same(S::kContextWindow, 6, e.contextWindow) && cost && quota;
}

} // namespace

bool UsageStore::applyLocked(const UsageEvent& event) {
    detail::StoreContent& c = *content_;
    scratch_ = event.deduplicationKey();
    const uint64_t hash = detail::StoreContent::hashKey(scratch_);
    uint32_t* known = c.findKey(scratch_, hash);
    if (!known && event.hasGlobalTurnId()) {
        // A message recorded before its request id was read ("<id>" against "<id>:<request>").
        if (const size_t colon = event.turnId->find(':'); colon != std::string::npos) {
            std::string older(rawValue(event.agentType));
            older += '_';
            older.append(*event.turnId, 0, colon);
            known = c.findKey(older, detail::StoreContent::hashKey(older));
        }
    }
    if (!known) {
        const size_t index = c.append(detail::UsageEventView::of(event));
        c.keys.insert(hash, static_cast<uint32_t>(index));
        c.events[index].flags |= detail::StoredEvent::kOwnsKey;
        auto it = c.sessions.find(event.sessionId);
        if (it == c.sessions.end())
            it = c.sessions.emplace(event.sessionId, SessionUsageRecord::startedBy(event)).first;
        it->second.fold(event);
        return true;
    }
    // Only the agents' own logs repeat a message with other counts (a
    // streamed message's lines); any other known key is a repeat.
    if ((*known & detail::KeyTable::kExtra) || !event.hasGlobalTurnId()) return false;
    const size_t index = *known;
    detail::StoredEvent& recorded = c.events[index];
    if (sameUsage(c, recorded, event)) return false;
    // A later line of the same message: its usage replaces the recorded one.
    const UsageEvent previous = c.toEvent(index);
    using S = detail::StoredEvent;
    const std::optional<int64_t>* counts[7] = {&event.inputTokens,     &event.outputTokens, &event.cachedTokens,
                                               &event.cacheWriteTokens, &event.reasoningTokens, &event.totalTokens,
                                               &event.contextWindow};
    c.setCounts(recorded, counts);
    uint16_t flags = recorded.flags & ~static_cast<uint16_t>(S::kCost | S::kQuota | S::kModel);
    if (event.costEstimateUSD) {
        recorded.cost = *event.costEstimateUSD;
        flags |= S::kCost;
    }
    if (event.quotaRemainingPercent) {
        recorded.quota = *event.quotaRemainingPercent;
        flags |= S::kQuota;
    }
    if (event.modelId) {
        recorded.model = c.models.intern(*event.modelId);
        flags |= S::kModel;
    }
    recorded.flags = flags;
    recorded.timestamp = event.timestamp;
    const UsageEvent updated = c.toEvent(index);
    auto it = c.sessions.find(updated.sessionId);
    if (it == c.sessions.end()) {
        it = c.sessions.emplace(updated.sessionId, SessionUsageRecord::startedBy(updated)).first;
        it->second.fold(updated);
    } else {
        it->second.refold(previous, updated);
    }
    return true;
}

void UsageStore::startSaverLocked() {
    try {
        saver_ = std::thread([this] { saverLoop(); });
    } catch (const std::system_error& e) {
        // Recording goes on; flush() (at shut-down) still saves.
        qCCritical(log::usageStore(), "Could not start the usage store's saver: %s", e.what());
    }
}

void UsageStore::saverLoop() {
    bool replay = false;
    {
        std::lock_guard lock(mutex_);
        replay = replaying_;
    }
    if (replay) replayJournal();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait(lock, [this] { return stopping_ || dirty_ || loadOutcome_ == LoadOutcome::deferred; });
        if (stopping_) break;
        // At most one save per interval (records meanwhile join it), and after
        // a failure not before a pause; a deferred load is tried now and then.
        auto due = lastSaveStart_ + (lastSaveFailed_ ? std::chrono::milliseconds(kRetryAfterFailure) : saveInterval_);
        if (!dirty_) due = lastLoadAttempt_ + kLoadRetryInterval;
        // The rest of a burst goes out once the records pause, not a whole
        // interval after the burst's last append.
        else if (afterBurst_ && !lastSaveFailed_) due = std::min(due, lastJournaledRecord_ + kQuietAfterBurst);
        auto burst = [this] { return dirty_ && !lastSaveFailed_ && unjournaled_.size() >= kJournalBurst; };
        wake_.wait_until(lock, due, [&] { return stopping_ || burst(); });
        if (stopping_) break;
        if (std::chrono::steady_clock::now() < due && !burst()) continue;
        afterBurst_ = burst();
        lock.unlock();
        save(false, false);
        lock.lock();
    }
}

void UsageStore::flush() { save(true, true); }

UsageStore::LoadOutcome UsageStore::loadOutcome() const {
    std::lock_guard lock(mutex_);
    return loadOutcome_;
}

bool UsageStore::hasUnsavedChanges() const {
    std::lock_guard lock(mutex_);
    return dirty_ || saving_ || lastSaveFailed_;
}

bool UsageStore::save(bool fold, bool explicitly) {
    {
        // Only the saver's thread saves during the replay, once it is over;
        // anyone else (a stop, a reset) does not wait for a long journal.
        std::lock_guard lock(mutex_);
        if (replaying_) stopReplay_ = true;
    }
    std::lock_guard saveLock(saveMutex_);
    // A file that could not be loaded yet is never written over; changes
    // still go to the journal, which a later load reads back.
    const bool loaded = retryDeferredLoad(explicitly);
    const bool journalIntact = journalAsLeft();
    std::string batch;
    bool foldNow = false;
    {
        std::lock_guard lock(mutex_);
        if (!loaded && !dirty_ && !lastSaveFailed_) return false;
        const bool mayFold = loaded && !journalPartial_;
        if (!journalIntact) {
            if (mayFold) {
                // What it held is lost or out of reach, and the file holds
                // only what the last fold put there: everything memory holds
                // goes into the file now.
                qCWarning(log::usageStore(), "The usage journal %s was removed or changed by another program; saving all usage in %s now",
                          log::escaped(journalPath()).c_str(), log::escaped(filePath_).c_str());
                foldWanted_ = true;
            } else {
                // Memory does not hold everything either: appended after
                // whatever is there now, on a line of its own.
                if (journalFd_ >= 0) ::close(journalFd_);
                journalFd_ = -1;
                journalTrusted_ = false;
                journalIdentified_ = false;
            }
        }
        foldNow = mayFold && (fold || foldWanted_ || setAsidePending_ ||
                              journalBytes_ > std::max<uint64_t>(journalFoldMinimum_, fileBytes_));
        // A fold is needed only when the file does not hold everything.
        if (foldNow && !foldWanted_ && !setAsidePending_ && unjournaled_.empty() && journalBytes_ == 0 &&
            !lastSaveFailed_)
            return true;
        if (!foldNow && unjournaled_.empty() && !lastSaveFailed_) return true;
        lastSaveStart_ = std::chrono::steady_clock::now();
        saving_ = true;
        if (!foldNow) {
            // The buffers of encoded lines are used in turn and keep their
            // capacity: a cold start records thousands of events between two
            // saves, and a buffer grown afresh each time faults in new pages.
            batch.swap(unjournaled_);
            spareBatch_.clear();
            unjournaled_.swap(spareBatch_);
            dirty_ = false;
        }
    }

    std::string error;
    bool setAsideDone = false;
    bool ok;
    if (!QuorvelWritePolicy::mayWrite(filePath_)) {
        // Only where the write policy allows (the journal lives beside the file).
        error = QuorvelWriteSecurityError::writeDisallowed(filePath_, QuorvelWritePolicy::kOutsideReason)
                    .errorDescription();
        ok = false;
    } else {
        ok = foldNow ? foldIntoFile(error, setAsideDone) : appendToJournal(batch, error);
    }
    bool logIt = true;
    bool recovered = false;
    {
        std::lock_guard lock(mutex_);
        if (!ok && !batch.empty()) {
            // Kept in memory, in order, for the next try.
            batch += unjournaled_;
            unjournaled_.swap(batch);
            dirty_ = true;
        }
        batch.clear();
        if (batch.capacity() > spareBatch_.capacity()) spareBatch_ = std::move(batch);
        if (setAsideDone) setAsidePending_ = false;
        // A failure that repeats in the background is logged when it starts
        // and then at most once a minute; an explicit save always says it.
        const auto now = std::chrono::steady_clock::now();
        if (!ok && !explicitly && lastSaveFailed_ && now < lastFailureLog_ + std::chrono::minutes(1)) logIt = false;
        if (!ok && logIt) lastFailureLog_ = now;
        recovered = ok && lastSaveFailed_;
        lastSaveFailed_ = !ok;
        saving_ = false;
    }
    if (!ok && logIt) qCCritical(log::usageStore(), "Failed to save usage store: %s", log::escaped(error).c_str());
    if (recovered) qCInfo(log::usageStore(), "Usage store saved again after a failed save");
    return ok;
}

bool UsageStore::appendToJournal(const std::string& lines, std::string& error) {
    const std::string path = journalPath();
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path target(filePath_);
    if (journalFd_ >= 0) {
        // Folded and removed by someone else (another store on the same file)?
        struct stat open {}, named {};
        if (::fstat(journalFd_, &open) != 0 || ::stat(path.c_str(), &named) != 0 || open.st_dev != named.st_dev ||
            open.st_ino != named.st_ino) {
            ::close(journalFd_);
            journalFd_ = -1;
            journalBytes_ = 0;
            journalTrusted_ = false;
        }
    }
    if (journalFd_ < 0) {
        if (target.has_parent_path()) {
            fs::create_directories(target.parent_path(), ec);
            if (ec) {
                error = "Could not create " + target.parent_path().string() + ": " + ec.message();
                return false;
            }
        }
        journalFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (journalFd_ < 0) {
            error = errnoText("Could not open " + path, errno);
            return false;
        }
        struct stat st {};
        if (::fstat(journalFd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(journalFd_);
            journalFd_ = -1;
            error = path + " is not a file";
            return false;
        }
        journalIdentified_ = true;
        journalDevice_ = st.st_dev;
        journalInode_ = st.st_ino;
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        if (journalTrusted_) {
            // As the load read it: a torn last line from a crash is cut off.
            if (size > journalBytes_) (void)::ftruncate(journalFd_, static_cast<off_t>(journalBytes_));
        } else {
            // Not read by this store: append after whatever is there, on a line of its own.
            journalBytes_ = size;
            char last = '\n';
            if (size > 0 && ::pread(journalFd_, &last, 1, static_cast<off_t>(size - 1)) == 1 && last != '\n' &&
                ::pwrite(journalFd_, "\n", 1, static_cast<off_t>(size)) == 1)
                ++journalBytes_;
        }
        journalTrusted_ = true;
    }
    // Written at the end of the complete lines: a torn line left by a crash or
    // by a failed write (a full disk) is cut off first.
    size_t done = 0;
    int writeError = 0;
    while (done < lines.size()) {
        ssize_t n = ::pwrite(journalFd_, lines.data() + done, lines.size() - done,
                             static_cast<off_t>(journalBytes_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            writeError = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (!writeError && ::fdatasync(journalFd_) != 0) writeError = errno;
    if (!writeError) {
        journalBytes_ += lines.size();
        return true;
    }
    (void)::ftruncate(journalFd_, static_cast<off_t>(journalBytes_));
    // Opened again at the next try (the file may have been replaced meanwhile).
    ::close(journalFd_);
    journalFd_ = -1;
    error = errnoText("Could not write " + path, writeError);
    return false;
}

void UsageStore::removeJournal() {
    if (journalFd_ >= 0) ::close(journalFd_);
    journalFd_ = -1;
    journalBytes_ = 0;
    journalIdentified_ = false;
    ::unlink(journalPath().c_str());
}

bool UsageStore::journalAsLeft() const {
    // Nothing of ours in it: nothing to lose.
    if (!journalTrusted_ || journalBytes_ == 0) return true;
    struct stat st {};
    if (::lstat(journalPath().c_str(), &st) != 0) return errno != ENOENT;  // another failure: the append says it
    if (!S_ISREG(st.st_mode)) return false;
    if (journalIdentified_ && (st.st_dev != journalDevice_ || st.st_ino != journalInode_)) return false;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Before the first append, a torn line left by a crash may still follow
    // the complete lines (it is cut off then).
    return journalFd_ >= 0 ? size == journalBytes_ : size >= journalBytes_;
}

bool UsageStore::foldIntoFile(std::string& error, bool& setAsideDone) {
    namespace fs = std::filesystem;
    const fs::path target(filePath_);
    std::error_code ec;
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) {
            error = "Could not create " + target.parent_path().string() + ": " + ec.message();
            return false;
        }
    }
    std::string temp;
    int fd = createTemporaryBeside(filePath_, &temp);
    if (fd < 0) {
        error = errnoText("Could not create a temporary file beside " + filePath_, errno);
        return false;
    }
    // Encoded while the lock is held, so that the file is one consistent
    // state; what is recorded from here on waits for the journal.
    bool setAside = false;
    size_t folded = 0;  // bytes of unjournaled lines whose changes this file holds
    uint64_t resetsAtFold = 0;
    uint64_t written = 0;
    bool ok;
    int writeError = 0;
    {
        std::lock_guard lock(mutex_);
        setAside = setAsidePending_;
        PieceWriter out(fd);
        out.put("{\"schemaVersion\":1,\"events\":[");
        const detail::StoreContent& c = *content_;
        std::string chunk;
        chunk.reserve(1u << 17);
        auto spill = [&] {
            if (chunk.size() >= (1u << 16)) {
                out.put(chunk);
                written += chunk.size();
                chunk.clear();
            }
        };
        bool first = true;
        char id[36];
        c.events.forEach([&](const detail::StoredEvent& e) {
            if (!first) chunk += ',';
            first = false;
            putEvent(chunk, c.view(e, id));
            spill();
        });
        chunk += "],\"sessions\":{";
        first = true;
        for (const auto& [key, record] : c.sessions) {
            if (!first) chunk += ',';
            first = false;
            putText(chunk, key);
            chunk += ':';
            putSession(chunk, record);
            spill();
        }
        chunk += "},\"seenKeys\":[";
        // Each event's own key, then the keys kept without an event.
        first = true;
        std::string key;
        c.events.forEach([&](const detail::StoredEvent& e) {
            if (!(e.flags & detail::StoredEvent::kOwnsKey)) return;
            if (!first) chunk += ',';
            first = false;
            key.clear();
            c.appendKey(key, e);
            putText(chunk, key);
            spill();
        });
        for (const auto ref : c.extraKeys) {
            if (!first) chunk += ',';
            first = false;
            putText(chunk, c.texts.view(ref));
            spill();
        }
        chunk += "]}";
        out.put(chunk);
        written += chunk.size();
        ok = out.finish();
        writeError = out.error();
        folded = unjournaled_.size();
        resetsAtFold = resets_;
    }
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        writeError = errno;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        writeError = errno;
    }
    if (ok && setAside) {
        // The file we could not read is kept beside the new one.
        const std::string stamp = formatInt(clampToInt64(std::floor(clock_->now().secondsSince1970())));
        std::string aside = filePath_ + ".unreadable-" + stamp;
        for (int n = 1; fs::exists(fs::symlink_status(aside, ec)); ++n)
            aside = filePath_ + ".unreadable-" + stamp + "-" + std::to_string(n);
        if (::rename(filePath_.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
            error = errnoText("Could not set aside the unreadable " + filePath_, errno);
            ::unlink(temp.c_str());
            return false;
        }
        setAsideDone = true;
        qCInfo(log::usageStore(), "Set aside the unreadable usage file as %s", log::escaped(aside).c_str());
    }
    if (ok && ::rename(temp.c_str(), filePath_.c_str()) != 0) {
        ok = false;
        writeError = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        error = errnoText("Could not write " + filePath_, writeError);
        return false;
    }
    if (target.has_parent_path()) {
        int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
    fileBytes_ = written;
    // The journal's changes are all in the file now; later ones wait in memory.
    removeJournal();
    std::lock_guard lock(mutex_);
    if (resets_ != resetsAtFold) return true;  // the reset's own fold follows
    unjournaled_.erase(0, folded);
    foldWanted_ = false;
    dirty_ = !unjournaled_.empty();
    return true;
}

void UsageStore::resetStore() {
    {
        std::lock_guard lock(mutex_);
        content_ = std::make_unique<detail::StoreContent>();
        unjournaled_.clear();
        recordedDuringReplay_.clear();
        journalPartial_ = false;
        ++resets_;
        foldWanted_ = true;
        dirty_ = true;
        // Forgetting the history includes that of a file not loaded yet.
        if (loadOutcome_ == LoadOutcome::deferred) loadOutcome_ = LoadOutcome::noFile;
    }
    save(true, true);
    qCInfo(log::usageStore(), "UsageStore reset completed.");
}

Date UsageStore::startOfDay(Date now) const {
    ::tzset();
    double s = now.secondsSince1970();
    if (!std::isfinite(s)) s = 0;
    time_t t = static_cast<time_t>(std::floor(std::clamp(s, -1e15, 1e15)));
    struct tm tm {};
    if (!::localtime_r(&t, &tm)) return now;
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return Date::fromSecondsSince1970(static_cast<double>(::mktime(&tm)));
}

Date UsageStore::startOfNextDay(Date now) const {
    ::tzset();
    double s = now.secondsSince1970();
    if (!std::isfinite(s)) s = 0;
    time_t t = static_cast<time_t>(std::floor(std::clamp(s, -1e15, 1e15)));
    struct tm tm {};
    if (!::localtime_r(&t, &tm)) return now;
    tm.tm_mday += 1;
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return Date::fromSecondsSince1970(static_cast<double>(::mktime(&tm)));
}

template <class Keep>
UsageSummary UsageStore::summarizeLocked(Keep keep) const {
    StoredSummaryBuilder builder(*content_);
    content_->events.forEach([&](const detail::StoredEvent& e) {
        if (keep(e.timestamp)) builder.add(e);
    });
    return builder.finish();
}

UsageSummary UsageStore::buildSummary(const std::vector<UsageEvent>& events) {
    SummaryBuilder builder;
    for (const auto& e : events) builder.add(e);
    return builder.finish();
}

UsageSummary UsageStore::todaySummary() const {
    std::unique_lock lock(mutex_);
    waitForReplay(lock);
    const Date start = startOfDay(clock_->now());
    return summarizeLocked([start](Date at) { return at >= start; });
}

UsageSummary UsageStore::summary(Date from, Date to) const {
    std::unique_lock lock(mutex_);
    waitForReplay(lock);
    return summarizeLocked([from, to](Date at) { return at >= from && at <= to; });
}

std::vector<UsageEvent> UsageStore::allEvents() const {
    std::unique_lock lock(mutex_);
    waitForReplay(lock);
    std::vector<UsageEvent> events;
    events.reserve(content_->events.size());
    for (size_t i = 0; i < content_->events.size(); ++i) events.push_back(content_->toEvent(i));
    return events;
}

size_t UsageStore::eventCount() const {
    std::unique_lock lock(mutex_);
    waitForReplay(lock);
    return content_->events.size();
}

std::vector<SessionUsageRecord> UsageStore::sortedSessionsLocked() const {
    std::vector<SessionUsageRecord> all;
    all.reserve(content_->sessions.size());
    for (const auto& [key, record] : content_->sessions) all.push_back(record);
    std::stable_sort(all.begin(), all.end(), [](const SessionUsageRecord& a, const SessionUsageRecord& b) {
        return a.lastActiveAt > b.lastActiveAt;
    });
    return all;
}

std::vector<SessionUsageRecord> UsageStore::recentSessions(size_t limit) const {
    std::unique_lock lock(mutex_);
    waitForReplay(lock);
    std::vector<const SessionUsageRecord*> all;
    all.reserve(content_->sessions.size());
    for (const auto& [key, record] : content_->sessions) all.push_back(&record);
    const size_t n = std::min(limit, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                      [](const SessionUsageRecord* a, const SessionUsageRecord* b) {
                          return a->lastActiveAt > b->lastActiveAt;
                      });
    std::vector<SessionUsageRecord> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(*all[i]);
    return out;
}

std::string UsageStore::exportPrivacySafeJSON() const {
    std::unique_lock lock(mutex_);
    waitForReplay(lock);
    try {
        const Date now = clock_->now();
        const Date start = startOfDay(now);
        const Date next = startOfNextDay(now);
        UsageSummary today = summarizeLocked([start, next](Date at) { return at >= start && at < next; });
        Json sessions = Json::array();
        for (const auto& record : sortedSessionsLocked()) sessions.push_back(record.toJson(DateEncoding::iso8601));
        Json payload = Json::object();
        payload["exportedAt"] = json::encodeDate(now, DateEncoding::iso8601);
        payload["schemaVersion"] = kSchemaVersion;
        payload["todaySummary"] = today.toJson();
        payload["sessions"] = std::move(sessions);
        payload["eventCount"] = static_cast<int64_t>(content_->events.size());
        // Member names sorted in every object (nlohmann::json keeps a sorted map).
        nlohmann::json sorted = nlohmann::json::parse(dumpJson(payload));
        return sorted.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "{}";
    }
}

} // namespace quorvel
