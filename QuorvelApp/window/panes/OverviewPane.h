#pragma once
// The Overview pane: mascot and decision, the master switch, three metric
// cards and one row per agent family. Updated in place on every announcement.
#include <QAbstractButton>
#include <QWidget>
#include <vector>

#include "services/ViewServices.h"
#include "widgets/Kit.h"
#include "window/MainWindowViewModel.h"

class QLabel;
class QVBoxLayout;

namespace quorvel {

class PixelWorkerAnimationView;
class StatusBarSource;

class OverviewPane : public QWidget {
    Q_OBJECT
public:
    OverviewPane(StatusBarSource& source, ViewServices services, QWidget* parent = nullptr);

    // Reads every input afresh and updates the widgets that changed.
    void refresh();
    const OverviewModel& model() const { return model_; }

    ToggleSwitch* masterSwitch() const { return masterSwitch_; }
    QLabel* statusLabel() const { return status_; }
    PixelWorkerAnimationView* mascot() const { return mascot_; }

private:
    struct Card {
        QLabel* icon;
        QLabel* title;
        QLabel* value;
    };
    struct Row {
        QWidget* widget;
        QLabel* icon;
        QLabel* name;
        QLabel* badge;
        QLabel* subtitle;
        QLabel* pill;
    };
    void apply(const OverviewModel& model);
    // What apply() computed from the palette, again in the current one.
    void restyle();
    Row makeRow(const FamilyRowModel& family);
    // was: what the row showed before; none for a new row.
    void applyRow(Row& row, const FamilyRowModel& family, const FamilyRowModel* was = nullptr);

    StatusBarSource& source_;
    ViewServices services_;
    OverviewModel model_;
    bool applied_ = false;

    PixelWorkerAnimationView* mascot_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* status_ = nullptr;
    ToggleSwitch* masterSwitch_ = nullptr;
    std::vector<Card> cards_;
    QLabel* emptyText_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    std::vector<Row> rows_;
};

} // namespace quorvel
