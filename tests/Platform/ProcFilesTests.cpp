/*
 * Checks proc::parseStat on a table of stat lines and on this process's own /proc/self/stat, read
 * through readKernelFile, and checks proc::withoutDeletedSuffix on a table of executable paths.
 * Each table case either expects no result or compares every parsed field, with the case label in
 * each failure message.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "Foundation/OutsideFile.h"
#include "Platform/ProcFiles.h"

using namespace quorvel;

TEST(ProcFiles, ParsesTheStatLine) {
    // Fields 1 to 4 come before this tail, so the number right after it is field 22, the start
    // time; "42 (bash) S 7" plus tail plus " 123456" gives startTime 123456.
    std::string tail = " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";  // fields 5 to 21
    struct Case {
        const char* label;
        std::string line;
        std::optional<proc::StatLine> parsed;
    };
    // The expected values show that the name runs to the last ')' in the line. A line that ends
    // before field 22 still parses with startTime 0, but one that ends before the parent does not
    // parse.
    const Case cases[] = {
        {"plain", "42 (bash) S 7" + tail + " 123456 0 0\n", proc::StatLine{"bash", 'S', 7, 123456}},
        {"spaces and parentheses in the name", "42 (a (b) c) R 1" + tail + " 9\n", proc::StatLine{"a (b) c", 'R', 1, 9}},
        {"\") \" in the name", "42 (x) S 99 (y) Z 3" + tail + " 5\n", proc::StatLine{"x) S 99 (y", 'Z', 3, 5}},
        {"empty name", "42 () S 1\n", proc::StatLine{"", 'S', 1, 0}},
        {"no start time: 0", "42 (sh) Z 0", proc::StatLine{"sh", 'Z', 0, 0}},
        {"no closing parenthesis", "12 (x S", std::nullopt},
        {"nothing after the name", "13 (x)", std::nullopt},
        {"no parent", "13 (x) S", std::nullopt},
        {"a state of two letters", "13 (x) SS 1", std::nullopt},
        {"a negative parent", "13 (x) S -1", std::nullopt},
        {"a parent that is not a number", "13 (x) S 1x", std::nullopt},
        {"a parent beyond 32 bits", "13 (x) S 4294967297", std::nullopt},
        {"')' before '('", "13 )x( S 1", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = proc::parseStat(c.line);
        // ASSERT rather than EXPECT, so a presence mismatch ends the test before the field checks
        // dereference an empty expected optional.
        ASSERT_EQ(parsed.has_value(), c.parsed.has_value()) << c.label;
        if (!parsed) continue;
        EXPECT_EQ(parsed->name, c.parsed->name) << c.label;
        EXPECT_EQ(parsed->state, c.parsed->state) << c.label;
        EXPECT_EQ(parsed->parentPid, c.parsed->parentPid) << c.label;
        EXPECT_EQ(parsed->startTime, c.parsed->startTime) << c.label;
    }

    // This process's own line.
    auto own = readKernelFile("/proc/self/stat", proc::kMaxStatBytes);
    ASSERT_TRUE(own.has_value());
    auto parsed = proc::parseStat(*own);
    ASSERT_TRUE(parsed.has_value());
    // The process is running while it reads its own stat, so its state is 'R'.
    EXPECT_EQ(parsed->state, 'R');
    EXPECT_EQ(parsed->parentPid, ::getppid());
    EXPECT_GT(parsed->startTime, 0u);
}

TEST(ProcFiles, RemovesTheDeletedSuffixOfAnExecutable) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"/usr/bin/fish (deleted)", "/usr/bin/fish"},
        {"/opt/Antigravity/antigravity (deleted)", "/opt/Antigravity/antigravity"},
        {"/usr/bin/fish", "/usr/bin/fish"},
        {" (deleted)", " (deleted)"},                      // nothing before it: not the kernel's suffix
        {"/x (deleted) (deleted)", "/x (deleted)"},        // removed once
        {"/x (deleted)/y", "/x (deleted)/y"},
        {"/x(deleted)", "/x(deleted)"},
        {"", ""},
    };
    // The expected outputs show the suffix comes off only at the very end of the path, only once,
    // and only when something precedes it.
    for (const auto& c : cases) EXPECT_EQ(proc::withoutDeletedSuffix(c.in), c.out) << c.in;
}
