/*
 * Decodes hook events sent by agents' relays and encodes them back to JSON. parse refuses text
 * that holds a NUL and tries the hand-written FlatReader first; it falls back to the full JSON
 * reader and fromJson. Both routes fill one Members array, one WireValue per known key, and
 * eventFrom alone turns that array into a HookEvent. Optional members are read leniently and
 * dropped when they have the wrong type or are out of range, while agent and state must be
 * strings. toJson writes the fields back under the same wire names.
 */
#include "Hooks/HookEvent.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "Foundation/Numbers.h"
#include "Foundation/TextMatching.h"

namespace quorvel {

namespace {

// The texts a decoding failure reports (to the log and back to the sender).
constexpr const char* kNotInCorrectFormat = "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
constexpr const char* kMissing = "The data couldn\u2019t be read because it is missing.";

// Builds the id used when an event has no usable session id: the agent's raw name, a dash, then
// the pid or "default"; for example, pid 4242 gives "<raw name>-4242".
std::string fallbackSessionId(AgentType agent, std::optional<int32_t> pid) {
    std::string id(rawValue(agent));
    id += '-';
    id += pid ? formatInt(*pid) : std::string("default");
    return id;
}

// The keys an event reads, in one table: both readers fill a slot per key.
enum Key : size_t {
    // The order must match kKeyNames, because a Key indexes both that array and Members; kKeyCount
    // comes last and sizes the arrays.
    kSchema, kAgent, kState, kPid, kSessionId, kTimestamp, kCwd, kModel, kTurnId,
    kInputTokens, kOutputTokens, kCachedTokens, kReasoningTokens, kKeyCount
};
constexpr std::array<std::string_view, kKeyCount> kKeyNames{
    "schema", "agent", "state", "pid", "session_id", "timestamp", "cwd", "model", "turn_id",
    "input_tokens", "output_tokens", "cached_tokens", "reasoning_tokens"};
// The token counts the wire carries, by their slot.
constexpr std::array<std::pair<Key, std::optional<int64_t> TokenCounts::*>, 4> kTokenKeys{{
    {kInputTokens, &TokenCounts::inputTokens},
    {kOutputTokens, &TokenCounts::outputTokens},
    {kCachedTokens, &TokenCounts::cachedTokens},
    {kReasoningTokens, &TokenCounts::reasoningTokens},
}};
// Fails the build when the number of kTokenCountNames entries that have a hook name differs from
// the four slots in kTokenKeys.
static_assert([] {
    size_t withHookName = 0;
    for (const auto& c : kTokenCountNames) withHookName += c.hookName != nullptr;
    return withHookName == kTokenKeys.size();
}(), "every count the wire carries has a slot");

// Matches exactly, case included, against the thirteen names; both readers ignore any other
// member.
std::optional<Key> keyNamed(std::string_view name) {
    for (size_t i = 0; i < kKeyCount; ++i)
        if (kKeyNames[i] == name) return static_cast<Key>(i);
    return std::nullopt;
}

// One member's value, as far as the event tells JSON's types apart. A string
// is a view into the document or the parsed JSON it was read from.
struct WireValue {
    enum class Kind { absent, string, integer, unsignedInteger, floating, other };
    Kind kind = Kind::absent;   // absent: missing or null
    // Valid only while the parsed text or Json it points into is alive; eventFrom copies every
    // string it keeps.
    std::string_view text{};
    int64_t integer = 0;
    uint64_t unsignedInteger = 0;
    double floating = 0;
};
using Members = std::array<WireValue, kKeyCount>;

WireValue wireValue(const Json& v) {
    WireValue w;
    if (v.is_null()) return w;
    if (v.is_string()) {
        w.kind = WireValue::Kind::string;
        w.text = v.get_ref<const std::string&>();
    } else if (v.is_number_unsigned()) {
        w.kind = WireValue::Kind::unsignedInteger;
        w.unsignedInteger = v.get<uint64_t>();
    } else if (v.is_number_integer()) {
        w.kind = WireValue::Kind::integer;
        w.integer = v.get<int64_t>();
    } else if (v.is_number_float()) {
        w.kind = WireValue::Kind::floating;
        w.floating = v.get<double>();
    } else {
        // Covers any other JSON type, such as a boolean, array or object; every lenient reader
        // ignores these.
        w.kind = WireValue::Kind::other;
    }
    return w;
}

// A required name: a string, else the whole event fails.
std::string requiredName(const WireValue& v) {
    if (v.kind == WireValue::Kind::absent) throw HookEventDecodingError(kMissing);
    if (v.kind != WireValue::Kind::string) throw HookEventDecodingError(kNotInCorrectFormat);
    // Passed through text::lowercasedForMatching before lookup. A string that names no known agent
    // or state is not an error here; eventFrom maps it to a default.
    return text::lowercasedForMatching(v.text);
}

// An exact 64-bit integer, written as one or as a float that is one.
std::optional<int64_t> lenientInt64(const WireValue& v) {
    switch (v.kind) {
    case WireValue::Kind::unsignedInteger:
        // An unsigned value above INT64_MAX, such as 2^63, gives nothing instead of wrapping to a
        // negative number.
        if (v.unsignedInteger > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(v.unsignedInteger);
    case WireValue::Kind::integer: return v.integer;
    case WireValue::Kind::floating: return exactInt64(v.floating);
    default: return std::nullopt;
    }
}

std::optional<double> number(const WireValue& v) {
    switch (v.kind) {
    // Unsigned values beyond 2^53 are rounded to the nearest double.
    case WireValue::Kind::unsignedInteger: return static_cast<double>(v.unsignedInteger);
    case WireValue::Kind::integer: return static_cast<double>(v.integer);
    case WireValue::Kind::floating: return v.floating;
    default: return std::nullopt;
    }
}

std::optional<std::string> lenientString(const WireValue& v) {
    if (v.kind != WireValue::Kind::string) return std::nullopt;
    return std::string(v.text);
}

// The one place that turns the members into an event, whichever reader found them.
HookEvent eventFrom(const Members& m, Date now) {
    HookEvent e;
    // Schema is 1 when absent or not an exact integer. An unknown agent becomes custom and an
    // unknown state becomes unknown, but a missing or non-string agent or state throws.
    e.schema = lenientInt64(m[kSchema]).value_or(1);
    e.agent = agentTypeFromRaw(requiredName(m[kAgent])).value_or(AgentType::custom);
    e.state = agentStateFromRaw(requiredName(m[kState])).value_or(AgentState::unknown);
    // A pid outside the int32 range is dropped; for example, 3000000000 gives no pid, and without
    // a session id the session becomes "<agent>-default".
    if (auto pid = lenientInt64(m[kPid]);
        pid && *pid >= std::numeric_limits<int32_t>::min() && *pid <= std::numeric_limits<int32_t>::max())
        e.pid = static_cast<int32_t>(*pid);
    auto session = lenientString(m[kSessionId]);
    // An empty session id counts as missing. The fallback uses the agent after mapping, so an
    // unknown agent's id starts with custom's raw name.
    e.sessionId = session && !session->empty() ? std::move(*session) : fallbackSessionId(e.agent, e.pid);
    // Seconds since 1970; anything else (text, absent, a number too large to
    // be finite) is the moment of decoding.
    e.timestamp = now;
    if (auto seconds = number(m[kTimestamp]); seconds && std::isfinite(*seconds))
        e.timestamp = Date::fromSecondsSince1970(*seconds);
    e.cwd = lenientString(m[kCwd]);
    e.model = lenientString(m[kModel]);
    e.turnId = lenientString(m[kTurnId]);
    // Each wire count is taken as an exact int64 or left empty.
    for (const auto& [key, count] : kTokenKeys) e.*count = lenientInt64(m[key]);
    return e;
}

// The quick reader for the form relays write: one flat object whose strings
// are printable ASCII without escapes and whose numbers fit. Anything else
// (escapes, other bytes, nesting, a key given twice, a malformed document)
// is left to the full JSON reader: nullopt. What it accepts, it reads as the
// full reader would.
class FlatReader {
public:
    // Walks the text once between p_ and end_, and every string it yields is a view into the
    // input.
    explicit FlatReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    std::optional<Members> read() {
        Members members;
        std::array<bool, kKeyCount> seen{};
        skipSpace();
        if (!take('{')) return std::nullopt;
        skipSpace();
        if (!take('}')) {
            for (;;) {
                std::string_view name;
                // Names of unknown members are still parsed and their values checked but not
                // stored; an array or object value fails in number() and sends the document to the
                // full reader.
                if (!string(name)) return std::nullopt;
                skipSpace();
                if (!take(':')) return std::nullopt;
                skipSpace();
                WireValue value;
                if (!this->value(value)) return std::nullopt;
                if (auto key = keyNamed(name)) {
                    // A repeated known key gives nullopt instead of picking one value, which
                    // leaves the full reader's own rule to decide.
                    if (seen[*key]) return std::nullopt;
                    seen[*key] = true;
                    members[*key] = value;
                }
                skipSpace();
                if (take('}')) break;
                if (!take(',')) return std::nullopt;
                skipSpace();
            }
        }
        skipSpace();
        // Bytes after the closing brace, other than whitespace, reject the document here as well.
        if (p_ != end_) return std::nullopt;
        return members;
    }

private:
    bool take(char c) {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }

    void skipSpace() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool string(std::string_view& out) {
        if (!take('"')) return false;
        const char* begin = p_;
        for (; p_ != end_; ++p_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out = std::string_view(begin, static_cast<size_t>(p_ - begin));
                ++p_;
                return true;
            }
            // A control byte, non-ASCII byte or backslash ends the quick path, so no string
            // returned from here needs unescaping.
            if (c < 0x20 || c >= 0x80 || c == '\\') return false;
        }
        return false;
    }

    bool literal(std::string_view word) {
        if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    // JSON's number grammar; integers of up to 18 digits are read exactly
    // (signed when negative, as the full reader keeps them), others as a double.
    bool number(WireValue& out) {
        const char* begin = p_;
        const bool negative = take('-');
        const char* digits = p_;
        // A leading 0 takes no further digits, so "01" leaves "1" unread and the document then
        // fails on its structure.
        if (take('0')) {
        } else if (p_ != end_ && isDigit(*p_)) {
            while (p_ != end_ && isDigit(*p_)) ++p_;
        } else {
            return false;
        }
        const size_t integerDigits = static_cast<size_t>(p_ - digits);
        bool integral = true;
        if (take('.')) {
            integral = false;
            if (p_ == end_ || !isDigit(*p_)) return false;
            while (p_ != end_ && isDigit(*p_)) ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !isDigit(*p_)) return false;
            while (p_ != end_ && isDigit(*p_)) ++p_;
        }
        if (integral) {
            // Limiting to 18 digits keeps the magnitude below 10^18, which fits int64 without
            // overflow; a 19-digit integer such as 1000000000000000000 goes to the full reader.
            if (integerDigits > 18) return false;
            int64_t magnitude = 0;
            for (const char* d = digits; d != p_; ++d) magnitude = magnitude * 10 + (*d - '0');
            if (negative) {
                out.kind = WireValue::Kind::integer;
                // "-0" gives a signed 0: a negative number is stored as integer, a non-negative
                // one as unsignedInteger.
                out.integer = -magnitude;
            } else {
                out.kind = WireValue::Kind::unsignedInteger;
                out.unsignedInteger = static_cast<uint64_t>(magnitude);
            }
            return true;
        }
        double value = 0;
        // The parse starts at begin, so it includes the sign. An overflow such as 1e400, or any
        // unparsed tail, sends the document to the full reader.
        const auto [rest, error] = std::from_chars(begin, p_, value);
        if (error != std::errc() || rest != p_ || !std::isfinite(value)) return false;
        out.kind = WireValue::Kind::floating;
        out.floating = value;
        return true;
    }

    bool value(WireValue& out) {
        if (p_ == end_) return false;
        switch (*p_) {
        case '"':
            out.kind = WireValue::Kind::string;
            return string(out.text);
        case 't':
            // true and false are read as other, which every lenient member ignores; null is read
            // as absent.
            out.kind = WireValue::Kind::other;
            return literal("true");
        case 'f':
            out.kind = WireValue::Kind::other;
            return literal("false");
        case 'n':
            out.kind = WireValue::Kind::absent;
            return literal("null");
        default: return number(out);
        }
    }

    const char* p_;
    const char* const end_;
};

} // namespace

// Puts the error's numeric code into the message; for example, a value of 2 gives "error 2".
std::string describe(HookEventError error) {
    return "The operation couldn\u2019t be completed. (quorvel.HookEventError error " +
           formatInt(static_cast<int>(error)) + ".)";
}

// Only a missing session id gets the fallback; an empty one passed in Fields is kept as it is.
HookEvent::HookEvent(Fields f)
    : TokenCounts(f.tokens),
      schema(f.schema),
      agent(f.agent),
      sessionId(f.sessionId ? std::move(*f.sessionId) : fallbackSessionId(f.agent, f.pid)),
      state(f.state),
      timestamp(f.timestamp),
      pid(f.pid),
      cwd(std::move(f.cwd)),
      model(std::move(f.model)),
      turnId(std::move(f.turnId)) {}

HookEvent HookEvent::fromJson(const Json& j, Date now) {
    // Any top level that is not an object, such as an array or a number, fails with the format
    // message.
    if (!j.is_object()) throw HookEventDecodingError(kNotInCorrectFormat);
    Members members;
    for (size_t i = 0; i < kKeyCount; ++i)
        if (auto it = j.find(kKeyNames[i]); it != j.end()) members[i] = wireValue(*it);
    return eventFrom(members, now);
}

std::optional<HookEvent> HookEvent::parseFlat(std::string_view data, Date now) {
    std::optional<Members> members = FlatReader(data).read();
    // Without string agent and state members the quick path gives up, so the full path raises the
    // exact missing or format error.
    if (!members || members->at(kAgent).kind != WireValue::Kind::string ||
        members->at(kState).kind != WireValue::Kind::string)
        return std::nullopt;
    return eventFrom(*members, now);
}

HookEvent HookEvent::parse(std::string_view data, Date now) {
    // The JSON reader would stop at a NUL and accept what came before it.
    if (data.find('\0') != std::string_view::npos) throw HookEventDecodingError(kNotInCorrectFormat);
    if (auto event = parseFlat(data, now)) return std::move(*event);
    auto j = parseJson(data);
    // A document the JSON reader rejects fails with the format message.
    if (!j) throw HookEventDecodingError(kNotInCorrectFormat);
    return fromJson(*j, now);
}

Json HookEvent::toJson() const {
    double seconds = timestamp.secondsSince1970();
    // A non-finite timestamp cannot be written as a JSON number, so encoding throws.
    if (!std::isfinite(seconds)) throw HookEventEncodingError("The timestamp is not a finite number.");
    Json j = Json::object();
    j["schema"] = schema;
    j["agent"] = std::string(rawValue(agent));
    j["session_id"] = sessionId;
    j["state"] = std::string(rawValue(state));
    j["timestamp"] = seconds;
    // An empty optional writes no member, so parsing the output gives the same optional back as
    // empty.
    if (pid) j["pid"] = *pid;
    json::putOptional(j, "cwd", cwd);
    for (const auto& c : kTokenCountNames)
        if (c.hookName) json::putOptional(j, c.hookName, this->*c.member);
    json::putOptional(j, "model", model);
    json::putOptional(j, "turn_id", turnId);
    return j;
}

std::string HookEvent::toJsonData() const { return dumpJson(toJson()); }

std::string hookErrorReply(std::string_view description) {
    // Builds a one-line reply with ok set to false and the description as the error, ended by a
    // newline.
    return dumpJson(Json{{"ok", false}, {"error", std::string(description)}}) + '\n';
}

} // namespace quorvel
