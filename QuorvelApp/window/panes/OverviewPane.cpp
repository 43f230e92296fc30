/*
 * Builds the overview pane's widgets once and keeps them in step with an OverviewModel: a hero
 * card with the mascot, title, status and master switch, a grid of metric cards, and a column of
 * family rows. refresh() gathers inputs from the status source, the settings and the power
 * service, and turns them into a model with overviewModel. It hands that model to apply(), which
 * compares it with the last applied model_ and touches only the widgets whose fields differ.
 * Family rows are rebuilt only when the list of family ids changes; otherwise each row is patched
 * through applyRow with its old model. restyle() reuses model_ to recolour after a palette switch,
 * so model_ must always hold what was last applied.
 */
#include "window/panes/OverviewPane.h"

#include <QApplication>

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "Policy/SettingsStore.h"
#include "window/StatusBarSource.h"
#include "widgets/AgentIconResolver.h"
#include "widgets/Kit.h"
#include "widgets/PixelWorkerAnimationView.h"
#include "window/QuorvelAppShellView.h"

namespace quorvel {

namespace {

using kit::label;
using kit::pxFont;
using kit::rgba;

// Converts with QString::fromStdString, which reads the bytes as UTF-8.
QString qs(const std::string& text) { return QString::fromStdString(text); }

// A rounded background drawn by a style sheet scoped to the frame itself.
QFrame* card(QWidget* parent, const char* name, double secondaryOpacity, int radius) {
    auto* frame = new QFrame(parent);
    // The object name is the selector in the style sheet below, so the rounded background applies
    // to this frame alone and not to frames nested inside it.
    frame->setObjectName(QLatin1String(name));
    // The colour is read from paletteColor inside the callback, not here, so each time kit::styled
    // runs the callback the sheet is rebuilt from the palette current then; name, opacity and
    // radius are captured by value for that.
    kit::styled(frame, [=] {
        frame->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border-radius: %3px; }")
                                 .arg(QLatin1String(name), rgba(paletteColor(PaletteColor::secondary, secondaryOpacity)))
                                 .arg(radius));
    });
    return frame;
}

void stylePill(QLabel* pill, const PillModel& model, double fillOpacity, int hPad, int vPad) {
    pill->setText(qs(model.text));
    // The text's hue, made dark or light enough to read on the tinted fill of this palette.
    const QColor window = QApplication::palette().color(QPalette::Window);
    // The fill is composited over the window colour, so the contrast step below works on the
    // opaque colour actually seen rather than on a translucent one.
    const QColor fill = theme::over(paletteColor(model.color, fillOpacity), window);
    const QColor text = theme::shadedAgainst(theme::over(paletteColor(model.color), fill), fill, 5.2);
    // The radius is half the pill's height, which gives fully round ends: with a font height of 14
    // and vPad 3 it is (14 + 6) / 2 = 10 px. The background itself stays the translucent colour,
    // not the composited fill.
    pill->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: %3px; padding: %4px %5px; }")
                            .arg(rgba(text), rgba(paletteColor(model.color, fillOpacity)))
                            .arg((pill->fontMetrics().height() + 2 * vPad) / 2)
                            .arg(vPad)
                            .arg(hPad));
}

} // namespace

// Builds every widget before the first refresh() and subscribes only after it, so no announcement
// can reach apply() while widgets are still missing.
OverviewPane::OverviewPane(StatusBarSource& source, ViewServices services, QWidget* parent)
    : QWidget(parent), source_(source), services_(services) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(paneSpacing(QuorvelSidebarSection::overview));

    // Hero card.
    QFrame* hero = card(this, "heroCard", 0.06, 12);
    auto* heroLayout = new QHBoxLayout(hero);
    heroLayout->setContentsMargins(16, 16, 16, 16);
    heroLayout->setSpacing(14);
    auto* mascotFrame = new QFrame(hero);
    mascotFrame->setObjectName(QStringLiteral("mascotFrame"));
    kit::styled(mascotFrame, [=] {
        mascotFrame->setStyleSheet(QStringLiteral("QFrame#mascotFrame { background: %1; border-radius: 12px; }")
                                       .arg(rgba(paletteColor(PaletteColor::accent, 0.12))));
    });
    auto* mascotLayout = new QHBoxLayout(mascotFrame);
    mascotLayout->setContentsMargins(8, 8, 8, 8);
    // Starts from the source's current dominant state, so the mascot is right before the first
    // refresh().
    mascot_ = new PixelWorkerAnimationView(source_.dominantVisualState(), 48, nullptr, nullptr, mascotFrame);
    mascotLayout->addWidget(mascot_);
    heroLayout->addWidget(mascotFrame, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    title_ = label(hero, pxFont(20, QFont::Bold), PaletteColor::primary);
    title_->setObjectName(QStringLiteral("overviewTitle"));
    status_ = label(hero, pxFont(12), PaletteColor::secondary);
    status_->setObjectName(QStringLiteral("overviewStatus"));
    status_->setWordWrap(true);
    texts->addWidget(title_);
    texts->addWidget(status_);
    heroLayout->addLayout(texts, 1);
    masterSwitch_ = new ToggleSwitch(hero);
    masterSwitch_->setObjectName(QStringLiteral("masterSwitch"));
    masterSwitch_->setAccessibleName(QStringLiteral("Master switch"));
    heroLayout->addWidget(masterSwitch_, 0, Qt::AlignVCenter);
    // clicked fires only on user input, not on setChecked, so apply() setting the switch cannot
    // write the setting back. refresh() then redraws the switch and the texts from what the store
    // now holds.
    connect(masterSwitch_, &QAbstractButton::clicked, this, [this](bool on) {
        source_.actions().setMasterEnabled(on);
        refresh();
    });
    layout->addWidget(hero);

    // Metric grid.
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(12);
    // Three cards are made here; apply() and restyle() pair them by index with model.cards, so
    // only the first min(3, model.cards.size()) are ever filled.
    for (int i = 0; i < 3; ++i) {
        // Sized by its texts, so "Connected (AC)" is never cut.
        QFrame* metric = card(this, "metricCard", 0.05, 10);
        auto* v = new QVBoxLayout(metric);
        v->setContentsMargins(14, 14, 14, 14);
        v->setSpacing(6);
        auto* head = new QHBoxLayout;
        Card c{new QLabel(metric), label(metric, pxFont(11), PaletteColor::secondary),
               label(metric, pxFont(16, QFont::Bold), PaletteColor::primary)};
        kit::setDecoration(c.icon);  // the card's title says it
        head->addWidget(c.icon);
        head->addWidget(c.title, 1);
        v->addLayout(head);
        v->addWidget(c.value);
        // All cards sit in row 0 with equal column stretch, so they share the width evenly.
        grid->addWidget(metric, 0, i);
        grid->setColumnStretch(i, 1);
        cards_.push_back(c);
    }
    layout->addLayout(grid);

    // Families.
    auto* families = new QVBoxLayout;
    families->setSpacing(10);
    QLabel* heading = label(this, pxFont(13, QFont::Bold), PaletteColor::primary);
    heading->setText(QString::fromUtf8(kOverviewFamiliesHeading));
    families->addWidget(heading);
    emptyText_ = label(this, pxFont(12), PaletteColor::secondary);
    emptyText_->setObjectName(QStringLiteral("emptyFamilies"));
    emptyText_->setWordWrap(true);
    emptyText_->setText(QString::fromUtf8(kOverviewEmptyFamiliesText));
    emptyText_->setContentsMargins(0, 12, 0, 12);
    families->addWidget(emptyText_);
    // A layout of its own for the rows, so apply() can delete and append rows without disturbing
    // the heading or the empty-list text above them.
    rowsLayout_ = new QVBoxLayout;
    rowsLayout_->setSpacing(10);
    families->addLayout(rowsLayout_);
    layout->addLayout(families);
    layout->addStretch(1);

    // This first call runs with applied_ false, so apply() sets every field rather than comparing
    // with the empty model_.
    refresh();
    // One wrapped callback serves the source, session and usage subscriptions; settings changes,
    // by contrast, call refresh() directly, with no wrapper.
    const std::function<void()> refreshShown = kit::whileShown(this, [this] { refresh(); });
    source_.subscribe(this, refreshShown);
    connect(&source_.settings(), &SettingsStore::changed, this, [this] { refresh(); });
    services_.sessions->subscribe(this, refreshShown);
    services_.usage->subscribe(this, refreshShown);
    // A switch between light and dark: what apply() tinted is tinted again, in place.
    kit::followPalette(this, [this] { restyle(); });
}

// Runs over the shorter of each widget list and its model list. Each row is reapplied with no
// previous model, so every label and both pill styles are set again from the current palette.
void OverviewPane::restyle() {
    for (size_t i = 0; i < cards_.size() && i < model_.cards.size(); ++i)
        cards_[i].icon->setPixmap(tintedSymbol(model_.cards[i].icon, 14, paletteColor(model_.cards[i].color)));
    for (size_t i = 0; i < rows_.size() && i < model_.families.size(); ++i) applyRow(rows_[i], model_.families[i]);
}

// sharedFamilies points into the source's own family list; overviewModel uses it at once, within
// this call.
void OverviewPane::refresh() {
    OverviewInputs in;
    in.decision = source_.currentDecision();
    in.visualState = source_.dominantVisualState();
    in.masterEnabled = source_.settings().masterEnabled();
    in.activeWorkingCount = source_.activeWorkingCount();
    in.sharedFamilies = &source_.agentFamilies();
    in.power = services_.power->powerSnapshot();
    in.lid = source_.lidHoldView();
    in.idleHold = source_.idleHold();
    apply(overviewModel(in));
}

// first is true only on the first call, when model_ is still default-built and nothing it holds
// matches what the widgets show.
void OverviewPane::apply(const OverviewModel& model) {
    const bool first = !applied_;
    applied_ = true;
    if (first || model.mascotState != model_.mascotState)
        if (mascot_->visualState() != model.mascotState) mascot_->setVisualState(model.mascotState);
    if (first || model.title != model_.title) title_->setText(qs(model.title));
    if (first || model.statusText != model_.statusText) status_->setText(qs(model.statusText));
    // Compared with the widget, not with model_, because a click flips the switch before any model
    // changes.
    if (masterSwitch_->isChecked() != model.masterEnabled) masterSwitch_->setChecked(model.masterEnabled);
    for (size_t i = 0; i < cards_.size() && i < model.cards.size(); ++i) {
        const MetricCardModel& m = model.cards[i];
        // On the first pass was is null, which forces the symbol, title and value of every card to
        // be set.
        const MetricCardModel* was = first ? nullptr : &model_.cards[i];
        if (was && m == *was) continue;
        // Only what changed: a new count must not draw the card's symbol again.
        if (!was || m.icon != was->icon || m.color != was->color)
            cards_[i].icon->setPixmap(tintedSymbol(m.icon, 14, paletteColor(m.color)));
        if (!was || m.title != was->title) cards_[i].title->setText(qs(m.title));
        if (!was || m.value != was->value) cards_[i].value->setText(qs(m.value));
    }
    emptyText_->setVisible(model.showsEmptyFamiliesText);

    // Rows are kept only if the ids match position by position: with rows a, b and new families a,
    // b they are patched; with b, a or a, b, c all rows are rebuilt. The loop reads
    // model_.families by the row index, which holds because rows_ is always built from the model
    // stored in model_.
    bool sameIds = rows_.size() == model.families.size();
    for (size_t i = 0; sameIds && i < rows_.size(); ++i) sameIds = model_.families[i].id == model.families[i].id;
    if (!sameIds) {
        // Deleting the frame deletes its child labels too, and Qt removes a deleted widget from
        // its layout.
        for (Row& row : rows_) delete row.widget;
        rows_.clear();
        for (const FamilyRowModel& family : model.families) {
            rows_.push_back(makeRow(family));
            rowsLayout_->addWidget(rows_.back().widget);
        }
    } else {
        for (size_t i = 0; i < rows_.size(); ++i)
            if (!(model.families[i] == model_.families[i])) applyRow(rows_[i], model.families[i], &model_.families[i]);
    }
    // Stored last, so every comparison above was made against the previous model.
    model_ = model;
}

// A row is a rounded frame holding the agent icon, a name line with an optional badge, a wrapping
// subtitle and a state pill on the right.
OverviewPane::Row OverviewPane::makeRow(const FamilyRowModel& family) {
    QFrame* frame = card(this, "familyRow", 0.04, 8);
    auto* h = new QHBoxLayout(frame);
    h->setContentsMargins(10, 10, 10, 10);
    h->setSpacing(12);
    // The order here must match the field order of Row: widget, icon, name, badge, subtitle, pill.
    Row row{frame, new QLabel(frame), label(frame, pxFont(13, QFont::DemiBold), PaletteColor::primary),
            new QLabel(frame), label(frame, pxFont(11), PaletteColor::secondary), new QLabel(frame)};
    row.icon->setFixedSize(24, 24);
    kit::setDecoration(row.icon);  // the row's name says which agent
    h->addWidget(row.icon, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* nameLine = new QHBoxLayout;
    nameLine->setSpacing(6);
    nameLine->addWidget(row.name);
    row.badge->setFont(pxFont(9, QFont::Bold));
    nameLine->addWidget(row.badge, 0, Qt::AlignVCenter);
    nameLine->addStretch(1);
    texts->addLayout(nameLine);
    row.subtitle->setWordWrap(true);
    texts->addWidget(row.subtitle);
    h->addLayout(texts, 1);
    row.pill->setFont(pxFont(11, QFont::Medium));
    h->addWidget(row.pill, 0, Qt::AlignVCenter);
    // The icon is drawn for the agent type captured when the row is made; applyRow never redraws
    // it.
    kit::styled(row.icon, [icon = row.icon, agent = family.agentType] { icon->setPixmap(kit::agentIcon(agent, 24, 6, icon)); });
    // With no previous model, applyRow fills every field and styles both pills.
    applyRow(row, family);
    return row;
}

void OverviewPane::applyRow(Row& row, const FamilyRowModel& family, const FamilyRowModel* was) {
    // Only what changed: a style sheet set again is parsed and the pill laid out again.
    if (!was) {
        // Set only when there is no previous model, because a patched row keeps the same family
        // id.
        row.widget->setObjectName(QStringLiteral("familyRow"));
        row.widget->setProperty("familyId", qs(family.id));
    }
    if (!was || family.displayName != was->displayName) row.name->setText(qs(family.displayName));
    if (!was || family.subtitle != was->subtitle) row.subtitle->setText(qs(family.subtitle));
    // Visibility is set on every call, while the badge is restyled only when it is present and
    // differs from the old one.
    row.badge->setVisible(family.badge.has_value());
    if (family.badge && (!was || !(was->badge == family.badge))) stylePill(row.badge, *family.badge, 0.15, 4, 1);
    // The green state pill gets a 0.15 fill and every other colour 0.12; it also takes wider
    // padding (8 by 3) than the badge (4 by 1).
    if (!was || !(was->statePill == family.statePill))
        stylePill(row.pill, family.statePill, family.statePill.color == PaletteColor::green ? 0.15 : 0.12, 8, 3);
}

} // namespace quorvel
