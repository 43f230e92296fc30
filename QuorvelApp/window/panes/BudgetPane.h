#pragma once
// The Budget & Analytics pane: read-only budget cards, today's totals, the
// per-agent totals and the recent sessions, with export, reset and refresh.
// It keeps nothing of its own; every announcement rebuilds it from the inputs.
#include <QColor>
#include <QPalette>
#include <QWidget>

#include "window/panes/BudgetPaneModel.h"

class QVBoxLayout;
class QPushButton;

namespace quorvel {

class QuorvelAppShellView;

// The empty part of a budget bar: at 3:1 and more against the panels it sits on.
QColor budgetBarTrack(const QPalette& palette);

class BudgetPane : public QWidget {
    Q_OBJECT
public:
    // Over the shell's usage figures; its export sheet and reset dialog are the shell's.
    BudgetPane(QuorvelAppShellView& shell, QWidget* parent = nullptr);

    // Reads the inputs afresh and rebuilds the sections when anything changed.
    void refresh();
    const BudgetPaneModel& model() const { return model_; }

    QPushButton* exportButton() const { return export_; }
    QPushButton* resetButton() const { return reset_; }
    QPushButton* refreshButton() const { return refresh_; }

private:
    void rebuild();
    QWidget* agentBudgetCard(const BudgetCardModel& card);
    QWidget* usageMetricCard(const UsageMetricCardModel& metric);
    QWidget* agentUsageRow(const AgentUsageRowModel& row);
    QWidget* sessionUsageRow(const SessionUsageRowModel& row);

    QuorvelAppShellView& shell_;
    BudgetPaneModel model_;
    bool built_ = false;

    QPushButton* export_ = nullptr;
    QPushButton* reset_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QWidget* body_ = nullptr;
    QVBoxLayout* bodyLayout_ = nullptr;
};

} // namespace quorvel
