/*
 * Builds the tray popover's widget tree once and then updates it in place from the pure
 * MenuBarContentModel functions. The constructor stacks header, power section, agent list,
 * controls and footer between dividers, runs refresh once, subscribes refresh to the source
 * through kit::whileShown, and reruns it on a palette switch. refresh reads one PopoverInputs
 * snapshot, pushes texts and colours into the labels kept as members, and rebuilds family rows
 * only when their presentations differ, reusing identical ones. Button handlers call the source's
 * actions and refresh at once. Which families are expanded is kept here in expandedFamilyIds_.
 */
#include "popover/MenuBarContentView.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QAbstractButton>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Coordinator/AppCoordinator.h"
#include "Policy/SettingsStore.h"
#include "widgets/AgentIconResolver.h"
#include "widgets/Kit.h"
#include "widgets/PixelWorkerAnimationView.h"
#include "widgets/Theme.h"

namespace quorvel {

// ---------------------------------------------------------------------------
// Colours and small painted pieces

QColor popoverColour(const PopoverColour& c, const QPalette& palette) {
    // The popover's roles are the window's named colours, against the popover's own palette.
    return theme::colour(static_cast<PaletteColor>(c.role), palette, c.opacity);
}

namespace {

// Uses the widget's own palette; it serves BatteryBar, which paints itself and holds no tinted
// text palette.
QColor colourOf(const PopoverColour& c, const QWidget* w) { return popoverColour(c, w->palette()); }
// Against the window it is drawn in: a label's own palette carries the colour it was given.
QColor colourIn(const PopoverColour& c, const QWidget* w) { return popoverColour(c, kit::contextPalette(w)); }
// Shorthand for a role at an opacity, e.g. secondary at 0.18 for the bar's track.
PopoverColour role(PopoverColourRole r, double opacity = 1.0) { return PopoverColour{r, opacity}; }

void styleLabel(QLabel* label, double points, QFont::Weight weight, const QColor& colour, bool mono = false) {
    QFont f = label->font();
    // The style hint lets font matching fall back to a fixed-width face when no family named
    // "monospace" exists.
    if (mono) f.setFamilies({QStringLiteral("monospace")}), f.setStyleHint(QFont::Monospace);
    // Sizes are in logical points, i.e. device-independent pixels.
    f.setPixelSize(std::max(1, qRound(points)));
    f.setWeight(weight);
    label->setFont(f);
    kit::setTextColour(label, colour);
    // Plain text, so names and error strings from elsewhere are never read as rich text.
    label->setTextFormat(Qt::PlainText);
}

PaletteColor toneOf(const PopoverColour& c) { return static_cast<PaletteColor>(c.role); }

// A label in one of the popover's colours, following a switch between light and dark.
QLabel* makeLabel(const QString& text, double points, QFont::Weight weight, const PopoverColour& colour,
                  QWidget* parent, bool mono = false) {
    // The ToneLabel keeps the tone and opacity. styleLabel then sets the first colour, computed in
    // the label's own context.
    auto* l = new kit::ToneLabel(parent, toneOf(colour), colour.opacity);
    l->setText(text);
    styleLabel(l, points, weight, kit::colourIn(l, toneOf(colour), colour.opacity), mono);
    return l;
}

// A label made by makeLabel: its text and colour.
void setLabel(QLabel* label, const QString& text, const PopoverColour& colour) {
    // Only for labels made by makeLabel, because the cast to ToneLabel is unchecked. The text is
    // replaced only when it differs.
    if (label->text() != text) label->setText(text);
    static_cast<kit::ToneLabel*>(label)->setTone(toneOf(colour), colour.opacity);
}

QHBoxLayout* hbox(QWidget* w, int spacing) {
    auto* l = new QHBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    // A negative spacing keeps the style's default; vbox always sets its spacing.
    if (spacing >= 0) l->setSpacing(spacing);
    return l;
}

QVBoxLayout* vbox(QWidget* w, int spacing) {
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(spacing);
    return l;
}
using kit::Dot;
using kit::ElidedLabel;
using kit::Panel;
using CapsuleLabel = kit::Capsule;
using Divider = kit::Divider;

// A family row's summary line: a button with the row's widgets inside, reached
// with Tab, opened with Space or Return, with a focus ring while focused.
class RowButton : public QAbstractButton {
public:
    explicit RowButton(QWidget* parent) : QAbstractButton(parent) {
        setFocusPolicy(Qt::StrongFocus);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }
    // Both hints come from the layout inside. Without a layout they return an invalid QSize.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }
    QSize minimumSizeHint() const override { return layout() ? layout()->minimumSize() : QSize(); }

protected:
    void keyPressEvent(QKeyEvent* e) override {
        // Space is handled by QAbstractButton itself; Return and Enter are added here, and click()
        // emits clicked just as a mouse press would.
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
            click();
            return;
        }
        QAbstractButton::keyPressEvent(e);
    }
    void paintEvent(QPaintEvent*) override {
        // Only the focus ring is painted here; the icon, name and state are child widgets that
        // draw themselves.
        if (!kit::showsFocusRing(this)) return;
        QPainter p(this);
        kit::paintFocusRing(p, QRectF(rect()), palette(), 6);
    }
};

// An agent's icon, tinted for the popover's own palette.
QLabel* iconView(QWidget* parent, AgentType agent) {
    auto* l = new QLabel(parent);
    // The pixmap is requested at 18 px to match the fixed size, and it is rebuilt inside the
    // styled callback.
    l->setFixedSize(18, 18);
    kit::styled(l, [l, agent] { l->setPixmap(kit::agentIcon(agent, 18, 4, l)); });
    kit::setDecoration(l);  // the row's name says which agent
    return l;
}

// `colour`: one of the popover's, or none for white (on the prominent fill).
QWidget* stretchedButtonLabel(QPushButton* button, const QString& symbol, double symbolPt, const QString& text,
                              double textPt, QFont::Weight weight, std::optional<PopoverColour> colour, bool centred) {
    auto* l = hbox(button, 4);
    l->setContentsMargins(8, 0, 8, 0);
    // Stretches on both sides centre the symbol and text; without them the content sits at the
    // left inside the 8 px margins.
    if (centred) l->addStretch(1);
    auto* sym = new SymbolView(symbol, symbolPt, button);
    // With no colour, the symbol and a plain text label are white for the prominent fill.
    // Otherwise both take the popover colour.
    kit::styled(sym, [sym, colour] { sym->setColour(colour ? colourIn(*colour, sym) : QColor(Qt::white)); });
    sym->setAttribute(Qt::WA_TransparentForMouseEvents);
    l->addWidget(sym, 0, Qt::AlignVCenter);
    QLabel* label;
    if (colour) {
        label = makeLabel(text, textPt, weight, *colour, button);
    } else {
        label = new kit::TextLabel(button, text);
        styleLabel(label, textPt, weight, QColor(Qt::white));
    }
    // Symbol and label ignore the mouse, so every click lands on the button.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    l->addWidget(label, 0, Qt::AlignVCenter);
    if (centred) l->addStretch(1);
    // The accessible name carries the visible text, because the button itself may have none
    // (resume is created with an empty text).
    button->setAccessibleName(text);
    // A button does not size itself by a layout inside it.
    const QSize hint = l->sizeHint();
    // The minimum height is the layout's hint plus 6, but never below a minimum set earlier, such
    // as the 24 px resume button.
    button->setMinimumSize(hint.width(), std::max(hint.height() + 6, button->minimumHeight()));
    return button;
}

} // namespace

BatteryBar::BatteryBar(QWidget* parent) : QWidget(parent) {
    // Eight pixels hold the 6 px track and the full-height floor marker.
    setFixedHeight(8);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void BatteryBar::setPresentation(const PowerPresentation& p) {
    // Repaints only when the presentation changed, compared with ==.
    if (p_ == p) return;
    p_ = p;
    update();
}

void BatteryBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double w = width();
    // The 6 px track is centred vertically: with height 8, top is 1.
    const double top = (height() - 6) / 2.0;
    p.setPen(Qt::NoPen);
    p.setBrush(colourOf(role(PopoverColourRole::secondary, 0.18), this));
    p.drawRoundedRect(QRectF(0, top, w, 6), 3, 3);
    // The filled width is clamped to [0, w]. At 0 no gradient is drawn and only the track shows.
    const double fill = std::max(0.0, std::min(w * p_.fillFraction, w));
    if (fill > 0) {
        // The gradient spans only the filled part, so the end colour always sits at the fill's
        // right edge.
        QLinearGradient g(0, 0, fill, 0);
        g.setColorAt(0, colourOf(p_.gradientStart, this));
        g.setColorAt(1, colourOf(p_.gradientEnd, this));
        p.setBrush(g);
        p.drawRoundedRect(QRectF(0, top, fill, 6), 3, 3);
    }
    p.setBrush(colourOf(role(PopoverColourRole::secondary, 0.8), this));
    // A 1.5 px marker is centred on the floor: with a 332 px bar and floor 0.15 it covers x 49.05
    // to 50.55. floorFraction is unclamped, so a floor above 100 falls outside the bar.
    p.drawRect(QRectF(w * p_.floorFraction - 0.75, 0, 1.5, 8));
}

PopoverSwitch::PopoverSwitch(QWidget* parent) : ToggleSwitch(parent) {
    // Fixed to its own size hint so the header layout cannot stretch the switch.
    setFixedSize(sizeHint());
    setAccessibleName(QStringLiteral("Master switch"));
    // A user's flip (click or Space) is announced; setOn from a refresh is not.
    connect(this, &QAbstractButton::clicked, this, [this](bool on) { emit toggledByUser(on); });
}

void PopoverSwitch::setOn(bool on) {
    // The early return skips unneeded repaints. The blocker keeps toggled and other signals quiet
    // while the state is set from a refresh.
    if (isChecked() == on) return;
    QSignalBlocker block(this);
    setChecked(on);
    update();
}

// ---------------------------------------------------------------------------
// One agent family

FamilyRowView::FamilyRowView(const FamilyRowPresentation& row, bool animateDetails, QWidget* parent)
    : QWidget(parent), row_(row) {
    // A row is built once from its presentation and never updated; refresh replaces it when the
    // presentation changes.
    auto* layout = vbox(this, 4);
    layout->setContentsMargins(0, 3, 0, 3);

    auto* summaryButton = new RowButton(this);
    summary_ = summaryButton;
    summary_->setObjectName(QStringLiteral("summary"));
    summary_->setCursor(Qt::PointingHandCursor);
    summary_->setAccessibleName(row.name + QStringLiteral(", ") + row.stateText);
    summary_->setAccessibleDescription(row.summaryLine);
    // Every row opens and closes its details.
    kit::setExpandable(summaryButton, row.expanded);
    // Only the id is emitted; the popover decides whether it opens or closes.
    connect(summaryButton, &QAbstractButton::clicked, this, [this] { emit clicked(row_.id); });
    auto* s = hbox(summary_, 8);
    s->setContentsMargins(3, 2, 3, 2);  // room for the focus ring around the text
    s->addWidget(iconView(summary_, row.agentType), 0,
                 Qt::AlignVCenter);

    auto* nameBlock = new QWidget(summary_);
    auto* nb = vbox(nameBlock, 1);
    auto* nameLine = new QWidget(nameBlock);
    auto* nl = hbox(nameLine, 4);
    nl->addWidget(makeLabel(row.name, 12, QFont::DemiBold, role(PopoverColourRole::primary), nameLine));
    // The alert badge fills with the alert's role at 15% behind text in the full colour, and both
    // are recomputed in the styled callback.
    if (row.alertText) {
        auto* badge = new CapsuleLabel(nameLine, 4, 1);
        badge->setObjectName(QStringLiteral("alertBadge"));
        badge->setText(*row.alertText);
        styleLabel(badge, 8, QFont::Bold, colourIn(row.alertColour, this));
        kit::styled(badge, [badge, c = row.alertColour] {
            kit::setTextColour(badge, colourIn(c, badge));
            badge->setFill(colourIn(PopoverColour{c.role, 0.15}, badge));
        });
        nl->addWidget(badge, 0, Qt::AlignVCenter);
    }
    nl->addStretch(1);
    nb->addWidget(nameLine);
    auto* summaryLine = new ElidedLabel(row.summaryLine, nameBlock);
    styleLabel(summaryLine, 10, QFont::Normal, colourIn(role(PopoverColourRole::secondary), this));
    kit::styled(summaryLine, [summaryLine] {
        kit::setTextColour(summaryLine, colourIn(role(PopoverColourRole::secondary), summaryLine));
    });
    summaryLine->setText(row.summaryLine);
    summaryLine->setObjectName(QStringLiteral("summaryLine"));
    nb->addWidget(summaryLine);
    s->addWidget(nameBlock, 1);

    auto* state = new QWidget(summary_);
    auto* st = hbox(state, 4);
    if (row.showDot) {
        auto* dot = new Dot(state, QColor());
        kit::styled(dot, [dot, c = row.stateColour] { dot->setColour(colourIn(c, dot)); });
        st->addWidget(dot, 0, Qt::AlignVCenter);
    }
    // Weight: semibold for a bold state, medium for a state with a dot, otherwise normal.
    auto* stateLabel = makeLabel(row.stateText, 10,
                                 row.stateBold ? QFont::DemiBold : (row.showDot ? QFont::Medium : QFont::Normal),
                                 row.stateColour, state);
    stateLabel->setObjectName(QStringLiteral("state"));
    st->addWidget(stateLabel);
    // The chevron appears only when the presentation carries one, i.e. when there is something to
    // expand.
    if (row.chevronSymbol) {
        auto* chevron = new SymbolView(*row.chevronSymbol, 9, state);
        chevron->setObjectName(QStringLiteral("chevron"));
        kit::styled(chevron, [chevron] { chevron->setColour(colourIn(role(PopoverColourRole::secondary, 0.8), chevron)); });
        st->addWidget(chevron, 0, Qt::AlignVCenter);
    }
    s->addWidget(state, 0, Qt::AlignVCenter);
    layout->addWidget(summary_);

    // A collapsed row stops here with just the summary; no details widget is built.
    if (!row.expanded) return;
    details_ = new QWidget(this);
    details_->setObjectName(QStringLiteral("details"));
    auto* d = vbox(details_, 4);
    d->setContentsMargins(0, 2, 0, 2);
    const PopoverColour secondary = role(PopoverColourRole::secondary);
    // The budget columns are indented 26 px from the row's left edge. The context column appears
    // only with a context text.
    if (row.hasBudget) {
        auto* columns = new QWidget(details_);
        auto* c = hbox(columns, 12);
        c->setContentsMargins(26, 2, 0, 2);
        if (row.contextText) {
            auto* col = new QWidget(columns);
            auto* cl = vbox(col, 1);
            cl->addWidget(makeLabel(QStringLiteral("Context Remaining"), 9, QFont::Normal, secondary, col));
            cl->addWidget(makeLabel(*row.contextText, 10, QFont::Medium, role(PopoverColourRole::primary), col, true));
            c->addWidget(col);
        }
        // The quota column always shows once there is a budget, reading "Quota unavailable" in
        // faded secondary when no quota text exists.
        auto* col = new QWidget(columns);
        auto* cl = vbox(col, 1);
        cl->addWidget(makeLabel(QStringLiteral("Account Quota"), 9, QFont::Normal, secondary, col));
        if (row.quotaText)
            cl->addWidget(makeLabel(*row.quotaText, 10, QFont::Medium, role(PopoverColourRole::primary), col, true));
        else
            cl->addWidget(makeLabel(QStringLiteral("Quota unavailable"), 10, QFont::Normal,
                                    role(PopoverColourRole::secondary, 0.8), col));
        c->addWidget(col);
        c->addStretch(1);
        d->addWidget(columns);
    }
    for (const HostBlockPresentation& host : row.hosts) {
        auto* block = new QWidget(details_);
        auto* b = vbox(block, 2);
        auto* name = makeLabel(host.name, 10, QFont::Bold, secondary, block);
        name->setContentsMargins(26, 0, 0, 0);
        b->addWidget(name);
        for (const SessionLinePresentation& session : host.sessions) {
            auto* line = new QWidget(block);
            auto* l = hbox(line, -1);
            l->setContentsMargins(36, 0, 0, 0);
            l->addWidget(makeLabel(session.text, 10, QFont::Normal, secondary, line));
            l->addStretch(1);
            l->addWidget(makeLabel(session.stateText, 9, QFont::Medium, session.stateColour, line));
            b->addWidget(line);
        }
        d->addWidget(block);
    }
    layout->addWidget(details_);
    if (animateDetails) {
        // Fades in with an ease-in-out curve over 0.15 s.
        auto* effect = new QGraphicsOpacityEffect(details_);
        effect->setOpacity(0.0);
        details_->setGraphicsEffect(effect);
        auto* fade = new QPropertyAnimation(effect, "opacity", details_);
        fade->setDuration(150);
        fade->setEasingCurve(QEasingCurve::InOutQuad);
        fade->setStartValue(0.0);
        fade->setEndValue(1.0);
        // The opacity effect is removed when the fade ends, and the animation deletes itself once
        // stopped. Both are parented to details_, so they go with it.
        connect(fade, &QPropertyAnimation::finished, details_, [this] { details_->setGraphicsEffect(nullptr); });
        fade->start(QAbstractAnimation::DeleteWhenStopped);
    }
}

// ---------------------------------------------------------------------------
// The popover content

MenuBarContentView::MenuBarContentView(MenuBarContentSource& source, QWidget* parent)
    : QWidget(parent), source_(source) {
    setObjectName(QStringLiteral("MenuBarContentView"));
    // A fixed 360 px width; with 14 px margins the sections get 332 px.
    setFixedWidth(360);
    setAutoFillBackground(true);
    auto* layout = vbox(this, 11);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->addWidget(buildHeader());
    layout->addWidget(new Divider(this, 0.17));
    layout->addWidget(buildPower());
    layout->addWidget(new Divider(this, 0.17));
    layout->addWidget(buildAgents());
    layout->addWidget(new Divider(this, 0.17));
    layout->addWidget(buildControls());
    layout->addWidget(new Divider(this, 0.17));
    layout->addWidget(buildFooter());
    layout->addStretch(1);
    // One refresh before subscribing, so the first showing already has content.
    refresh();
    source_.subscribe(this, kit::whileShown(this, [this] { refresh(); }));
    // A switch between light and dark restyles the content in place (rows
    // stay as opened; most pieces follow by themselves).
    kit::followPalette(this, [this] {
        // The badge's colours are computed once in styleCountBadge, so they are recomputed from
        // the last shown presentation before the refresh.
        if (shownAgents_) styleCountBadge(*shownAgents_);
        refresh();
    });
}

void MenuBarContentView::styleCountBadge(const AgentsPresentation& agents) {
    // badge_ is always the CapsuleLabel made in buildAgents, so the cast holds.
    auto* badge = static_cast<CapsuleLabel*>(badge_);
    const PopoverColour c = agents.badgeWorking ? role(PopoverColourRole::green) : role(PopoverColourRole::secondary);
    styleLabel(badge, 10, agents.badgeWorking ? QFont::DemiBold : QFont::Medium, colourIn(c, this));
    badge->setText(agents.badgeText);
    // A working badge gets a 12% green fill and 6 px side padding. An idle one is transparent with
    // no side padding, so "Idle" sits flush right.
    badge->setFill(agents.badgeWorking ? colourIn(role(PopoverColourRole::green, 0.12), this) : QColor(Qt::transparent));
    badge->setContentsMargins(agents.badgeWorking ? 6 : 0, 2, agents.badgeWorking ? 6 : 0, 2);
}

QWidget* MenuBarContentView::buildHeader() {
    auto* header = new QWidget(this);
    auto* h = hbox(header, 10);
    auto* tile = new Panel(header, 8);
    kit::styled(tile, [tile] {
        tile->fill = colourIn(role(PopoverColourRole::accent, 0.12), tile);
        tile->stroke = colourIn(role(PopoverColourRole::accent, 0.25), tile);
        tile->update();
    });
    tile->setFixedSize(40, 40);
    auto* t = hbox(tile, 0);
    t->setContentsMargins(4, 4, 4, 4);
    // The mascot starts in the source's dominant visual state; refresh changes it only when that
    // state differs.
    mascot_ = new PixelWorkerAnimationView(source_.dominantVisualState(), 32, nullptr, nullptr, tile);
    t->addWidget(mascot_);
    h->addWidget(tile, 0, Qt::AlignVCenter);

    auto* titleBlock = new QWidget(header);
    auto* tb = vbox(titleBlock, 2);
    tb->addWidget(makeLabel(QStringLiteral("Quorvel"), 15, QFont::Bold, role(PopoverColourRole::primary), titleBlock));
    subtitle_ = makeLabel(QString(), 11, QFont::Medium, role(PopoverColourRole::secondary), titleBlock);
    subtitle_->setObjectName(QStringLiteral("subtitle"));
    tb->addWidget(subtitle_);
    h->addWidget(titleBlock, 0, Qt::AlignVCenter);
    h->addStretch(1);

    switch_ = new PopoverSwitch(header);
    // A user flip sets the master switch through the source's actions and refreshes immediately.
    connect(switch_, &PopoverSwitch::toggledByUser, this, [this](bool on) {
        source_.actions().setMasterEnabled(on);
        refresh();
    });
    h->addWidget(switch_, 0, Qt::AlignVCenter);
    return header;
}

QWidget* MenuBarContentView::buildPower() {
    auto* power = new QWidget(this);
    auto* v = vbox(power, 5);
    bar_ = new BatteryBar(power);
    v->addWidget(bar_);

    auto* line = new QWidget(power);
    auto* l = hbox(line, -1);
    auto* left = new QWidget(line);
    auto* ll = hbox(left, 4);
    // The bolt symbol is a first value only; refresh sets the symbol and colour from the power
    // presentation.
    powerSymbol_ = new SymbolView(QStringLiteral("bolt.fill"), 10, left);
    ll->addWidget(powerSymbol_, 0, Qt::AlignVCenter);
    powerText_ = makeLabel(QString(), 11, QFont::Medium, role(PopoverColourRole::primary), left);
    powerText_->setObjectName(QStringLiteral("powerText"));
    ll->addWidget(powerText_);
    l->addWidget(left);
    l->addStretch(1);
    floorText_ = makeLabel(QString(), 10, QFont::Normal, role(PopoverColourRole::secondary), line);
    floorText_->setObjectName(QStringLiteral("floorText"));
    l->addWidget(floorText_);
    v->addWidget(line);

    // The helper's own error text may arrive here: shown as plain text.
    problem_ = makeLabel(QString(), 10, QFont::Medium, role(PopoverColourRole::orange), power);
    problem_->setObjectName(QStringLiteral("holdProblemText"));
    // Word wrap lets long error text run onto several lines. The label stays hidden until a
    // refresh finds a problem.
    problem_->setWordWrap(true);
    problem_->setVisible(false);
    v->addWidget(problem_);

    todayLine_ = new QWidget(power);
    auto* tl = hbox(todayLine_, 4);
    tl->setContentsMargins(0, 1, 0, 0);
    auto* chart = new SymbolView(QStringLiteral("chart.bar.xaxis"), 9, todayLine_);
    kit::styled(chart, [chart] { chart->setColour(colourIn(role(PopoverColourRole::secondary), chart)); });
    tl->addWidget(chart, 0, Qt::AlignVCenter);
    todayText_ = makeLabel(QString(), 10, QFont::Medium, role(PopoverColourRole::secondary), todayLine_);
    todayText_->setObjectName(QStringLiteral("todayText"));
    tl->addWidget(todayText_);
    todayCost_ = makeLabel(QString(), 10, QFont::Normal, role(PopoverColourRole::secondary, 0.8), todayLine_);
    tl->addWidget(todayCost_);
    tl->addStretch(1);
    v->addWidget(todayLine_);
    return power;
}

QWidget* MenuBarContentView::buildAgents() {
    auto* agents = new QWidget(this);
    auto* v = vbox(agents, 8);
    auto* heading = new QWidget(agents);
    auto* h = hbox(heading, -1);
    auto* title = makeLabel(QString::fromUtf8(kAgentsHeading), 10, QFont::Bold, role(PopoverColourRole::secondary), heading);
    QFont f = title->font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    title->setFont(f);
    h->addWidget(title);
    h->addStretch(1);
    // Text, colour, fill and padding come later from styleCountBadge.
    auto* badge = new CapsuleLabel(heading, 6, 2);
    badge->setObjectName(QStringLiteral("countBadge"));
    badge_ = badge;
    h->addWidget(badge_, 0, Qt::AlignVCenter);
    v->addWidget(heading);

    auto* empty = new Panel(agents, 6);
    kit::styled(empty, [empty] {
        empty->fill = colourIn(role(PopoverColourRole::secondary, 0.06), empty);
        empty->update();
    });
    emptyState_ = empty;
    auto* e = vbox(emptyState_, 4);
    e->setContentsMargins(0, 10, 0, 10);
    e->addWidget(makeLabel(QString::fromUtf8(kEmptyAgentsTitle), 11, QFont::Medium, role(PopoverColourRole::secondary),
                           emptyState_),
                 0, Qt::AlignHCenter);
    auto* hint = makeLabel(QString::fromUtf8(kEmptyAgentsHint), 10, QFont::Normal, role(PopoverColourRole::secondary, 0.7),
                           emptyState_);
    hint->setAlignment(Qt::AlignHCenter);
    hint->setWordWrap(true);
    e->addWidget(hint);
    v->addWidget(emptyState_);

    // The rows live in their own container; refresh shows either it or the empty panel, never
    // both.
    rowsContainer_ = new QWidget(agents);
    rowsLayout_ = vbox(rowsContainer_, 8);
    v->addWidget(rowsContainer_);
    return agents;
}

QWidget* MenuBarContentView::buildControls() {
    auto* controls = new QWidget(this);
    auto* stack = vbox(controls, 0);
    // The one filled button: the kit's prominent fill, white text at 4.5:1 and more on every palette.
    resume_ = kit::prominentButton(controls, QString(), 11);
    resume_->setObjectName(QStringLiteral("resume"));
    resume_->setMinimumHeight(24);
    resume_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // No colour is passed, so the symbol and text are white on the filled button.
    stretchedButtonLabel(resume_, QStringLiteral("play.fill"), 9, QStringLiteral("Resume Protection"), 11, QFont::Medium,
                         std::nullopt, true);
    connect(resume_, &QPushButton::clicked, this, [this] {
        source_.actions().resume();
        refresh();
    });
    stack->addWidget(resume_);

    pauseRow_ = new QWidget(controls);
    auto* row = hbox(pauseRow_, 8);
    // Each button gets stretch 1, so the three share the row's width equally.
    auto makeButton = [&](const QString& text) {
        auto* b = kit::smallButton(pauseRow_, text, "", false, 11);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        row->addWidget(b, 1);
        return b;
    };
    pause30_ = makeButton(QStringLiteral("Pause 30m"));
    pause1h_ = makeButton(QStringLiteral("Pause 1h"));
    // "Disable" is only a first label; refresh sets it from the controls presentation.
    toggle_ = makeButton(QStringLiteral("Disable"));
    // Each pause passes its fixed duration to the source, then refreshes so the resume button
    // replaces this row at once.
    connect(pause30_, &QPushButton::clicked, this, [this] {
        source_.actions().pauseFor(kPauseShortSeconds);
        refresh();
    });
    connect(pause1h_, &QPushButton::clicked, this, [this] {
        source_.actions().pauseFor(kPauseLongSeconds);
        refresh();
    });
    connect(toggle_, &QPushButton::clicked, this, [this] {
        source_.actions().toggleMasterEnabled();
        refresh();
    });
    stack->addWidget(pauseRow_);
    return controls;
}

QWidget* MenuBarContentView::buildFooter() {
    auto* footer = new QWidget(this);
    auto* h = hbox(footer, -1);
    open_ = new QPushButton(footer);
    open_->setObjectName(QStringLiteral("open"));
    open_->setFlat(true);
    // The stylesheet strips frame, background and the native outline; focus shows instead through
    // the kit's focus ring added below.
    open_->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; outline: none; }"));
    open_->setMinimumHeight(20);
    stretchedButtonLabel(open_, QStringLiteral("macwindow"), 10, QStringLiteral("Open Quorvel\u2026"), 11,
                         QFont::Medium, role(PopoverColourRole::primary), false);
    // Room for the focus ring around the symbol and the text.
    open_->layout()->setContentsMargins(5, 3, 5, 3);
    // The minimum width is taken after the margins grew, so the wider padding is not squeezed
    // away.
    open_->setMinimumWidth(open_->layout()->sizeHint().width());
    kit::addFocusRing(open_, 5);
    connect(open_, &QPushButton::clicked, this, [this] { source_.openAppShell(); });
    h->addWidget(open_);
    h->addStretch(1);

    // Builds a borderless text button in the secondary colour at 11 px with a focus ring.
    auto flatText = [&](const QString& text) {
        auto* b = new QPushButton(text, footer);
        b->setFlat(true);
        QFont f = b->font();
        f.setPixelSize(11);
        b->setFont(f);
        kit::styled(b, [b] {
            QPalette p = b->palette();
            p.setColor(QPalette::ButtonText, colourIn(role(PopoverColourRole::secondary), b));
            b->setPalette(p);
        });
        // Padding keeps the focus ring clear of the text.
        b->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; outline: none; padding: 3px 6px; }"));
        kit::addFocusRing(b, 4);
        return b;
    };
    settingsButton_ = flatText(QStringLiteral("Settings\u2026"));
    connect(settingsButton_, &QPushButton::clicked, this, [this] { source_.openSettings(); });
    h->addWidget(settingsButton_);
    h->addWidget(makeLabel(QStringLiteral("\u00B7"), 10, QFont::Normal, role(PopoverColourRole::secondary, 0.4), footer));
    quit_ = flatText(QStringLiteral("Quit"));
    connect(quit_, &QPushButton::clicked, this, [this] { source_.quit(); });
    h->addWidget(quit_);
    return footer;
}

// The starting state comes from the id set, but a drawn row for the id wins, so a click always
// flips what the user sees.
void MenuBarContentView::toggleFamily(const std::string& id) {
    // Decided from the row as drawn, so a click always flips what the user sees.
    bool drawnExpanded = expandedFamilyIds_.count(id) > 0;
    bool hadFocus = false;
    for (FamilyRowView* row : familyRows())
        if (row->presentation().id == id) {
            drawnExpanded = row->presentation().expanded;
            // Focus is checked before refresh, because refresh may replace this row with a new
            // widget.
            hadFocus = row->summary()->window()->focusWidget() == row->summary();
        }
    // The set change alone feeds the refresh: agentsPresentation reads expandedFamilyIds_ to mark
    // the row expanded or not.
    if (drawnExpanded)
        expandedFamilyIds_.erase(id);
    else
        expandedFamilyIds_.insert(id);
    refresh();
    // The row is drawn anew; the keyboard stays on it.
    if (hadFocus)
        for (FamilyRowView* row : familyRows())
            if (row->presentation().id == id) row->summary()->setFocus(Qt::OtherFocusReason);
}

std::vector<FamilyRowView*> MenuBarContentView::familyRows() const {
    std::vector<FamilyRowView*> rows;
    // Rows in layout order, which is drawn order; layout items that are not FamilyRowViews are
    // skipped.
    for (int i = 0; i < rowsLayout_->count(); ++i)
        if (auto* row = qobject_cast<FamilyRowView*>(rowsLayout_->itemAt(i)->widget())) rows.push_back(row);
    return rows;
}

void MenuBarContentView::refresh() {
    // One snapshot for the whole refresh, so every section reflects the same moment.
    const PopoverInputs in = source_.inputs();

    if (mascot_->visualState() != source_.dominantVisualState()) mascot_->setVisualState(source_.dominantVisualState());
    setLabel(subtitle_, statusSubtitle(in), statusSubtitleColor(in));
    // setOn is silent, so this never echoes back into setMasterEnabled.
    switch_->setOn(in.masterEnabled);

    // powerPresentation uses the default QLocale for the token count's digit grouping.
    const PowerPresentation power = powerPresentation(in);
    bar_->setPresentation(power);
    powerSymbol_->setSymbol(power.symbolName);
    powerSymbol_->setColour(colourIn(power.symbolColour, this));
    setLabel(powerText_, power.powerText, role(PopoverColourRole::primary));
    setLabel(floorText_, power.floorText, role(PopoverColourRole::secondary));
    // Visibility is touched only when it changes. The problem keeps only its colour role and is
    // shown at full opacity.
    if (problem_->isVisible() != power.problemText.has_value()) problem_->setVisible(power.problemText.has_value());
    if (power.problemText) setLabel(problem_, *power.problemText, role(power.problemColour.role));
    todayLine_->setVisible(power.todayText.has_value());
    if (power.todayText) setLabel(todayText_, *power.todayText, role(PopoverColourRole::secondary));
    todayCost_->setVisible(power.todayCostText.has_value());
    if (power.todayCostText)
        setLabel(todayCost_, *power.todayCostText, role(PopoverColourRole::secondary, 0.8));

    const AgentsPresentation agents = agentsPresentation(in, expandedFamilyIds_);
    // The badge is restyled only on the first refresh or when its text changed; palette switches
    // restyle it separately.
    if (!shownAgents_ || shownAgents_->badgeText != agents.badgeText) styleCountBadge(agents);
    emptyState_->setVisible(agents.showEmptyState);
    rowsContainer_->setVisible(!agents.showEmptyState);
    // The rows are compared as whole presentations, so any change in any row rebuilds the list.
    if (!shownAgents_ || shownAgents_->rows != agents.rows) {
        // Rows are rebuilt only when what they show changed; unchanged rows stay.
        std::vector<FamilyRowView*> old = familyRows();
        std::map<std::string, FamilyRowView*> byId;
        for (FamilyRowView* row : old) byId[row->presentation().id] = row;
        while (rowsLayout_->count() > 0) delete rowsLayout_->takeAt(0);
        for (const FamilyRowPresentation& r : agents.rows) {
            FamilyRowView* row = nullptr;
            // An old row is reused only when its presentation is identical. A reused row leaves
            // byId, so it is not deleted below.
            if (auto it = byId.find(r.id); it != byId.end() && it->second->presentation() == r) {
                row = it->second;
                byId.erase(it);
            } else {
                // Details that just opened by a click fade in; rows that come back expanded do not.
                const bool opened = r.expanded && it != byId.end() && !it->second->presentation().expanded;
                row = new FamilyRowView(r, opened, rowsContainer_);
                connect(row, &FamilyRowView::clicked, this, &MenuBarContentView::toggleFamily);
            }
            rowsLayout_->addWidget(row);
            // Shown now, not at the next pass of the event loop: a row taking the focus must be visible.
            row->show();
        }
        // Every row not reused, including those replaced under the same id, is hidden now and
        // destroyed later by the event loop.
        for (auto& [id, row] : byId) row->deleteLater(), row->hide();
        // Tab follows the rows as drawn: the switch, the rows, then the controls and the footer.
        QWidget* previous = switch_;
        for (FamilyRowView* row : familyRows()) {
            QWidget::setTabOrder(previous, row->summary());
            previous = row->summary();
        }
        // Both the resume button and the pause row's buttons are placed in the tab order even
        // though only one set is visible; hidden widgets are passed over by focus.
        for (QWidget* next : {static_cast<QWidget*>(resume_), static_cast<QWidget*>(pause30_),
                              static_cast<QWidget*>(pause1h_), static_cast<QWidget*>(toggle_),
                              static_cast<QWidget*>(open_), static_cast<QWidget*>(settingsButton_),
                              static_cast<QWidget*>(quit_)}) {
            QWidget::setTabOrder(previous, next);
            previous = next;
        }
    }
    // Kept for the next refresh's comparisons and for restyling the badge on a palette switch.
    shownAgents_ = agents;

    const ControlsPresentation controls = controlsPresentation(in);
    // Either the resume button or the pause row is shown, as the controls presentation decides.
    resume_->setVisible(controls.showResume);
    pauseRow_->setVisible(!controls.showResume);
    if (toggle_->text() != controls.toggleLabel) toggle_->setText(controls.toggleLabel);
}

} // namespace quorvel
