// Reading the usage file. It can hold 10^5 events and more, so it is decoded
// with simdjson's on-demand parser straight into the records; the rules are
// those of the records' own JSON readers (required keys, exact types, null as
// absent, unknown keys ignored, unknown agents refused).
#include <simdjson.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "Usage/UsageStore.h"

namespace quorvel {

namespace {

namespace od = simdjson::ondemand;

// `decodePadded` refuses buffers with less room than simdjson's padding, so decode's padding must
// be at least that large.
static_assert(UsageStore::kDecodePadding >= simdjson::SIMDJSON_PADDING);

// Both decoders catch this and treat the content as unreadable.
[[noreturn]] void fail(const char* what) { throw JsonDecodeError(what); }

std::string readString(od::value& v) {
    // A value that is not a string raises simdjson_error, which the decoders also treat as bad
    // content.
    std::string_view s = v.get_string();
    return std::string(s);
}

std::optional<std::string> readOptionalString(od::value& v) {
    // JSON null counts as absent.
    if (v.is_null()) return std::nullopt;
    return readString(v);
}

// A 64-bit integer; a float serves only when it is an exact integer in range.
int64_t readInt64(od::value& v) {
    od::number n = v.get_number();
    switch (n.get_number_type()) {
    // For example, 3 and 3.0 both give 3, while 3.5 fails.
    case od::number_type::signed_integer:
        return n.get_int64();
    case od::number_type::unsigned_integer: {
        uint64_t u = n.get_uint64();
        // An unsigned value above INT64_MAX, such as 9223372036854775808, fails.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) fail("integer out of range");
        return static_cast<int64_t>(u);
    }
    case od::number_type::floating_point_number: {
        double d = n.get_double();
        // The upper bound 2^63 is exclusive, because no int64 can hold it.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<int64_t>(d);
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
    // Any number type is read as a double; integers above 2^53 may lose precision.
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
    // An agent name unknown to `agentTypeFromRaw` rejects the whole record.
    if (!agent) fail("unknown AgentType");
    return *agent;
}

// The number is seconds since 2001, as Date takes it.
Date readDate(od::value& v) { return Date::fromSecondsSince2001(readDouble(v)); }

// A member's name. Names without escapes (all that the store writes) are
// viewed in place, which saves copying every name of every record.
std::string_view memberName(od::field& member) {
    od::raw_json_string raw = member.key();
    const char* start = raw.raw();
    const char* quote = start;
    // Scans the raw key up to its closing quote; at a backslash it falls back to simdjson's
    // unescaped copy.
    while (*quote != '"') {
        if (*quote == '\\') return member.unescaped_key();
        ++quote;
    }
    return std::string_view(start, static_cast<size_t>(quote - start));
}

UsageEvent readEvent(od::value value) {
    // One bit per required key; kAll, 31, means all five were seen.
    enum : unsigned { kId = 1, kAgent = 2, kSession = 4, kTimestamp = 8, kSource = 16, kAll = 31 };
    unsigned have = 0;
    UsageEvent e;
    od::object object = value.get_object();
    // Unknown keys fall through unread, and a repeated key overwrites the earlier value.
    for (od::field member : object) {
        std::string_view key = memberName(member);
        od::value v = member.value();
        if (key == "id") {
            e.id = readString(v);
            have |= kId;
        } else if (key == "agentType") {
            e.agentType = readAgent(v);
            have |= kAgent;
        } else if (key == "sessionId") {
            e.sessionId = readString(v);
            have |= kSession;
        } else if (key == "turnId") {
            e.turnId = readOptionalString(v);
        } else if (key == "modelId") {
            e.modelId = readOptionalString(v);
        } else if (key == "inputTokens") {
            e.inputTokens = readOptionalInt64(v);
        } else if (key == "outputTokens") {
            e.outputTokens = readOptionalInt64(v);
        } else if (key == "cachedTokens") {
            e.cachedTokens = readOptionalInt64(v);
        } else if (key == "cacheWriteTokens") {
            e.cacheWriteTokens = readOptionalInt64(v);
        } else if (key == "reasoningTokens") {
            e.reasoningTokens = readOptionalInt64(v);
        } else if (key == "totalTokens") {
            e.totalTokens = readOptionalInt64(v);
        } else if (key == "contextWindow") {
            e.contextWindow = readOptionalInt64(v);
        } else if (key == "costEstimateUSD") {
            e.costEstimateUSD = readOptionalDouble(v);
        } else if (key == "quotaRemainingPercent") {
            e.quotaRemainingPercent = readOptionalDouble(v);
        } else if (key == "timestamp") {
            e.timestamp = readDate(v);
            have |= kTimestamp;
        } else if (key == "source") {
            e.source = readString(v);
            have |= kSource;
        }
    }
    // Optional keys may be missing and keep their defaults.
    if (have != kAll) fail("usage event without a required key");
    return e;
}

SessionUsageRecord readSession(od::value value) {
    enum : unsigned {
        // The eleven required keys; kAll, 2047, is all eleven bits.
        kId = 1, kAgent = 2, kStarted = 4, kLast = 8, kDuration = 16, kTotal = 32, kInput = 64, kOutput = 128,
        kCached = 256, kCacheWrite = 512, kReasoning = 1024, kAll = 2047
    };
    unsigned have = 0;
    SessionUsageRecord r;
    od::object object = value.get_object();
    for (od::field member : object) {
        std::string_view key = memberName(member);
        od::value v = member.value();
        if (key == "id") {
            r.id = readString(v);
            have |= kId;
        } else if (key == "agentType") {
            r.agentType = readAgent(v);
            have |= kAgent;
        } else if (key == "modelId") {
            r.modelId = readOptionalString(v);
        } else if (key == "startedAt") {
            r.startedAt = readDate(v);
            have |= kStarted;
        } else if (key == "lastActiveAt") {
            r.lastActiveAt = readDate(v);
            have |= kLast;
        } else if (key == "durationSeconds") {
            r.durationSeconds = readDouble(v);
            have |= kDuration;
        } else if (key == "totalTokens") {
            r.totalTokens = readInt64(v);
            have |= kTotal;
        } else if (key == "inputTokens") {
            r.inputTokens = readInt64(v);
            have |= kInput;
        } else if (key == "outputTokens") {
            r.outputTokens = readInt64(v);
            have |= kOutput;
        } else if (key == "cachedTokens") {
            r.cachedTokens = readInt64(v);
            have |= kCached;
        } else if (key == "cacheWriteTokens") {
            r.cacheWriteTokens = readInt64(v);
            have |= kCacheWrite;
        } else if (key == "reasoningTokens") {
            r.reasoningTokens = readInt64(v);
            have |= kReasoning;
        } else if (key == "estimatedCostUSD") {
            r.estimatedCostUSD = readOptionalDouble(v);
        } else if (key == "contextWindow") {
            r.contextWindow = readOptionalInt64(v);
        } else if (key == "quotaRemainingPercent") {
            r.quotaRemainingPercent = readOptionalDouble(v);
        }
    }
    if (have != kAll) fail("session record without a required key");
    return r;
}

} // namespace

std::optional<UsageStore::DiskFormat> UsageStore::decodePadded(const char* data, size_t length, size_t capacity,
                                                               bool& legacy) {
    // Without room for the padding, the parser could read past the buffer, so the data is refused.
    if (capacity < length + simdjson::SIMDJSON_PADDING) return std::nullopt;
    try {
        od::parser parser;
        od::document doc = parser.iterate(data, length, capacity);
        od::object top = doc.get_object();
        DiskFormat format;
        bool haveEvents = false, haveSessions = false, haveKeys = false;
        // The current layout needs an integer version; without a usable one the
        // file is read as the legacy layout (which ignores that member).
        bool haveVersion = false;
        // Top-level members may come in any order; a repeated list replaces the earlier one, since
        // each branch clears before filling.
        for (od::field member : top) {
            std::string_view key = memberName(member);
            od::value v = member.value();
            if (key == "schemaVersion") {
                // A later schemaVersion decides: a string, or a non-integral number such as 2.5,
                // leaves the file read as legacy.
                haveVersion = false;
                od::json_type type = v.type();
                if (type == od::json_type::number) {
                    od::number n = v.get_number();
                    if (n.is_int64()) {
                        format.schemaVersion = n.get_int64();
                        haveVersion = true;
                    } else if (n.is_double()) {
                        double d = n.get_double();
                        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
                            d < 9223372036854775808.0) {
                            format.schemaVersion = static_cast<int64_t>(d);
                            haveVersion = true;
                        }
                    }
                }
            } else if (key == "events") {
                od::array array = v.get_array();
                // count_elements walks the array once, so the vector is reserved before the second
                // walk decodes it.
                size_t count = array.count_elements();
                format.events.clear();
                format.events.reserve(count);
                for (auto element : array) format.events.push_back(readEvent(element.value()));
                haveEvents = true;
            } else if (key == "sessions") {
                od::object sessions = v.get_object();
                format.sessions.clear();
                for (auto session : sessions) {
                    // Sessions are keyed by their unescaped member names; a repeated id keeps the
                    // last record.
                    std::string id(std::string_view(session.unescaped_key()));
                    format.sessions.insert_or_assign(std::move(id), readSession(session.value()));
                }
                haveSessions = true;
            } else if (key == "seenKeys") {
                od::array array = v.get_array();
                format.seenKeys.clear();
                for (auto element : array) {
                    std::string_view s = element.get_string();
                    format.seenKeys.emplace_back(s);
                }
                haveKeys = true;
            }
        }
        // Nothing may follow the top-level object.
        const char* rest = nullptr;
        // current_location succeeds only while input remains after the top-level object.
        if (doc.current_location().get(rest) == simdjson::SUCCESS) return std::nullopt;
        // All three lists are required in both layouts.
        if (!haveEvents || !haveSessions || !haveKeys) return std::nullopt;
        legacy = !haveVersion;
        // A legacy file is given the current version number, and the legacy flag tells the caller
        // how it was read.
        if (legacy) format.schemaVersion = kSchemaVersion;
        return format;
    } catch (const simdjson::simdjson_error& e) {
        // Running out of memory (or a file beyond the parser's reach) says
        // nothing about the content.
        if (e.error() == simdjson::MEMALLOC || e.error() == simdjson::CAPACITY) throw std::bad_alloc();
        // Any other parse error means the bytes are malformed, not that memory ran out.
        return std::nullopt;
    } catch (const JsonDecodeError&) {
        return std::nullopt;
    }
}

std::vector<UsageEvent> UsageStore::decodeJournal(const char* data, size_t length, size_t capacity, size_t& complete,
                                                  size_t& bad) {
    std::vector<UsageEvent> events;
    // complete ends as the offset just past the last newline read; for "A\nB" it is 2, and B is
    // neither decoded nor counted.
    complete = 0;
    bad = 0;
    if (capacity < length + simdjson::SIMDJSON_PADDING) return events;
    od::parser parser;
    size_t start = 0;
    while (start < length) {
        const char* newline = static_cast<const char*>(std::memchr(data + start, '\n', length - start));
        if (!newline) break;  // torn by a crash mid-append: never completed, never counted
        const size_t end = static_cast<size_t>(newline - data);
        size_t first = start;
        while (first < end && (data[first] == ' ' || data[first] == '\t' || data[first] == '\r')) ++first;
        // Lines of only spaces, tabs or carriage returns are skipped, yet still counted into
        // complete.
        if (first < end) {
            try {
                // The line's length stops before the newline, and its padding is the rest of the
                // caller's buffer past first.
                od::document doc = parser.iterate(data + first, end - first, capacity - first);
                UsageEvent e = readEvent(doc.get_value());
                const char* rest = nullptr;
                if (doc.current_location().get(rest) == simdjson::SUCCESS) ++bad;  // something follows
                else events.push_back(std::move(e));
            } catch (const simdjson::simdjson_error& e) {
                if (e.error() == simdjson::MEMALLOC) throw std::bad_alloc();
                // A malformed line counts as bad and is dropped; the lines after it are still
                // read.
                ++bad;
            } catch (const JsonDecodeError&) {
                ++bad;
            }
        }
        start = end + 1;
        // complete advances only when a newline has ended the line.
        complete = start;
    }
    return events;
}

std::optional<UsageStore::DiskFormat> UsageStore::decode(std::string_view bytes, bool& legacy) {
    std::string padded;
    // A string_view has no padding, so the bytes are copied into a buffer followed by
    // kDecodePadding zero bytes.
    padded.reserve(bytes.size() + kDecodePadding);
    padded.assign(bytes);
    padded.resize(bytes.size() + kDecodePadding, '\0');
    return decodePadded(padded.data(), bytes.size(), padded.size(), legacy);
}

} // namespace quorvel
