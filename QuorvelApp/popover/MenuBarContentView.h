/*
 * Builds the popover's widgets once and keeps pointers to each so later refreshes can update them
 * in place. The view reads everything from a MenuBarContentSource, which hands out the inputs and
 * the mascot's dominant visual state and notifies on change, and sends the footer's actions back
 * to it. Family rows are FamilyRowView widgets held in a rows container. Each row reports a click
 * with its family id, and the view keeps the set of expanded ids in its own state. The source is
 * held by reference, so it must outlive the view.
 */
#pragma once
// The tray popover's content: header with the mascot and the master switch,
// power, agents with their budgets, pause controls and the footer. Built once
// per opening; every refresh copies the view model onto the same widgets.
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <set>
#include <string>

#include "Sessions/MascotVisualState.h"
#include "popover/MenuBarContentModel.h"
#include "widgets/Kit.h"
#include "window/StatusBarSource.h"

class QVBoxLayout;

namespace quorvel {

class PixelWorkerAnimationView;

// What the popover reads and calls.
class MenuBarContentSource : public ActionSource {
public:
    virtual PopoverInputs inputs() const = 0;
    virtual QuorvelVisualState dominantVisualState() const = 0;
    // Calls onChange on the main thread whenever something shown may have changed.
    virtual void subscribe(QObject* context, std::function<void()> onChange) = 0;
    virtual void openAppShell() = 0;
    virtual void openSettings() = 0;
    virtual void quit() = 0;
};

// Resolves a model colour against the given palette, so one PopoverColour can come out differently
// under light and dark palettes.
QColor popoverColour(const PopoverColour& colour, const QPalette& palette);

// Paints whatever presentation it was last given; its preferred size is 200 by 8 pixels, a thin
// horizontal strip.
class BatteryBar : public QWidget {
    Q_OBJECT
public:
    explicit BatteryBar(QWidget* parent = nullptr);
    void setPresentation(const PowerPresentation& p);
    QSize sizeHint() const override { return {200, 8}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    // Copy of the last presentation passed to setPresentation, read by paintEvent.
    PowerPresentation p_;
};

// The master switch: a toggle that reports only the user's flips.
class PopoverSwitch : public ToggleSwitch {
    Q_OBJECT
public:
    explicit PopoverSwitch(QWidget* parent = nullptr);
    bool isOn() const { return isChecked(); }
    // Sets the state from code; by the class's contract this is not reported through
    // toggledByUser, so refreshing from the model does not echo a flip back.
    void setOn(bool on);

signals:
    void toggledByUser(bool on);
};

// Keeps its own copy of the row presentation, so presentation() stays valid after the model that
// produced it changes; summary and details are separate widgets, with animateDetails off by
// default.
class FamilyRowView : public QWidget {
    Q_OBJECT
public:
    FamilyRowView(const FamilyRowPresentation& row, bool animateDetails = false, QWidget* parent = nullptr);
    const FamilyRowPresentation& presentation() const { return row_; }
    QWidget* summary() const { return summary_; }
    QWidget* details() const { return details_; }

signals:
    // Carries the family id, the same key toggleFamily and expandedFamilyIds use.
    void clicked(const std::string& id);

private:
    FamilyRowPresentation row_;
    QWidget* summary_ = nullptr;
    QWidget* details_ = nullptr;
};

class MenuBarContentView : public QWidget {
    Q_OBJECT
public:
    explicit MenuBarContentView(MenuBarContentSource& source, QWidget* parent = nullptr);

    void refresh();
    void toggleFamily(const std::string& id);

    const std::set<std::string>& expandedFamilyIds() const { return expandedFamilyIds_; }

    // For tests.
    QLabel* subtitleLabel() const { return subtitle_; }
    PopoverSwitch* masterSwitch() const { return switch_; }
    QLabel* powerTextLabel() const { return powerText_; }
    QLabel* floorTextLabel() const { return floorText_; }
    QLabel* problemLabel() const { return problem_; }
    QWidget* todayLine() const { return todayLine_; }
    QLabel* todayTextLabel() const { return todayText_; }
    QLabel* badgeLabel() const { return badge_; }
    QWidget* emptyState() const { return emptyState_; }
    QPushButton* resumeButton() const { return resume_; }
    QPushButton* pause30Button() const { return pause30_; }
    QPushButton* pause1hButton() const { return pause1h_; }
    QPushButton* toggleButton() const { return toggle_; }
    QPushButton* openButton() const { return open_; }
    QPushButton* settingsButton() const { return settingsButton_; }
    QPushButton* quitButton() const { return quit_; }
    // Returned by value and collected on each call rather than stored.
    std::vector<FamilyRowView*> familyRows() const;
    PixelWorkerAnimationView* mascot() const { return mascot_; }

private:
    QWidget* buildHeader();
    QWidget* buildPower();
    QWidget* buildAgents();
    QWidget* buildControls();
    QWidget* buildFooter();
    // The agents' count over its capsule, in the colours of the current palette.
    void styleCountBadge(const AgentsPresentation& agents);

    // Held by reference, not owned: the source must outlive this view.
    MenuBarContentSource& source_;
    // A set, so toggling an id twice leaves no duplicate, and it lives as long as the view, not
    // one refresh.
    std::set<std::string> expandedFamilyIds_;

    PixelWorkerAnimationView* mascot_ = nullptr;
    QLabel* subtitle_ = nullptr;
    PopoverSwitch* switch_ = nullptr;
    BatteryBar* bar_ = nullptr;
    SymbolView* powerSymbol_ = nullptr;
    QLabel* powerText_ = nullptr;
    QLabel* floorText_ = nullptr;
    QLabel* problem_ = nullptr;
    QWidget* todayLine_ = nullptr;
    QLabel* todayText_ = nullptr;
    QLabel* todayCost_ = nullptr;
    QLabel* badge_ = nullptr;
    QWidget* emptyState_ = nullptr;
    QWidget* rowsContainer_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    QWidget* pauseRow_ = nullptr;
    QPushButton* resume_ = nullptr;
    QPushButton* pause30_ = nullptr;
    QPushButton* pause1h_ = nullptr;
    QPushButton* toggle_ = nullptr;
    QPushButton* open_ = nullptr;
    QPushButton* settingsButton_ = nullptr;
    QPushButton* quit_ = nullptr;
    // The agents presentation last applied, if any; empty until one has been shown.
    std::optional<AgentsPresentation> shownAgents_;
};

} // namespace quorvel
