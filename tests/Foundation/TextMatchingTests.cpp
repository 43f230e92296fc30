#include <gtest/gtest.h>

#include "Foundation/TextMatching.h"

using namespace quorvel;

TEST(TextMatching, LowercasesLikeUnicodeForAsciiNames) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"Claude", "claude"},
        {"WORKING", "working"},
        {"\u00C9T\u00C9", "\u00C9t\u00C9"},          // other letters never match an ASCII name either way
        {"\u0130D", "i\u0307d"},                      // capital I with dot above
        {"\u212AELVIN", "kelvin"},                    // Kelvin sign
        {"a\xff\xc4", "a\xff\xc4"},                   // invalid UTF-8 is kept, even a cut-off lead byte
        {"\xe2\x84", "\xe2\x84"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::lowercasedForMatching(c.in), c.out) << c.in;
}

TEST(TextMatching, TrimsUnicodeWhitespaceAtBothEnds) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {" \t\n\r\v\fgpt-4o \n", "gpt-4o"},
        {"\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000\u0085x\u3000", "x"},
        {"a b", "a b"},
        {"\u200B x", "\u200B x"},   // a zero-width space is not white space
        {"   ", ""},
        {"x\xa0", "x\xa0"},         // a lone continuation byte is not a space
        {"\xc2", "\xc2"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::trimmedUnicodeWhitespace(c.in), c.out) << c.in;
}

TEST(TextMatching, ValidatesUtf8Strictly) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain \xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", true},
        {std::string("nul \0 inside", 13), true},
        {"\xEF\xBB\xBF\xEF\xBF\xBD", true},    // a byte order mark and U+FFFD are characters like any other
        {"\xC2\x80\xDF\xBF", true},              // the ends of each length's range
        {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80", true},
        {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},
        {"\xFF", false},
        {"\xC3", false},                          // cut off
        {"\xE2\x80", false},
        {"\xF0\x9F\x98", false},
        {"a\x80", false},                         // a lone continuation byte
        {"\xC0\xAF", false},                     // overlong forms
        {"\xC1\xBF", false},
        {"\xE0\x80\xAF", false},
        {"\xE0\x9F\xBF", false},
        {"\xF0\x80\x80\x80", false},
        {"\xF0\x8F\xBF\xBF", false},
        {"\xED\xA0\x80", false},                // surrogates
        {"\xED\xBF\xBF", false},
        {"\xF4\x90\x80\x80", false},           // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xC3\x28", false},                     // a lead byte followed by no continuation byte
        {"\xE2\x28\xA1", false},
        {"\xF0\x9F\x98\x28", false},
        {"\xfe\xff", false},
    };
    for (const auto& c : cases) EXPECT_EQ(text::isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
}
