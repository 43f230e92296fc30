/*
 * Paints every blob frame from scratch on a fresh 16 × 16 canvas of clear pixels. frame() reduces
 * the index by the state's frame count from table(), then calls one draw function, which paints
 * the body first and that frame's details over it, and moves the pixels into a PixelSpriteFrame.
 * The two table() overloads give the frame count and the seconds per frame for visual states and
 * for agent states. Nothing is kept between calls except the one shared instance.
 */
#include "Mascot/BlobAvatarProvider.h"

#include <initializer_list>
#include <utility>

namespace quorvel {

namespace {

using Pixels = std::vector<PixelRGBA>;
using Point = std::pair<int, int>; // (x, y), y from the top

// Signed copies of the sprite size, so coordinates that run off an edge can be compared without
// unsigned wrap-around.
constexpr int kW = static_cast<int>(QuorvelBlobAvatarProvider::kSpriteWidth);
constexpr int kH = static_cast<int>(QuorvelBlobAvatarProvider::kSpriteHeight);

// Later sets overwrite earlier ones, so each draw function paints the body before the pixels that
// sit on or beside it.
struct Canvas {
    Pixels pixels = Pixels(kW * kH, PixelRGBA::clear);

    void set(int x, int y, PixelRGBA colour) {
        // Without this check a point off the right edge would land on the next row: (16, 3) would
        // be index 3 × 16 + 16 = 64, the first pixel of row 4.
        if (x < 0 || x >= kW || y < 0 || y >= kH) return;
        pixels[static_cast<size_t>(y * kW + x)] = colour;
    }
    void set(std::initializer_list<Point> points, PixelRGBA colour) {
        for (auto [x, y] : points) set(x, y, colour);
    }
    // A horizontal run from x0 to x1 inclusive.
    void row(int x0, int x1, int y, PixelRGBA colour) {
        for (int x = x0; x <= x1; ++x) set(x, y, colour);
    }

    // Ears and crown, head, body, feet: the blob outline at an offset.
    void drawBlobBody(int xOffset, int yOffset, PixelRGBA colour) {
        // The outline is eight columns wide (dx 1…8) and eight rows tall (dy 0…7): with kBodyX 3
        // and yOffset 5 it covers x 4…11 and y 5…12.
        for (int dx : {1, 3, 4, 5, 6, 8}) set(xOffset + dx, yOffset, colour);
        for (int dx = 2; dx <= 7; ++dx) set(xOffset + dx, yOffset + 1, colour);
        // Rows 2 to 6 are solid; only the top two rows and the bottom row have gaps.
        for (int dy = 2; dy <= 6; ++dy)
            for (int dx = 1; dx <= 8; ++dx) set(xOffset + dx, yOffset + dy, colour);
        for (int dx : {2, 3, 6, 7}) set(xOffset + dx, yOffset + 7, colour);
    }
};

// The body's x offset in every state; only its y offset changes between frames.
constexpr int kBodyX = 3;

// How many frames a state has and how many seconds each is shown.
struct FrameTable {
    int64_t count;
    double duration;
};

// Each count is at least 1, which frame() relies on when it takes the index modulo the count. The
// return after the switch covers a value outside the named cases.
FrameTable table(QuorvelVisualState s) {
    switch (s) {
    case QuorvelVisualState::idle: return {1, 1.0};
    case QuorvelVisualState::working: return {4, 0.22};
    case QuorvelVisualState::waiting: return {3, 0.45};
    case QuorvelVisualState::completed: return {3, 0.35};
    case QuorvelVisualState::error: return {2, 0.8};
    }
    return {1, 1.0};
}

// unknown and stale get idle's single still frame.
FrameTable table(AgentState s) {
    switch (s) {
    case AgentState::unknown: return {1, 1.0};
    case AgentState::idle: return {1, 1.0};
    case AgentState::working: return {4, 0.22};
    case AgentState::waiting: return {3, 0.45};
    case AgentState::completed: return {3, 0.35};
    case AgentState::error: return {2, 0.8};
    case AgentState::stale: return {1, 1.0};
    }
    return {1, 1.0};
}

void drawIdle(Canvas& c) {
    c.drawBlobBody(kBodyX, 5, PixelRGBA::blobCyan);
    c.set({{6, 8}, {9, 8}, {7, 9}, {8, 9}}, PixelRGBA::black);
}

// Frames 1 and 3 are low: the body is drawn one row further down (yOffset 5 rather than 4) and the
// silver pixels move down a row with it, so over four frames the blob bobs twice.
void drawWorking(Canvas& c, int64_t f) {
    const bool low = (f == 1 || f == 3);
    c.drawBlobBody(kBodyX, low ? 5 : 4, PixelRGBA::blobCyan);
    if (!low) {
        c.set({{6, 7}, {9, 7}}, PixelRGBA::black);
        c.set({{12, 8}, {13, 8}, {12, 9}, {13, 9}}, PixelRGBA::laptopSilver);
        // Drawn after the body, this row covers the body's bottom pixels at x 9 and 10 on row 11.
        c.row(9, 14, 11, PixelRGBA::laptopSilver);
    } else {
        c.set({{6, 8}, {9, 8}}, PixelRGBA::black);
        c.set({{12, 9}, {13, 9}, {12, 10}, {13, 10}}, PixelRGBA::laptopSilver);
    }
    // f is already reduced to 0…3, so the default case draws frame 3 only.
    switch (f) {
    case 0:
        c.set({{8, 10}, {10, 10}}, PixelRGBA::blobCyanDark);
        c.set(13, 7, PixelRGBA::terminalGreen);
        break;
    case 1:
        c.row(9, 14, 12, PixelRGBA::laptopSilver);
        c.set({{7, 11}, {11, 11}}, PixelRGBA::blobCyanDark);
        c.set(14, 7, PixelRGBA::terminalGreen);
        break;
    case 2:
        c.set({{10, 10}, {8, 11}}, PixelRGBA::blobCyanDark);
        c.set(12, 6, PixelRGBA::blobCyan);
        break;
    default:
        // The keyboard row has a gap where the hand rests.
        c.set({{9, 12}, {10, 12}, {12, 12}, {13, 12}, {14, 12}}, PixelRGBA::laptopSilver);
        c.set({{8, 11}, {11, 12}}, PixelRGBA::blobCyanDark);
        c.set(13, 8, PixelRGBA::terminalGreen);
        break;
    }
}

// Three frames: frame 1 leaves out the amber pixel at (13, 3) and darkens (8, 11).
void drawWaiting(Canvas& c, int64_t f) {
    c.drawBlobBody(kBodyX, 5, PixelRGBA::blobCyan);
    c.set({{12, 2}, {14, 2}}, PixelRGBA::amber);
    if (f != 1) c.set(13, 3, PixelRGBA::amber);
    c.set({{11, 4}, {12, 4}, {14, 4}}, PixelRGBA::amber);
    c.set({{6, 7}, {9, 7}}, PixelRGBA::black);
    // clear is not a no-op here: in frames 0 and 2 it erases the body pixel at (8, 11) and leaves
    // a transparent hole.
    c.set(8, 11, f == 1 ? PixelRGBA::blobCyanDark : PixelRGBA::clear);
}

// Frames 0 and 2 are identical. Frame 1 raises the body two rows (yOffset 2 rather than 4) and
// moves the face and the two side pixels up with it, so the three-frame cycle shows the raised
// pose once.
void drawCompleted(Canvas& c, int64_t f) {
    if (f == 1) {
        c.drawBlobBody(kBodyX, 2, PixelRGBA::blobCyan);
        c.set({{2, 0}, {9, 0}, {13, 0}, {7, 1}, {8, 2}}, PixelRGBA::terminalGreen);
        // x 2 and 13 lie outside the body's columns 4…11.
        c.set({{2, 4}, {13, 4}}, PixelRGBA::blobCyan);
        c.set({{6, 5}, {7, 5}, {9, 5}, {10, 5}, {8, 6}}, PixelRGBA::black);
    } else {
        c.drawBlobBody(kBodyX, 4, PixelRGBA::blobCyan);
        c.set({{2, 6}, {13, 6}}, PixelRGBA::blobCyan);
        c.set({{6, 7}, {7, 7}, {9, 7}, {10, 7}, {8, 8}}, PixelRGBA::black);
    }
}

// Two frames, 0.8 s each: the amber figure above the body shows only in frame 0, so it blinks.
void drawError(Canvas& c, int64_t f) {
    c.drawBlobBody(kBodyX, 5, PixelRGBA::blobCyan);
    if (f == 0) {
        c.set({{12, 2}, {11, 3}, {13, 3}, {10, 4}, {14, 4}}, PixelRGBA::amber);
        c.row(10, 14, 5, PixelRGBA::amber);
        c.set(12, 3, PixelRGBA::black);
    }
    c.set({{6, 8}, {9, 8}, {7, 10}, {8, 10}}, PixelRGBA::black);
}

} // namespace

// A function-local static, built on the first call; C++ makes that initialisation thread-safe.
const QuorvelBlobAvatarProvider& QuorvelBlobAvatarProvider::shared() {
    static const QuorvelBlobAvatarProvider instance;
    return instance;
}

PixelSpriteFrame QuorvelBlobAvatarProvider::frame(QuorvelVisualState state, int64_t frameIndex) const {
    const int64_t count = table(state).count;
    // Never given a negative index; reduce it into range all the same.
    const int64_t f = ((frameIndex % count) + count) % count;
    Canvas c;
    // A state outside the named cases leaves the canvas clear.
    switch (state) {
    case QuorvelVisualState::idle: drawIdle(c); break;
    case QuorvelVisualState::working: drawWorking(c, f); break;
    case QuorvelVisualState::waiting: drawWaiting(c, f); break;
    case QuorvelVisualState::completed: drawCompleted(c, f); break;
    case QuorvelVisualState::error: drawError(c, f); break;
    }
    // The canvas holds exactly kW × kH pixels, so the constructor neither pads nor cuts.
    return PixelSpriteFrame(kSpriteWidth, kSpriteHeight, std::move(c.pixels));
}

// These read the same tables frame() uses, so the counts agree with the indices frame() accepts.
int64_t QuorvelBlobAvatarProvider::frameCount(QuorvelVisualState state) const { return table(state).count; }
double QuorvelBlobAvatarProvider::frameDuration(QuorvelVisualState state) const { return table(state).duration; }
int64_t QuorvelBlobAvatarProvider::frameCount(AgentState state) const { return table(state).count; }
double QuorvelBlobAvatarProvider::frameDuration(AgentState state) const { return table(state).duration; }

} // namespace quorvel
