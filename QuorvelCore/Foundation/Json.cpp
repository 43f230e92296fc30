/*
 * Parses text with a nesting limit, dumps values, and offers typed readers and writers for object
 * keys. Required readers throw JsonDecodeError with the key's name, and optional readers treat a
 * missing key and null the same. Writers leave out absent values and write non-finite doubles as 0
 * or not at all. The date helpers switch between ISO-8601 text and seconds since 2001.
 */
#include "Foundation/Json.h"

#include <cmath>
#include <limits>

#include "Foundation/Numbers.h"

namespace quorvel {

// Scans the raw text without parsing it, counting brackets outside strings. "[[1]]" with maxDepth
// 1 stops at the second "[", and brackets inside a string such as "[[" are not counted.
bool jsonNestsDeeperThan(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the character after a backslash so that \" does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            if (++depth > maxDepth) return true;
            break;
        case ']':
        case '}':
            --depth;
            break;
        default: break;
        }
    }
    return false;
}

// Too-deep nesting and syntax errors both give nullopt. With exceptions off, nlohmann returns a
// discarded value rather than throwing.
std::optional<Json> parseJson(std::string_view text, int maxDepth) {
    if (jsonNestsDeeperThan(text, maxDepth)) return std::nullopt;
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// Invalid UTF-8 is written as U+FFFD instead of throwing.
std::string dumpJson(const Json& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

namespace json {

namespace {
// Builds messages of the form "Key 'name': missing".
[[noreturn]] void fail(const char* key, const char* what) {
    throw JsonDecodeError(std::string("Key '") + key + "': " + what);
}
} // namespace

// The unsigned case is tested first because nlohmann's is_number_integer is also true for unsigned
// values. 9223372036854775808 therefore gives nullopt rather than a wrapped negative number.
std::optional<int64_t> asInt64(const Json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    // A float serves an integer only when it is one exactly.
    if (v.is_number_float()) return exactInt64(v.get<double>());
    return std::nullopt;
}

// Integer kinds are converted to double as well.
std::optional<double> asDouble(const Json& v) {
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
}

// Throws when o is not an object or lacks the key. The reference it returns points into o and
// lives as long as o does.
const Json& require(const Json& o, const char* key) {
    if (!o.is_object()) throw JsonDecodeError("Expected an object");
    auto it = o.find(key);
    if (it == o.end()) fail(key, "missing");
    return *it;
}

std::string requireString(const Json& o, const char* key) {
    const Json& v = require(o, key);
    if (!v.is_string()) fail(key, "expected a string");
    return v.get<std::string>();
}

bool requireBool(const Json& o, const char* key) {
    const Json& v = require(o, key);
    if (!v.is_boolean()) fail(key, "expected a Boolean");
    return v.get<bool>();
}

int64_t requireInt64(const Json& o, const char* key) {
    auto r = asInt64(require(o, key));
    if (!r) fail(key, "expected a 64-bit integer");
    return *r;
}

double requireDouble(const Json& o, const char* key) {
    auto r = asDouble(require(o, key));
    if (!r) fail(key, "expected a number");
    return *r;
}

Date requireDate2001(const Json& o, const char* key) { return Date::fromSecondsSince2001(requireDouble(o, key)); }

// A non-finite date is written as 0 seconds since 2001.
Json encodeDate(Date date, DateEncoding encoding) {
    if (encoding == DateEncoding::iso8601) return date.iso8601();
    double s = date.secondsSince2001();
    return std::isfinite(s) ? s : 0.0;
}

// A non-string value and unparsable text give the same message.
Date requireDate(const Json& o, const char* key, DateEncoding encoding) {
    if (encoding == DateEncoding::secondsSince2001) return requireDate2001(o, key);
    const Json& v = require(o, key);
    if (!v.is_string()) fail(key, "expected an ISO-8601 date");
    auto d = Date::parseISO8601(v.get<std::string>());
    if (!d) fail(key, "expected an ISO-8601 date");
    return *d;
}

// Only a missing key or null counts as absent. A present but malformed date still throws through
// requireDate.
std::optional<Date> optionalDate(const Json& o, const char* key, DateEncoding encoding) {
    if (!o.is_object()) throw JsonDecodeError("Expected an object");
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::nullopt;
    return requireDate(o, key, encoding);
}

namespace {
const Json* present(const Json& o, const char* key) {
    if (!o.is_object()) throw JsonDecodeError("Expected an object");
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    return &*it;
}
} // namespace

std::optional<std::string> optionalString(const Json& o, const char* key) {
    const Json* v = present(o, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) fail(key, "expected a string");
    return v->get<std::string>();
}

std::optional<bool> optionalBool(const Json& o, const char* key) {
    const Json* v = present(o, key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) fail(key, "expected a Boolean");
    return v->get<bool>();
}

std::optional<int64_t> optionalInt64(const Json& o, const char* key) {
    const Json* v = present(o, key);
    if (!v) return std::nullopt;
    auto r = asInt64(*v);
    if (!r) fail(key, "expected a 64-bit integer");
    return r;
}

std::optional<double> optionalDouble(const Json& o, const char* key) {
    const Json* v = present(o, key);
    if (!v) return std::nullopt;
    auto r = asDouble(*v);
    if (!r) fail(key, "expected a number");
    return r;
}

std::optional<Date> optionalDate2001(const Json& o, const char* key) {
    auto d = optionalDouble(o, key);
    if (!d) return std::nullopt;
    return Date::fromSecondsSince2001(*d);
}

// Reads every name in kTokenCountNames into its member of TokenCounts as an optional 64-bit
// integer.
TokenCounts optionalTokenCounts(const Json& o) {
    TokenCounts counts;
    for (const auto& c : kTokenCountNames) counts.*c.member = optionalInt64(o, c.name);
    return counts;
}

void putOptional(Json& o, const char* key, const std::optional<std::string>& v) {
    if (v) o[key] = *v;
}
void putOptional(Json& o, const char* key, const std::optional<int64_t>& v) {
    if (v) o[key] = *v;
}
void putOptional(Json& o, const char* key, const std::optional<double>& v) {
    // A non-finite double is left out, whereas putDouble writes it as 0.
    if (v && std::isfinite(*v)) o[key] = *v;
}
void putDouble(Json& o, const char* key, double v) { o[key] = std::isfinite(v) ? v : 0.0; }
void putTokenCounts(Json& o, const TokenCounts& counts) {
    for (const auto& c : kTokenCountNames) putOptional(o, c.name, counts.*c.member);
}

} // namespace json
} // namespace quorvel
