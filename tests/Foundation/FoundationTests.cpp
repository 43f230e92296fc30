/*
 * Exercises the foundation helpers one at a time: dates and their ISO 8601 text, local-day
 * boundaries, a manual clock, manual and Qt-driven timer sources, locale-free number formatting,
 * strict integer parsing, typed JSON readers, path helpers driven by environment variables, UUID
 * shape and thread names. Most tests are tables of cases run through one loop, so each rule shows
 * up as pairs of input and expected output. The time-zone test works under test::ScopedTimeZone.
 * The thread-name test runs on a thread of its own. The path test sets and unsets HOME, the XDG
 * variables and TMPDIR in the process itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "Foundation/Clock.h"
#include "Foundation/Date.h"
#include "Foundation/Json.h"
#include "Foundation/Numbers.h"
#include "Foundation/Paths.h"
#include "Foundation/ThreadName.h"
#include "Foundation/TimerSource.h"
#include "Foundation/Uuid.h"
#include "support/TestSupport.h"
#include "support/Waiting.h"

using namespace quorvel;

TEST(Date, ConvertsBetweenEpochsAndIso8601) {
    // 978307200 seconds after 1970 is the moment secondsSince2001 counts from, so the same Date
    // reads 0 on that scale.
    Date d = Date::fromSecondsSince1970(978307200.0);
    EXPECT_EQ(d.secondsSince2001(), 0.0);
    EXPECT_EQ(d.iso8601(), "2001-01-01T00:00:00Z");
    EXPECT_EQ(Date::fromSecondsSince1970(0).iso8601(), "1970-01-01T00:00:00Z");
    // Without an argument, iso8601 drops the fraction, so .75 does not appear; the next line asks
    // for three fraction digits and gets .750.
    EXPECT_EQ(Date::fromSecondsSince1970(1800000000.75).iso8601(), "2027-01-15T08:00:00Z");
    EXPECT_EQ(Date::fromSecondsSince1970(1800000000.75).iso8601(3), "2027-01-15T08:00:00.750Z");
    // Negative seconds go back before the epoch rather than being clamped to it: -1 is the last
    // second of the previous day.
    EXPECT_EQ(Date::fromSecondsSince1970(-1).iso8601(), "1969-12-31T23:59:59Z");
    // A leap day in a century year divisible by 400, so the calendar arithmetic must handle both
    // the century rule and its exception.
    EXPECT_EQ(Date::fromSecondsSince1970(951782400).iso8601(), "2000-02-29T00:00:00Z");
}

// Local midnights, in POSIX rules so no zone database is needed: a day that
// springs forward is 23 hours long, one that falls back 25.
TEST(Date, StartsOfLocalDaysFollowTheTimeZone) {
    // POSIX TZ syntax: one hour east of UTC, with summer time from the last Sunday of March to the
    // last Sunday of October, ending at 03:00 local.
    test::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    struct Case { const char* now; int days; const char* start; };
    // Each case gives a moment, a count of whole local days from the day containing it, and the
    // expected UTC start. For example, 08:00Z is 09:00 local in winter, so that local day began at
    // 23:00Z the evening before.
    const Case cases[] = {
        {"2027-01-15T08:00:00Z", 0, "2027-01-14T23:00:00Z"},
        {"2027-01-15T08:00:00Z", 1, "2027-01-15T23:00:00Z"},
        {"2027-01-15T08:00:00Z", -1, "2027-01-13T23:00:00Z"},
        {"2027-01-14T23:00:00Z", 0, "2027-01-14T23:00:00Z"},  // exactly at midnight
        {"2027-01-14T22:59:59Z", 0, "2027-01-13T23:00:00Z"},  // a second before
        {"2027-03-28T12:00:00Z", 0, "2027-03-27T23:00:00Z"},  // the day summer time starts
        {"2027-03-28T12:00:00Z", 1, "2027-03-28T22:00:00Z"},
        {"2027-10-31T12:00:00Z", 0, "2027-10-30T22:00:00Z"},  // the day it ends
        {"2027-10-31T12:00:00Z", 1, "2027-10-31T23:00:00Z"},
        {"2027-03-01T12:00:00Z", -1, "2027-02-27T23:00:00Z"},  // across the month
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.now) + " " + std::to_string(c.days));
        // Each table string is valid, so the parse result is dereferenced without a check.
        const Date now = *Date::parseISO8601(c.now);
        auto start = startOfLocalDay(now, c.days);
        ASSERT_TRUE(start.has_value());
        EXPECT_EQ(start->iso8601(), c.start);
        // startOfDay must agree with an offset of 0, and startOfNextDay with an offset of 1.
        if (c.days == 0) {
            EXPECT_EQ(startOfDay(now).iso8601(), c.start);
        }
        if (c.days == 1) {
            EXPECT_EQ(startOfNextDay(now).iso8601(), c.start);
        }
    }
}

TEST(Date, ParsesIso8601Forms) {
    struct Case { const char* text; std::optional<double> seconds; };
    // An empty seconds value means the text must be rejected. Offsets apply in either form:
    // 10:00+02:00 and 03:30-0430 (03:30 plus 4:30) both land on 08:00Z. Text with no zone, month
    // 13, a dot with no digits, and empty input all fail.
    const Case cases[] = {
        {"2001-01-01T00:00:00Z", 978307200.0},
        {"2027-01-15T08:00:00.750Z", 1800000000.75},
        {"2027-01-15T10:00:00+02:00", 1800000000.0},
        {"2027-01-15T03:30:00-0430", 1800000000.0},
        {"2027-01-15T08:00:00", std::nullopt},
        {"2027-13-15T08:00:00Z", std::nullopt},
        {"2027-01-15T08:00:00.Z", std::nullopt},
        {"garbage", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = Date::parseISO8601(c.text);
        // ASSERT stops the case here, so c.seconds is never dereferenced when it is empty.
        ASSERT_EQ(d.has_value(), c.seconds.has_value()) << c.text;
        if (d) {
            // DOUBLE_EQ allows a few units in the last place for however the fraction gets added
            // to the whole seconds.
            EXPECT_DOUBLE_EQ(d->secondsSince1970(), *c.seconds) << c.text;
        }
    }
}

TEST(Date, Iso8601OfHugeOrNonFiniteValuesStaysWellFormed) {
    // 20 characters is the length of the seconds-only form, so even a far-out value must give text
    // of exactly that shape.
    EXPECT_EQ(Date::fromSecondsSince1970(1e300).iso8601().size(), 20u);
    // NaN gives the epoch instead of garbage text.
    EXPECT_EQ(Date::fromSecondsSince1970(std::nan("")).iso8601(), "1970-01-01T00:00:00Z");
}

// now changes only through advance, which is relative, and set, which is absolute and may go
// backwards, here from 102.5 to 7.
TEST(ManualClock, MovesOnlyWhenTold) {
    ManualClock clock(Date::fromSecondsSince1970(100));
    EXPECT_EQ(clock.now().secondsSince1970(), 100);
    clock.advance(2.5);
    EXPECT_EQ(clock.now().secondsSince1970(), 102.5);
    clock.set(Date::fromSecondsSince1970(7));
    EXPECT_EQ(clock.now().secondsSince1970(), 7);
}

// Six timers are started, but only four are pending. One is stopped at once and one loses its
// context object before any time passes. One advance runs every timer due inside its window, in
// due order, with ties in start order (a before b at 100 ms). It also runs a timer started by a
// callback if that timer falls due in the same window: a fires at 100 ms and adds 150 ms, which is
// due at 250 ms, before c.
TEST(ManualTimerSource, FiresWhatFallsDueInOrderAtItsTimeAndNeverAStoppedOrOrphanedTimer) {
    using std::chrono::milliseconds;
    ManualTimerSource timers;
    QObject context;
    std::vector<std::pair<std::string, milliseconds>> fired;  // what fired, at which time
    auto record = [&](std::string what) {
        // The time is read from the source when the callback runs, so each entry records when it
        // actually fired.
        return [&, what] { fired.emplace_back(what, std::chrono::duration_cast<milliseconds>(timers.now().time_since_epoch())); };
    };
    const auto start = timers.now();
    timers.start(milliseconds(300), &context, record("c"));
    timers.start(milliseconds(100), &context, [&] {
        record("a")();
        timers.start(milliseconds(150), &context, record("started by a"));  // due within the same advance
    });
    timers.start(milliseconds(100), &context, record("b"));
    // start returns a handle, and it is stopped before any time passes.
    timers.start(milliseconds(50), &context, record("stopped"))->stop();
    {
        // gone is destroyed at the end of this block, before any advance, so its timer is
        // orphaned.
        QObject gone;
        timers.start(milliseconds(60), &gone, record("orphaned"));
    }
    auto late = timers.start(milliseconds(400), &context, record("late"));
    // The timer that a will start does not exist yet, so it is not counted.
    EXPECT_EQ(timers.pending(), 4u);  // a, b, c and late

    timers.advance(milliseconds(99));
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(timers.now() - start, milliseconds(99));
    // 99 + 201 = 300, which is exactly c's due time, so a timer due at the very end of the window
    // still fires in it.
    timers.advance(milliseconds(201));
    const std::vector<std::pair<std::string, milliseconds>> expected = {
        {"a", milliseconds(100)}, {"b", milliseconds(100)}, {"started by a", milliseconds(250)}, {"c", milliseconds(300)}};
    EXPECT_EQ(fired, expected);
    EXPECT_EQ(timers.now() - start, milliseconds(300));
    EXPECT_EQ(timers.pending(), 1u);
    EXPECT_TRUE(late->isActive());
    // late was due at 400 ms and the clock stands at 300 ms, which leaves 100 ms.
    EXPECT_EQ(late->remaining(), milliseconds(100));
    timers.advance(milliseconds(100));
    EXPECT_EQ(fired.back(), std::make_pair(std::string("late"), milliseconds(400)));
    EXPECT_FALSE(late->isActive());
    EXPECT_EQ(timers.pending(), 0u);
}

// Qt timers need the event loop to be processed before they fire. The 0 ms timer is stopped before
// any events run, so it never fires, even though it was due first.
TEST(QtTimerSource, FiresOnTheEventLoopOnceAndNeverWhenStopped) {
    using std::chrono::milliseconds;
    const std::shared_ptr<TimerSource> timers = TimerSource::qt();
    QObject context;
    int fired = 0, stopped = 0;
    auto stoppedTimer = timers->start(milliseconds(0), &context, [&] { ++stopped; });
    auto timer = timers->start(milliseconds(30), &context, [&] { ++fired; });
    EXPECT_TRUE(timer->isActive());
    stoppedTimer->stop();
    EXPECT_FALSE(stoppedTimer->isActive());
    ASSERT_TRUE(test::processEventsUntil([&] { return fired > 0; }));
    EXPECT_FALSE(timer->isActive());
    // One more pass of the event loop shows that the fired timer does not fire a second time.
    QCoreApplication::processEvents();
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(stopped, 0);  // it was due first
}

// formatPlainDecimal never uses an exponent and always keeps one fraction digit, so 1e21 is
// written out in full. formatFixed rounds the binary value: negative results that round to zero
// lose the sign, and a carry can add an integer digit (9.999 becomes 10.00). formatGrouped puts
// the sign outside the comma groups.
TEST(Numbers, FormatsWithoutLocale) {
    EXPECT_EQ(formatPlainDecimal(100.0), "100.0");
    EXPECT_EQ(formatPlainDecimal(12.25), "12.25");
    EXPECT_EQ(formatPlainDecimal(0.1), "0.1");
    EXPECT_EQ(formatPlainDecimal(1e21), "1000000000000000000000.0");
    EXPECT_EQ(formatPlainDecimal(1800000000.123), "1800000000.123");
    EXPECT_EQ(formatPlainDecimal(-3.0), "-3.0");
    EXPECT_EQ(formatShortest(0.1), "0.1");
    EXPECT_EQ(formatFixed(0.125, 2), "0.13");  // exactly representable half: away from zero
    EXPECT_EQ(formatFixed(2.675, 2), "2.67");  // binary value lies below the half
    EXPECT_EQ(formatFixed(-0.004, 2), "0.00");
    EXPECT_EQ(formatFixed(9.999, 2), "10.00");
    EXPECT_EQ(formatFixed(3.0, 0), "3");
    EXPECT_EQ(formatGrouped(1234567), "1,234,567");
    EXPECT_EQ(formatGrouped(-1000), "-1,000");
    EXPECT_EQ(formatGrouped(999), "999");
}

// parseInt64 takes the whole string: an optional sign followed by decimal digits only. Whitespace,
// a fraction, hex, a doubled or lone sign, and one past the maximum are all refused. The
// arithmetic helpers saturate instead of wrapping, and clampToInt64 maps NaN to 0.
TEST(Numbers, ParsesStrictIntegersAndSaturates) {
    EXPECT_EQ(parseInt64("42"), 42);
    EXPECT_EQ(parseInt64("-7"), -7);
    EXPECT_EQ(parseInt64("+7"), 7);
    EXPECT_EQ(parseInt64("9223372036854775807"), std::numeric_limits<int64_t>::max());
    for (const char* bad : {"", " 1", "1 ", "1.0", "9223372036854775808", "0x10", "+-1", "+"})
        EXPECT_FALSE(parseInt64(bad).has_value()) << bad;
    const int64_t max = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(saturatingAdd(max, int64_t{1}), max);
    EXPECT_EQ(saturatingAdd(std::numeric_limits<int64_t>::min(), int64_t{-1}), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(clampToInt64(1e300), max);
    EXPECT_EQ(clampToInt64(std::nan("")), 0);
}

// Every reader of a number that must be a 64-bit integer (JSON files, agent
// logs, the usage file, settings) takes a float only when it is one exactly.
TEST(Numbers, ExactInt64TakesOnlyWholeNumbersInRange) {
    const int64_t max = std::numeric_limits<int64_t>::max(), min = std::numeric_limits<int64_t>::min();
    struct Case {
        double value;
        std::optional<int64_t> exact;
    };
    // Only whole values in range are taken. The literal 9007199254740993 cannot be stored as a
    // double and rounds to 2^53, which is whole, so it is accepted. Plus and minus 2^63 are both
    // exact doubles, but only the negative one lies in range.
    const Case cases[] = {
        {5.0, 5},
        {-5.0, -5},
        {0.0, 0},
        {-0.0, 0},
        {9007199254740993.0, 9007199254740992},  // the double nearest, which is whole
        {-9223372036854775808.0, min},
        {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
        {9223372036854775808.0, std::nullopt},          // 2^63, above the range
        {-9223372036854777856.0, std::nullopt},         // the double below -2^63
        {5.5, std::nullopt},
        {-0.5, std::nullopt},
        {1e-300, std::nullopt},
        {1e300, std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {-std::numeric_limits<double>::infinity(), std::nullopt},
        {std::nan(""), std::nullopt},
    };
    // Failures are labelled with formatShortest so that NaN and huge values print readably.
    for (const auto& c : cases) EXPECT_EQ(exactInt64(c.value), c.exact) << formatShortest(c.value);

    // The JSON form: integers as they are, unsigned ones only within the signed range.
    struct JsonCase {
        const char* text;
        std::optional<int64_t> exact;
    };
    // A JSON float is taken when it is whole ("5.0", "-0.0"). Unsigned integers above the signed
    // maximum are refused, and so is the float 2^63. Strings, booleans and null are never numbers.
    const JsonCase jsonCases[] = {
        {"5", 5},
        {"5.0", 5},
        {"-0.0", 0},
        {"9223372036854775807", max},
        {"-9223372036854775808", min},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"9223372036854775808.0", std::nullopt},
        {"5.5", std::nullopt},
        {"\"5\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : jsonCases) {
        auto parsed = parseJson(c.text);
        // Every text here is valid JSON, so any failure can only come from asInt64.
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(json::asInt64(*parsed), c.exact) << c.text;
    }
}

TEST(Json, StrictReadersFailOnWrongTypes) {
    // One member of each JSON type, plus an unsigned value beyond the int64 range.
    Json j = Json::parse(R"({"s":"x","b":true,"i":5,"f":5.0,"g":5.5,"n":null,"big":18446744073709551615})");
    EXPECT_EQ(json::requireString(j, "s"), "x");
    EXPECT_TRUE(json::requireBool(j, "b"));
    EXPECT_EQ(json::requireInt64(j, "i"), 5);
    // A float is accepted when it is exactly whole, as with exactInt64.
    EXPECT_EQ(json::requireInt64(j, "f"), 5);
    EXPECT_THROW(json::requireInt64(j, "g"), JsonDecodeError);
    EXPECT_THROW(json::requireInt64(j, "big"), JsonDecodeError);
    EXPECT_THROW(json::requireString(j, "i"), JsonDecodeError);
    EXPECT_THROW(json::requireBool(j, "missing"), JsonDecodeError);
    // For the optional readers, null and a missing key both give an empty result, but a value of
    // the wrong type still throws.
    EXPECT_FALSE(json::optionalInt64(j, "n").has_value());
    EXPECT_FALSE(json::optionalInt64(j, "missing").has_value());
    EXPECT_THROW(json::optionalString(j, "b"), JsonDecodeError);
    // parseJson reports malformed text as an empty optional and does not throw.
    EXPECT_FALSE(parseJson("{").has_value());
    // An invalid UTF-8 byte is replaced when dumping by U+FFFD, whose UTF-8 bytes are EF BF BD.
    EXPECT_EQ(dumpJson(Json("\xff")), "\"\xEF\xBF\xBD\"");
}

// A trailing slash gives an empty base name and a directory equal to the path without the slash. A
// path with no slash gives ".", and a name directly under the root gives "/".
TEST(Paths, DirectoryAndBaseNameOfAPath) {
    struct Case {
        const char* path;
        const char* directory;
        const char* base;
    } cases[] = {
        {"/run/user/1000/quorvel.sock", "/run/user/1000", "quorvel.sock"},
        {"/quorvel.sock", "/", "quorvel.sock"},
        {"quorvel.sock", ".", "quorvel.sock"},
        {"run/quorvel.sock", "run", "quorvel.sock"},
        {"/run/", "/run", ""},
        {"", ".", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paths::directoryOf(c.path), c.directory) << c.path;
        EXPECT_EQ(paths::baseName(c.path), c.base) << c.path;
    }
}

TEST(Paths, FollowXdgAndHome) {
    ::setenv("HOME", "/home/u", 1);
    ::setenv("XDG_DATA_HOME", "/data", 1);
    // An absolute XDG_DATA_HOME is used as it stands, with Quorvel/run appended for the sockets.
    EXPECT_EQ(paths::hookSocketPath(), "/data/Quorvel/run/quorvel.sock");
    EXPECT_EQ(paths::helperUserSocketPath(), "/data/Quorvel/run/quorvel-helper.sock");
    ::setenv("XDG_DATA_HOME", "relative", 1);
    // A relative XDG_DATA_HOME is ignored, and HOME/.local/share is used instead.
    EXPECT_EQ(paths::dataDirectory(), "/home/u/.local/share/Quorvel");
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(paths::usageStorePath(), "/home/u/.local/share/Quorvel/usage_store.json");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(paths::settingsFilePath(), "/home/u/.config/Quorvel/Quorvel.json");
    ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(paths::stateDirectory(), "/home/u/.local/state/Quorvel");
    ::setenv("HOME", "", 1);
    // An empty HOME does not give an empty home directory.
    EXPECT_FALSE(paths::homeDirectory().empty()); // the password database answers
    ::setenv("TMPDIR", "/var/tmp/", 1);
    // A trailing slash on TMPDIR is dropped, and /tmp is used when TMPDIR is unset.
    EXPECT_EQ(paths::temporaryDirectory(), "/var/tmp");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(paths::temporaryDirectory(), "/tmp");
}

// 36 characters is 32 hex digits plus four hyphens. Index 14 holds the version digit and index 19
// the variant digit, which must be one of 8, 9, A or B. No lowercase hex appears.
TEST(Uuid, IsVersion4InUpperCase) {
    std::string a = makeUuid(), b = makeUuid();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89AB").find(a[19]), std::string::npos);
    EXPECT_EQ(a.find_first_of("abcdef"), std::string::npos);
}

// A pool's worker carries our name only while it runs our job; a long name is
// cut to the 15 bytes Linux keeps rather than refused.
TEST(ThreadName, NamesTheThreadAndGivesABorrowedOneItsNameBack) {
    // A fresh thread is used, so renaming never touches the thread running the tests.
    std::thread([] {
        nameThisThread("Thread (pooled)");
        {
            // At the end of this scope the name the thread had before comes back.
            ScopedThreadName job("agents.detect");
            EXPECT_EQ(thisThreadName(), "agents.detect");
        }
        EXPECT_EQ(thisThreadName(), "Thread (pooled)");
        nameThisThread("a.name.longer.than.fifteen");
        // Only the first 15 bytes of the name are kept.
        EXPECT_EQ(thisThreadName(), "a.name.longer.t");
    }).join();
}
