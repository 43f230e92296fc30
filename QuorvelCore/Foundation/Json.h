#pragma once
// JSON over nlohmann::ordered_json (key order stays as written) with strict,
// typed readers: a wrong type fails the read of the enclosing record.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Foundation/Date.h"
#include "Foundation/TokenCounts.h"

namespace quorvel {

using Json = nlohmann::ordered_json;

// How a record's dates are written: the coder's default form (seconds since
// 2001-01-01 as a number) or ISO-8601 text in UTC.
enum class DateEncoding { secondsSince2001, iso8601 };

// Raised by the decoders of the system's records.
class JsonDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Deepest nesting of arrays and objects accepted in any document read from a
// file or a socket. The system's own formats need a handful of levels; a deeper
// document is malformed (a very deep one would exhaust the stack when copied,
// compared or written back).
inline constexpr int kMaxJsonDepth = 128;

// Whether text nests arrays/objects deeper than maxDepth (text in strings is
// skipped). A linear scan, without parsing.
bool jsonNestsDeeperThan(std::string_view text, int maxDepth);

// Parses text; nullopt for invalid JSON or JSON nested deeper than maxDepth.
// Never throws.
std::optional<Json> parseJson(std::string_view text, int maxDepth = kMaxJsonDepth);
// Serialises; invalid UTF-8 in strings is replaced rather than thrown on.
// indent < 0 gives the compact form.
std::string dumpJson(const Json& value, int indent = -1);

namespace json {

const Json& require(const Json& object, const char* key);
std::string requireString(const Json& object, const char* key);
bool requireBool(const Json& object, const char* key);
int64_t requireInt64(const Json& object, const char* key);
double requireDouble(const Json& object, const char* key);
// Dates in the coder's form: seconds since 2001-01-01 as a number.
Date requireDate2001(const Json& object, const char* key);

Json encodeDate(Date date, DateEncoding encoding);
// Reads either form: a number (seconds since 2001) or, for iso8601, an ISO-8601 text.
Date requireDate(const Json& object, const char* key, DateEncoding encoding);
std::optional<Date> optionalDate(const Json& object, const char* key, DateEncoding encoding);

// Missing key or null gives nullopt; a value of another type throws.
std::optional<std::string> optionalString(const Json& object, const char* key);
std::optional<bool> optionalBool(const Json& object, const char* key);
std::optional<int64_t> optionalInt64(const Json& object, const char* key);
std::optional<double> optionalDouble(const Json& object, const char* key);
std::optional<Date> optionalDate2001(const Json& object, const char* key);
// Each count under its record name (kTokenCountNames), read as optionalInt64.
TokenCounts optionalTokenCounts(const Json& object);

// Value conversions (throw JsonDecodeError on a wrong type).
std::optional<int64_t> asInt64(const Json& value);   // nullopt when not an exact 64-bit integer
std::optional<double> asDouble(const Json& value);   // nullopt when not a number

// Writers that leave the key out when the value is absent (or not finite).
void putOptional(Json& object, const char* key, const std::optional<std::string>& value);
void putOptional(Json& object, const char* key, const std::optional<int64_t>& value);
void putOptional(Json& object, const char* key, const std::optional<double>& value);
void putDouble(Json& object, const char* key, double value);
// Each present count under its record name, in the table's order.
void putTokenCounts(Json& object, const TokenCounts& counts);

} // namespace json
} // namespace quorvel
