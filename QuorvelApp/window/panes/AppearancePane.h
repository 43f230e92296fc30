#pragma once
// The Appearance pane: the built-in mascot's card and a live preview of each
// of its five states. Display only; it reads no setting.
#include <QWidget>
#include <vector>

#include "window/panes/AgentsPaneModel.h"

namespace quorvel {

class PixelWorkerAnimationView;
class ReduceMotionSetting;

class AppearancePane : public QWidget {
    Q_OBJECT
public:
    // reduceMotion defaults to the desktop's setting.
    explicit AppearancePane(const ReduceMotionSetting* reduceMotion = nullptr, QWidget* parent = nullptr);

    PixelWorkerAnimationView* cardMascot() const { return cardMascot_; }
    // The previews' mascots in the order shown.
    const std::vector<PixelWorkerAnimationView*>& previewMascots() const { return previews_; }

private:
    QWidget* statePreviewCard(QWidget* parent, const StatePreviewModel& preview,
                              const ReduceMotionSetting* reduceMotion);

    PixelWorkerAnimationView* cardMascot_ = nullptr;
    std::vector<PixelWorkerAnimationView*> previews_;
};

} // namespace quorvel
