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
