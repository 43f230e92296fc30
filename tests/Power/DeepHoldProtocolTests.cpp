/*
 * Checks the JSON codec that the client and the helper use to talk to each other. Command names
 * must match their exact text. Requests and responses decode strictly, and every rejection carries
 * an error text. Encoding leaves out absent or non-finite fields. Lease expiry dates travel as
 * seconds since 2001 and must survive a round trip exactly. Each test feeds fixed strings or
 * values through the free codec functions, and no state is shared between tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Power/DeepHoldProtocol.h"

using namespace quorvel;

// Every command must map back to itself through its own raw text. Changed case, a trailing space,
// the empty string and an unknown word must each give no command.
TEST(HelperCommand, MatchesTheFiveTextsExactly) {
    for (auto c : {HelperCommand::status, HelperCommand::acquire, HelperCommand::renew, HelperCommand::release,
                   HelperCommand::uninstall})
        EXPECT_EQ(helperCommandFromRaw(rawValue(c)), c);
    for (const char* bad : {"Uninstall", "STATUS", "acquire ", "", "stop"}) EXPECT_FALSE(helperCommandFromRaw(bad)) << bad;
}

TEST(HelperRequestCodec, DecodesStrictlyWithNullAsAbsent) {
    // Only json and ok are needed for a failing case. leaseId and ttl default to absent, which is
    // also what a JSON null must decode to.
    struct Case {
        const char* json;
        bool ok;
        HelperCommand command = HelperCommand::status;
        std::optional<std::string> leaseId = std::nullopt;
        std::optional<double> ttl = std::nullopt;
    };
    // Accepted: keys in any order, null for an optional field, an empty leaseId (kept as present
    // and empty) and unknown keys of any shape. Rejected: wrong types, a missing or null command,
    // a top level that is not an object, empty input, two objects, a truncated object, and
    // trailing text.
    const Case cases[] = {
        {R"({"command":"status"})", true, HelperCommand::status},
        {R"({"ttlSeconds":60,"leaseId":"AB-1","command":"acquire"})", true, HelperCommand::acquire, "AB-1", 60.0},
        {R"({"command":"renew","leaseId":null,"ttlSeconds":null})", true, HelperCommand::renew},
        {R"({"command":"release","leaseId":"","ttlSeconds":2.5})", true, HelperCommand::release, "", 2.5},
        {R"({"command":"uninstall","unknown":[1,2,{}]})", true, HelperCommand::uninstall},
        {R"({"command":"Uninstall"})", false},
        {R"({"command":"STATUS"})", false},
        {R"({"command":"bogus"})", false},
        {R"({"command":5})", false},
        {R"({"command":null})", false},
        {R"({"command":"acquire","ttlSeconds":"60"})", false},
        {R"({"command":"acquire","ttlSeconds":true})", false},
        {R"({"command":"acquire","leaseId":5})", false},
        {R"({})", false},
        {R"([{"command":"status"}])", false},
        {R"("status")", false},
        {"null", false},
        {"", false},
        {R"({"command":"status"}{"command":"status"})", false},
        {R"({"command":"status")", false},
        {R"({"command":"status"} x)", false},
    };
    for (const auto& c : cases) {
        auto d = decodeHelperRequest(c.json);
        // d converts to true only on success; the error text is printed so a wrong outcome shows
        // why.
        ASSERT_EQ(bool(d), c.ok) << c.json << " / " << d.error;
        if (!c.ok) {
            // A rejected input must always come with a non-empty error message.
            EXPECT_FALSE(d.error.empty()) << c.json;
            continue;
        }
        EXPECT_EQ(d.value->command, c.command) << c.json;
        EXPECT_EQ(d.value->leaseId, c.leaseId) << c.json;
        EXPECT_EQ(d.value->ttlSeconds, c.ttl) << c.json;
    }
}

// ok must be a JSON boolean. A non-null status must be an object holding all three of
// isHelperInstalled, isDeepHoldActive and currentSystemSleepDisabled as booleans. leaseExpiresAt
// must be a number, and error must be a string or null. Extra keys are ignored.
TEST(HelperResponseCodec, DecodesStrictly) {
    struct Case {
        const char* json;
        bool ok;
    };
    const Case cases[] = {
        {R"({"ok":true})", true},
        {R"({"ok":false,"error":"nope","extra":1})", true},
        {R"({"ok":true,"status":null,"error":null})", true},
        {R"({"ok":true,"status":{"isHelperInstalled":true,"isDeepHoldActive":false,"currentSystemSleepDisabled":false}})", true},
        {R"({"ok":true,"status":{"isHelperInstalled":true,"isDeepHoldActive":false}})", false},
        {R"({"ok":true,"status":{"isHelperInstalled":1,"isDeepHoldActive":false,"currentSystemSleepDisabled":false}})", false},
        {R"({"ok":true,"status":{"isHelperInstalled":true,"isDeepHoldActive":true,"currentSystemSleepDisabled":true,"leaseExpiresAt":"0"}})", false},
        {R"({"ok":true,"status":[]})", false},
        {R"({"ok":"true"})", false},
        {R"({"error":"x"})", false},
        {R"({"ok":true,"error":5})", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(bool(decodeHelperResponse(c.json)), c.ok) << c.json;

    // When fields are left out, the decoded response holds empty optionals, not default-filled
    // values.
    auto plain = decodeHelperResponse(R"({"ok":true})");
    EXPECT_TRUE(plain.value->ok);
    EXPECT_FALSE(plain.value->status);
    EXPECT_FALSE(plain.value->error);
}

TEST(DeepSleepStatusCodec, EncodesAbsentFieldsByLeavingThemOut) {
    // The positional order is isHelperInstalled, isDeepHoldActive, activeLeaseId, leaseExpiresAt,
    // originalSleepDisabledState, currentSystemSleepDisabled. The two absent ones must vanish from
    // the output rather than appear as null.
    DeepSleepStatus idle{true, false, std::nullopt, std::nullopt, false, false};
    EXPECT_EQ(encodeHelperResponse({true, idle, std::nullopt}),
              R"({"ok":true,"status":{"isHelperInstalled":true,"isDeepHoldActive":false,"originalSleepDisabledState":false,"currentSystemSleepDisabled":false}})");
    EXPECT_EQ(encodeHelperResponse({false, std::nullopt, "Permission denied"}), R"({"ok":false,"error":"Permission denied"})");
    EXPECT_EQ(encodeHelperRequest({HelperCommand::status, std::nullopt, std::nullopt}), R"({"command":"status"})");
    // A whole-number TTL is still written with a decimal point, as 60.0.
    EXPECT_EQ(encodeHelperRequest({HelperCommand::acquire, "ID", 60.0}), R"({"command":"acquire","leaseId":"ID","ttlSeconds":60.0})");
    // JSON has no form for these; the field is left out rather than written as null.
    EXPECT_EQ(encodeHelperRequest({HelperCommand::renew, "ID", std::numeric_limits<double>::quiet_NaN()}),
              R"({"command":"renew","leaseId":"ID"})");
}

TEST(DeepSleepStatusCodec, DatesAreSecondsSince2001AndRoundTripExactly) {
    auto zero = decodeHelperResponse(
        R"({"ok":true,"status":{"isHelperInstalled":true,"isDeepHoldActive":true,"activeLeaseId":"X","leaseExpiresAt":0,"currentSystemSleepDisabled":true}})");
    ASSERT_TRUE(zero);
    // A wire value of 0 is the start of the 2001 epoch in UTC.
    EXPECT_EQ(zero.value->status->leaseExpiresAt->iso8601(), "2001-01-01T00:00:00Z");

    // The values carry fractional parts, and 0.1 + 0.2 adds a sum that is not exactly
    // representable. Exact equality below therefore tests that no digits are lost on the way.
    for (double s1970 : {978307200.0, 1800000000.123456789, 1765690000.987654321, 1000000000.5, 2000000000.0 + 0.1 + 0.2}) {
        const Date when = Date::fromSecondsSince1970(s1970);
        DeepSleepStatus st{true, true, "L", when, true, true};
        const std::string wire = encodeHelperResponse({true, st, std::nullopt});
        // The number on the wire must equal secondsSince2001() bit for bit, so the encoder must
        // print enough digits for the double to be read back unchanged.
        EXPECT_EQ(parseJson(wire)->at("status").at("leaseExpiresAt").get<double>(), when.secondsSince2001());
        auto back = decodeHelperResponse(wire);
        ASSERT_TRUE(back) << wire;
        // The decoded status must compare equal as a whole, and the date must convert back to the
        // exact 1970-based input.
        EXPECT_EQ(*back.value->status, st) << wire;
        EXPECT_EQ(back.value->status->leaseExpiresAt->secondsSince1970(), s1970) << wire;
    }
}
