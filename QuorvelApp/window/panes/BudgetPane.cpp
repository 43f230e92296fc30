/*
 * Builds the Budget pane's widgets from a BudgetPaneModel, which is computed from the shell's
 * usage service. The constructor lays out a fixed header with a title, a subtitle and the Export,
 * Reset and Refresh buttons, plus an empty body layout. It then runs refresh once and subscribes
 * refresh to the service's announcements. refresh recomputes the model and, only when it differs
 * from the last one, calls rebuild. rebuild throws away the whole body widget and recreates its
 * sections from the model: budget cards, today's metric grid, per-agent rows and recent sessions.
 * The helpers in the unnamed namespace set every palette-dependent colour inside kit::styled
 * callbacks instead of at construction.
 */
#include "window/panes/BudgetPane.h"

#include "widgets/Kit.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "widgets/AgentIconResolver.h"
#include "window/QuorvelAppShellView.h"

namespace quorvel {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

using kit::pxFont;
using kit::rgba;

// Takes std::string text and reorders the arguments into kit::label's order: parent, font, colour,
// opacity, then text.
QLabel* label(QWidget* parent, const std::string& text, const QFont& f, PaletteColor color, double opacity = 1.0) {
    return kit::label(parent, f, color, opacity, qs(text));
}

// The ID selector QFrame#name matters because QLabel is itself a QFrame. A bare QFrame rule would
// also paint the tile's background and rounding onto every label inside it. Nested tiles such as
// contextPanel inside budgetCard carry different names, so each one keeps its own opacity and
// radius.
QFrame* tile(QWidget* parent, const char* name, double opacity, int radius) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(QLatin1String(name));
    kit::styled(frame, [=] {
        frame->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border-radius: %3px; }")
                                 .arg(QLatin1String(name), rgba(paletteColor(PaletteColor::secondary, opacity)))
                                 .arg(radius));
    });
    return frame;
}

QLabel* capsule(QWidget* parent, const std::string& text, const QFont& f, PaletteColor textColor, PaletteColor fill,
                double fillOpacity, int hPad, int vPad) {
    kit::Capsule* c = kit::capsule(parent, qs(text), f, {}, {}, hPad, vPad);
    kit::styled(c, [=] {
        c->setFill(paletteColor(fill, fillOpacity));
        c->setTextColour(paletteColor(textColor));
    });
    return c;
}

// A fixed shown×shown square whose pixmap comes from kit::agentIcon at that size and corner
// radius, computed inside kit::styled.
QLabel* icon(QWidget* parent, AgentType type, int shown, int radius) {
    auto* l = new QLabel(parent);
    l->setFixedSize(shown, shown);
    kit::styled(l, [=] {
        l->setPixmap(kit::agentIcon(type, shown, radius, l));
    });
    kit::setDecoration(l);  // the agent's name is beside it
    return l;
}

} // namespace

// The panel colour is rebuilt the way tiles paint it: the secondary colour at 0.12 composited over
// the window. theme::shadedAgainst is then asked for 3.3 against that panel, a little over the 3:1
// named above.
QColor budgetBarTrack(const QPalette& palette) {
    // The empty part is the bar's extent: it stands out at 3:1 from the
    // panels it sits on (a tint of the text over the window) as from the window.
    const QColor window = palette.color(QPalette::Window);
    const QColor panel = theme::over(theme::colour(PaletteColor::secondary, palette, 0.12), window);
    return theme::shadedAgainst(theme::controlTrack(palette), panel, 3.3);
}

namespace {

// A bar named for what it measures; the text beside it says how much.
QProgressBar* bar(QWidget* parent, double value, PaletteColor color, const char* name, const std::string& shown) {
    // value is a percentage from 0 to 100, and the range of 0 to 1000 keeps tenths. For example,
    // 37.46 × 10 + 0.5 = 375.1, which truncates to 375. The accessible name and description carry
    // what the hidden text would have shown.
    auto* b = new QProgressBar(parent);
    b->setAccessibleName(QString::fromUtf8(name));
    b->setAccessibleDescription(QString::fromStdString(shown));
    b->setObjectName(QStringLiteral("budgetBar"));
    b->setRange(0, 1000);
    b->setValue(static_cast<int>(value * 10.0 + 0.5));
    b->setTextVisible(false);
    b->setFixedHeight(4);
    // The colour enum is also stored as an int property on the bar, next to the colour the
    // stylesheet applies.
    b->setProperty("barColor", static_cast<int>(color));
    // The track colour is taken from the parent's context palette, so it is measured against the
    // panel the bar sits in.
    kit::styled(b, [=] {
        b->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 2px; }"
                                        "QProgressBar::chunk { background: %2; border-radius: 2px; }")
                             .arg(rgba(budgetBarTrack(kit::contextPalette(parent))), rgba(paletteColor(color))));
    });
    return b;
}

QLabel* heading(QWidget* parent, const char* text) {
    QLabel* l = label(parent, text, pxFont(13, QFont::Bold), PaletteColor::primary);
    l->setObjectName(QStringLiteral("sectionHeading"));
    return l;
}

QPushButton* smallButton(QWidget* parent, const char* text, const char* name, bool destructive) {
    return kit::smallButton(parent, QString::fromUtf8(text), name, destructive);
}

// A usage row's right-hand column: its tokens over its cost, if any.
QVBoxLayout* tokensAndCost(QWidget* parent, const std::string& tokensText, const std::optional<std::string>& costText,
                           const QFont& tokensFont) {
    // The returned layout has no parent yet. The caller must add it with addLayout, which takes
    // ownership. The cost line appears only when costText is set, so a row without a cost shows
    // its tokens alone.
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    QLabel* tokens = label(parent, tokensText, tokensFont, PaletteColor::primary);
    tokens->setAlignment(Qt::AlignRight);
    column->addWidget(tokens);
    if (costText) {
        QLabel* cost = label(parent, *costText, pxFont(10), PaletteColor::secondary);
        cost->setAlignment(Qt::AlignRight);
        column->addWidget(cost);
    }
    return column;
}

} // namespace

// Builds the fixed header and an empty body slot, wires the three buttons, then fills the body for
// the first time.
BudgetPane::BudgetPane(QuorvelAppShellView& shell, QWidget* parent)
    : QWidget(parent), shell_(shell) {
    setObjectName(QStringLiteral("budgetPane"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(20);

    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    QLabel* title = label(this, kBudgetTitle, pxFont(20, QFont::Bold), PaletteColor::primary);
    title->setObjectName(QStringLiteral("paneTitle"));
    titles->addWidget(title);
    QLabel* subtitle = label(this, kBudgetSubtitle, pxFont(12), PaletteColor::secondary);
    subtitle->setWordWrap(true);
    titles->addWidget(subtitle);
    // Stretch factor 1 on the titles column pushes the three buttons to the right edge.
    header->addLayout(titles, 1);
    export_ = smallButton(this, "Export JSON", "exportJSONButton", false);
    reset_ = smallButton(this, "Reset Data", "resetDataButton", true);
    refresh_ = smallButton(this, "Refresh", "refreshUsageButton", false);
    header->addWidget(export_);
    header->addWidget(reset_);
    header->addWidget(refresh_);
    layout->addLayout(header);
    layout->addWidget(new kit::Divider(this));
    // bodyLayout_ is inserted before the trailing stretch, so each rebuilt body stays at the top
    // of the pane.
    bodyLayout_ = new QVBoxLayout;
    bodyLayout_->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(bodyLayout_);
    layout->addStretch(1);

    // Export asks the usage service for its JSON and hands it to the shell's export sheet. The
    // pane itself shows nothing.
    connect(export_, &QPushButton::clicked, this, [this] {
        shell_.showExportSheet(shell_.services().usage->exportUsageJSON());
    });
    // Reset only asks the shell for its confirmation; the pane deletes no data itself.
    connect(reset_, &QPushButton::clicked, this, [this] { shell_.showResetConfirmation(); });
    // Refresh asks the service to refresh rather than calling this pane's refresh. The pane
    // updates when the service announces, through the subscription below.
    connect(refresh_, &QPushButton::clicked, this, [this] {
        shell_.services().usage->refresh();
    });

    // The first refresh runs before subscribing, so the body is filled without waiting for an
    // announcement.
    refresh();
    shell_.services().usage->subscribe(this, kit::whileShown(this, [this] { refresh(); }));
}

// The model is built with the default QLocale, which budgetPaneModel takes when none is passed.
void BudgetPane::refresh() {
    const UsageFigures& usage = *shell_.services().usage;
    BudgetPaneModel model =
        budgetPaneModel(BudgetPaneInputs{usage.todaySummary(), usage.recentSessions(), usage.latestBudgetReports()});
    // Equality uses the defaulted operator== through every nested model, so an announcement that
    // changes no displayed text, colour or progress leaves the widgets untouched. built_ forces
    // the first build whatever model_ holds.
    if (built_ && model == model_) return;
    model_ = std::move(model);
    built_ = true;
    rebuild();
}

void BudgetPane::rebuild() {
    // Deleting the old body also deletes every card, row and label from the previous build, and Qt
    // takes the widget out of bodyLayout_. Deleting the initial null pointer does nothing.
    delete body_;
    body_ = new QWidget(this);
    body_->setObjectName(QStringLiteral("budgetBody"));
    auto* v = new QVBoxLayout(body_);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(20);

    // Creates a named section widget headed by title, appends it to the body and returns its
    // column layout for the caller's rows.
    auto section = [&](const char* title, const char* name) {
        auto* w = new QWidget(body_);
        w->setObjectName(QLatin1String(name));
        auto* col = new QVBoxLayout(w);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(10);
        col->addWidget(heading(w, title));
        v->addWidget(w);
        return col;
    };

    if (!model_.cards.empty()) {
        QVBoxLayout* col = section(kBudgetCardsHeading, "budgetCardsSection");
        for (const auto& card : model_.cards) col->addWidget(agentBudgetCard(card));
    }

    {
        QVBoxLayout* col = section(kBudgetTodayHeading, "todaySection");
        auto* grid = new QGridLayout;
        grid->setVerticalSpacing(12);
        grid->setHorizontalSpacing(8);
        // Metrics fill three columns row by row: index i goes to row i / 3 and column i % 3. The
        // six cards from todayMetricCards take two rows; for example, index 4 lands at row 1,
        // column 1.
        for (size_t i = 0; i < model_.metrics.size(); ++i) {
            grid->addWidget(usageMetricCard(model_.metrics[i]), static_cast<int>(i / 3), static_cast<int>(i % 3));
        }
        // Equal stretch gives the three metric columns the same width.
        for (int c = 0; c < 3; ++c) grid->setColumnStretch(c, 1);
        col->addLayout(grid);
    }

    if (!model_.agents.empty()) {
        QVBoxLayout* col = section(kBudgetByAgentHeading, "byAgentSection");
        for (const auto& row : model_.agents) col->addWidget(agentUsageRow(row));
    }

    {
        QVBoxLayout* col = section(kBudgetSessionsHeading, "sessionsSection");
        // The model sets showsNoSessionsText exactly when sessions is empty, so this branch and
        // the row list never both appear.
        if (model_.showsNoSessionsText) {
            QLabel* empty = label(body_, kBudgetNoSessionsText, pxFont(11), PaletteColor::secondary);
            empty->setObjectName(QStringLiteral("noSessionsText"));
            empty->setWordWrap(true);
            empty->setContentsMargins(0, 8, 0, 8);
            col->addWidget(empty);
        } else {
            auto* rows = new QVBoxLayout;
            rows->setSpacing(8);
            for (const auto& row : model_.sessions) rows->addWidget(sessionUsageRow(row));
            col->addLayout(rows);
        }
    }
    // The body is added to the layout only once all its sections are built.
    bodyLayout_->addWidget(body_);
}

// A card has a top row of icon, names and optional cost, then a divider, then two equal-width
// panels for context and quota.
QWidget* BudgetPane::agentBudgetCard(const BudgetCardModel& card) {
    QFrame* frame = tile(body_, "budgetCard", 0.05, 10);
    // The agent type's raw value is kept as a property on the card frame.
    frame->setProperty("agentType", qs(std::string(rawValue(card.agentType))));
    auto* v = new QVBoxLayout(frame);
    v->setContentsMargins(12, 12, 12, 12);
    v->setSpacing(10);

    auto* top = new QHBoxLayout;
    top->setSpacing(10);
    top->addWidget(icon(frame, card.agentType, 22, 5), 0, Qt::AlignVCenter);
    auto* names = new QVBoxLayout;
    names->setSpacing(1);
    auto* nameLine = new QHBoxLayout;
    nameLine->setSpacing(6);
    QLabel* name = label(frame, card.displayName, pxFont(13, QFont::Bold), PaletteColor::primary);
    name->setObjectName(QStringLiteral("cardName"));
    nameLine->addWidget(name);
    // The model-id capsule and the low-budget badge appear only when the model has them. The
    // badge's text and fill use the same colour, with the fill at 0.15 opacity.
    if (card.modelId) {
        QLabel* model = capsule(frame, *card.modelId, pxFont(9, QFont::Normal, true), PaletteColor::primary,
                                PaletteColor::secondary, 0.12, 5, 1);
        model->setObjectName(QStringLiteral("modelCapsule"));
        nameLine->addWidget(model, 0, Qt::AlignVCenter);
    }
    if (card.badge) {
        QLabel* badge = capsule(frame, card.badge->text, pxFont(8, QFont::Bold), card.badge->color,
                                card.badge->color, 0.15, 4, 1);
        badge->setObjectName(QStringLiteral("lowBudgetBadge"));
        nameLine->addWidget(badge, 0, Qt::AlignVCenter);
    }
    nameLine->addStretch(1);
    names->addLayout(nameLine);
    names->addWidget(label(frame, card.sourceText, pxFont(9), PaletteColor::secondary));
    top->addLayout(names, 1);
    if (card.costText) {
        auto* cost = new QVBoxLayout;
        cost->setSpacing(1);
        QLabel* amount = label(frame, *card.costText, pxFont(13, QFont::Bold), PaletteColor::primary);
        amount->setObjectName(QStringLiteral("costText"));
        amount->setAlignment(Qt::AlignRight);
        // costKindText is dereferenced without a check; budgetCardModel sets it together with
        // costText.
        QLabel* kind = label(frame, *card.costKindText, pxFont(9), PaletteColor::secondary);
        kind->setAlignment(Qt::AlignRight);
        cost->addWidget(amount);
        cost->addWidget(kind);
        top->addLayout(cost);
    }
    v->addLayout(top);
    v->addWidget(new kit::Divider(frame));

    auto* metrics = new QHBoxLayout;
    metrics->setSpacing(16);
    // Each panel is a tile with a bold caption, added with stretch 1 so the two panels share the
    // width equally. The panel and its column are returned so the caller can fill it.
    auto panel = [&](const char* name, const char* title) {
        QFrame* p = tile(frame, name, 0.04, 6);
        auto* col = new QVBoxLayout(p);
        col->setContentsMargins(8, 8, 8, 8);
        col->setSpacing(4);
        col->addWidget(label(p, title, pxFont(9, QFont::Bold), PaletteColor::secondary));
        metrics->addWidget(p, 1);
        return std::make_pair(p, col);
    };
    {
        auto [p, col] = panel("contextPanel", "MODEL CONTEXT WINDOW");
        // When context is unavailable, only the caption and the unavailable text are shown, with
        // no bar.
        if (card.context.available) {
            auto* row = new QHBoxLayout;
            row->addWidget(label(p, card.context.remainingText, pxFont(12, QFont::DemiBold), PaletteColor::primary));
            row->addStretch(1);
            row->addWidget(label(p, card.context.percentText, pxFont(10), PaletteColor::secondary));
            col->addLayout(row);
            col->addWidget(bar(p, card.context.progress, card.context.barColor, "Model context window",
                              card.context.percentText));
            col->addWidget(label(p, card.context.capacityText, pxFont(9), PaletteColor::secondary));
        } else {
            col->addWidget(label(p, "Context unavailable", pxFont(11), PaletteColor::secondary));
        }
        col->addStretch(1);
    }
    {
        auto [p, col] = panel("quotaPanel", "PROVIDER ACCOUNT QUOTA");
        if (card.quota.available) {
            auto* row = new QHBoxLayout;
            row->addWidget(label(p, card.quota.percentText, pxFont(12, QFont::DemiBold), PaletteColor::primary));
            row->addStretch(1);
            // The plan label is optional, and the stretch before it keeps it right-aligned.
            if (card.quota.planText) row->addWidget(label(p, *card.quota.planText, pxFont(9), PaletteColor::secondary));
            col->addLayout(row);
            col->addWidget(bar(p, card.quota.progress, card.quota.barColor, "Provider account quota",
                              card.quota.percentText));
            col->addWidget(label(p, card.quota.resetText, pxFont(9), PaletteColor::secondary));
        } else {
            auto* inner = new QVBoxLayout;
            inner->setContentsMargins(0, 4, 0, 4);
            inner->setSpacing(2);
            inner->addWidget(label(p, "Quota unavailable", pxFont(11, QFont::Medium), PaletteColor::secondary));
            inner->addWidget(
                label(p, "Provider does not expose account quota locally", pxFont(9), PaletteColor::secondary));
            col->addLayout(inner);
        }
        col->addStretch(1);
    }
    v->addLayout(metrics);
    return frame;
}

// The explicit minimum width of 10 keeps the longer labels from setting the metric grid's column
// widths, so the three equal columns can narrow. The subtitle wraps instead.
QWidget* BudgetPane::usageMetricCard(const UsageMetricCardModel& metric) {
    QFrame* frame = tile(body_, "usageMetricCard", 0.05, 10);
    frame->setMinimumWidth(10);
    auto* v = new QVBoxLayout(frame);
    v->setContentsMargins(12, 12, 12, 12);
    v->setSpacing(4);
    v->addWidget(label(frame, metric.title, pxFont(11), PaletteColor::secondary));
    QLabel* value = label(frame, metric.value, pxFont(20, QFont::Bold), PaletteColor::primary);
    value->setObjectName(QStringLiteral("metricValue"));
    v->addWidget(value);
    QLabel* subtitle = label(frame, metric.subtitle, pxFont(10), PaletteColor::secondary);
    subtitle->setObjectName(QStringLiteral("metricSubtitle"));
    subtitle->setWordWrap(true);
    v->addWidget(subtitle);
    return frame;
}

QWidget* BudgetPane::agentUsageRow(const AgentUsageRowModel& row) {
    QFrame* frame = tile(body_, "agentUsageRow", 0.04, 8);
    // The row's summary key is stored as a frame property.
    frame->setProperty("key", qs(row.key));
    auto* h = new QHBoxLayout(frame);
    h->setContentsMargins(10, 10, 10, 10);
    h->setSpacing(12);
    h->addWidget(icon(frame, row.agentType, 24, 5), 0, Qt::AlignVCenter);
    auto* left = new QVBoxLayout;
    left->setSpacing(2);
    left->addWidget(label(frame, row.displayName, pxFont(13, QFont::DemiBold), PaletteColor::primary));
    left->addWidget(label(frame, row.turnsText, pxFont(10), PaletteColor::secondary));
    h->addLayout(left, 1);
    h->addLayout(tokensAndCost(frame, row.tokensText, row.costText, pxFont(13, QFont::Bold)));
    return frame;
}

QWidget* BudgetPane::sessionUsageRow(const SessionUsageRowModel& row) {
    QFrame* frame = tile(body_, "sessionUsageRow", 0.03, 6);
    // The session id is stored as a frame property, matching the id shown in the row's first line.
    frame->setProperty("sessionId", qs(row.id));
    auto* h = new QHBoxLayout(frame);
    h->setContentsMargins(8, 8, 8, 8);
    h->setSpacing(10);
    h->addWidget(icon(frame, row.agentType, 20, 4), 0, Qt::AlignVCenter);
    auto* left = new QVBoxLayout;
    left->setSpacing(2);
    auto* idLine = new QHBoxLayout;
    idLine->setSpacing(6);
    idLine->addWidget(label(frame, row.id, pxFont(11, QFont::DemiBold, true), PaletteColor::primary));
    if (row.modelId)
        idLine->addWidget(capsule(frame, *row.modelId, pxFont(9), PaletteColor::primary,
                                  PaletteColor::secondary, 0.12, 4, 1),
                          0, Qt::AlignVCenter);
    idLine->addStretch(1);
    left->addLayout(idLine);
    left->addWidget(label(frame, row.lastActiveText, pxFont(10), PaletteColor::secondary));
    h->addLayout(left, 1);
    h->addLayout(tokensAndCost(frame, row.tokensText, row.costText, pxFont(12, QFont::DemiBold)));
    return frame;
}

} // namespace quorvel
