#include "tray/StatusBarController.h"

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QDialog>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QGuiApplication>
#include <QHideEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QtGui/qguiapplication_platform.h>
#include <cstdlib>
#include <xcb/xcb.h>

#include "Coordinator/AppCoordinator.h"
#include "Platform/ReduceMotion.h"
#include "Policy/SettingsStore.h"
#include "widgets/Kit.h"
#include "widgets/PixelWorkerAnimationView.h"
#include "widgets/Theme.h"
#include "window/WindowPlacement.h"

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
    setAccessibleName(QStringLiteral("Quorvel"));
    setFixedSize(kPopoverSize);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kPopoverBorder, kPopoverBorder, kPopoverBorder, kPopoverBorder);
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(scroll_);
}

void StatusPopover::setContent(QWidget* content) {
    if (content_) content_->removeEventFilter(this);
    delete content_.data();
    content_ = content;
    // A content that fixes its own width sizes the popover (its height follows
    // the content); anything else gets the popover's standard size.
    adopts_ = content && content->minimumWidth() > 0 && content->minimumWidth() == content->maximumWidth();
    scroll_->setWidgetResizable(!adopts_);
    if (content) {
        scroll_->setWidget(content);
        content->installEventFilter(this);
    }
    fit();
}

void StatusPopover::setPlacement(std::function<QRect(QSize)> place, QRect area) {
    place_ = std::move(place);
    area_ = area;
    fit();
}

bool StatusPopover::eventFilter(QObject* watched, QEvent* event) {
    // The content's layout changed (rows opened or closed): size and place again once it settled.
    if (watched == content_ && event->type() == QEvent::LayoutRequest && !fitPending_) {
        fitPending_ = true;
        QMetaObject::invokeMethod(this, [this] { fit(); }, Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

void StatusPopover::fit() {
    fitPending_ = false;
    const int frame = 2 * kPopoverBorder;
    QSize size = kPopoverSize;
    if (content_ && adopts_) {
        if (QLayout* l = content_->layout()) l->activate();
        const int width = content_->minimumWidth();
        int height = content_->hasHeightForWidth() ? content_->heightForWidth(width) : -1;
        if (height < 0) height = content_->sizeHint().expandedTo(content_->minimumSizeHint()).height();
        if (content_->size() != QSize(width, height)) content_->resize(width, height);
        size = QSize(width + frame, height + frame);
    }
    if (area_.isValid() && !area_.isEmpty()) {
        const int maxHeight = std::max(120, area_.height() - 2 * kPopoverScreenMargin);
        if (size.height() > maxHeight) {
            // What does not fit scrolls; the bar takes its room beside the content.
            if (adopts_) size.rwidth() += scroll_->verticalScrollBar()->sizeHint().width();
            size.setHeight(maxHeight);
        }
        size.setWidth(std::min(size.width(), area_.width()));
    }
    if (this->size() != size) setFixedSize(size);
    if (place_) {
        const QRect target = place_(size);
        if (geometry() != target) setGeometry(target);
    }
}

void StatusPopover::paintEvent(QPaintEvent*) {
    // A visible edge, so the popover never melts into a window of the same colour behind it.
    QPainter p(this);
    const QColor background = palette().color(QPalette::Window);
    p.fillRect(rect(), background);
    QColor edge = theme::isDark(palette()) ? QColor(255, 255, 255, 60) : QColor(0, 0, 0, 90);
    p.setPen(QPen(edge, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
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
    source_.subscribe(this, kit::whileShown(this, [this] { refresh(); }));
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
    tray_ = new QSystemTrayIcon(this);
    menu_ = new QMenu();
    connect(menu_, &QMenu::aboutToShow, this, &StatusBarController::rebuildContextMenu);
    rebuildContextMenu();
    tray_->setContextMenu(menu_);
    // Qt shows the items' keys in the menu but acts on none of them there.
    menu_->installEventFilter(this);
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { handleActivated(static_cast<int>(reason)); });

    // The popover is made at the first click: nothing is built at start-up
    // that is not shown.
    source_.subscribe(this, [this] { syncStatusItem(); });
    connect(&source_.settings(), &SettingsStore::changed, this, &StatusBarController::syncStatusItem);

    syncStatusItem();
    // An animating icon is drawn at the first tick; a tray must not appear empty until then.
    if (!iconInputs_) setIcon(GlyphInputs{source_.dominantVisualState(), 0, source_.activeWorkingCount(), false});
    tray_->show();

    // Without a tray the window is the only way in.
    if (!trayAvailable()) openAppShell();
}

bool StatusBarController::trayAvailable() const {
    return env_.isTrayAvailable ? env_.isTrayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
}

void StatusBarController::syncStatusItem() {
    const SettingsReadBatch reads;
    const QuorvelVisualState state = source_.dominantVisualState();
    const int64_t count = source_.activeWorkingCount();
    SettingsStore& settings = source_.settings();
    const bool disabled = isStatusDisabled(settings.masterEnabled(), settings.pauseUntil(), env_.clock->now());
    // Switched off, or paused until a time: the tray tells the two apart.
    const bool paused = disabled && settings.masterEnabled();

    const QString tip = qs(statusTooltip(source_.currentDecision(), source_.agentFamilies(), source_.lidHoldView(), source_.idleHold()));
    if (tip != toolTip_) {
        toolTip_ = tip;
        if (tray_) tray_->setToolTip(tip);
    }

    const StatusIconPlan plan = statusIconPlan(state, count, disabled, reduceMotion().reduceMotion());
    if (plan.animate) {
        startAnimationTimer(state);
    } else {
        stopAnimationTimer();
        setIcon(GlyphInputs{state, currentFrameIndex_, count, disabled, paused});
    }

    // Keep a menu exported to the panel current even when the panel does not
    // announce that it opens it; an open menu is left alone.
    if (menu_ && !menu_->isVisible()) rebuildContextMenu();
}

void StatusBarController::setIcon(const GlyphInputs& inputs) {
    if (!tray_) return;
    // A theme change alters the panel's text colour, and with it the glyph.
    // The tray is sent an image only when it differs from the one it shows:
    // frames of the same pose are the same image.
    const QColor colour = QuorvelBlobGlyphRenderer::shared().foregroundColor();
    if (iconInputs_ && iconInputs_->state == inputs.state &&
        glyphPhase(inputs.state, iconInputs_->frameIndex) == glyphPhase(inputs.state, inputs.frameIndex) &&
        iconInputs_->activeCount == inputs.activeCount && iconInputs_->isDisabled == inputs.isDisabled &&
        iconInputs_->isPaused == inputs.isPaused &&
        iconColour_ == colour)
        return;
    iconInputs_ = inputs;
    iconColour_ = colour;
    tray_->setIcon(QuorvelBlobGlyphRenderer::shared().createStatusIcon(inputs.state, inputs.frameIndex,
                                                                       inputs.activeCount, inputs.isDisabled,
                                                                       inputs.isPaused));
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
                              isPauseActive(settings.pauseUntil(), env_.clock->now()), source_.idleHold());
}

void StatusBarController::rebuildContextMenu() {
    if (!menu_) return;
    std::vector<StatusMenuEntry> entries = currentMenuEntries();
    if (entries == menuEntries_) return;
    // The same items with other texts (the header follows every decision):
    // the actions are updated in place rather than made anew.
    const QList<QAction*> actions = menu_->actions();
    bool sameItems = actions.size() == static_cast<qsizetype>(entries.size()) && entries.size() == menuEntries_.size();
    for (size_t i = 0; sameItems && i < entries.size(); ++i)
        sameItems = entries[i].isSeparator == menuEntries_[i].isSeparator && entries[i].action == menuEntries_[i].action;
    if (sameItems) {
        for (size_t i = 0; i < entries.size(); ++i) {
            const StatusMenuEntry& entry = entries[i];
            if (entry == menuEntries_[i]) continue;
            QAction* action = actions[static_cast<qsizetype>(i)];
            if (entry.title != menuEntries_[i].title) action->setText(qs(entry.title));
            if (entry.enabled != menuEntries_[i].enabled) action->setEnabled(entry.enabled);
            if (entry.shortcut != menuEntries_[i].shortcut)
                action->setShortcut(QKeySequence(qs(entry.shortcut), QKeySequence::PortableText));
        }
        menuEntries_ = std::move(entries);
        return;
    }
    menuEntries_ = std::move(entries);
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

bool StatusBarController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == menu_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const QKeySequence pressed(QKeyCombination(
            key->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier),
            static_cast<Qt::Key>(key->key())));
        for (QAction* action : menu_->actions()) {
            if (action->shortcut().isEmpty() || action->shortcut() != pressed || !action->isEnabled()) continue;
            menu_->close();
            action->trigger();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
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

void StatusBarController::contextResume() { source_.actions().resume(); }
void StatusBarController::contextPause30() { source_.actions().pauseFor(kPauseShortSeconds); }
void StatusBarController::contextPause1h() { source_.actions().pauseFor(kPauseLongSeconds); }
void StatusBarController::contextToggleMaster() { source_.actions().toggleMasterEnabled(); }

void StatusBarController::contextQuit() {
    if (env_.quit)
        env_.quit();
    else
        QCoreApplication::quit();
}

// ---------------------------------------------------------------------------
// Popover and windows

void StatusBarController::togglePopover() {
    if (!tray_) return;
    if (!popover_) {
        // A switch between light and dark while it is open restyles its
        // content in place: expanded rows stay open.
        popover_ = new StatusPopover();
    }
    if (popover_->isVisible()) {
        popover_->close();
        return;
    }
    if (auto since = popover_->msSinceHidden(); since && *since < kReopenGuardMs) return;
    // A new content every time, so it always opens in its initial state.
    popover_->setContent(makePopoverContent());

    std::optional<QRect> icon;
    if (env_.trayIconGeometry) {
        icon = env_.trayIconGeometry();
    } else if (const QRect iconRect = tray_->geometry(); iconRect.isValid() && !iconRect.isEmpty()) {
        icon = iconRect;
    }
    const QPoint cursor = QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(icon ? icon->center() : cursor);
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    popover_->setPlacement([icon, cursor, area](QSize size) { return popoverGeometry(icon, cursor, size, area); },
                           area);
    popover_->show();
    popover_->raise();
    popover_->activateWindow();
}

QWidget* StatusBarController::makePopoverContent() {
    if (env_.makePopoverContent) return env_.makePopoverContent();
    return new StatusPlaceholderView(QStringLiteral("Quorvel"), source_, true);
}

void StatusBarController::closePopover() {
    if (popover_ && popover_->isVisible()) popover_->close();
}

QWidget* StatusBarController::makeWindow(QuorvelSidebarSection section, const QString& title, QSize size) {
    auto* window = new QWidget(nullptr, Qt::Window);
    theme::adoptWindowPalette(window);
    window->setWindowTitle(title);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    ViewServices services = env_.windowServices;
    services.commands = &quitCommand_;
    layout->addWidget(new QuorvelAppShellView(section, source_, std::move(services), window));
    addWindowShortcuts(window);
    // Within the screen the user is at, title bar and all: at twice the scale
    // a small screen has less room than the planned size.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen)
        placeWindow(window, size, screen->availableGeometry());
    else
        window->resize(size);
    return window;
}

void StatusBarController::addWindowShortcuts(QWidget* window) {
    // The keys the tray menu shows work in the windows too, with Ctrl+W.
    const std::pair<const char*, std::function<void()>> shortcuts[] = {
        {"Ctrl+W", [window] { window->close(); }},
        {"Ctrl+O", [this] { openAppShell(); }},
        {"Ctrl+R",
         [this] {
             // Offered, like the menu's item, only while a pause is in force.
             if (isPauseActive(source_.settings().pauseUntil(), env_.clock->now())) contextResume();
         }},
        {"Ctrl+,", [this] { openSettings(); }},
        {"Ctrl+Q", [this] { contextQuit(); }},
    };
    for (const auto& [keys, run] : shortcuts) {
        auto* action = new QAction(window);
        action->setShortcut(QKeySequence(QString::fromLatin1(keys), QKeySequence::PortableText));
        action->setShortcutContext(Qt::WindowShortcut);
        connect(action, &QAction::triggered, this, run);
        window->addAction(action);
    }
}

void StatusBarController::bringToFront(QWidget* window) {
    if (window->windowState() & Qt::WindowMinimized)
        window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
    // Raising the window must not bury a sheet open on it (the window would
    // then ignore every click): the sheet comes forward again and keeps the focus.
    for (QDialog* sheet : window->findChildren<QDialog*>()) {
        if (!sheet->isWindow() || !sheet->isVisible() || sheet->windowModality() == Qt::NonModal) continue;
        sheet->raise();
        sheet->activateWindow();
    }
}

void StatusBarController::openAppShell() {
    closePopover();
    if (!appWindow_) appWindow_ = makeWindow(QuorvelSidebarSection::overview, QStringLiteral("Quorvel"), kMainWindowSize);
    bringToFront(appWindow_);
}

namespace {

// _NET_ACTIVE_WINDOW with source indication 2 (a pager or taskbar: the user
// asked) and no timestamp, as EWMH has it. Qt's own request says "an
// application" with the time of the last X event this process saw, which a
// window manager refuses when another window was activated after it.
void activateAsTheUserAsked(QWidget* window) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection() || !window->isVisible()) return;
    xcb_connection_t* connection = x11->connection();
    static constexpr char kName[] = "_NET_ACTIVE_WINDOW";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof kName - 1, kName), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (!atom || !screen) {
        std::free(atom);
        return;
    }
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(window->winId());
    event.type = atom->atom;
    event.data.data32[0] = 2;
    event.data.data32[1] = XCB_CURRENT_TIME;
    std::free(atom);
    xcb_send_event(connection, 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(connection);
}

} // namespace

void StatusBarController::openAppShellAtUsersRequest() {
    openAppShell();
    activateAsTheUserAsked(appWindow_);
}

void StatusBarController::openSettings() {
    closePopover();
    if (!settingsWindow_) settingsWindow_ = makeWindow(QuorvelSidebarSection::settings, QStringLiteral("Quorvel Settings"),
                                                     kSettingsWindowSize);
    bringToFront(settingsWindow_);
}

} // namespace quorvel
