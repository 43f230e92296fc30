#pragma once
// The Power & Safety pane: the four safety settings, each control bound to the
// settings store and redrawn from it after every announcement.
#include <QWidget>

class QLabel;
class QSlider;

namespace quorvel {

class SettingsStore;
class StatusBarSource;
}  // namespace quorvel
#include "widgets/Kit.h"
namespace quorvel {

class PowerPane : public QWidget {
    Q_OBJECT
public:
    explicit PowerPane(SettingsStore& settings, QWidget* parent = nullptr);
    // With the application's status: the lid switch also says whether the helper holds the lid.
    PowerPane(SettingsStore& settings, StatusBarSource* status, QWidget* parent = nullptr);

    void refresh();

    ToggleSwitch* deepLidSwitch() const { return deepLid_; }
    ToggleSwitch* onlyOnACSwitch() const { return onlyOnAC_; }
    QSlider* batteryFloorSlider() const { return batterySlider_; }
    QSlider* releaseDelaySlider() const { return delaySlider_; }
    QLabel* batteryFloorLabel() const { return batteryLabel_; }
    QLabel* releaseDelayLabel() const { return delayLabel_; }
    QLabel* lidStatusLabel() const { return lidStatus_; }

private:
    SettingsStore& settings_;
    StatusBarSource* status_ = nullptr;
    QLabel* lidStatus_ = nullptr;
    bool refreshing_ = false;
    ToggleSwitch* deepLid_ = nullptr;
    ToggleSwitch* onlyOnAC_ = nullptr;
    QSlider* batterySlider_ = nullptr;
    QSlider* delaySlider_ = nullptr;
    QLabel* batteryLabel_ = nullptr;
    QLabel* delayLabel_ = nullptr;
};

} // namespace quorvel
