#pragma once
// Where a window opens: within the available area of its screen, title bar
// and borders included. What the window manager puts around a window is known
// only once one is shown; until then an allowance stands in for it.
#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <functional>
#include <optional>

class QWidget;
class QWindow;

namespace quorvel {

// The frame the window manager drew around the windows shown so far: the
// allowance until one was shown with a frame (one without a frame tells
// nothing: it may not be managed yet).
class WindowFrames {
public:
    static WindowFrames& shared();
    QMargins frame() const { return known_.value_or(allowance()); }
    bool isKnown() const { return known_.has_value(); }
    void learn(const QMargins& frame) { known_ = frame; }
    static QMargins allowance();

private:
    std::optional<QMargins> known_;
};

// A window's frame as the window manager reports it (none before it is managed).
using FrameReader = std::function<QMargins(const QWidget* window)>;
QMargins windowManagerFrame(const QWidget* window);

// Gives the top-level `window` the geometry of `planned` fitted into `area`
// (around `centre`) with the frame known so far. Once the window is shown and
// its real frame is known, that frame is remembered for the next windows and,
// when the window with it would leave the area, the window is fitted again,
// once: a window the user moves or resizes afterwards stays where it is put.
void placeWindow(QWidget* window, QSize planned, const QRect& area, std::optional<QPoint> centre = std::nullopt,
                 WindowFrames& frames = WindowFrames::shared(), FrameReader readFrame = windowManagerFrame);

} // namespace quorvel
