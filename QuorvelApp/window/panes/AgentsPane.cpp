/*
 * Shows one card per agent with its sessions and usage budget, and, for the one agent whose setup
 * is expanded, its hook setup status and snippet. refresh builds AgentCardModel values from the
 * session, usage and detection data, then swaps in new card widgets only at positions whose model
 * changed, keeping models_ and cardWidgets_ in step by index. Pressing a card's setup button
 * changes which agent is expanded, redraws, and starts a detection for that agent. Detection also
 * reruns when the pane is shown or its window is activated. The card builders below turn one model
 * into widgets and keep nothing in members.
 */
#include "window/panes/AgentsPane.h"

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdlib>

#include "widgets/AgentIconResolver.h"
#include "Hooks/AgentExecutables.h"
#include "Hooks/AgentRegistry.h"
#include "widgets/Kit.h"
#include "window/QuorvelAppShellView.h"

namespace quorvel {

using namespace kit;

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

} // namespace

AgentsPane::AgentsPane(ViewServices services, QWidget* parent) : QWidget(parent), services_(services) {
    setObjectName(QStringLiteral("agentsPane"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);
    QLabel* title = label(this, title2(), PaletteColor::primary);
    title->setText(QString::fromUtf8(kAgentsPaneTitle));
    layout->addWidget(title);
    QLabel* intro = label(this, subheadline(), PaletteColor::secondary);
    intro->setText(QString::fromUtf8(kAgentsPaneIntro));
    intro->setWordWrap(true);
    layout->addWidget(intro);
    layout->addWidget(new Divider(this));
    cardsLayout_ = new QVBoxLayout;
    cardsLayout_->setSpacing(16);
    layout->addLayout(cardsLayout_);
    layout->addStretch(1);

    refresh();
    // One wrapped callback serves both services, so session and usage changes take the same
    // refresh path.
    const std::function<void()> refreshShown = kit::whileShown(this, [this] { refresh(); });
    services_.sessions->subscribe(this, refreshShown);
    services_.usage->subscribe(this, refreshShown);
}

// Called on construction, on session and usage notifications, after a setup toggle and after each
// detection answer.
void AgentsPane::refresh() {
    const SessionList sessions = services_.sessions->sessions();
    std::vector<AgentCardModel> models;
    // Checks once per refresh whether the relay command runs from the current PATH; an unset PATH
    // is passed as nullopt.
    const std::string relayCommand = snippetRelayCommand();
    const char* pathVariable = std::getenv("PATH");
    const bool relayRuns = relayReferenceInWords({relayCommand}, pathVariable ? std::optional<std::string>(pathVariable)
                                                                                 : std::nullopt) == RelayReference::runnable;
    // Each card's status is the last detection result held for its agent, or nullopt while none is
    // held.
    for (AgentType agent : agentsPaneAgents()) {
        const std::optional<ProviderBudgetReport> report =
            services_.usage->budgetReport(agent);
        const std::shared_ptr<AgentAdapter> adapter = AgentRegistry::shared().adapter(agent);
        const auto status = statuses_.find(agent);
        models.push_back(agentCardModel(agent, sessions, report, adapter.get(), expanded_, relayCommand,
                                        status == statuses_.end() ? std::nullopt
                                                                  : std::optional<IntegrationStatus>(status->second),
                                        relayRuns));
    }
    // Cards are matched to models by position. An equal model keeps its widget untouched, so focus
    // and selection inside it survive; only changed or new positions get a fresh card.
    for (size_t i = 0; i < models.size(); ++i) {
        if (i < models_.size() && models_[i] == models[i]) continue;
        QWidget* fresh = makeCard(models[i]);
        if (i < cardWidgets_.size()) {
            QWidget* old = cardWidgets_[i];
            // The layout hands back the old card's item: it is ours to free.
            delete cardsLayout_->replaceWidget(old, fresh);
            // Safe even for a setup press: its handler runs queued, after the click.
            delete old;
            cardWidgets_[i] = fresh;
        } else {
            cardsLayout_->addWidget(fresh);
            cardWidgets_.push_back(fresh);
        }
    }
    models_ = std::move(models);
    // Tab follows the cards as drawn: a card made anew would otherwise come last.
    QWidget* previous = nullptr;
    // Within each card the order is the setup button, then the status copy button, then the
    // snippet copy button, for whichever of them exist.
    for (QWidget* card : cardWidgets_)
        for (const char* name : {"setupButton", "statusCopySnippetButton", "copySnippetButton"})
            if (QWidget* w = card->findChild<QWidget*>(QLatin1String(name))) {
                if (previous) QWidget::setTabOrder(previous, w);
                previous = w;
            }
}

// models_ and cardWidgets_ share indices, so the agent's position in models_ finds its widget; the
// result is null when the agent has no card.
QWidget* AgentsPane::cardWidget(AgentType agent) const {
    for (size_t i = 0; i < models_.size(); ++i)
        if (models_[i].agentType == agent) return cardWidgets_[i];
    return nullptr;
}

void AgentsPane::toggleSetup(AgentType agent) {
    QWidget* card = cardWidget(agent);
    // Checked before refresh, since refresh may delete this card and its button.
    const bool hadFocus = card && QApplication::focusWidget() &&
                          QApplication::focusWidget() == card->findChild<QWidget*>(QStringLiteral("setupButton"));
    expanded_ = toggledSetupAgent(expanded_, agent);
    refresh();
    // The card is drawn anew; the keyboard stays on its button.
    if (hadFocus)
        if (QWidget* card = cardWidget(agent))
            if (QWidget* setup = card->findChild<QWidget*>(QStringLiteral("setupButton"))) setup->setFocus(Qt::OtherFocusReason);
    // Starts checking the agent that is now expanded; if the toggle left nothing expanded, this
    // returns at once.
    detectExpanded();
}

void AgentsPane::detectExpanded() {
    // Returns when nothing is expanded or a detection for that agent is still in flight, so
    // repeated shows or activations do not stack up requests.
    if (!expanded_ || detecting_.count(*expanded_)) return;
    const AgentType agent = *expanded_;
    detecting_.insert(agent);
    // The last result may no longer hold (the config was edited since): "Checking…" until the answer.
    const bool hadStatus = statuses_.erase(agent) > 0;
    // The callback is tied to this pane as its context; a nullopt answer also clears the agent's
    // entry.
    services_.detection->detect(this, agent, [this, agent](std::optional<IntegrationStatus> status) {
        // Cleared first, so that a later show or activation can start a new check.
        detecting_.erase(agent);
        if (status)
            statuses_[agent] = std::move(*status);
        else
            statuses_.erase(agent);
        refresh();
    });
    // Redraws only when a status was actually dropped; otherwise the card already shows no result.
    if (hadStatus) refresh();
}

void AgentsPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The pane may end up in a different top-level window; the filter follows it and is removed
    // from the old one.
    if (window() != watchedWindow_) {
        if (watchedWindow_) watchedWindow_->removeEventFilter(this);
        watchedWindow_ = window();
        watchedWindow_->installEventFilter(this);
    }
    detectExpanded();
}

bool AgentsPane::eventFilter(QObject* watched, QEvent* event) {
    // Re-checks the expanded agent each time its window gains activation while this pane is
    // visible. Losing activation also sends ActivationChange, but isActiveWindow filters it out.
    if (watched == watchedWindow_ && event->type() == QEvent::ActivationChange && watchedWindow_->isActiveWindow() &&
        isVisible())
        detectExpanded();
    return QWidget::eventFilter(watched, event);
}

QWidget* AgentsPane::makeCard(const AgentCardModel& m) {
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("agentCard"));
    card->setProperty("agentId", qs(m.id));
    styled(card, [card] {
        card->setStyleSheet(QStringLiteral("QFrame#agentCard { background: %1; border-radius: 10px; }")
                                .arg(rgba(paletteColor(PaletteColor::secondary, 0.04))));
    });
    auto* v = new QVBoxLayout(card);
    v->setContentsMargins(12, 12, 12, 12);
    v->setSpacing(8);

    v->addLayout(cardHeader(card, m));
    // The setup section is added only when the model asks for it.
    if (m.showsSetupSection) v->addWidget(setupSection(card, m));
    return card;
}

QHBoxLayout* AgentsPane::cardHeader(QWidget* card, const AgentCardModel& m) {
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    auto* icon = new QLabel(card);
    icon->setObjectName(QStringLiteral("agentIcon"));
    icon->setFixedSize(28, 28);
    kit::setDecoration(icon);  // the card's name says which agent
    styled(icon, [icon, agent = m.agentType] { icon->setPixmap(agentIcon(agent, 28, 6, icon)); });
    header->addWidget(icon, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* nameLine = new QHBoxLayout;
    nameLine->setSpacing(8);
    QLabel* name = label(card, pxFont(14, QFont::DemiBold), PaletteColor::primary);
    name->setObjectName(QStringLiteral("agentName"));
    name->setText(qs(m.displayName));
    nameLine->addWidget(name);
    Capsule* chip = capsule(card, qs(m.integrationLabel), pxFont(10), {}, {}, 5, 1);
    styled(chip, [chip] {
        chip->setFill(paletteColor(PaletteColor::secondary, 0.12));
        chip->setTextColour(paletteColor(PaletteColor::secondary));
    });
    chip->setObjectName(QStringLiteral("integrationChip"));
    nameLine->addWidget(chip, 0, Qt::AlignVCenter);
    nameLine->addStretch(1);
    texts->addLayout(nameLine);
    QLabel* subtitle = label(card, caption(), m.subtitleColor);
    subtitle->setObjectName(QStringLiteral("agentSubtitle"));
    subtitle->setProperty("paletteColor", static_cast<int>(m.subtitleColor));
    subtitle->setWordWrap(true);
    subtitle->setText(qs(m.subtitle));
    texts->addWidget(subtitle);
    header->addLayout(texts, 1);

    QLabel* badge;
    // A filled badge is a tinted capsule; otherwise it is a plain caption label in the badge
    // colour at its opacity. Both get the same object name, so lookups need not know which one was
    // made.
    if (m.badge.filled) {
        Capsule* filled = capsule(card, qs(m.badge.text), pxFont(11, QFont::DemiBold), {}, {}, 8, 3);
        styled(filled, [filled, color = m.badge.color] {
            filled->setFill(paletteColor(color, 0.15));
            filled->setTextColour(paletteColor(color));
        });
        badge = filled;
    } else {
        badge = label(card, caption(), m.badge.color, m.badge.opacity);
        badge->setText(qs(m.badge.text));
    }
    badge->setObjectName(QStringLiteral("agentBadge"));
    header->addWidget(badge, 0, Qt::AlignVCenter);

    if (m.showsSetupButton) {
        auto* setup = new QToolButton(card);
        setup->setObjectName(QStringLiteral("setupButton"));
        setup->setProperty("symbol", qs(m.setupSymbol));
        setup->setAutoRaise(true);
        setup->setCursor(Qt::PointingHandCursor);
        // Room around the symbol for the focus ring.
        setup->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; outline: none; padding: 6px; }"));
        styled(setup, [setup, symbol = m.setupSymbol] {
            setup->setIcon(QIcon(tintedSymbol(symbol, 12, paletteColor(PaletteColor::secondary))));
        });
        setup->setIconSize(QSize(12, 12));
        setup->setToolTip(QString::fromUtf8(kAgentSetupHelp));
        // One such button on every card: each named for its agent.
        setup->setAccessibleName(QString::fromUtf8(kAgentSetupHelp) + QStringLiteral(" \u2014 ") + qs(m.displayName));
        addFocusRing(setup, 6);
        const AgentType agent = m.agentType;
        // Queued: the press replaces this very card.
        connect(setup, &QToolButton::clicked, this, [this, agent] { toggleSetup(agent); }, Qt::QueuedConnection);
        header->addWidget(setup, 0, Qt::AlignVCenter);
    }
    return header;
}

QWidget* AgentsPane::setupSection(QWidget* card, const AgentCardModel& m) {
    auto* section = new QWidget(card);
    section->setObjectName(QStringLiteral("setupSection"));
    auto* s = new QVBoxLayout(section);
    s->setContentsMargins(0, 4, 0, 0);
    s->setSpacing(6);
    s->addWidget(new Divider(section));
    // With no setupStatus there is neither a status line nor a fix; only the instructions and
    // snippet appear, when present.
    if (m.setupStatus) {
        // Whether the hook works as configured now, and what to do when it does not.
        QFont bold = caption();
        bold.setWeight(QFont::DemiBold);
        QLabel* status = label(section, bold, m.setupStatus->color);
        status->setObjectName(QStringLiteral("setupStatus"));
        status->setProperty("paletteColor", static_cast<int>(m.setupStatus->color));
        status->setText(qs(m.setupStatus->text));
        status->setWordWrap(true);
        // Both conditions are needed: offersCopy without a snippet falls back to the plain status
        // line.
        if (m.setupStatus->offersCopy && m.snippet) {
            // The fix is the snippet itself: copied from right beside the reason.
            auto* row = new QHBoxLayout;
            row->addWidget(status, 1);
            row->addWidget(copyButton(section, *m.snippet, QStringLiteral("statusCopySnippetButton")), 0, Qt::AlignTop);
            s->addLayout(row);
        } else {
            s->addWidget(status);
        }
        if (m.setupStatus->fix) {
            QLabel* fix = label(section, caption(), PaletteColor::primary);
            fix->setObjectName(QStringLiteral("setupFix"));
            fix->setWordWrap(true);
            fix->setText(qs(*m.setupStatus->fix));
            s->addWidget(fix);
        }
    }
    if (m.instructions) {
        QLabel* instructions = label(section, caption(), PaletteColor::secondary);
        instructions->setObjectName(QStringLiteral("setupInstructions"));
        instructions->setWordWrap(true);
        instructions->setText(qs(*m.instructions));
        s->addWidget(instructions);
    }
    if (m.snippet) s->addLayout(snippetBlock(section, m));
    return section;
}

QPushButton* AgentsPane::copyButton(QWidget* parent, const std::string& snippet, const QString& name) {
    auto* copy = new QPushButton(QString::fromUtf8(kAgentCopySnippet), parent);
    copy->setObjectName(name);
    copy->setFont(pxFont(10));
    copy->setCursor(Qt::PointingHandCursor);
    styled(copy, [copy] {
        copy->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border-radius: 4px; outline: none; "
                                           "padding: 1px 8px; } QPushButton:pressed { background: %3; }")
                                .arg(rgba(paletteColor(PaletteColor::primary)),
                                     rgba(paletteColor(PaletteColor::secondary, 0.2)),
                                     rgba(paletteColor(PaletteColor::secondary, 0.35))));
    });
    addFocusRing(copy, 4);
    // The snippet is captured by value, so the button keeps working after the model that supplied
    // it is replaced.
    connect(copy, &QPushButton::clicked, this, [snippet] { copyToClipboard(snippet); });
    return copy;
}

QVBoxLayout* AgentsPane::snippetBlock(QWidget* section, const AgentCardModel& m) {
    auto* block = new QVBoxLayout;
    block->setSpacing(4);
    auto* head = new QHBoxLayout;
    QLabel* heading = label(section, pxFont(10, QFont::Bold), PaletteColor::secondary);
    heading->setText(QString::fromUtf8(kAgentSnippetHeading));
    head->addWidget(heading);
    head->addStretch(1);
    QPushButton* copy = copyButton(section, *m.snippet, QStringLiteral("copySnippetButton"));
    const std::string snippet = *m.snippet;
    head->addWidget(copy);
    block->addLayout(head);
    if (m.snippetCaption) {
        QLabel* target = label(section, caption(), PaletteColor::secondary);
        target->setObjectName(QStringLiteral("snippetCaption"));
        // Plain text, here and for the snippet below, so the text is shown literally; automatic
        // detection could read markup-like characters in it as rich text.
        target->setTextFormat(Qt::PlainText);
        target->setText(qs(*m.snippetCaption));
        block->addWidget(target);
    }
    auto* code = new QLabel(section);
    code->setObjectName(QStringLiteral("snippetText"));
    code->setTextFormat(Qt::PlainText);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(10);
    code->setFont(mono);
    // Selectable, so parts of the snippet can also be copied by hand.
    code->setTextInteractionFlags(Qt::TextSelectableByMouse);
    code->setWordWrap(true);
    code->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    code->setText(qs(snippet));
    styled(code, [code] {
        QPalette p = code->palette();
        p.setColor(QPalette::WindowText, paletteColor(PaletteColor::primary));
        code->setPalette(p);
    });
    // Padding by the box's margins: a style-sheet padding breaks the wrapped label's height.
    auto* box = new QFrame(section);
    box->setObjectName(QStringLiteral("snippetBox"));
    styled(box, [box] {
        box->setStyleSheet(QStringLiteral("QFrame#snippetBox { background: %1; border-radius: 6px; }")
                               .arg(rgba(paletteColor(PaletteColor::secondary, 0.12))));
    });
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(8, 8, 8, 8);
    // Moved into the box, whose layout margins supply the padding around the text.
    code->setParent(box);
    boxLayout->addWidget(code);
    block->addWidget(box);
    return block;
}

} // namespace quorvel
