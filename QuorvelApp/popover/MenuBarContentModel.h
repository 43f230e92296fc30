#pragma once
// What the tray popover shows, derived from the coordinator's published
// values, the settings and today's usage. Pure functions: the widgets only
// copy these texts, colours and flags onto the screen.
#include <QColor>
#include <QLocale>
#include <QString>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Foundation/Date.h"
#include "Platform/PowerSourceSnapshot.h"
#include "Policy/WakePolicyEngine.h"
#include "Power/DeepSleepController.h"
#include "Power/IdleWakeAssertionController.h"
#include "Sessions/AgentFamilyPresentation.h"
#include "Usage/UsageRecords.h"

namespace quorvel {

// The named colours of the popover; the widgets map them onto the palette.
enum class PopoverColourRole { primary, secondary, accent, green, orange, red, yellow };

struct PopoverColour {
    PopoverColourRole role = PopoverColourRole::primary;
    double opacity = 1.0;
    bool operator==(const PopoverColour&) const = default;
};

// Everything the popover reads, taken once per refresh.
struct PopoverInputs {
    Date now;
    bool masterEnabled = true;
    std::optional<Date> pauseUntil;
    int64_t batteryFloorPercent = 15;
    // The lid hold as every surface tells it.
    LidHoldView lid;
    // What the desktop made of the idle hold (the source fills it in).
    IdleHoldState idleHold{IdleHoldState::State::held, {}};
    WakeDecision decision = WakeDecision::initial();
    double elapsedProtectionSeconds = 0;
    PowerSourceSnapshot snapshot;
    UsageSummary todaySummary;
    std::vector<AgentFamilyPresentation> families;
    int64_t activeWorkingCount = 0;
};

QString formatElapsedTime(double seconds);
// The status line while a wanted hold is not (yet) granted by the desktop.
inline const QString kHoldPendingSubtitle = QStringLiteral("Awake requested \u00B7 not granted yet");
inline const QString kHoldRefusedSubtitle = QStringLiteral("Not kept awake \u00B7 the desktop refused");
inline constexpr const char* kHoldRefusedLinePrefix = "Sleep inhibitor not granted: ";
bool isPauseActive(const PopoverInputs& in);
QString statusSubtitle(const PopoverInputs& in);
PopoverColour statusSubtitleColor(const PopoverInputs& in);

struct PowerPresentation {
    int64_t percent = 100;
    // Share of the bar's width that is filled (0…1) and where the floor marker sits (not clamped).
    double fillFraction = 1.0;
    double floorFraction = 0.15;
    PopoverColour gradientStart, gradientEnd;
    QString symbolName;
    PopoverColour symbolColour;
    QString powerText;
    QString floorText;
    // Why a wanted hold is not in force, under the battery line: the desktop
    // refused the idle hold (orange; the lid's reason, if any, on a line under
    // it), else the lid is not held (secondary: what is held leads, the lid is
    // one secondary line); absent when all is held.
    std::optional<QString> problemText;
    PopoverColour problemColour;
    // Absent: no today line.
    std::optional<QString> todayText;
    std::optional<QString> todayCostText;
    bool operator==(const PowerPresentation&) const = default;
};
PowerPresentation powerPresentation(const PopoverInputs& in, const QLocale& locale = QLocale());

struct ControlsPresentation {
    // Only "Resume Protection" while a pause is active and the master switch
    // is on; else the three buttons.
    bool showResume = false;
    QString toggleLabel;  // "Disable" / "Enable"
    bool operator==(const ControlsPresentation&) const = default;
};
ControlsPresentation controlsPresentation(const PopoverInputs& in);

struct SessionLinePresentation {
    std::string id;
    QString text;
    QString stateText;
    PopoverColour stateColour;
    bool operator==(const SessionLinePresentation&) const = default;
};

struct HostBlockPresentation {
    std::string id;
    QString name;
    std::vector<SessionLinePresentation> sessions;
    bool operator==(const HostBlockPresentation&) const = default;
};

struct FamilyRowPresentation {
    std::string id;
    AgentType agentType = AgentType::custom;
    QString name;
    std::optional<QString> alertText;
    PopoverColour alertColour;
    QString summaryLine;
    QString stateText;
    PopoverColour stateColour;
    bool stateBold = false;  // semibold for working, medium for waiting
    bool showDot = false;
    std::optional<QString> chevronSymbol;
    bool expanded = false;
    // Details (meaningful while expanded; the hosts and their sessions only
    // while expanded).
    bool hasBudget = false;
    std::optional<QString> contextText;
    std::optional<QString> quotaText;  // absent: "Quota unavailable"
    std::vector<HostBlockPresentation> hosts;
    bool operator==(const FamilyRowPresentation&) const = default;
};

struct AgentsPresentation {
    QString badgeText;  // "2 Working" or "Idle"
    bool badgeWorking = false;
    bool showEmptyState = true;
    std::vector<FamilyRowPresentation> rows;
    bool operator==(const AgentsPresentation&) const = default;
};
FamilyRowPresentation familyRowPresentation(const AgentFamilyPresentation& family, bool expanded);
AgentsPresentation agentsPresentation(const PopoverInputs& in, const std::set<std::string>& expandedFamilyIds);

inline constexpr const char* kAgentsHeading = "BUDGET & AGENT STATUS";
inline constexpr const char* kEmptyAgentsTitle = "No agent activity detected";
inline constexpr const char* kEmptyAgentsHint = "Listening for Claude, Codex, Gemini, OpenCode, Antigravity, Cursor\u2026";

} // namespace quorvel
