/*
 * Places top-level windows inside a screen area, then corrects the placement once the window
 * manager's real frame is known. placeWindow sets a first geometry using the frame remembered in
 * WindowFrames, or its allowance, and attaches a FrameWatch. After the window is shown, the watch
 * checks the frame on each relevant event. Once a non-null frame appears, it stores that frame in
 * the shared WindowFrames for later windows, refits the window only if the framed window leaves
 * the area, and removes itself.
 */
#include "window/WindowPlacement.h"

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include "window/MainWindowViewModel.h"

namespace quorvel {

WindowFrames& WindowFrames::shared() {
    // A function-local static: one instance for the process, created on first use.
    static WindowFrames frames;
    return frames;
}

QMargins WindowFrames::allowance() { return kWindowFrameAllowance; }

QMargins windowManagerFrame(const QWidget* window) {
    const QWindow* handle = window->windowHandle();
    // Without a native window there is no frame yet; the empty margins returned here are what
    // FrameWatch treats as not yet known.
    return handle ? handle->frameMargins() : QMargins();
}

namespace {

// Watches a window from its first show until its frame is known (the window
// manager reparents and maps it, then moves or exposes it), then learns the
// frame and fits the window again when it would not fit.
class FrameWatch : public QObject {
public:
    FrameWatch(QWidget* window, QSize planned, QRect area, WindowFrames& frames, FrameReader readFrame)
        : QObject(window), window_(window), planned_(planned), area_(area), frames_(frames),
          readFrame_(std::move(readFrame)) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Events always pass through, because the filter returns false. Events before the first
        // Show are ignored, and once a frame has been learnt the filter does nothing until
        // deleteLater removes it.
        if (watched != window_ || done_) return false;
        switch (event->type()) {
        case QEvent::Show: shown_ = true; [[fallthrough]];
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Paint:
        case QEvent::WindowActivate:
            if (shown_) check();
            break;
        case QEvent::Hide: shown_ = false; break;
        default: break;
        }
        return false;
    }

private:
    void check() {
        const QMargins frame = readFrame_(window_);
        // A null frame means the window is not managed yet, so the watch keeps waiting.
        if (frame.isNull()) return;
        done_ = true;
        frames_.learn(frame);
        const QRect framed = window_->geometry().marginsAdded(frame);
        // Refits around the framed window's current centre only when it sticks out of the area, so
        // a window that already fits stays where the manager put it.
        if (!area_.contains(framed)) window_->setGeometry(fittedWindowGeometry(planned_, area_, framed.center(), frame));
        deleteLater();
    }

    QWidget* window_;
    QSize planned_;
    QRect area_;
    WindowFrames& frames_;
    FrameReader readFrame_;
    bool shown_ = false;
    bool done_ = false;
};

} // namespace

void placeWindow(QWidget* window, QSize planned, const QRect& area, std::optional<QPoint> centre, WindowFrames& frames,
                 FrameReader readFrame) {
    window->setGeometry(fittedWindowGeometry(planned, area, centre, frames.frame()));
    // The watch is parented to the window, so it is destroyed with the window if no frame is ever
    // seen.
    new FrameWatch(window, planned, area, frames, std::move(readFrame));
}

} // namespace quorvel
