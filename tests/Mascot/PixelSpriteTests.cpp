/*
 * Checks the pixel-sprite types and the built-in blob avatar: the named colours and their JSON
 * form, how a frame pads, cuts and reads its pixel list, and every frame the shared blob provider
 * draws. Expected frames are written as 16 rows of 16 palette characters. matchesPicture maps each
 * character through kPalette, compares it with the frame's pixel at the same position and reports
 * every mismatch at once. Frame tests also check that the index wraps at each state's frame count
 * and that agent states show the visual state they map to.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Mascot/BlobAvatarProvider.h"
#include "Mascot/PixelSprite.h"

using namespace quorvel;

namespace {

// One character per colour, drawn by hand from the mascot's design.
const std::map<char, PixelRGBA> kPalette = {
    {'.', PixelRGBA::clear},        {'C', PixelRGBA::blobCyan},      {'D', PixelRGBA::blobCyanDark},
    {'K', PixelRGBA::black},        {'G', PixelRGBA::terminalGreen}, {'A', PixelRGBA::amber},
    {'S', PixelRGBA::laptopSilver},
};

using Picture = std::vector<std::string>;

// A fully clear row, used to pad each picture to exactly 16 rows; the body moves up or down a row
// by changing how many of these sit above and below it.
const std::string kEmpty = "................";

// Compares pixel by pixel and names every differing position.
::testing::AssertionResult matchesPicture(const PixelSpriteFrame& frame, const Picture& picture) {
    // Size is checked first because pixelAt reads clear outside the frame, which would hide a
    // wrong size behind a list of pixel mismatches.
    if (frame.width() != 16 || frame.height() != 16)
        return ::testing::AssertionFailure() << "frame is " << frame.width() << "x" << frame.height();
    if (picture.size() != 16) return ::testing::AssertionFailure() << "picture has " << picture.size() << " rows";
    // Mismatches are collected rather than returned at the first one, so a single failure shows
    // the whole difference between frame and picture.
    std::string errors;
    for (int y = 0; y < 16; ++y) {
        if (picture[y].size() != 16) return ::testing::AssertionFailure() << "picture row " << y << " is not 16 wide";
        for (int x = 0; x < 16; ++x) {
            // at() throws std::out_of_range for a character missing from kPalette, so a typo in a
            // picture fails the test instead of mapping to some default colour.
            const PixelRGBA want = kPalette.at(picture[y][x]);
            const PixelRGBA got = frame.pixelAt(x, y);
            if (!(want == got)) {
                // Reverse lookup of the frame's colour, for the message only; '?' marks a colour
                // outside the palette, and if two entries shared a colour the last in the map's
                // character order would win.
                char found = '?';
                for (const auto& [c, colour] : kPalette)
                    if (colour == got) found = c;
                errors += " (" + std::to_string(x) + "," + std::to_string(y) + ") want '" + picture[y][x] + "' got '" +
                          found + "'";
            }
        }
    }
    if (errors.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixels differ:" << errors;
}

// The idle body has five clear rows above it and three below; its K pixels are the eyes and mouth.
const Picture kIdle = {
    kEmpty, kEmpty, kEmpty, kEmpty, kEmpty,
    "....C.CCCC.C....",
    ".....CCCCCC.....",
    "....CCCCCCCC....",
    "....CCKCCKCC....",
    "....CCCKKCCC....",
    "....CCCCCCCC....",
    "....CCCCCCCC....",
    ".....CC..CC.....",
    kEmpty, kEmpty, kEmpty,
};

// The four working frames alternate between four and five clear rows on top, so the body bobs by
// one pixel; the S block to the right stays put while the G pixel and the D pixels change place
// from frame to frame.
const Picture kWorking[4] = {
    {
        kEmpty, kEmpty, kEmpty, kEmpty,
        "....C.CCCC.C....",
        ".....CCCCCC.....",
        "....CCCCCCCC....",
        "....CCKCCKCC.G..",
        "....CCCCCCCCSS..",
        "....CCCCCCCCSS..",
        "....CCCCDCDC....",
        ".....CC..SSSSSS.",
        kEmpty, kEmpty, kEmpty, kEmpty,
    },
    {
        kEmpty, kEmpty, kEmpty, kEmpty, kEmpty,
        "....C.CCCC.C....",
        ".....CCCCCC.....",
        "....CCCCCCCC..G.",
        "....CCKCCKCC....",
        "....CCCCCCCCSS..",
        "....CCCCCCCCSS..",
        "....CCCDCCCD....",
        ".....CC..SSSSSS.",
        kEmpty, kEmpty, kEmpty,
    },
    {
        kEmpty, kEmpty, kEmpty, kEmpty,
        "....C.CCCC.C....",
        ".....CCCCCC.....",
        "....CCCCCCCCC...",
        "....CCKCCKCC....",
        "....CCCCCCCCSS..",
        "....CCCCCCCCSS..",
        "....CCCCCCDC....",
        ".....CC.DSSSSSS.",
        kEmpty, kEmpty, kEmpty, kEmpty,
    },
    {
        kEmpty, kEmpty, kEmpty, kEmpty, kEmpty,
        "....C.CCCC.C....",
        ".....CCCCCC.....",
        "....CCCCCCCC....",
        "....CCKCCKCC.G..",
        "....CCCCCCCCSS..",
        "....CCCCCCCCSS..",
        "....CCCCDCCC....",
        ".....CC..SSDSSS.",
        kEmpty, kEmpty, kEmpty,
    },
};

// Only two waiting pictures exist, although the state has three frames; the table in
// EveryDistinctFrameMatchesItsPicture uses the first picture for frame 2 as well. The two differ
// in the middle amber row and one D pixel on the body.
const Picture kWaiting[2] = {
    {
        kEmpty, kEmpty,
        "............A.A.",
        ".............A..",
        "...........AA.A.",
        "....C.CCCC.C....",
        ".....CCCCCC.....",
        "....CCKCCKCC....",
        "....CCCCCCCC....",
        "....CCCCCCCC....",
        "....CCCCCCCC....",
        "....CCCC.CCC....",
        ".....CC..CC.....",
        kEmpty, kEmpty, kEmpty,
    },
    {
        kEmpty, kEmpty,
        "............A.A.",
        kEmpty,
        "...........AA.A.",
        "....C.CCCC.C....",
        ".....CCCCCC.....",
        "....CCKCCKCC....",
        "....CCCCCCCC....",
        "....CCCCCCCC....",
        "....CCCCCCCC....",
        "....CCCCDCCC....",
        ".....CC..CC.....",
        kEmpty, kEmpty, kEmpty,
    },
};

// The second completed picture lifts the body four rows, to the top edge, and adds G pixels above
// and inside the head; frame 2 repeats the first picture.
const Picture kCompleted[2] = {
    {
        kEmpty, kEmpty, kEmpty, kEmpty,
        "....C.CCCC.C....",
        ".....CCCCCC.....",
        "..C.CCCCCCCC.C..",
        "....CCKKCKKC....",
        "....CCCCKCCC....",
        "....CCCCCCCC....",
        "....CCCCCCCC....",
        ".....CC..CC.....",
        kEmpty, kEmpty, kEmpty, kEmpty,
    },
    {
        "..G......G...G..",
        ".......G........",
        "....C.CCGC.C....",
        ".....CCCCCC.....",
        "..C.CCCCCCCC.C..",
        "....CCKKCKKC....",
        "....CCCCKCCC....",
        "....CCCCCCCC....",
        "....CCCCCCCC....",
        ".....CC..CC.....",
        kEmpty, kEmpty, kEmpty, kEmpty, kEmpty, kEmpty,
    },
};

// Only the first error picture has the amber shape over the head; the second is the bare body,
// which EdgeCasesOfTheFrames checks by looking for any amber pixel.
const Picture kError[2] = {
    {
        kEmpty, kEmpty,
        "............A...",
        "...........AKA..",
        "..........A...A.",
        "....C.CCCCAAAAA.",
        ".....CCCCCC.....",
        "....CCCCCCCC....",
        "....CCKCCKCC....",
        "....CCCCCCCC....",
        "....CCCKKCCC....",
        "....CCCCCCCC....",
        ".....CC..CC.....",
        kEmpty, kEmpty, kEmpty,
    },
    {
        kEmpty, kEmpty, kEmpty, kEmpty, kEmpty,
        "....C.CCCC.C....",
        ".....CCCCCC.....",
        "....CCCCCCCC....",
        "....CCKCCKCC....",
        "....CCCCCCCC....",
        "....CCCKKCCC....",
        "....CCCCCCCC....",
        ".....CC..CC.....",
        kEmpty, kEmpty, kEmpty,
    },
};

// Every test reaches the provider through this accessor; the Identity test checks by address that
// shared() hands back one single object.
const QuorvelBlobAvatarProvider& blob() { return QuorvelBlobAvatarProvider::shared(); }

} // namespace

// Each named colour is compared with its exact components. blobCyan and terminalCyan are expected
// to be equal, and blobCyanGlow is the only colour with alpha strictly between 0 and 255.
TEST(PixelRGBA, NamedColours) {
    struct Row {
        const char* name;
        PixelRGBA colour;
        int r, g, b, a;
    };
    const Row rows[] = {
        {"clear", PixelRGBA::clear, 0, 0, 0, 0},
        {"white", PixelRGBA::white, 255, 255, 255, 255},
        {"black", PixelRGBA::black, 15, 17, 23, 255},
        {"blobCyan", PixelRGBA::blobCyan, 0, 242, 254, 255},
        {"terminalCyan", PixelRGBA::terminalCyan, 0, 242, 254, 255},
        {"blobCyanDark", PixelRGBA::blobCyanDark, 0, 180, 216, 255},
        {"blobCyanGlow", PixelRGBA::blobCyanGlow, 114, 239, 255, 180},
        {"terminalGreen", PixelRGBA::terminalGreen, 0, 255, 163, 255},
        {"agentPurple", PixelRGBA::agentPurple, 147, 51, 234, 255},
        {"amber", PixelRGBA::amber, 251, 191, 36, 255},
        {"red", PixelRGBA::red, 239, 68, 68, 255},
        {"skinTone", PixelRGBA::skinTone, 255, 219, 172, 255},
        {"hairDark", PixelRGBA::hairDark, 55, 65, 81, 255},
        {"deskWood", PixelRGBA::deskWood, 120, 80, 50, 255},
        {"laptopSilver", PixelRGBA::laptopSilver, 180, 190, 205, 255},
        {"chairGrey", PixelRGBA::chairGrey, 75, 85, 99, 255},
    };
    for (const Row& r : rows) {
        // The ints are cast to uint8_t to build the brace initialiser, and the parentheses keep
        // the macro from splitting its arguments at the commas.
        EXPECT_EQ(r.colour, (PixelRGBA{uint8_t(r.r), uint8_t(r.g), uint8_t(r.b), uint8_t(r.a)})) << r.name;
    }
}

// Encoding must write the keys in r, g, b, a order. Decoding must reject a missing key, a value
// outside 0 to 255, a string, a fraction and an array, each with JsonDecodeError.
TEST(PixelRGBA, JsonKeysInOrderAndStrictDecoding) {
    const PixelRGBA glow = PixelRGBA::blobCyanGlow;
    EXPECT_EQ(dumpJson(glow.toJson()), R"({"r":114,"g":239,"b":255,"a":180})");
    EXPECT_EQ(PixelRGBA::fromJson(glow.toJson()), glow);
    for (const char* bad : {R"({"r":1,"g":2,"b":3})", R"({"r":1,"g":2,"b":3,"a":256})", R"({"r":-1,"g":2,"b":3,"a":4})",
                            R"({"r":"1","g":2,"b":3,"a":4})", R"({"r":1.5,"g":2,"b":3,"a":4})", "[1,2,3,4]"}) {
        EXPECT_THROW(PixelRGBA::fromJson(*parseJson(bad)), JsonDecodeError) << bad;
    }
}

// The constructor fits the given list to width × height: a short list is padded with clear, a long
// one is cut, and a zero or negative dimension gives no pixels at all.
TEST(PixelSpriteFrame, PadsOrCutsToWidthTimesHeight) {
    const PixelRGBA w = PixelRGBA::white, r = PixelRGBA::red;
    PixelSpriteFrame shortList(2, 2, {w, r, w});
    ASSERT_EQ(shortList.pixels().size(), 4u);
    EXPECT_EQ(shortList.pixels()[2], w);
    // With 2 × 2 = 4 slots and three colours given, only the last slot is padded with clear.
    EXPECT_EQ(shortList.pixels()[3], PixelRGBA::clear);

    PixelSpriteFrame longList(2, 2, {w, r, w, r, w});
    EXPECT_EQ(longList.pixels(), (std::vector<PixelRGBA>{w, r, w, r}));

    EXPECT_TRUE(PixelSpriteFrame(0, 5, {w}).pixels().empty());
    // A negative width yields an empty list rather than a size computed from the negative product.
    EXPECT_TRUE(PixelSpriteFrame(-2, 3, {w}).pixels().empty());
    // Row-major: (x, y) is at y × width + x.
    PixelSpriteFrame wide(3, 2, {w, w, w, w, w, r});
    // (2, 1) is index 1 × 3 + 2 = 5, the only red pixel in the list.
    EXPECT_EQ(wide.pixelAt(2, 1), r);
    // y = 2 is outside the height of 2, so the read is clear rather than index 2 × 3 + 1 = 7.
    EXPECT_EQ(wide.pixelAt(1, 2), PixelRGBA::clear);
}

TEST(PixelSpriteFrame, OutOfRangeReadsAreClear) {
    const PixelSpriteFrame frame = blob().frame(QuorvelVisualState::idle, 0);
    // The 64-bit extremes check that range tests come before any y × width + x arithmetic, which
    // would overflow with these values.
    for (auto [x, y] : std::vector<std::pair<int64_t, int64_t>>{{-1, 0}, {16, 3}, {3, 16}, {0, -1}, {INT64_MIN, INT64_MAX}})
        EXPECT_EQ(frame.pixelAt(x, y), PixelRGBA::clear) << x << "," << y;
}

TEST(PixelSpriteFrame, JsonRoundTripAndDecodingTakesListAsIs) {
    const PixelSpriteFrame frame(2, 1, {PixelRGBA::amber, PixelRGBA::blobCyanGlow});
    // A frame encodes width, then height, then pixels as an array of colour objects in the
    // colour's own key order.
    EXPECT_EQ(dumpJson(frame.toJson()),
              R"({"width":2,"height":1,"pixels":[{"r":251,"g":191,"b":36,"a":255},{"r":114,"g":239,"b":255,"a":180}]})");
    EXPECT_EQ(PixelSpriteFrame::fromJson(frame.toJson()), frame);

    // A decoded frame keeps a short list; positions it does not reach read as clear.
    const PixelSpriteFrame decoded =
        PixelSpriteFrame::fromJson(*parseJson(R"({"width":4,"height":4,"pixels":[{"r":1,"g":2,"b":3,"a":4}]})"));
    EXPECT_EQ(decoded.width(), 4);
    EXPECT_EQ(decoded.pixels().size(), 1u);
    EXPECT_EQ(decoded.pixelAt(0, 0), (PixelRGBA{1, 2, 3, 4}));
    // (3, 3) is index 3 × 4 + 3 = 15, far past the one-entry list, so pixelAt returns clear
    // instead of reading beyond it.
    EXPECT_EQ(decoded.pixelAt(3, 3), PixelRGBA::clear);
    // Decoding requires the pixels key and requires it to be an array; an object in its place also
    // throws.
    EXPECT_THROW(PixelSpriteFrame::fromJson(*parseJson(R"({"width":1,"height":1})")), JsonDecodeError);
    EXPECT_THROW(PixelSpriteFrame::fromJson(*parseJson(R"({"width":1,"height":1,"pixels":{}})")), JsonDecodeError);
}

// The provider's identity strings are fixed values, compared exactly.
TEST(QuorvelBlobAvatarProvider, Identity) {
    EXPECT_EQ(blob().id(), "com.quorvel.avatar.blob");
    EXPECT_EQ(blob().displayName(), "The Quorvel Blob");
    EXPECT_EQ(blob().author(), "Quorvel Core");
    EXPECT_EQ(blob().version(), "1.1.0");
    EXPECT_EQ(&QuorvelBlobAvatarProvider::shared(), &blob());
}

// Frame counts and per-frame durations in seconds for each visual state, then for each agent
// state.
TEST(QuorvelBlobAvatarProvider, FrameCountsAndDurations) {
    struct VRow {
        QuorvelVisualState s;
        int64_t frames;
        double seconds;
    };
    for (const VRow& r : {VRow{QuorvelVisualState::idle, 1, 1.0}, VRow{QuorvelVisualState::working, 4, 0.22},
                          VRow{QuorvelVisualState::waiting, 3, 0.45}, VRow{QuorvelVisualState::completed, 3, 0.35},
                          VRow{QuorvelVisualState::error, 2, 0.8}}) {
        EXPECT_EQ(blob().frameCount(r.s), r.frames) << rawValue(r.s);
        EXPECT_DOUBLE_EQ(blob().frameDuration(r.s), r.seconds) << rawValue(r.s);
    }
    struct ARow {
        AgentState s;
        int64_t frames;
        double seconds;
    };
    // unknown and stale take idle's single frame of 1.0 s; every other agent state matches the
    // visual state of the same name.
    for (const ARow& r : {ARow{AgentState::unknown, 1, 1.0}, ARow{AgentState::idle, 1, 1.0},
                          ARow{AgentState::working, 4, 0.22}, ARow{AgentState::waiting, 3, 0.45},
                          ARow{AgentState::completed, 3, 0.35}, ARow{AgentState::error, 2, 0.8},
                          ARow{AgentState::stale, 1, 1.0}}) {
        EXPECT_EQ(blob().frameCount(r.s), r.frames) << rawValue(r.s);
        EXPECT_DOUBLE_EQ(blob().frameDuration(r.s), r.seconds) << rawValue(r.s);
    }
}

// The table lists every index of every state; waiting and completed have three frames but two
// pictures, with frame 2 drawn like frame 0.
TEST(QuorvelBlobAvatarProvider, EveryDistinctFrameMatchesItsPicture) {
    using V = QuorvelVisualState;
    struct Row {
        V state;
        int64_t index;
        const Picture* picture;
    };
    const Row rows[] = {
        {V::idle, 0, &kIdle},
        {V::working, 0, &kWorking[0]},   {V::working, 1, &kWorking[1]},  {V::working, 2, &kWorking[2]},
        {V::working, 3, &kWorking[3]},   {V::waiting, 0, &kWaiting[0]},  {V::waiting, 1, &kWaiting[1]},
        {V::waiting, 2, &kWaiting[0]},   {V::completed, 0, &kCompleted[0]}, {V::completed, 1, &kCompleted[1]},
        {V::completed, 2, &kCompleted[0]}, {V::error, 0, &kError[0]},     {V::error, 1, &kError[1]},
    };
    for (const Row& r : rows) {
        EXPECT_TRUE(matchesPicture(blob().frame(r.state, r.index), *r.picture))
            << rawValue(r.state) << " frame " << r.index;
        // The index wraps at the state's frame count.
        const int64_t count = blob().frameCount(r.state);
        // Adding one or a thousand full cycles must land on the same frame, e.g. working index 1 +
        // 4 = 5 wraps back to 1.
        EXPECT_EQ(blob().frame(r.state, r.index + count), blob().frame(r.state, r.index));
        EXPECT_EQ(blob().frame(r.state, r.index + 1000 * count), blob().frame(r.state, r.index));
    }
}

TEST(QuorvelBlobAvatarProvider, EdgeCasesOfTheFrames) {
    using V = QuorvelVisualState;
    // Idle ignores the index.
    for (int64_t i : {1, 2, 7, 1000001}) EXPECT_EQ(blob().frame(V::idle, i), blob().frame(V::idle, 0));
    // Working has four frames, so index 4 is frame 0 again.
    EXPECT_EQ(blob().frame(V::working, 4), blob().frame(V::working, 0));
    // Frames 0 and 2 are equal while 1 differs, so the three-frame waiting cycle shows two
    // alternating pictures.
    EXPECT_EQ(blob().frame(V::waiting, 0), blob().frame(V::waiting, 2));
    EXPECT_NE(blob().frame(V::waiting, 0), blob().frame(V::waiting, 1));
    // Error frame 1 is only the body with eyes and mouth: no amber anywhere.
    const PixelSpriteFrame error1 = blob().frame(V::error, 1);
    // Each of the 256 pixels is checked, so any amber left in the second error picture fails.
    for (const PixelRGBA& p : error1.pixels()) EXPECT_NE(p, PixelRGBA::amber);
    // Every frame is 16 × 16 with 256 pixels.
    for (V s : kAllVisualStates)
        for (int64_t i = 0; i < blob().frameCount(s); ++i) {
            // Every index below each state's frame count, over every visual state in
            // kAllVisualStates, must give a full 16 × 16 frame.
            const PixelSpriteFrame f = blob().frame(s, i);
            EXPECT_EQ(f.width(), 16);
            EXPECT_EQ(f.height(), 16);
            EXPECT_EQ(f.pixels().size(), 256u);
        }
    // A negative index, never passed by the system, still gives a frame of the state.
    EXPECT_EQ(blob().frame(V::working, -1), blob().frame(V::working, 3));
}

// Through the base provider interface, stale and unknown show idle (unknown's index 3 does not
// matter, since idle has one frame), while working and error pass the index on to their own
// frames.
TEST(QuorvelBlobAvatarProvider, AgentStatesShowTheirVisualState) {
    const PixelAvatarProvider& provider = blob();
    EXPECT_EQ(provider.frame(AgentState::stale, 0), provider.frame(QuorvelVisualState::idle, 0));
    EXPECT_EQ(provider.frame(AgentState::unknown, 3), provider.frame(QuorvelVisualState::idle, 0));
    EXPECT_EQ(provider.frame(AgentState::working, 2), provider.frame(QuorvelVisualState::working, 2));
    EXPECT_EQ(provider.frame(AgentState::error, 0), provider.frame(QuorvelVisualState::error, 0));
}
