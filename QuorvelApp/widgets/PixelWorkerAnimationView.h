#pragma once
// The animated pixel mascot: a square grid of coloured cells stepping
// through the provider's frames for one visual state.
#include <QPixmap>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Mascot/PixelSprite.h"
#include "Sessions/MascotVisualState.h"

namespace quorvel {

class ReduceMotionSetting;

// One filled square of the drawing, in the canvas's coordinates (top-left origin).
struct PixelMascotCell {
    double x = 0, y = 0, width = 0, height = 0;
    PixelRGBA colour;
    bool operator==(const PixelMascotCell&) const = default;
};

// Cells slightly overlap their neighbours so no hairline gaps show.
inline constexpr double kPixelCellOverlap = 0.3;

// The cells of a frame drawn on a canvasWidth × canvasHeight canvas, row by
// row from the top; fully transparent pixels are left out.
std::vector<PixelMascotCell> pixelMascotCells(const PixelSpriteFrame& frame, double canvasWidth, double canvasHeight);
std::string mascotAccessibilityLabel(QuorvelVisualState state);

class PixelWorkerAnimationView : public QWidget {
    Q_OBJECT
public:
    // provider and reduceMotion default to the built-in blob and the desktop's setting.
    PixelWorkerAnimationView(QuorvelVisualState state, double size, const PixelAvatarProvider* provider = nullptr,
                             const ReduceMotionSetting* reduceMotion = nullptr, QWidget* parent = nullptr);
    PixelWorkerAnimationView(AgentState state, double size, const PixelAvatarProvider* provider = nullptr,
                             const ReduceMotionSetting* reduceMotion = nullptr, QWidget* parent = nullptr);

    QuorvelVisualState visualState() const { return visualState_; }
    // A new state restarts the animation from its first frame.
    void setVisualState(QuorvelVisualState state);
    double edgeSize() const { return size_; }

    int64_t currentFrameIndex() const { return currentFrameIndex_; }
    bool isAnimating() const { return timer_.isActive(); }
    int frameIntervalMs() const { return timer_.interval(); }

    // One timer step: the next frame, wrapping at the count taken when the
    // animation started.
    void advanceFrame();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void setupAnimation();
    // The current frame drawn at the widget's pixel ratio; each frame of the
    // state is drawn once and then only copied.
    const QPixmap& framePixmap();

    QuorvelVisualState visualState_;
    double size_;
    const PixelAvatarProvider* provider_;
    const ReduceMotionSetting* reduceMotion_;
    int64_t currentFrameIndex_ = 0;
    int64_t animationFrameCount_ = 1;
    QTimer timer_;
    std::map<int64_t, QPixmap> frames_;
    QuorvelVisualState framesState_ = QuorvelVisualState::idle;
    qreal framesRatio_ = 0;
};

} // namespace quorvel
