#pragma once
// The number of cases of an enumeration whose cases run 0, 1, 2, … without
// gaps, known to the compiler: tables indexed by such an enumeration are
// checked against it with static_assert, so a case added without its row
// does not build.
#include <array>
#include <cstddef>
#include <string_view>

namespace quorvel {

namespace enumcount {

// Whether V is one of its enumeration's named cases. GCC and Clang write a
// case by name in the function's signature and any other value as a cast,
// "(E)9".
template <auto V>
constexpr bool isNamedCase() {
    constexpr std::string_view signature = __PRETTY_FUNCTION__;
    constexpr std::size_t at = signature.rfind("V = ");
    static_assert(at != std::string_view::npos, "the compiler's function signature is not understood");
    constexpr char first = signature[at + 4];
    return first != '(' && !(first >= '0' && first <= '9') && first != '-';
}

template <typename E, std::size_t N>
constexpr std::size_t countFrom() {
    if constexpr (isNamedCase<static_cast<E>(N)>())
        return countFrom<E, N + 1>();
    else
        return N;
}

} // namespace enumcount

// How many cases E has (its cases being 0 … count − 1).
template <typename E>
inline constexpr std::size_t kEnumCount = enumcount::countFrom<E, 0>();

// Every case of E in order.
template <typename E>
constexpr std::array<E, kEnumCount<E>> allCases() {
    std::array<E, kEnumCount<E>> cases{};
    for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = static_cast<E>(i);
    return cases;
}

} // namespace quorvel
