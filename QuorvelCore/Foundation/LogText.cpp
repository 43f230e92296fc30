#include "Foundation/LogText.h"

#include <array>
#include <cstring>

namespace quorvel::log {

namespace {

// The bytes that may start something escaped: the C0 controls, DEL, the
// backslash, and 0xc2 (the lead byte of the C1 controls in UTF-8). One look-up
// per byte: every hook event's line runs its session id through this.
constexpr std::array<bool, 256> kMayEscape = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t[0x7f] = t['\\'] = t[0xc2] = true;
    return t;
}();

} // namespace

bool needsEscaping(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!kMayEscape[c]) continue;
        if (c != 0xc2) return true;
        if (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9f)
            return true;
    }
    return false;
}

std::string escaped(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    // Most text (every well-behaved session id) has nothing to escape.
    if (!needsEscaping(text)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 0xf];
            } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                       static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
                // The C1 controls (U+0080..U+009F) steer terminals just as well.
                const auto c1 = static_cast<unsigned char>(text[++i]);
                out += "\\u00";
                out += hex[c1 >> 4];
                out += hex[c1 & 0xf];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

std::string errnoText(int code) {
    const char* text = ::strerrordesc_np(code);
    return text ? std::string(text) : "Unknown error " + std::to_string(code);
}

} // namespace quorvel::log
