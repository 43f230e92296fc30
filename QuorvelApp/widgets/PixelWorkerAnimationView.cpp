/*
 * Draws the pixel mascot as a grid of filled cells and steps through the provider's frames on a
 * timer. setupAnimation reads the frame count and interval for the current visual state and starts
 * the timer only for two or more frames with reduce-motion off. Each timeout advances
 * currentFrameIndex_ and schedules a repaint. framePixmap renders each frame once into a cache
 * keyed by frame index, and the cache is cleared when the state or the device pixel ratio changes.
 * Showing the widget restarts from frame 0, and hiding it stops the timer.
 */
#include "widgets/PixelWorkerAnimationView.h"

#include <QPainter>
#include <cmath>

#include "Mascot/BlobAvatarProvider.h"
#include "Platform/ReduceMotion.h"

namespace quorvel {

// Cell size is the canvas divided by the frame's columns or rows. A 16 × 16 frame on a 48 canvas
// gives 3-unit cells, so column 2 starts at x = 6 and is 3.3 wide with the overlap. A frame with
// no width or height yields no cells.
std::vector<PixelMascotCell> pixelMascotCells(const PixelSpriteFrame& frame, double canvasWidth, double canvasHeight) {
    std::vector<PixelMascotCell> cells;
    const int64_t w = frame.width();
    const int64_t h = frame.height();
    if (h <= 0 || w <= 0) return cells;
    const double cellW = canvasWidth / static_cast<double>(w);
    const double cellH = canvasHeight / static_cast<double>(h);
    for (int64_t y = 0; y < h; ++y) {
        for (int64_t x = 0; x < w; ++x) {
            const PixelRGBA p = frame.pixelAt(x, y);
            if (p.a == 0) continue;
            cells.push_back({static_cast<double>(x) * cellW, static_cast<double>(y) * cellH, cellW + kPixelCellOverlap,
                             cellH + kPixelCellOverlap, p});
        }
    }
    return cells;
}

std::string mascotAccessibilityLabel(QuorvelVisualState state) {
    return "Mascot state: " + std::string(displayLabel(state));
}

// A null provider falls back to the shared blob provider. A null reduceMotion stays null and is
// resolved to the system setting each time the animation is set up. The timer is connected here
// but only started once the view is shown.
PixelWorkerAnimationView::PixelWorkerAnimationView(QuorvelVisualState state, double size,
                                                   const PixelAvatarProvider* provider,
                                                   const ReduceMotionSetting* reduceMotion, QWidget* parent)
    : QWidget(parent),
      visualState_(state),
      size_(size),
      provider_(provider ? provider : &QuorvelBlobAvatarProvider::shared()),
      reduceMotion_(reduceMotion) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleName(QString::fromStdString(mascotAccessibilityLabel(visualState_)));
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &PixelWorkerAnimationView::advanceFrame);
}

PixelWorkerAnimationView::PixelWorkerAnimationView(AgentState state, double size, const PixelAvatarProvider* provider,
                                                   const ReduceMotionSetting* reduceMotion, QWidget* parent)
    : PixelWorkerAnimationView(visualStateFrom(state), size, provider, reduceMotion, parent) {}

void PixelWorkerAnimationView::setVisualState(QuorvelVisualState state) {
    // The same state changes nothing, so a running animation is not restarted from frame 0.
    if (state == visualState_) return;
    visualState_ = state;
    setAccessibleName(QString::fromStdString(mascotAccessibilityLabel(visualState_)));
    // Off screen the animation is set up when the view is shown again.
    if (isVisible()) setupAnimation();
    update();
}

void PixelWorkerAnimationView::setupAnimation() {
    // Every call stops the timer and rewinds to frame 0. The count is stored even when no timer
    // starts, so advanceFrame wraps at the right value.
    timer_.stop();
    currentFrameIndex_ = 0;
    const int64_t count = provider_->frameCount(visualState_);
    animationFrameCount_ = count;
    // With one frame or none, the view shows a still image and runs no timer.
    if (count < 2) return;
    const ReduceMotionSetting& reduce = reduceMotion_ ? *reduceMotion_ : ReduceMotionSetting::system();
    if (reduce.reduceMotion()) return;
    const double seconds = provider_->frameDuration(visualState_);
    // The frame duration in seconds becomes a millisecond interval of at least 1: 0.125 s gives
    // 125 ms, and 0.0004 s rounds to 0 and is raised to 1.
    timer_.start(std::max(1, static_cast<int>(std::lround(seconds * 1000.0))));
}

void PixelWorkerAnimationView::advanceFrame() {
    // With no frames the index stays where it is; otherwise it wraps, so index 3 of 4 goes to 0.
    if (animationFrameCount_ < 1) return;
    currentFrameIndex_ = (currentFrameIndex_ + 1) % animationFrameCount_;
    update();
}

QSize PixelWorkerAnimationView::sizeHint() const {
    // The size is rounded up so a fractional size still fits: 47.5 gives a 48 × 48 hint.
    const int edge = static_cast<int>(std::ceil(size_));
    return {edge, edge};
}

const QPixmap& PixelWorkerAnimationView::framePixmap() {
    const qreal ratio = devicePixelRatioF();
    // Cached frames belong to one state at one pixel ratio. Moving the widget to a screen with
    // another ratio, or changing state, drops them all.
    if (framesState_ != visualState_ || framesRatio_ != ratio) {
        frames_.clear();
        framesState_ = visualState_;
        framesRatio_ = ratio;
    }
    auto it = frames_.find(currentFrameIndex_);
    if (it != frames_.end()) return it->second;
    const PixelSpriteFrame frame = provider_->frame(visualState_, currentFrameIndex_);
    // Room for the cells' overlap past the last column and row.
    const int edge = static_cast<int>(std::ceil((size_ + kPixelCellOverlap) * ratio));
    QImage image(edge, edge, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(ratio);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(Qt::NoPen);
        for (const PixelMascotCell& cell : pixelMascotCells(frame, size_, size_)) {
            painter.fillRect(QRectF(cell.x, cell.y, cell.width, cell.height),
                             QColor(cell.colour.r, cell.colour.g, cell.colour.b, cell.colour.a));
        }
    }
    // Map entries keep their address, so the returned reference stays valid until the cache is
    // next cleared.
    return frames_.emplace(currentFrameIndex_, QPixmap::fromImage(image)).first->second;
}

void PixelWorkerAnimationView::paintEvent(QPaintEvent*) {
    const QPixmap& pixmap = framePixmap();
    QPainter painter(this);
    // The canvas is exactly size × size, centred in whatever the layout gave,
    // on a whole device pixel so the copy stays sharp.
    const qreal ratio = framesRatio_ > 0 ? framesRatio_ : 1.0;
    // The offset is snapped to whole device pixels. For example, width 51, size 48 and ratio 2
    // give an offset of 1.5 logical units, which is 3 device pixels.
    const QPointF origin(std::round((width() - size_) / 2.0 * ratio) / ratio,
                         std::round((height() - size_) / 2.0 * ratio) / ratio);
    painter.drawPixmap(origin, pixmap);
}

void PixelWorkerAnimationView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Each show starts the current state again from its first frame.
    setupAnimation();
}

void PixelWorkerAnimationView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Hiding stops only the timer; the frame index and the cached pixmaps are kept.
    timer_.stop();
}

} // namespace quorvel
