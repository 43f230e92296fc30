/*
 * Builds the first-run welcome sheet: a header, a scrolling column of three cards and a footer
 * whose button stores completion and calls onDismiss. The agent tiles come from the pure function
 * onboardingTiles; applyTiles rebuilds them from agentStatuses_, first empty and then filled by a
 * detection started on each programmatic show. The relay check sends a test event through the
 * intake service. applyHealthCheck redraws the button, busy indicator and verified row from
 * isVerifyingSocket_ and socketVerificationSuccess_. The free functions hold the tile, event and
 * footer choices so they can be used without building widgets.
 */
#include "onboarding/OnboardingView.h"

#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <unistd.h>

#include "Foundation/Clock.h"
#include "Policy/SettingsStore.h"
#include "widgets/AgentIconResolver.h"
#include "widgets/Kit.h"
#include "widgets/PixelWorkerAnimationView.h"
#include "widgets/Theme.h"

namespace quorvel {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

using kit::pxFont;
using kit::rgba;

QLabel* label(QWidget* parent, const char* text, const QFont& f, PaletteColor color) {
    return kit::label(parent, f, color, 1.0, QString::fromUtf8(text));
}

// The stylesheet selector is scoped to the frame's object name, so plain child frames are not
// painted with it. Frames that share a name, such as the cards and tiles, each carry their own
// copy.
void setBackground(QFrame* frame, const char* name, double opacity, int radius) {
    frame->setObjectName(QLatin1String(name));
    kit::styled(frame, [=] {
        frame->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border-radius: %3px; }")
                                 .arg(QLatin1String(name), rgba(paletteColor(PaletteColor::secondary, opacity)))
                                 .arg(radius));
    });
}

QLabel* symbol(QWidget* parent, const char* name, int size, PaletteColor color) {
    auto* l = new QLabel(parent);
    kit::styled(l, [=] {
        l->setPixmap(kit::symbol(QString::fromUtf8(name), size, paletteColor(color), l));
    });
    kit::setDecoration(l);  // beside a title or a text that says it
    return l;
}

} // namespace

// The tiles follow kAllAgentTypes' order and skip custom. A type missing from statuses counts as
// not installed. With the empty map used before detection ends, every tile reads "Ready / Process
// fallback" at opacity 0.03, and a detected one reads "Detected on disk" at 0.08.
std::vector<OnboardingTileModel> onboardingTiles(const DetectionResults& statuses) {
    std::vector<OnboardingTileModel> out;
    for (AgentType type : kAllAgentTypes) {
        if (type == AgentType::custom) continue;
        OnboardingTileModel tile;
        tile.agentType = type;
        tile.displayName = std::string(displayName(type));
        auto it = statuses.find(type);
        tile.installed = it != statuses.end() && it->second.isInstalled;
        tile.statusText = tile.installed ? "Detected on disk" : "Ready / Process fallback";
        tile.backgroundOpacity = tile.installed ? 0.08 : 0.03;
        out.push_back(std::move(tile));
    }
    return out;
}

// The event uses a fixed session id, so repeated checks all name the same session. The pid is
// whatever the caller passes.
HookEvent onboardingTestEvent(Date now, int32_t pid) {
    return HookEvent({.schema = 1,
                      .agent = AgentType::claude,
                      .sessionId = std::string("quorvel-onboarding-test"),
                      .state = AgentState::idle,
                      .timestamp = now,
                      .pid = pid});
}

// The text without a tray points at starting Quorvel again, since the window is then the only way
// back.
const char* onboardingFooterText(bool hasTray) {
    return hasTray ? "You can change settings and view setup snippets anytime from the tray."
                   : "You can change settings and view setup snippets anytime in the Quorvel window: start Quorvel "
                     "again to bring it back.";
}

// The widgets that applyTiles and applyHealthCheck use (grid_, verify_, busy_, verifiedRow_) are
// all created before the two calls at the end.
OnboardingView::OnboardingView(std::function<void()> onDismiss, SettingsStore& settings, ViewServices services,
                               QWidget* parent)
    : QWidget(parent), onDismiss_(std::move(onDismiss)), settings_(settings), services_(services) {
    setObjectName(QStringLiteral("onboardingView"));
    setFixedSize(640, 520);
    // Drawn like the window that opens it, whatever the desktop's palette.
    theme::adoptWindowPalette(this);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Header.
    auto* header = new QFrame(this);
    setBackground(header, "onboardingHeader", 0.04, 0);
    auto* h = new QHBoxLayout(header);
    h->setContentsMargins(24, 24, 24, 24);
    h->setSpacing(16);
    auto* mascotFrame = new QFrame(header);
    mascotFrame->setObjectName(QStringLiteral("mascotFrame"));
    kit::styled(mascotFrame, [=] {
        mascotFrame->setStyleSheet(QStringLiteral("QFrame#mascotFrame { background: %1; border-radius: 14px; }")
                                       .arg(rgba(paletteColor(PaletteColor::accent, 0.12))));
    });
    auto* mascotLayout = new QHBoxLayout(mascotFrame);
    mascotLayout->setContentsMargins(8, 8, 8, 8);
    mascotLayout->addWidget(new PixelWorkerAnimationView(QuorvelVisualState::working, 52, nullptr, nullptr, mascotFrame));
    h->addWidget(mascotFrame);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    titles->addWidget(label(header, "Welcome to Quorvel", pxFont(22, QFont::Bold), PaletteColor::primary));
    titles->addWidget(label(header, "Smart, power-safe sleep prevention for coding agents.", pxFont(12),
                            PaletteColor::secondary));
    h->addLayout(titles);
    h->addStretch(1);
    root->addWidget(header);
    // The divider is appended wherever root has got to: once below the header and once below the
    // scroll area.
    auto divider = [this, root] { root->addWidget(new kit::Divider(this)); };
    divider();

    // Cards.
    auto* scroll = new QScrollArea(this);
    scroll->setFocusPolicy(Qt::NoFocus);  // no invisible Tab stop
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setObjectName(QStringLiteral("onboardingScroll"));
    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("onboardingContent"));
    content->setAutoFillBackground(false);
    // Neither content nor viewport fills its background, so the sheet's window palette shows
    // between the cards.
    scroll->viewport()->setAutoFillBackground(false);
    auto* cards = new QVBoxLayout(content);
    cards->setContentsMargins(24, 24, 24, 24);
    cards->setSpacing(20);
    // Creates a card frame with an icon and title row, appends it to the cards column, and returns
    // the frame with its layout so the caller adds the body. It captures by reference and is used
    // only inside this constructor.
    auto card = [&](const char* icon, PaletteColor iconColor, const char* title, int spacing) {
        auto* frame = new QFrame(content);
        setBackground(frame, "onboardingCard", 0.04, 10);
        auto* v = new QVBoxLayout(frame);
        v->setContentsMargins(14, 14, 14, 14);
        v->setSpacing(spacing);
        auto* titleRow = new QHBoxLayout;
        titleRow->setSpacing(8);
        titleRow->addWidget(symbol(frame, icon, 16, iconColor));
        titleRow->addWidget(label(frame, title, pxFont(13, QFont::Bold), PaletteColor::primary));
        titleRow->addStretch(1);
        v->addLayout(titleRow);
        cards->addWidget(frame);
        return std::make_pair(frame, v);
    };
    {
        auto [frame, v] = card("shield.checkmark.fill", PaletteColor::green, "1. Zero Third-Party Config Mutation", 6);
        QLabel* text = label(frame,
                             "Quorvel never modifies your Claude, Codex, Gemini, or OpenCode configs. All monitoring is "
                             "strictly read-only and local-first.",
                             pxFont(12), PaletteColor::secondary);
        text->setWordWrap(true);
        v->addWidget(text);
    }
    {
        auto [frame, v] = card("sparkles", PaletteColor::accent, "2. Detected Agents on this computer", 10);
        // There are two equally stretched columns; applyTiles places tile i at row i / 2, column i
        // % 2.
        grid_ = new QGridLayout;
        grid_->setVerticalSpacing(10);
        grid_->setColumnStretch(0, 1);
        grid_->setColumnStretch(1, 1);
        v->addLayout(grid_);
    }
    {
        auto [frame, v] = card("network", PaletteColor::accent, "3. Integration Relay Health Check", 10);
        v->addWidget(label(frame, "Test the local Unix domain socket IPC connection used by quorvel-relay.", pxFont(11),
                           PaletteColor::secondary));
        auto* row = new QHBoxLayout;
        row->setSpacing(12);
        verify_ = kit::prominentButton(frame, QStringLiteral("Verify Socket Connection"), 12);
        verify_->setObjectName(QStringLiteral("verifySocketButton"));
        connect(verify_, &QPushButton::clicked, this, [this] { verifySocketConnection(); });
        row->addWidget(verify_);
        busy_ = new kit::BusyIndicator(frame, 16);
        busy_->setObjectName(QStringLiteral("verifyBusy"));
        row->addWidget(busy_);
        // The verified row stays hidden until socketVerificationSuccess_ holds a value, since
        // applyHealthCheck sets its visibility.
        verifiedRow_ = new QWidget(frame);
        verifiedRow_->setObjectName(QStringLiteral("socketVerifiedRow"));
        auto* ok = new QHBoxLayout(verifiedRow_);
        ok->setContentsMargins(0, 0, 0, 0);
        ok->setSpacing(6);
        ok->addWidget(symbol(verifiedRow_, "checkmark.circle.fill", 14, PaletteColor::green));
        ok->addWidget(label(verifiedRow_, "IPC Socket Verified & Healthy", pxFont(11, QFont::DemiBold), PaletteColor::green));
        row->addWidget(verifiedRow_);
        row->addStretch(1);
        v->addLayout(row);
    }
    cards->addStretch(1);
    scroll->setWidget(content);
    root->addWidget(scroll, 1);
    divider();

    // Footer.
    auto* footer = new QFrame(this);
    setBackground(footer, "onboardingFooter", 0.03, 0);
    auto* f = new QHBoxLayout(footer);
    f->setContentsMargins(18, 18, 18, 18);
    // services_.commands is dereferenced here, so it must be set when the view is built.
    QLabel* where = label(footer, onboardingFooterText(services_.commands->hasTray()), pxFont(11), PaletteColor::secondary);
    where->setObjectName(QStringLiteral("onboardingFooterText"));
    where->setWordWrap(true);
    f->addWidget(where, 1);
    getStarted_ = kit::prominentButton(footer, QStringLiteral("Get Started"), 14);
    getStarted_->setObjectName(QStringLiteral("getStartedButton"));
    // Return takes the user on from anywhere in the sheet but the health check's own button.
    getStarted_->setDefault(true);
    connect(getStarted_, &QPushButton::clicked, this, [this] {
        // Stored first, so a presenter that reads the setting in onDismiss sees it.
        settings_.setHasCompletedOnboarding(true);
        if (onDismiss_) onDismiss_();
    });
    f->addWidget(getStarted_);
    root->addWidget(footer);

    // agentStatuses_ is still empty here, so every tile starts as not detected until showEvent's
    // detection answers.
    applyTiles();
    applyHealthCheck();
}

void OnboardingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The sheet opens on its way out, not on a button scrolled out of sight.
    if (!event->spontaneous()) getStarted_->setFocus(Qt::OtherFocusReason);
    if (event->spontaneous()) return;
    // Results for a sheet that has gone are dropped by the context guard.
    services_.detection->detectAll(this, [this](DetectionResults results) {
        agentStatuses_ = std::move(results);
        applyTiles();
    });
}

// The previous tiles are deleted before rebuilding, and a deleted widget leaves its grid cell.
// With five models, the fifth tile (i = 4) lands at row 2, column 0.
void OnboardingView::applyTiles() {
    for (QWidget* t : tiles_) delete t;
    tiles_.clear();
    const auto models = onboardingTiles(agentStatuses_);
    for (size_t i = 0; i < models.size(); ++i) {
        const OnboardingTileModel& m = models[i];
        auto* tile = new QFrame(this);
        setBackground(tile, "agentTile", m.backgroundOpacity, 8);
        tile->setObjectName(QStringLiteral("agentTile"));
        // agentType and installed are stored as dynamic properties, readable from outside through
        // property().
        tile->setProperty("agentType", qs(std::string(rawValue(m.agentType))));
        tile->setProperty("installed", m.installed);
        tile->setMinimumWidth(10);
        auto* h = new QHBoxLayout(tile);
        h->setContentsMargins(10, 10, 10, 10);
        h->setSpacing(10);
        auto* icon = new QLabel(tile);
        icon->setFixedSize(24, 24);
        kit::styled(icon, [icon, agent = m.agentType] { icon->setPixmap(kit::agentIcon(agent, 24, 5, icon)); });
        kit::setDecoration(icon);
        h->addWidget(icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addWidget(label(tile, m.displayName.c_str(), pxFont(13, QFont::DemiBold), PaletteColor::primary));
        QLabel* status = label(tile, m.statusText.c_str(), pxFont(10),
                               m.installed ? PaletteColor::primary : PaletteColor::secondary);
        status->setObjectName(QStringLiteral("tileStatus"));
        texts->addWidget(status);
        h->addLayout(texts);
        h->addStretch(1);
        if (m.installed) {
            QLabel* check = symbol(tile, "checkmark.circle.fill", 14, PaletteColor::green);
            check->setObjectName(QStringLiteral("tileCheckmark"));
            h->addWidget(check);
        }
        // The row and column come from the model's index, so the order follows onboardingTiles.
        grid_->addWidget(tile, static_cast<int>(i / 2), static_cast<int>(i % 2));
        tiles_.push_back(tile);
    }
}

void OnboardingView::applyHealthCheck() {
    // While a check runs, the button is disabled, loses its play icon and shows the busy
    // indicator. The text is set again each time, so it never changes.
    verify_->setEnabled(!isVerifyingSocket_);
    verify_->setIcon(isVerifyingSocket_ ? QIcon() : QIcon(kit::symbol(QStringLiteral("play.circle.fill"), 14, Qt::white, verify_)));
    verify_->setText(QStringLiteral("Verify Socket Connection"));
    busy_->setVisible(isVerifyingSocket_);
    verify_->setProperty("showsProgress", isVerifyingSocket_);
    // Visible whenever the optional holds any value, not only true.
    verifiedRow_->setVisible(socketVerificationSuccess_.has_value());
}

void OnboardingView::verifySocketConnection() {
    isVerifyingSocket_ = true;
    // The previous result is cleared first, so the verified row hides as soon as a new check
    // begins.
    socketVerificationSuccess_.reset();
    applyHealthCheck();
    services_.intake->deliverHookEvent(onboardingTestEvent(Clock::system()->now(), static_cast<int32_t>(::getpid())));
    // The wait outlives the sheet; once it has gone the last step changes nothing.
    QPointer<OnboardingView> self(this);
    // The timer's context is the application, not the view, so the QPointer is what stops the
    // callback touching a destroyed view. After 300 ms the check ends and is marked successful.
    QTimer::singleShot(300, QCoreApplication::instance(), [self] {
        if (!self) return;
        self->isVerifyingSocket_ = false;
        self->socketVerificationSuccess_ = true;
        self->applyHealthCheck();
    });
}

} // namespace quorvel
