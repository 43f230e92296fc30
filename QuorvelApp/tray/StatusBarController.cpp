#include "tray/StatusBarController.h"

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QHideEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include "app/AppCoordinatorStatusSource.h"
#include "Agents/SettingsStore.h"
#include "widgets/PixelWorkerAnimationView.h"
#include "window/QuorvelAppShellView.h"
#include "Platform/ReduceMotion.h"

namespace quorvel {

namespace {

// A tray click that lands right after the popover closed is the click that
// closed it (the popup grabs the pointer), not a request to open it again.
constexpr qint64 kReopenGuardMs = 250;
constexpr double kPopoverMascotSize = 64.0;

QString qs(const std::string& text) { return QString::fromStdString(text); }

} // namespace

// ---------------------------------------------------------------------------
// Popover and placeholder

StatusPopover::StatusPopover(QWidget* parent) : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("StatusPopover"));
    setFixedSize(kPopoverSize);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

void StatusPopover::setContent(QWidget* content) {
    delete content_.data();
    content_ = content;
    // A content that fixes its own width sizes the popover (its height follows
    // the content); anything else gets the popover's standard size.
    const bool adopts = content && content->minimumWidth() > 0 && content->minimumWidth() == content->maximumWidth();
    layout()->setSizeConstraint(adopts ? QLayout::SetFixedSize : QLayout::SetDefaultConstraint);
    if (!adopts) setFixedSize(kPopoverSize);
    if (content) {
        content->setParent(this);
        layout()->addWidget(content);
    }
    if (adopts) adjustSize();
}

std::optional<qint64> StatusPopover::msSinceHidden() const {
    if (!hiddenAt_.isValid()) return std::nullopt;
    return hiddenAt_.elapsed();
}

void StatusPopover::hideEvent(QHideEvent* event) {
    hiddenAt_.start();
    QWidget::hideEvent(event);
}

StatusPlaceholderView::StatusPlaceholderView(const QString& title, StatusBarSource& source, bool showMascot,
                                             QWidget* parent)
    : QWidget(parent), source_(source) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);
    layout->addStretch(1);
    if (showMascot) {
        mascot_ = new PixelWorkerAnimationView(source.dominantVisualState(), kPopoverMascotSize, nullptr, nullptr, this);
        layout->addWidget(mascot_, 0, Qt::AlignHCenter);
    }
    auto* titleLabel = new QLabel(title, this);
    titleLabel->setObjectName(QStringLiteral("title"));
    QFont font = titleLabel->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.4);
    titleLabel->setFont(font);
    titleLabel->setAlignment(Qt::AlignHCenter);
    layout->addWidget(titleLabel);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("status"));
    status_->setWordWrap(true);
    status_->setAlignment(Qt::AlignHCenter);
    status_->setTextFormat(Qt::PlainText);
    layout->addWidget(status_);
    layout->addStretch(1);
    refresh();
    source_.subscribe(this, [this] { refresh(); });
}

QString StatusPlaceholderView::statusText() const { return status_->text(); }

void StatusPlaceholderView::refresh() {
    const QString text = qs(source_.currentDecision().statusDescription());
    if (status_->text() != text) status_->setText(text);
    const QuorvelVisualState state = source_.dominantVisualState();
    if (mascot_ && mascot_->visualState() != state) mascot_->setVisualState(state);
}

// ---------------------------------------------------------------------------
// Controller

StatusBarController::StatusBarController(StatusBarSource& source) : StatusBarController(source, Environment{}) {}

StatusBarController::StatusBarController(StatusBarSource& source, Environment environment, QObject* parent)
    : QObject(parent), source_(source), env_(std::move(environment)) {
    if (!env_.clock) env_.clock = Clock::system();
    animationTimer_.setTimerType(Qt::PreciseTimer);
    connect(&animationTimer_, &QTimer::timeout, this, &StatusBarController::animationTick);
}

StatusBarController::~StatusBarController() {
    delete menu_;
    delete popover_;
    delete appWindow_;
    delete settingsWindow_;
}

const ReduceMotionSetting& StatusBarController::reduceMotion() const {
    return env_.reduceMotion ? *env_.reduceMotion : ReduceMotionSetting::system();
}

void StatusBarController::setup() {
    if (tray_) return;
    if (env_.bindLocalShortcut) env_.bindLocalShortcut();
    tray_ = new QSystemTrayIcon(this);
    menu_ = new QMenu();
    connect(menu_, &QMenu::aboutToShow, this, &StatusBarController::rebuildContextMenu);
    rebuildContextMenu();
    tray_->setContextMenu(menu_);
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { handleActivated(static_cast<int>(reason)); });

    popover_ = new StatusPopover();

    source_.subscribe(this, [this] { syncStatusItem(); });
    connect(&source_.settings(), &SettingsStore::changed, this, &StatusBarController::syncStatusItem);

    syncStatusItem();
    // An animating icon is drawn at the first tick; a tray must not appear empty until then.
    if (!iconInputs_) setIcon(GlyphInputs{source_.dominantVisualState(), 0, source_.activeWorkingCount(), false});
    tray_->show();

    const bool trayAvailable =
        env_.isTrayAvailable ? env_.isTrayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
    // Without a tray the window is the only way in.
    if (!trayAvailable) openAppShell();
}

void StatusBarController::syncStatusItem() {
    const QuorvelVisualState state = source_.dominantVisualState();
    const int64_t count = source_.activeWorkingCount();
    SettingsStore& settings = source_.settings();
    const bool disabled = isStatusDisabled(settings.masterEnabled(), settings.pauseUntil(), env_.clock->now());

    const QString tip = qs(statusTooltip(source_.currentDecision(), source_.agentFamilies()));
    if (tip != toolTip_) {
        toolTip_ = tip;
        if (tray_) tray_->setToolTip(tip);
    }

    const StatusIconPlan plan = statusIconPlan(state, count, disabled, reduceMotion().reduceMotion());
    if (plan.animate) {
        startAnimationTimer(state);
    } else {
        stopAnimationTimer();
        setIcon(GlyphInputs{state, currentFrameIndex_, count, disabled});
    }

    // Keep a menu exported to the panel current even when the panel does not
    // announce that it opens it; an open menu is left alone.
    if (menu_ && !menu_->isVisible() && currentMenuEntries() != menuEntries_) rebuildContextMenu();
}

void StatusBarController::setIcon(const GlyphInputs& inputs) {
    if (!tray_) return;
    // A theme change alters the panel's text colour, and with it the glyph.
    const QColor colour = QuorvelBlobGlyphRenderer::shared().foregroundColor();
    if (iconInputs_ && iconInputs_->state == inputs.state && iconInputs_->frameIndex == inputs.frameIndex &&
        iconInputs_->activeCount == inputs.activeCount && iconInputs_->isDisabled == inputs.isDisabled &&
        iconColour_ == colour)
        return;
    iconInputs_ = inputs;
    iconColour_ = colour;
    tray_->setIcon(QuorvelBlobGlyphRenderer::shared().createStatusIcon(inputs.state, inputs.frameIndex,
                                                                       inputs.activeCount, inputs.isDisabled));
}

void StatusBarController::startAnimationTimer(QuorvelVisualState state) {
    if (animationTimer_.isActive() && animatedState_ == state) return;
    // Another animated state starts over at its own pace.
    if (animationTimer_.isActive()) stopAnimationTimer();
    animatedState_ = state;
    animationTimer_.start(animationIntervalMs(state));
}

void StatusBarController::stopAnimationTimer() {
    animationTimer_.stop();
    animatedState_.reset();
    currentFrameIndex_ = 0;
}

void StatusBarController::animationTick() {
    if (!animatedState_) return;
    ++currentFrameIndex_;
    setIcon(GlyphInputs{*animatedState_, currentFrameIndex_, source_.activeWorkingCount(), false});
}

void StatusBarController::handleActivated(int reason) {
    switch (static_cast<QSystemTrayIcon::ActivationReason>(reason)) {
    case QSystemTrayIcon::Trigger:
        if (QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier)
            showContextMenu();
        else
            togglePopover();
        break;
    case QSystemTrayIcon::Context:  // the tray shows the menu itself
    case QSystemTrayIcon::DoubleClick:
    case QSystemTrayIcon::MiddleClick:
    case QSystemTrayIcon::Unknown: break;
    }
}

// ---------------------------------------------------------------------------
// Menu

std::vector<StatusMenuEntry> StatusBarController::currentMenuEntries() const {
    SettingsStore& settings = source_.settings();
    return contextMenuEntries(source_.currentDecision(), settings.masterEnabled(),
                              isPaused(settings.pauseUntil(), env_.clock->now()));
}

void StatusBarController::rebuildContextMenu() {
    if (!menu_) return;
    menuEntries_ = currentMenuEntries();
    menu_->clear();
    for (const StatusMenuEntry& entry : menuEntries_) {
        if (entry.isSeparator) {
            menu_->addSeparator();
            continue;
        }
        QAction* action = menu_->addAction(qs(entry.title));
        action->setEnabled(entry.enabled);
        if (!entry.shortcut.empty())
            action->setShortcut(QKeySequence(qs(entry.shortcut), QKeySequence::PortableText));
        if (entry.action != StatusMenuAction::none) {
            const StatusMenuAction what = entry.action;
            connect(action, &QAction::triggered, this, [this, what] { performMenuAction(what); });
        }
    }
}

void StatusBarController::showContextMenu() {
    if (!menu_) return;
    menu_->popup(QCursor::pos());
}

void StatusBarController::performMenuAction(StatusMenuAction action) {
    switch (action) {
    case StatusMenuAction::none: break;
    case StatusMenuAction::openAppShell: openAppShell(); break;
    case StatusMenuAction::resume: contextResume(); break;
    case StatusMenuAction::pause30: contextPause30(); break;
    case StatusMenuAction::pause1h: contextPause1h(); break;
    case StatusMenuAction::toggleMaster: contextToggleMaster(); break;
    case StatusMenuAction::openSettings: openSettings(); break;
    case StatusMenuAction::quit: contextQuit(); break;
    }
}

void StatusBarController::writePause(std::optional<Date> until) {
    source_.settings().setPauseUntil(until);
    source_.evaluate();
}

void StatusBarController::contextResume() { writePause(std::nullopt); }
void StatusBarController::contextPause30() { writePause(env_.clock->now() + kPauseShortSeconds); }
void StatusBarController::contextPause1h() { writePause(env_.clock->now() + kPauseLongSeconds); }

void StatusBarController::contextToggleMaster() {
    SettingsStore& settings = source_.settings();
    settings.setMasterEnabled(!settings.masterEnabled());
    source_.evaluate();
}

void StatusBarController::contextQuit() {
    if (env_.quit)
        env_.quit();
    else
        QCoreApplication::quit();
}

// ---------------------------------------------------------------------------
// Popover and windows

void StatusBarController::togglePopover() {
    if (!popover_ || !tray_) return;
    if (popover_->isVisible()) {
        popover_->close();
        return;
    }
    if (auto since = popover_->msSinceHidden(); since && *since < kReopenGuardMs) return;
    // A new content every time, so it always opens in its initial state.
    if (env_.makePopoverContent)
        popover_->setContent(env_.makePopoverContent());
    else
        popover_->setContent(new StatusPlaceholderView(QStringLiteral("Quorvel"), source_, true));

    const QRect iconRect = tray_->geometry();
    std::optional<QRect> icon;
    if (iconRect.isValid() && !iconRect.isEmpty()) icon = iconRect;
    const QPoint cursor = QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(icon ? icon->center() : cursor);
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    popover_->setGeometry(popoverGeometry(icon, cursor, popover_->size(), area));
    popover_->show();
    popover_->raise();
    popover_->activateWindow();
}

void StatusBarController::closePopover() {
    if (popover_ && popover_->isVisible()) popover_->close();
}

QWidget* StatusBarController::makeWindow(const QString& title, QSize size) {
    auto* window = new QWidget(nullptr, Qt::Window);
    window->setWindowTitle(title);
    window->resize(size);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    // The main window opens at the Overview, the settings window at Settings;
    // the shared services only back the shell over the real coordinator.
    const bool isSettings = title == QStringLiteral("Quorvel Settings");
    AppShellServices services;
    if (dynamic_cast<AppCoordinatorStatusSource*>(&source_)) services = AppShellServices::shared();
    layout->addWidget(new QuorvelAppShellView(
        isSettings ? QuorvelSidebarSection::settings : QuorvelSidebarSection::overview, source_, std::move(services),
        window));
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), size);
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    return window;
}

void StatusBarController::showWindow(QWidget* window) {
    window->show();
    window->raise();
    window->activateWindow();
}

void StatusBarController::openAppShell() {
    closePopover();
    if (!appWindow_) appWindow_ = makeWindow(QStringLiteral("Quorvel"), kMainWindowSize);
    showWindow(appWindow_);
}

void StatusBarController::openSettings() {
    closePopover();
    if (!settingsWindow_) settingsWindow_ = makeWindow(QStringLiteral("Quorvel Settings"), kSettingsWindowSize);
    showWindow(settingsWindow_);
}

} // namespace quorvel
