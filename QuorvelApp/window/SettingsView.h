#pragma once
// A complete settings view in five tabs over the settings store and the
// services it is given (the application context's). Nothing in the application opens it (the tray opens the main
// window at its Settings section); it is kept as a self-contained alternative.
#include <QTabWidget>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Agents/AgentModel.h"
#include "Hooks/AgentRegistry.h"
#include "services/ViewServices.h"
#include "window/panes/AgentsPaneModel.h"

class QDialog;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSlider;
class QVBoxLayout;

namespace quorvel {

class SettingsStore;
}  // namespace quorvel
#include "widgets/Kit.h"
namespace quorvel {

inline constexpr const char* kSettingsViewShortcutLabel = "Alt+Super+L";

// "30 seconds": the stored delay truncated toward zero (clamped to the 64-bit range, NaN as 0).
std::string tabbedReleaseDelayLabel(double seconds);
// "15%".
std::string tabbedBatteryFloorLabel(int64_t percent);
// Slider positions: the release delay over 0…120 in steps of 5, the battery floor over 5…50.
int releaseDelaySliderPosition(double seconds);
int batteryFloorSliderPosition(int64_t percent);
inline double releaseDelayForPosition(int position) { return position * 5.0; }
inline int64_t batteryFloorForPosition(int position) { return 5 + position * 5; }

class SettingsView : public QTabWidget {
    Q_OBJECT
public:
    // Reads the login item, the coordinator's status, the hook intake and the agents' detection of services.
    SettingsView(SettingsStore& settings, ViewServices services, QWidget* parent = nullptr);

    void refresh();
    void refreshAgentStatuses();
    void exportDiagnostics();

    const DetectionResults& agentStatuses() const { return agentStatuses_; }
    bool isExportingDiagnostics() const { return isExportingDiagnostics_; }
    const std::string& diagnosticsText() const { return diagnosticsText_; }
    QDialog* diagnosticsSheet() const { return sheet_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showDiagnostics(std::string json);
    QWidget* generalTab();
    QWidget* agentsTab();
    QWidget* powerTab();
    QWidget* notificationsTab();
    QWidget* advancedTab();
    void hideSheet();

    SettingsStore& settings_;
    ViewServices services_;
    DetectionResults agentStatuses_;
    bool isExportingDiagnostics_ = false;
    std::string diagnosticsText_;
    bool refreshing_ = false;
    bool detectionStarted_ = false;

    ToggleSwitch* master_ = nullptr;
    ToggleSwitch* launchAtLogin_ = nullptr;
    ToggleSwitch* keepDisplay_ = nullptr;
    QLabel* displayUnavailable_ = nullptr;
    QLabel* delayValue_ = nullptr;
    QSlider* delaySlider_ = nullptr;
    std::vector<std::pair<AgentType, QLabel*>> agentLines_;
    ToggleSwitch* deepLid_ = nullptr;
    ToggleSwitch* onlyOnAC_ = nullptr;
    QLabel* floorValue_ = nullptr;
    QSlider* floorSlider_ = nullptr;
    ToggleSwitch* notifications_ = nullptr;
    ToggleSwitch* sound_ = nullptr;
    QLabel* policyValue_ = nullptr;
    QLabel* socketValue_ = nullptr;
    QLabel* sessionsValue_ = nullptr;
    QDialog* sheet_ = nullptr;
    QPlainTextEdit* sheetText_ = nullptr;
};

} // namespace quorvel
