// Reading and writing the usage file and its journal. The file can hold
// 10^6 events and more, so it is streamed both ways. Reading: read in windows, its top level walked here, and
// each record handed on its own to simdjson's on-demand parser, straight into
// the store's compact form. Neither the file's text nor a parse of all of it
// is ever held whole. The rules are those of the records' own JSON readers
// (required keys, exact types, null as absent, unknown keys ignored, unknown
// agents refused); the file as a whole must be one valid JSON object.
// Writing: records are written straight into the output (the same text as
// dumping their toJson()), without building a JSON value per record.
#include <simdjson.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <charconv>
#include <limits>
#include <type_traits>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Foundation/Numbers.h"
#include "Usage/UsageFileCodec.h"
#include "Usage/UsageStoreContent.h"

namespace quorvel {

namespace {

namespace od = simdjson::ondemand;

static_assert(UsageFileCodec::kDecodePadding >= simdjson::SIMDJSON_PADDING);

[[noreturn]] void fail(const char* what) { throw JsonDecodeError(what); }

// Views into the parser's buffer, valid until it parses the next record.
std::string_view readString(od::value& v) { return v.get_string(); }

std::optional<std::string_view> readOptionalString(od::value& v) {
    if (v.is_null()) return std::nullopt;
    return readString(v);
}

// A 64-bit integer; a float serves only when it is an exact integer in range.
int64_t readInt64(od::value& v) {
    od::number n = v.get_number();
    switch (n.get_number_type()) {
    case od::number_type::signed_integer:
        return n.get_int64();
    case od::number_type::unsigned_integer: {
        uint64_t u = n.get_uint64();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) fail("integer out of range");
        return static_cast<int64_t>(u);
    }
    case od::number_type::floating_point_number: {
        if (auto i = exactInt64(n.get_double())) return *i;
        fail("expected a 64-bit integer");
    }
    }
    fail("expected a number");
}

std::optional<int64_t> readOptionalInt64(od::value& v) {
    if (v.is_null()) return std::nullopt;
    return readInt64(v);
}

double readDouble(od::value& v) {
    od::number n = v.get_number();
    return n.as_double();
}

std::optional<double> readOptionalDouble(od::value& v) {
    if (v.is_null()) return std::nullopt;
    return readDouble(v);
}

AgentType readAgent(od::value& v) {
    std::string_view s = v.get_string();
    auto agent = agentTypeFromRaw(s);
    if (!agent) fail("unknown AgentType");
    return *agent;
}

Date readDate(od::value& v) { return Date::fromSecondsSince2001(readDouble(v)); }

// A member's name. Names without escapes (all that the store writes) are
// viewed in place, which saves copying every name of every record.
std::string_view memberName(od::field& member) {
    od::raw_json_string raw = member.key();
    const char* start = raw.raw();
    const char* quote = start;
    while (*quote != '"') {
        if (*quote == '\\') return member.unescaped_key();
        ++quote;
    }
    return std::string_view(start, static_cast<size_t>(quote - start));
}

// Reads an object's members one by one: `member(key, value)` reads one and
// says which of the `required` bits it stands for (0: optional or unknown).
template <class Member>
void readMembers(od::value value, unsigned required, const char* missing, Member member) {
    unsigned have = 0;
    for (od::field field : value.get_object()) {
        std::string_view key = memberName(field);
        od::value v = field.value();
        have |= member(key, v);
    }
    if (have != required) fail(missing);
}

detail::UsageEventView readEvent(od::value value) {
    enum : unsigned { kId = 1, kAgent = 2, kSession = 4, kTimestamp = 8, kSource = 16, kAll = 31 };
    detail::UsageEventView e;
    readMembers(value, kAll, "usage event without a required key", [&](std::string_view key, od::value& v) -> unsigned {
        if (key == "id") {
            e.id = readString(v);
            return kId;
        } else if (key == "agentType") {
            e.agentType = readAgent(v);
            return kAgent;
        } else if (key == "sessionId") {
            e.sessionId = readString(v);
            return kSession;
        } else if (key == "timestamp") {
            e.timestamp = readDate(v);
            return kTimestamp;
        } else if (key == "source") {
            e.source = readString(v);
            return kSource;
        } else if (key == "turnId") {
            e.turnId = readOptionalString(v);
        } else if (key == "modelId") {
            e.modelId = readOptionalString(v);
        } else if (const auto count = tokenCountNamed(key)) {
            e.*count = readOptionalInt64(v);
        } else if (key == "costEstimateUSD") {
            e.costEstimateUSD = readOptionalDouble(v);
        } else if (key == "quotaRemainingPercent") {
            e.quotaRemainingPercent = readOptionalDouble(v);
        }
        return 0;
    });
    return e;
}

// The index in kTokenTotalNames of the sum a member names, or -1.
int tokenTotalIndex(std::string_view key) {
    for (size_t i = 0; i < kTokenTotalNames.size(); ++i)
        if (key == kTokenTotalNames[i].name) return static_cast<int>(i);
    return -1;
}

SessionUsageRecord readSession(od::value value) {
    // The token sums take one bit each from kTotal on, in kTokenTotalNames' order.
    enum : unsigned { kId = 1, kAgent = 2, kStarted = 4, kLast = 8, kDuration = 16, kTotal = 32, kAll = 2047 };
    SessionUsageRecord r;
    readMembers(value, kAll, "session record without a required key", [&](std::string_view key, od::value& v) -> unsigned {
        if (const int sum = tokenTotalIndex(key); sum >= 0) {
            r.*kTokenTotalNames[static_cast<size_t>(sum)].member = readInt64(v);
            return kTotal << sum;
        } else if (key == "id") {
            r.id = std::string(readString(v));
            return kId;
        } else if (key == "agentType") {
            r.agentType = readAgent(v);
            return kAgent;
        } else if (key == "startedAt") {
            r.startedAt = readDate(v);
            return kStarted;
        } else if (key == "lastActiveAt") {
            r.lastActiveAt = readDate(v);
            return kLast;
        } else if (key == "durationSeconds") {
            r.durationSeconds = readDouble(v);
            return kDuration;
        } else if (key == "modelId") {
            const std::optional<std::string_view> model = readOptionalString(v);
            r.modelId = model ? std::optional<std::string>(*model) : std::nullopt;
        } else if (key == "estimatedCostUSD") {
            r.estimatedCostUSD = readOptionalDouble(v);
        } else if (key == "contextWindow") {
            r.contextWindow = readOptionalInt64(v);
        } else if (key == "quotaRemainingPercent") {
            r.quotaRemainingPercent = readOptionalDouble(v);
        }
        return 0;
    });
    return r;
}

// A scalar must read as the type it shows (`v`: a value, or a document that
// is one scalar).
template <class Value>
void validateScalar(Value& v, od::json_type type) {
    switch (type) {
    case od::json_type::string:
        (void)v.get_string().value();
        break;
    case od::json_type::number:
        (void)v.get_number().value();
        break;
    case od::json_type::boolean:
        (void)v.get_bool().value();
        break;
    case od::json_type::null:
        if (!v.is_null()) fail("invalid literal");
        break;
    default: break;  // containers are walked by validate()
    }
}

// Visits every value, so that a member the store does not use must still be
// valid JSON. `depth` counts the containers around `v`: the walk recurses once
// per level, so a file nesting deeper than any JSON the system reads is
// refused instead of exhausting the stack.
void validate(od::value v, int depth) {
    const od::json_type type = v.type();
    switch (type) {
    case od::json_type::object:
        if (depth >= kMaxJsonDepth) fail("nested too deeply");
        for (od::field member : v.get_object()) {
            std::string_view name = member.unescaped_key();
            (void)name;
            validate(member.value(), depth + 1);
        }
        break;
    case od::json_type::array:
        if (depth >= kMaxJsonDepth) fail("nested too deeply");
        for (auto element : v.get_array()) validate(element.value(), depth + 1);
        break;
    default: validateScalar(v, type);
    }
}

// The same for a member's value parsed on its own (inside the top-level
// object; a scalar there is no value).
void validate(od::document& doc) {
    const od::json_type type = doc.type();
    if (type == od::json_type::object || type == od::json_type::array)
        validate(doc.get_value(), 1);
    else
        validateScalar(doc, type);
}

// A text's raw bytes (no escapes) must be UTF-8 without control characters.
void checkRawText(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20) fail("control character in a text");
    if (!simdjson::validate_utf8(text.data(), text.size())) fail("invalid UTF-8");
}

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The bytes being read: a window over a descriptor that is refilled (and
// grown when one value does not fit), or bytes in memory. There is always
// room for the parser's padding after the bytes.
class Window {
public:
    Window(int fd, size_t size) : fd_(fd) {
        capacity_ = size;
        data_ = static_cast<char*>(detail::mapBlock(capacity_));
        owned_ = true;
    }
    // `data` has at least UsageFileCodec::kDecodePadding readable bytes after `length`.
    Window(const char* data, size_t length)
        : data_(const_cast<char*>(data)), end_(length), capacity_(length + UsageFileCodec::kDecodePadding) {
        eof_ = true;
        total_ = length;
    }
    ~Window() {
        if (owned_) detail::unmapBlock(data_, capacity_);
    }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Skips whitespace; the next byte, or -1 at the end of the input.
    int peek() {
        for (;;) {
            while (pos_ < end_ && isSpace(data_[pos_])) ++pos_;
            if (pos_ < end_) return static_cast<unsigned char>(data_[pos_]);
            if (!more()) return -1;
        }
    }
    void expect(char c) {
        if (peek() != static_cast<unsigned char>(c)) fail("unexpected character");
        ++pos_;
    }
    const char* cursor() const { return data_ + pos_; }
    // Bytes readable from `p` on, padding included.
    size_t room(const char* p) const { return static_cast<size_t>(data_ + capacity_ - p); }
    void advance(size_t n) { pos_ += n; }
    // The length of the JSON value at the cursor (after whitespace), all of
    // it in the window.
    size_t valueLength() {
        if (peek() < 0) fail("unexpected end");
        for (;;) {
            const size_t n = scanValue(data_ + pos_, data_ + end_);
            if (n > 0) return n;
            if (!more()) fail("unexpected end");
        }
    }
    static constexpr size_t kTooLong = SIZE_MAX - 1;
    // Lines longer than this are not held (lineLength() says kTooLong); the
    // window then never grows, whatever the input.
    void limitLines(size_t longest) { longestLine_ = longest; }
    // Reading stops (more() throws UsageFileCodec::ReadStopped) once `stop` is set.
    void stopWhen(const std::atomic<bool>* stop) { stop_ = stop; }
    // The length of the line at the cursor without its newline, SIZE_MAX
    // when the input ends before a newline, or kTooLong.
    size_t lineLength() {
        size_t searched = 0;
        for (;;) {
            const void* nl = std::memchr(data_ + pos_ + searched, '\n', end_ - pos_ - searched);
            if (nl) return static_cast<size_t>(static_cast<const char*>(nl) - (data_ + pos_));
            searched = end_ - pos_;
            if (searched >= longestLine_) return kTooLong;
            if (!more()) return SIZE_MAX;
        }
    }
    // Drops the line at the cursor and its newline, reading on without
    // keeping it: the bytes dropped, or UINT64_MAX when the input ends first.
    uint64_t skipLine() {
        uint64_t dropped = 0;
        for (;;) {
            const void* nl = std::memchr(data_ + pos_, '\n', end_ - pos_);
            if (nl) {
                const size_t n = static_cast<size_t>(static_cast<const char*>(nl) - (data_ + pos_)) + 1;
                pos_ += n;
                return dropped + n;
            }
            dropped += end_ - pos_;
            pos_ = end_;
            if (!more()) return UINT64_MAX;
        }
    }
    bool atEnd() {
        if (pos_ < end_) return false;
        return !more();
    }
    uint64_t total() const { return total_; }

private:
    // Reads more after what is there; false at the end of the input.
    bool more() {
        if (eof_) return false;
        if (stop_ && stop_->load(std::memory_order_relaxed)) throw UsageFileCodec::ReadStopped{};
        if (pos_ > 0) {
            std::memmove(data_, data_ + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        const size_t padding = UsageFileCodec::kDecodePadding;
        if (capacity_ - end_ < padding + 4096) {
            const size_t bigger = capacity_ * 2;
            char* grown = static_cast<char*>(detail::mapBlock(bigger));
            std::memcpy(grown, data_, end_);
            detail::unmapBlock(data_, capacity_);
            data_ = grown;
            capacity_ = bigger;
        }
        for (;;) {
            ssize_t n = ::read(fd_, data_ + end_, capacity_ - end_ - padding);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw UsageFileCodec::ReadFailure{errno};
            if (n == 0) {
                eof_ = true;
                return false;
            }
            end_ += static_cast<size_t>(n);
            total_ += static_cast<uint64_t>(n);
            std::memset(data_ + end_, 0, padding);
            return true;
        }
    }

    // The end of a string whose opening quote is before `p`, or nullptr.
    static const char* skipString(const char* p, const char* end) {
        while (p < end) {
            const char c = *p;
            if (c == '"') return p + 1;
            p += c == '\\' ? 2 : 1;
        }
        return nullptr;
    }
    // The end of the object or array at `p`, or nullptr when it does not end
    // before `end`. Sixteen bytes at a time: only quotes, backslashes and
    // brackets matter, and a record has a few dozen of them in hundreds of bytes.
    static const char* scanContainer(const char* p, const char* end) {
        size_t depth = 0;
        bool inString = false;
        const char* q = p;
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
        const __m128i openBrace = _mm_set1_epi8('{'), closeBrace = _mm_set1_epi8('}');
        const __m128i openBracket = _mm_set1_epi8('['), closeBracket = _mm_set1_epi8(']');
        bool skipNext = false;  // the byte after a backslash in a string
        while (end - q >= 16) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
            const __m128i brackets = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(chunk, openBrace), _mm_cmpeq_epi8(chunk, closeBrace)),
                _mm_or_si128(_mm_cmpeq_epi8(chunk, openBracket), _mm_cmpeq_epi8(chunk, closeBracket)));
            const __m128i quotes = _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash));
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(brackets, quotes)));
            if (skipNext) {
                mask &= ~1u;
                skipNext = false;
            }
            while (mask) {
                const unsigned i = static_cast<unsigned>(__builtin_ctz(mask));
                mask &= mask - 1;
                const char c = q[i];
                if (inString) {
                    if (c == '"') {
                        inString = false;
                    } else if (c == '\\') {
                        if (i == 15) skipNext = true;
                        else mask &= ~(1u << (i + 1));
                    }
                } else if (c == '"') {
                    inString = true;
                } else if (c == '{' || c == '[') {
                    ++depth;
                } else if (c == '}' || c == ']') {
                    if (--depth == 0) return q + i + 1;
                }
            }
            q += 16;
        }
        if (skipNext) ++q;
#endif
        while (q < end) {
            const char c = *q;
            if (inString) {
                if (c == '"') inString = false;
                else if (c == '\\') ++q;
            } else if (c == '"') {
                inString = true;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) return q + 1;
            }
            ++q;
        }
        return nullptr;
    }
    // The length of the value at `p`, or 0 when it does not end before `end`.
    // Brackets are only counted here; the parser checks the value itself.
    static size_t scanValue(const char* p, const char* end) {
        const char first = *p;
        if (first == '"') {
            const char* q = skipString(p + 1, end);
            return q ? static_cast<size_t>(q - p) : 0;
        }
        if (first == '{' || first == '[') {
            const char* q = scanContainer(p, end);
            return q ? static_cast<size_t>(q - p) : 0;
        }
        if (first == '}' || first == ']' || first == ',' || first == ':') fail("a value was expected");
        const char* q = p;
        while (q < end && !isSpace(*q) && *q != ',' && *q != '}' && *q != ']') ++q;
        return q < end ? static_cast<size_t>(q - p) : 0;
    }

    int fd_ = -1;
    char* data_ = nullptr;
    size_t pos_ = 0;
    size_t end_ = 0;
    size_t capacity_ = 0;
    bool eof_ = false;
    bool owned_ = false;
    uint64_t total_ = 0;
    size_t longestLine_ = SIZE_MAX;
    const std::atomic<bool>* stop_ = nullptr;
};

// Starts parsing the value [p, p + n) on its own.
od::document parseValue(od::parser& parser, const Window& window, const char* p, size_t n) {
    return parser.iterate(p, n, window.room(p));
}

// The text of a string value [p, p + n) (quotes included): viewed in place
// when it has no escapes, else unescaped by the parser (valid until it parses
// the next value).
std::string_view textOf(od::parser& parser, const Window& window, const char* p, size_t n) {
    if (n < 2 || p[0] != '"') fail("expected a text");
    std::string_view raw(p + 1, n - 2);
    if (raw.find('\\') == std::string_view::npos) {
        checkRawText(raw);
        return raw;
    }
    od::document doc = parseValue(parser, window, p, n);
    return doc.get_string();
}

// Calls `each(p, n)` for every element of the array at the cursor.
template <class Each>
void forEachElement(Window& w, Each each) {
    w.expect('[');
    if (w.peek() == ']') {
        w.advance(1);
        return;
    }
    for (;;) {
        const size_t n = w.valueLength();
        each(w.cursor(), n);
        w.advance(n);
        const int c = w.peek();
        w.advance(1);
        if (c == ',') continue;
        if (c == ']') return;
        fail("expected , or ]");
    }
}

// Walks the file's top level, handing what it finds to the sink. True when
// the file holds the three required members; throws JsonDecodeError and
// simdjson errors when it is not valid.
template <class Sink>
bool decodeStream(Window& w, Sink& sink, bool& legacy, int64_t& version) {
    od::parser parser;
    bool haveEvents = false, haveSessions = false, haveKeys = false;
    // The current layout needs an integer version; without a usable one the
    // file is read as the legacy layout (which ignores that member).
    bool haveVersion = false;
    version = UsageFileCodec::kSchemaVersion;
    w.expect('{');
    if (w.peek() == '}') {
        w.advance(1);
    } else {
        for (;;) {
            if (w.peek() != '"') fail("expected a member name");
            const size_t nameLength = w.valueLength();
            const std::string name(textOf(parser, w, w.cursor(), nameLength));
            w.advance(nameLength);
            w.expect(':');
            if (name == "events") {
                if (w.peek() != '[') fail("events: expected an array");
                sink.beginEvents();
                forEachElement(w, [&](const char* p, size_t n) {
                    od::document doc = parseValue(parser, w, p, n);
                    sink.event(readEvent(doc.get_value()));
                });
                sink.endEvents();
                haveEvents = true;
            } else if (name == "sessions") {
                sink.beginSessions();
                w.expect('{');
                if (w.peek() == '}') {
                    w.advance(1);
                } else {
                    for (;;) {
                        if (w.peek() != '"') fail("expected a session id");
                        const size_t idLength = w.valueLength();
                        std::string id(textOf(parser, w, w.cursor(), idLength));
                        w.advance(idLength);
                        w.expect(':');
                        const size_t n = w.valueLength();
                        od::document doc = parseValue(parser, w, w.cursor(), n);
                        sink.session(std::move(id), readSession(doc.get_value()));
                        w.advance(n);
                        const int c = w.peek();
                        w.advance(1);
                        if (c == ',') continue;
                        if (c == '}') break;
                        fail("expected , or }");
                    }
                }
                haveSessions = true;
            } else if (name == "seenKeys") {
                if (w.peek() != '[') fail("seenKeys: expected an array");
                sink.beginKeys();
                forEachElement(w, [&](const char* p, size_t n) { sink.key(textOf(parser, w, p, n)); });
                haveKeys = true;
            } else {
                const size_t n = w.valueLength();
                od::document doc = parseValue(parser, w, w.cursor(), n);
                if (name == "schemaVersion") {
                    haveVersion = false;
                    if (doc.type() == od::json_type::number) {
                        od::number number = doc.get_number();
                        if (number.is_int64()) {
                            version = number.get_int64();
                            haveVersion = true;
                        } else if (number.is_double()) {
                            if (auto whole = exactInt64(number.get_double())) {
                                version = *whole;
                                haveVersion = true;
                            }
                        }
                    } else {
                        validate(doc);
                    }
                } else {
                    validate(doc);
                }
                w.advance(n);
            }
            const int c = w.peek();
            w.advance(1);
            if (c == ',') continue;
            if (c == '}') break;
            fail("expected , or }");
        }
    }
    // Nothing may follow the top-level object.
    if (w.peek() != -1) fail("trailing content");
    if (!haveEvents || !haveSessions || !haveKeys) return false;
    legacy = !haveVersion;
    if (legacy) version = UsageFileCodec::kSchemaVersion;
    return true;
}

// Runs the walk, telling bytes that are not a usage file (false) from a lack
// of memory (std::bad_alloc).
template <class Sink>
bool decodeChecked(Window& w, Sink& sink, bool& legacy, int64_t& version) {
    try {
        return decodeStream(w, sink, legacy, version);
    } catch (const simdjson::simdjson_error& e) {
        // Running out of memory (or a record beyond the parser's reach) says
        // nothing about the content.
        if (e.error() == simdjson::MEMALLOC || e.error() == simdjson::CAPACITY) throw std::bad_alloc();
        return false;
    } catch (const JsonDecodeError&) {
        return false;
    }
}

// Full records, for decode().
struct DiskFormatSink {
    UsageFileCodec::DiskFormat& format;
    void beginEvents() { format.events.clear(); }
    void event(const detail::UsageEventView& e) { format.events.push_back(e.toEvent()); }
    void endEvents() {}
    void beginSessions() { format.sessions.clear(); }
    void session(std::string id, SessionUsageRecord record) {
        format.sessions.insert_or_assign(std::move(id), std::move(record));
    }
    void beginKeys() { format.seenKeys.clear(); }
    void key(std::string_view key) { format.seenKeys.emplace_back(key); }
};

// The store's compact form. Keys are matched against the events' own keys as
// they come (a file key that is an event's key costs nothing more); a file
// whose keys come before its events, or that repeats a member, is read again
// with its keys kept aside until the end.
struct ContentSink {
    struct Again {};
    detail::StoreContent& content;
    bool keysLast;  // keep the keys aside until the end
    bool eventsSeen = false;
    bool keysSeen = false;
    std::vector<std::string> keys;
    size_t next = 0;  // the event whose key the next file key likely is
    std::string expected;
    static constexpr size_t kAhead = 4;
    uint64_t pending[kAhead] = {};
    std::string scratch;

    void beginEvents() {
        if (!keysLast && (eventsSeen || keysSeen)) throw Again{};
        content.clearEvents();
        eventsSeen = true;
    }
    void event(const detail::UsageEventView& e) {
        const size_t index = content.append(e);
        if (keysLast) return;
        // Indexed a few events later, its slot fetched meanwhile: the table is
        // too large for the caches, and waiting for each slot in turn costs.
        scratch.clear();
        content.appendKey(scratch, content.events[index]);
        const uint64_t hash = detail::StoreContent::hashKey(scratch);
        content.keys.prefetch(hash);
        if (index >= kAhead) content.indexEvent(index - kAhead, pending[index % kAhead]);
        pending[index % kAhead] = hash;
    }
    void endEvents() {
        if (keysLast) return;
        const size_t n = content.events.size();
        for (size_t i = n > kAhead ? n - kAhead : 0; i < n; ++i) content.indexEvent(i, pending[i % kAhead]);
    }
    void beginSessions() { content.sessions.clear(); }
    void session(std::string id, SessionUsageRecord record) {
        content.sessions.insert_or_assign(std::move(id), std::move(record));
    }
    void beginKeys() {
        if (!keysLast && (!eventsSeen || keysSeen)) throw Again{};
        keys.clear();
        keysSeen = true;
    }
    void key(std::string_view key) {
        if (keysLast) {
            keys.emplace_back(key);
            return;
        }
        // The store writes the keys in the order of the events that own them:
        // the next such event's key is tried first, without a look-up.
        while (next < content.events.size() && !(content.events[next].flags & detail::StoredEvent::kOwnsKey)) ++next;
        if (next < content.events.size()) {
            expected.clear();
            content.appendKey(expected, content.events[next]);
            if (expected == key) {
                ++next;
                return;
            }
        }
        content.addKey(key);
    }
    void finish() {
        if (!keysLast) return;
        for (size_t i = 0; i < content.events.size(); ++i) content.indexEvent(i);
        for (const auto& key : keys) content.addKey(key);
        keys.clear();
    }
};

// Lines of a journal: the events of the complete ones to `apply`.
template <class Apply>
UsageFileCodec::JournalLines journalLines(Window& w, Apply apply) {
    od::parser parser;
    uint64_t complete = 0;
    size_t bad = 0;
    while (!w.atEnd()) {
        const size_t length = w.lineLength();
        if (length == SIZE_MAX) break;  // torn by a crash mid-append: never completed, never counted
        if (length == Window::kTooLong) {
            // No event is that long (a region of garbage, a file of NULs):
            // skipped without being held. Without a newline after it, it
            // is no more part of the complete lines than a torn one.
            ++bad;
            const uint64_t dropped = w.skipLine();
            if (dropped == UINT64_MAX) break;
            complete += dropped;
            continue;
        }
        const char* line = w.cursor();
        size_t first = 0;
        while (first < length && (line[first] == ' ' || line[first] == '\t' || line[first] == '\r')) ++first;
        if (first < length) {
            try {
                od::document doc = parseValue(parser, w, line + first, length - first);
                detail::UsageEventView e = readEvent(doc.get_value());
                const char* rest = nullptr;
                if (doc.current_location().get(rest) == simdjson::SUCCESS) ++bad;  // something follows
                else apply(e);
            } catch (const simdjson::simdjson_error& e) {
                if (e.error() == simdjson::MEMALLOC) throw std::bad_alloc();
                ++bad;
            } catch (const JsonDecodeError&) {
                ++bad;
            }
        }
        w.advance(length + 1);
        complete += length + 1;
    }
    return {complete, bad};
}

// MARK: Encoding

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
    for (const auto& c : kTokenCountNames) putOptional(out, c.name, e.*c.member);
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
    for (const auto& t : kTokenTotalNames) {
        putMember(out, t.name);
        putNumber(out, r.*t.member);
    }
    putOptional(out, "estimatedCostUSD", r.estimatedCostUSD);
    putOptional(out, "contextWindow", r.contextWindow);
    putOptional(out, "quotaRemainingPercent", r.quotaRemainingPercent);
    out += '}';
}

// Writes the whole of `c` as the usage file's JSON: the events, the session
// records, then each event's own key and the keys kept without an event. In
// chunks of about 64 KiB; the bytes handed to `out`.
uint64_t writeStoreFile(PieceWriter& out, const detail::StoreContent& c) {
    uint64_t written = 0;
    out.put("{\"schemaVersion\":1,\"events\":[");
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
    auto separate = [&] {
        if (!first) chunk += ',';
        first = false;
    };
    char id[36];
    c.events.forEach([&](const detail::StoredEvent& e) {
        separate();
        putEvent(chunk, c.view(e, id));
        spill();
    });
    chunk += "],\"sessions\":{";
    first = true;
    for (const auto& [key, record] : c.sessions) {
        separate();
        putText(chunk, key);
        chunk += ':';
        putSession(chunk, record);
        spill();
    }
    chunk += "},\"seenKeys\":[";
    first = true;
    std::string key;
    c.events.forEach([&](const detail::StoredEvent& e) {
        if (!(e.flags & detail::StoredEvent::kOwnsKey)) return;
        separate();
        key.clear();
        c.appendKey(key, e);
        putText(chunk, key);
        spill();
    });
    for (const auto ref : c.extraKeys) {
        separate();
        putText(chunk, c.texts.view(ref));
        spill();
    }
    chunk += "]}";
    out.put(chunk);
    return written + chunk.size();
}

} // namespace

std::optional<UsageFileCodec::DecodedFile> UsageFileCodec::decodeFile(int fd, size_t sizeHint) {
    constexpr size_t kWindow = 4u << 20;
    auto stored = std::make_unique<detail::StoreContent>();
    detail::StoreContent& content = *stored;
    for (bool keysLast : {false, true}) {
        if (keysLast) {
            if (::lseek(fd, 0, SEEK_SET) != 0) throw ReadFailure{errno};
            content = detail::StoreContent();
        }
        // About 500 bytes of file per event and its key.
        content.keys.reserve(sizeHint / 500 + 16);
        Window window(fd, kWindow);
        ContentSink sink{content, keysLast};
        try {
            FileLayout layout;
            const bool ok = decodeChecked(window, sink, layout.legacy, layout.version);
            if (!ok) return std::nullopt;
            layout.bytes = window.total();
            sink.finish();
            return DecodedFile{layout, std::move(stored)};
        } catch (const ContentSink::Again&) {
        }
    }
    return std::nullopt;
}

std::optional<UsageFileCodec::Decoded> UsageFileCodec::decode(std::string_view bytes) {
    std::string padded;
    padded.reserve(bytes.size() + kDecodePadding);
    padded.assign(bytes);
    padded.resize(bytes.size() + kDecodePadding, '\0');
    Window window(padded.data(), bytes.size());
    Decoded decoded;
    DiskFormatSink sink{decoded.format};
    int64_t version = kSchemaVersion;
    if (!decodeChecked(window, sink, decoded.legacy, version)) return std::nullopt;
    decoded.format.schemaVersion = version;
    return decoded;
}

UsageFileCodec::JournalLines UsageFileCodec::readJournal(int fd, const std::function<void(const UsageEvent&)>& apply,
                                                 const std::atomic<bool>* stop) {
    Window window(fd, kMaxJournalLine + kDecodePadding + 8192);
    window.limitLines(kMaxJournalLine);
    window.stopWhen(stop);
    return journalLines(window, [&](const detail::UsageEventView& e) { apply(e.toEvent()); });
}

UsageFileCodec::DecodedJournal UsageFileCodec::decodeJournal(const char* data, size_t length, size_t capacity) {
    DecodedJournal decoded;
    if (capacity < length + kDecodePadding) return decoded;
    Window window(data, length);
    decoded.lines = journalLines(window, [&](const detail::UsageEventView& e) { decoded.events.push_back(e.toEvent()); });
    return decoded;
}

void UsageFileCodec::appendJournalLine(std::string& out, const UsageEvent& event) {
    putEvent(out, detail::UsageEventView::of(event));
    out += '\n';
}

UsageFileCodec::Written UsageFileCodec::writeFile(int fd, const detail::StoreContent& content) {
    PieceWriter out(fd);
    const uint64_t bytes = writeStoreFile(out, content);
    if (!out.finish()) return {0, out.error()};
    return {bytes, 0};
}

} // namespace quorvel
