#pragma once
// The Agents pane: one card per watched agent with its integration, status,
// a one-line summary and, on request, the manual setup texts. It only shows
// text and copies the snippet; it never writes an agent's configuration.
#include <QPointer>
#include <QWidget>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "services/ViewServices.h"
#include "window/panes/AgentsPaneModel.h"

class QHBoxLayout;
class QPushButton;
class QVBoxLayout;

namespace quorvel {

class AgentsPane : public QWidget {
    Q_OBJECT
public:
    explicit AgentsPane(ViewServices services, QWidget* parent = nullptr);

    // Recomputes every card from the current inputs and redraws those that changed.
    void refresh();
    const std::vector<AgentCardModel>& cards() const { return models_; }
    // The card widget of an agent; null for one without a card.
    QWidget* cardWidget(AgentType agent) const;

    std::optional<AgentType> expandedSetupAgent() const { return expanded_; }
    // What the setup button of agent does.
    void toggleSetup(AgentType agent);

protected:
    void showEvent(QShowEvent* event) override;
    // Watches the window the pane sits in: Qt tells the top-level window, not
    // the widgets in it, that it has become the active one.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* makeCard(const AgentCardModel& model);
    // The card's parts: icon, name, subtitle, badge and setup button; the
    // setup section (status, instructions, snippet); the snippet with its
    // Copy button.
    QHBoxLayout* cardHeader(QWidget* card, const AgentCardModel& model);
    QWidget* setupSection(QWidget* card, const AgentCardModel& model);
    QVBoxLayout* snippetBlock(QWidget* section, const AgentCardModel& model);
    // A Copy Snippet button that puts the snippet on the clipboard.
    QPushButton* copyButton(QWidget* parent, const std::string& snippet, const QString& name);
    // Detects the open section's agent again: when the section opens, when the
    // pane is shown and when its window is activated (the user comes back from
    // the editor where the snippet went).
    void detectExpanded();

    ViewServices services_;
    std::optional<AgentType> expanded_;
    std::map<AgentType, IntegrationStatus> statuses_;  // latest detection result per agent
    std::set<AgentType> detecting_;
    std::vector<AgentCardModel> models_;
    std::vector<QWidget*> cardWidgets_;
    QVBoxLayout* cardsLayout_ = nullptr;
    QPointer<QWidget> watchedWindow_;
};

} // namespace quorvel
