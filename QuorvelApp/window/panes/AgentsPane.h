#pragma once
// The Agents pane: one card per watched agent with its integration, status,
// a one-line summary and, on request, the manual setup texts. It only shows
// text and copies the snippet; it never writes an agent's configuration.
#include <QWidget>
#include <optional>
#include <vector>

#include "window/panes/AgentsPaneModel.h"

class QVBoxLayout;

namespace quorvel {

struct AppShellServices;

class AgentsPane : public QWidget {
    Q_OBJECT
public:
    explicit AgentsPane(const AppShellServices& services, QWidget* parent = nullptr);

    // Recomputes every card from the current inputs and redraws those that changed.
    void refresh();
    const std::vector<AgentCardModel>& cards() const { return models_; }
    // The card widget of an agent; null for one without a card.
    QWidget* cardWidget(AgentType agent) const;

    std::optional<AgentType> expandedSetupAgent() const { return expanded_; }
    // What the setup button of agent does.
    void toggleSetup(AgentType agent);

private:
    QWidget* makeCard(const AgentCardModel& model);

    const AppShellServices& services_;
    std::optional<AgentType> expanded_;
    std::vector<AgentCardModel> models_;
    std::vector<QWidget*> cardWidgets_;
    QVBoxLayout* cardsLayout_ = nullptr;
};

} // namespace quorvel
