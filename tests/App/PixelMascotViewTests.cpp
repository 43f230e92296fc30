/*
 * Tests the pixel mascot. pixelMascotCells maps each visible sprite pixel to a rectangle in a
 * target size. PixelWorkerAnimationView steps a provider's frames on a timer and paints them
 * centred. FixedReduceMotion replaces the system setting so a test can keep the timer off and step
 * frames itself with advanceFrame. The view animates only while shown, never in idle and never
 * under reduced motion. A state change resets the frame index and sets a per-state interval.
 * CountingProvider wraps the blob provider to count frame() calls, which shows that each frame of
 * the current state is drawn once and then reused.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <functional>

#include "Mascot/BlobAvatarProvider.h"
#include "Platform/ReduceMotion.h"
#include "support/TestSupport.h"
#include "support/Waiting.h"
#include "widgets/PixelWorkerAnimationView.h"

using namespace quorvel;
using V = QuorvelVisualState;

namespace {

// Reports a fixed answer that a test can flip between checks.
struct FixedReduceMotion final : ReduceMotionSetting {
    // False lets the view animate; true keeps it on its first frame unless advanceFrame is called.
    bool value = false;
    bool reduceMotion() const override { return value; }
};

// Renders the widget alone onto a transparent image.
QImage renderView(PixelWorkerAnimationView& view) {
    // The image matches the view's size and starts transparent, so pixels the view leaves
    // unpainted read back with alpha 0.
    QImage image(view.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    // Only DrawChildren is passed, without DrawWindowBackground, so no background fills the image.
    view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

} // namespace

TEST(PixelMascotViewModel, CellsAtSize32) {
    const PixelSpriteFrame idle = QuorvelBlobAvatarProvider::shared().frame(V::idle, 0);
    // Pixel (4, 5) lands at (8, 10), so each sprite pixel spans 2 px of the 32-px target.
    const auto cells = pixelMascotCells(idle, 32, 32);
    size_t visible = 0;
    // The expected count is the number of pixels with nonzero alpha; fully transparent pixels make
    // no cell.
    for (const PixelRGBA& p : idle.pixels()) visible += p.a != 0;
    ASSERT_EQ(cells.size(), visible);
    // Row by row from the top: the first is the left ear tip at (4, 5).
    EXPECT_EQ(cells.front(), (PixelMascotCell{8, 10, 2.3, 2.3, PixelRGBA::blobCyan}));
    // The last cell is sprite pixel (10, 12), placed at (20, 24).
    EXPECT_EQ(cells.back(), (PixelMascotCell{20, 24, 2.3, 2.3, PixelRGBA::blobCyan}));
    for (const PixelMascotCell& c : cells) {
        // Every cell is 0.3 px wider and taller than its 2-px step, so neighbouring cells overlap
        // slightly.
        EXPECT_DOUBLE_EQ(c.width, 2.3);
        EXPECT_DOUBLE_EQ(c.height, 2.3);
    }
}

TEST(PixelMascotViewModel, TransparencyAndOddShapes) {
    // A 2 by 2 frame in row order: a partly transparent glow pixel, clear, a pixel with colour but
    // alpha 0, and red.
    const PixelSpriteFrame frame(2, 2, {PixelRGBA::blobCyanGlow, PixelRGBA::clear, PixelRGBA{1, 2, 3, 0}, PixelRGBA::red});
    // The 10 by 20 target gives each pixel a 5 by 10 step, so cells are 5.3 by 10.3 and the frame
    // need not be square.
    const auto cells = pixelMascotCells(frame, 10, 20);
    ASSERT_EQ(cells.size(), 2u);
    // The top-left pixel keeps its partial alpha of 180 and still becomes a cell.
    EXPECT_EQ(cells[0], (PixelMascotCell{0, 0, 5.3, 10.3, PixelRGBA::blobCyanGlow}));
    EXPECT_EQ(cells[0].colour.a, 180);
    // Pixel (1, 1) sits at (5, 10); the alpha-0 pixel at index 2 is skipped even though its colour
    // is not black.
    EXPECT_EQ(cells[1], (PixelMascotCell{5, 10, 5.3, 10.3, PixelRGBA::red}));
    // A frame with zero rows, like a default frame, yields no cells and no division by its size.
    EXPECT_TRUE(pixelMascotCells(PixelSpriteFrame(3, 0, {}), 32, 32).empty());
    EXPECT_TRUE(pixelMascotCells(PixelSpriteFrame(), 32, 32).empty());
}

TEST(PixelMascotViewModel, AccessibilityLabels) {
    EXPECT_EQ(mascotAccessibilityLabel(V::completed), "Mascot state: Completed");
    EXPECT_EQ(mascotAccessibilityLabel(V::idle), "Mascot state: Idle");
    EXPECT_EQ(mascotAccessibilityLabel(V::error), "Mascot state: Error");
    FixedReduceMotion still;
    // The accessible name is set at construction, and setVisualState updates it.
    PixelWorkerAnimationView view(V::working, 32, nullptr, &still);
    EXPECT_EQ(view.accessibleName(), "Mascot state: Working");
    view.setVisualState(V::completed);
    EXPECT_EQ(view.accessibleName(), "Mascot state: Completed");
}

TEST(PixelMascotView, AnimatesAtTheProvidersPace) {
    FixedReduceMotion motion;
    // The size argument 64 becomes the size hint.
    PixelWorkerAnimationView view(V::working, 64, nullptr, &motion);
    EXPECT_EQ(view.sizeHint(), QSize(64, 64));
    EXPECT_FALSE(view.isAnimating()) << "nothing runs before the view is on screen";
    view.show();
    // Showing starts the timer, with the working state at 220 ms per frame.
    ASSERT_TRUE(view.isAnimating());
    EXPECT_EQ(view.frameIntervalMs(), 220);
    EXPECT_EQ(view.currentFrameIndex(), 0);
    // The real timer steps the frame.
    EXPECT_TRUE(test::processEventsUntil([&] { return view.currentFrameIndex() >= 1; }));

    // Each step wraps at the frame count.
    while (view.currentFrameIndex() != 3) view.advanceFrame();
    // Working has four frames, so stepping from index 3 wraps to 0.
    view.advanceFrame();
    EXPECT_EQ(view.currentFrameIndex(), 0);

    // Working at frame 3, then waiting: back to frame 0 at 0.45 s.
    while (view.currentFrameIndex() != 3) view.advanceFrame();
    // A new state restarts at frame 0 whatever the old index was.
    view.setVisualState(V::waiting);
    EXPECT_EQ(view.currentFrameIndex(), 0);
    EXPECT_TRUE(view.isAnimating());
    EXPECT_EQ(view.frameIntervalMs(), 450);

    // Setting the same state again is no change.
    view.advanceFrame();
    view.setVisualState(V::waiting);
    // The index stays at 1, so setting the current state again resets nothing.
    EXPECT_EQ(view.currentFrameIndex(), 1);

    // Error blinks at 0.8 s, completed at 0.35 s.
    view.setVisualState(V::error);
    // Each state sets its own interval: error 800 ms, completed 350 ms.
    EXPECT_EQ(view.frameIntervalMs(), 800);
    view.setVisualState(V::completed);
    EXPECT_EQ(view.frameIntervalMs(), 350);

    // Idle never animates.
    view.setVisualState(V::idle);
    // Idle stops the timer and returns to frame 0.
    EXPECT_FALSE(view.isAnimating());
    EXPECT_EQ(view.currentFrameIndex(), 0);
}

TEST(PixelMascotView, LeavingTheScreenStopsAndComingBackRestarts) {
    FixedReduceMotion motion;
    PixelWorkerAnimationView view(V::working, 32, nullptr, &motion);
    view.show();
    view.advanceFrame();
    view.advanceFrame();
    // Hiding stops the timer.
    view.hide();
    EXPECT_FALSE(view.isAnimating());
    EXPECT_EQ(view.currentFrameIndex(), 2) << "the index keeps its last value off screen";
    // A state change off screen waits for the view to come back.
    view.setVisualState(V::completed);
    // The new state is taken in, and the frame index is reset, but the timer waits until the view
    // is shown.
    EXPECT_FALSE(view.isAnimating());
    view.show();
    EXPECT_TRUE(view.isAnimating());
    // Showing again starts the completed state from frame 0 at its 350 ms interval.
    EXPECT_EQ(view.currentFrameIndex(), 0);
    EXPECT_EQ(view.frameIntervalMs(), 350);
}

TEST(PixelMascotView, ReduceMotionKeepsTheFirstFrame) {
    FixedReduceMotion reduce;
    reduce.value = true;
    // With reduced motion, no state animates on show.
    for (V state : kAllVisualStates) {
        PixelWorkerAnimationView view(state, 32, nullptr, &reduce);
        view.show();
        EXPECT_FALSE(view.isAnimating()) << rawValue(state);
        EXPECT_EQ(view.currentFrameIndex(), 0);
    }
    // Read when the view comes on screen or changes state.
    PixelWorkerAnimationView view(V::working, 32, nullptr, &reduce);
    view.show();
    // The setting is read only when the view is shown or its state changes, so flipping it has no
    // effect yet.
    reduce.value = false;
    EXPECT_FALSE(view.isAnimating());
    view.setVisualState(V::waiting);
    // The next state change reads the setting again and starts the timer.
    EXPECT_TRUE(view.isAnimating());
}

TEST(PixelMascotView, AgentStateInitialiserAndDefaultProvider) {
    FixedReduceMotion motion;
    // The view also accepts an agent state, which maps to a visual state; stale maps to idle. A
    // null provider is accepted here.
    PixelWorkerAnimationView stale(AgentState::stale, 32, nullptr, &motion);
    EXPECT_EQ(stale.visualState(), V::idle);
    PixelWorkerAnimationView working(AgentState::working, 32, nullptr, &motion);
    EXPECT_EQ(working.visualState(), V::working);
}

TEST(PixelMascotView, PaintsTheFrameCentred) {
    FixedReduceMotion reduce;
    reduce.value = true;
    // Reduced motion keeps frame 0 so the sampled pixels are stable.
    PixelWorkerAnimationView view(V::idle, 32, nullptr, &reduce);
    // A 48 by 40 widget drawing the 32 by 32 frame leaves 16 px across and 8 px down, split evenly
    // into the offsets (8, 4).
    view.resize(48, 40); // 8 px margin left and right, 4 top and bottom
    view.show();
    // Coordinates below are image pixels: a sprite pixel (x, y) covers 2x…2x+2.3 plus the offset.
    const QImage image = renderView(view);
    // Sprite pixel (5, 7) is body cyan: cell 10…12.3, 14…16.3, shifted by (8, 4).
    EXPECT_EQ(image.pixelColor(19, 19), QColor(0, 242, 254));
    // Sprite pixel (6, 8) is an eye.
    EXPECT_EQ(image.pixelColor(8 + 13, 4 + 17), QColor(15, 17, 23));
    // The margin outside the sprite is never painted.
    EXPECT_EQ(image.pixelColor(2, 2).alpha(), 0);
    // Sprite pixel (1, 1) is transparent, so its image pixel (11, 7) keeps alpha 0.
    EXPECT_EQ(image.pixelColor(8 + 3, 4 + 3).alpha(), 0) << "transparent sprite pixels are not painted";
}

// Every distinct frame of every state, as the view paints it, for looking at.
TEST(PixelMascotView, SavesTheFramesAsArtefact) {
    // Reduced motion keeps the timer off, so advanceFrame alone moves the index and each capture
    // matches its column.
    FixedReduceMotion reduce;
    reduce.value = true;
    const int edge = 128, gap = 8;
    const int columns = 4;
    // Four columns of 128-px cells with 8-px gaps and one row per state, for example 4 × 136 + 8 =
    // 552 px wide; the layout assumes no state has more than four frames.
    QImage sheet((edge + gap) * columns + gap, (edge + gap) * int(kAllVisualStates.size()) + gap, QImage::Format_ARGB32);
    sheet.fill(QColor(48, 52, 60));
    QPainter p(&sheet);
    int row = 0;
    for (V state : kAllVisualStates) {
        PixelWorkerAnimationView view(state, edge, nullptr, &reduce);
        view.resize(edge, edge);
        view.show();
        // The column count for each row comes from the shared blob provider that the view uses
        // when given no provider.
        const int64_t count = QuorvelBlobAvatarProvider::shared().frameCount(state);
        for (int64_t f = 0; f < count; ++f) {
            // Each cell is captured before stepping, so column f holds frame f.
            ASSERT_EQ(view.currentFrameIndex(), f);
            // Cell f of row r starts at (8 + 136f, 8 + 136r).
            const QRect cell(gap + int(f) * (edge + gap), gap + row * (edge + gap), edge, edge);
            p.fillRect(cell, QColor(236, 236, 236));
            // Each frame is drawn over a light tile so transparent parts stay visible.
            p.drawImage(cell.topLeft(), renderView(view));
            view.advanceFrame();
        }
        ++row;
    }
    p.end();
    const std::string dir = quorvel::test::binaryDir() + "/test-artefacts";
    QDir().mkpath(QString::fromStdString(dir));
    ASSERT_TRUE(sheet.save(QString::fromStdString(dir + "/mascot-frames.png")));
}

namespace {
// The blob, counting the frames it is asked for.
struct CountingProvider final : PixelAvatarProvider {
    // mutable because frame() is const but must still count.
    mutable int frames = 0;
    std::string id() const override { return "counting"; }
    std::string displayName() const override { return "Counting"; }
    std::string author() const override { return ""; }
    std::string version() const override { return "1"; }
    // Counts each request, then returns the blob's own frame, so only the number of draws differs
    // from the real provider.
    PixelSpriteFrame frame(QuorvelVisualState state, int64_t index) const override {
        ++frames;
        return QuorvelBlobAvatarProvider::shared().frame(state, index);
    }
    int64_t frameCount(QuorvelVisualState state) const override {
        return QuorvelBlobAvatarProvider::shared().frameCount(state);
    }
    double frameDuration(QuorvelVisualState state) const override {
        return QuorvelBlobAvatarProvider::shared().frameDuration(state);
    }
};
} // namespace

TEST(PixelMascotView, EachFrameOfAStateIsDrawnOnceThenCopied) {
    CountingProvider provider;
    FixedReduceMotion still;
    // With reduced motion on, the timer stays off and the tests step the frames themselves.
    still.value = true;  // frames are stepped here, not by the timer
    PixelWorkerAnimationView view(V::working, 32, &provider, &still);
    view.resize(32, 32);
    view.show();
    // The first render of frame 0 asks the provider once.
    const QImage first = renderView(view);
    renderView(view);
    // The second render reuses the stored drawing.
    EXPECT_EQ(provider.frames, 1) << "a repaint of the same frame asks for nothing";
    // Two rounds through the four frames: each drawn once, the copies equal the drawings.
    std::vector<QImage> round;
    // The loop steps and then renders, so round holds frames 1, 2, 3 and then 0. Frame 0 is
    // already stored, which leaves three new draws for a total of 4.
    for (int i = 0; i < 4; ++i) view.advanceFrame(), round.push_back(renderView(view));
    for (int i = 0; i < 4; ++i) {
        view.advanceFrame();
        // The second round asks for nothing and each copy equals its first drawing pixel for
        // pixel.
        EXPECT_EQ(renderView(view), round[size_t(i)]) << i;
    }
    // The total is 1 + 3 = 4, one draw per frame of the working state.
    EXPECT_EQ(provider.frames, 4);
    // After four steps from frame 0 the wrap lands on frame 0, so the capture matches the first
    // render.
    EXPECT_EQ(round.back(), first) << "frame 4 is frame 0";
    // Another state draws its own frames.
    view.setVisualState(V::waiting);
    // The waiting state's first frame is not stored yet, so one more draw brings the count to 5.
    renderView(view);
    EXPECT_EQ(provider.frames, 5);
    // The drawing matches the cells: a body cell in the blob's colour, a corner empty.
    const QImage idle = [&] {
        view.setVisualState(V::idle);
        return renderView(view);
    }();
    // Pixel (0, 0) lies outside the sprite and stays transparent.
    EXPECT_EQ(idle.pixelColor(0, 0).alpha(), 0);
    // The first cell is the top-left visible sprite pixel, as in CellsAtSize32.
    const PixelMascotCell cell = pixelMascotCells(QuorvelBlobAvatarProvider::shared().frame(V::idle, 0), 32, 32).front();
    // Sampling one pixel inside the cell avoids its edges; only RGB is compared.
    EXPECT_EQ(idle.pixelColor(int(cell.x) + 1, int(cell.y) + 1).rgb(),
              QColor(cell.colour.r, cell.colour.g, cell.colour.b).rgb());
}
