#pragma once
// Reading the values of one agent log line parsed with simdjson's DOM: texts
// and whole numbers as the usage readers take them (anything else is absent).
#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Numbers.h"

namespace quorvel::usage_detail {

inline std::optional<simdjson::dom::object> objectAt(simdjson::dom::object parent, std::string_view key) {
    simdjson::dom::object value;
    if (parent.at_key(key).get(value) != simdjson::SUCCESS) return std::nullopt;
    return value;
}

inline std::optional<std::string_view> textAt(simdjson::dom::object parent, std::string_view key) {
    std::string_view value;
    if (parent.at_key(key).get(value) != simdjson::SUCCESS) return std::nullopt;
    return value;
}

// A number with a whole value that fits a signed 64-bit integer (5 and 5.0 alike).
inline std::optional<int64_t> wholeNumberAt(simdjson::dom::object parent, std::string_view key) {
    simdjson::dom::element element;
    if (parent.at_key(key).get(element) != simdjson::SUCCESS) return std::nullopt;
    switch (element.type()) {
    case simdjson::dom::element_type::INT64:
        return element.get_int64().value_unsafe();
    case simdjson::dom::element_type::UINT64:
        return std::nullopt;  // above the signed range
    case simdjson::dom::element_type::DOUBLE: {
        return exactInt64(element.get_double().value_unsafe());
    }
    default:
        return std::nullopt;
    }
}

// Any number, as a double.
inline std::optional<double> numberAt(simdjson::dom::object parent, std::string_view key) {
    simdjson::dom::element element;
    if (parent.at_key(key).get(element) != simdjson::SUCCESS) return std::nullopt;
    switch (element.type()) {
    case simdjson::dom::element_type::INT64:
        return static_cast<double>(element.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64:
        return static_cast<double>(element.get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE:
        return element.get_double().value_unsafe();
    default:
        return std::nullopt;
    }
}

// a + b + ..., absent counts as 0; nothing when the sum leaves the 64-bit range.
inline std::optional<int64_t> checkedSum(std::initializer_list<std::optional<int64_t>> counts) {
    int64_t sum = 0;
    for (const auto& c : counts)
        if (c && __builtin_add_overflow(sum, *c, &sum)) return std::nullopt;
    return sum;
}

} // namespace quorvel::usage_detail
