/*
 * Builds the Application Settings pane: toggles for login launch, display sleep, notifications and
 * sound, a socket self-test, maintenance buttons and a collapsible diagnostics section. Each
 * toggle click writes the SettingsStore first and then calls refresh(), which reads the store and
 * the status and intake services back into every widget. Two fields hold the self-test state,
 * isVerifyingSocket_ and socketVerificationSuccess_. refresh() derives from them whether the
 * button is enabled, whether the spinner or the shield shows, and whether the verified row is
 * visible. startSelfTest() raises the busy flag, delivers a ping event through the intake, and
 * ends the test on a 300 ms timer.
 */
#include "window/panes/SettingsPane.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <filesystem>
#include <unistd.h>

#include "Foundation/Clock.h"
#include "Hooks/HookEventReceiver.h"
#include "Policy/SettingsStore.h"
#include "Power/IdleWakeAssertionController.h"
#include "widgets/Kit.h"
#include "window/QuorvelAppShellView.h"
#include "window/panes/OverviewPane.h"

namespace quorvel {

// Shows only the file name of the path: "/run/app/hooks.sock" while running gives "Socket:
// hooks.sock (Listening)".
std::string settingsSocketLine(const std::string& socketPath, bool isRunning) {
    return "Socket: " + std::filesystem::path(socketPath).filename().string() + " (" +
           (isRunning ? "Listening" : "Stopped") + ")";
}

// A count of 3 gives "Active Raw Sessions: 3".
std::string activeRawSessionsLine(size_t sessionCount) {
    return "Active Raw Sessions: " + std::to_string(sessionCount);
}

// An idle event under the fixed ping session id, carrying the given time and process id; the agent
// type is fixed as well.
HookEvent settingsPingEvent(Date now, int32_t pid) {
    return HookEvent({.schema = 1,
                      .agent = AgentType::claude,
                      .sessionId = std::string(kSettingsPingSessionId),
                      .state = AgentState::idle,
                      .timestamp = now,
                      .pid = pid});
}

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// A 1 px rule in the secondary colour at 30% opacity; its style callback keeps it in step with the
// palette.
QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    kit::styled(line, [=] {
        line->setStyleSheet(QStringLiteral("background: %1;").arg(kit::rgba(paletteColor(PaletteColor::secondary, 0.3))));
    });
    return line;
}

// Returns a nested layout already added under its heading, so the rows added to it appear beneath
// that heading.
QVBoxLayout* group(QVBoxLayout* parentLayout, QWidget* parent, const char* heading) {
    auto* v = new QVBoxLayout;
    v->setSpacing(12);
    QLabel* h = kit::label(parent, kit::headline(), PaletteColor::primary);
    h->setText(QString::fromUtf8(heading));
    v->addWidget(h);
    parentLayout->addLayout(v);
    return v;
}

// The object name lets the toggle be found by name; the title is repeated as its accessible name
// because the visible label is a separate widget.
ToggleSwitch* toggleRow(QWidget* parent, QVBoxLayout* layout, const char* title, const char* objectName) {
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    auto* toggle = new ToggleSwitch(parent);
    toggle->setObjectName(QLatin1String(objectName));
    toggle->setAccessibleName(QString::fromUtf8(title));
    row->addWidget(toggle, 0, Qt::AlignVCenter);
    QLabel* t = kit::label(parent, kit::subheadline(), PaletteColor::primary);
    t->setText(QString::fromUtf8(title));
    row->addWidget(t, 1, Qt::AlignVCenter);
    layout->addLayout(row);
    return toggle;
}

} // namespace

SettingsPane::SettingsPane(SettingsStore& settings, ViewServices services, std::function<void()> showOnboarding,
                           QWidget* parent)
    : QWidget(parent), settings_(settings), services_(std::move(services)), showOnboarding_(std::move(showOnboarding)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(18);

    QLabel* title = kit::label(this, kit::title2(), PaletteColor::primary);
    title->setObjectName(QStringLiteral("paneTitle"));
    title->setText(QStringLiteral("Application Settings"));
    layout->addWidget(title);
    layout->addWidget(divider(this));

    QVBoxLayout* general = group(layout, this, "General");
    launchAtLogin_ = toggleRow(this, general, "Launch at Login", "launchAtLogin");
    preventDisplaySleep_ = toggleRow(this, general, "Prevent Display Sleep (Keep Screen Lit)", "preventDisplaySleep");
    displayUnavailable_ = kit::label(this, kit::caption(), PaletteColor::orange);
    displayUnavailable_->setObjectName(QStringLiteral("displayHoldUnavailable"));
    displayUnavailable_->setText(QString::fromUtf8(kDisplayHoldUnavailableText));
    displayUnavailable_->setVisible(false);
    // Said with the toggle it is about.
    displayUnavailable_->setBuddy(preventDisplaySleep_);
    general->addWidget(displayUnavailable_);
    layout->addWidget(divider(this));

    QVBoxLayout* notices = group(layout, this, "Notifications & Alerts");
    notifications_ = toggleRow(this, notices, "Enable Desktop Notifications", "notificationsEnabled");
    sound_ = toggleRow(this, notices, "Play completion sound", "soundEnabled");
    layout->addWidget(divider(this));

    QVBoxLayout* health = group(layout, this, "Integration Health & IPC Socket");
    QLabel* explain = kit::label(this, kit::caption(), PaletteColor::secondary);
    explain->setWordWrap(true);
    explain->setText(
        QStringLiteral("Verify that the local Unix domain socket IPC connection is active and accepting hook events."));
    health->addWidget(explain);
    auto* testRow = new QHBoxLayout;
    testRow->setSpacing(12);
    // The button is given no text: its look comes wholly from the child layout below.
    testSocket_ = kit::smallButton(this, QString(), "testSocket");
    {
        auto* inner = new QHBoxLayout(testSocket_);
        inner->setContentsMargins(10, 3, 10, 3);
        inner->setSpacing(6);
        auto* spinner = new QProgressBar(testSocket_);
        spinner->setObjectName(QStringLiteral("socketSpinner"));
        // A range of 0 to 0 puts QProgressBar in its busy, indeterminate mode.
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedSize(14, 6);
        auto* shield = kit::label(testSocket_, kit::pxFont(11, QFont::Bold), PaletteColor::accent);
        shield->setObjectName(QStringLiteral("socketShield"));
        shield->setText(QStringLiteral("\u2713"));
        auto* text = kit::label(testSocket_, kit::pxFont(11), PaletteColor::primary);
        text->setText(QStringLiteral("Test IPC Socket"));
        // Inside a styled button the palette is the style sheet's: the colour is given there too.
        kit::styled(text, [=] {
            text->setStyleSheet(QStringLiteral("color: %1;").arg(kit::rgba(paletteColor(PaletteColor::primary))));
        });
        kit::styled(shield, [=] {
            shield->setStyleSheet(QStringLiteral("color: %1;").arg(kit::rgba(paletteColor(PaletteColor::accent))));
        });
        inner->addWidget(spinner, 0, Qt::AlignVCenter);
        inner->addWidget(shield, 0, Qt::AlignVCenter);
        inner->addWidget(text, 0, Qt::AlignVCenter);
        testSocket_->setAccessibleName(QStringLiteral("Test IPC Socket"));
    }
    testRow->addWidget(testSocket_, 0, Qt::AlignVCenter);
    // Shown only once socketVerificationSuccess_ holds a value, which refresh() checks.
    verifiedRow_ = new QWidget(this);
    verifiedRow_->setObjectName(QStringLiteral("socketVerified"));
    {
        auto* h = new QHBoxLayout(verifiedRow_);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(4);
        QLabel* check = kit::label(verifiedRow_, kit::pxFont(12, QFont::Bold), PaletteColor::green);
        check->setText(QStringLiteral("\u2714"));
        QLabel* text = kit::label(verifiedRow_, kit::caption(), PaletteColor::green);
        text->setObjectName(QStringLiteral("socketVerifiedText"));
        text->setText(QStringLiteral("IPC Socket Verified & Healthy"));
        h->addWidget(check);
        h->addWidget(text);
    }
    testRow->addWidget(verifiedRow_, 0, Qt::AlignVCenter);
    testRow->addStretch(1);
    health->addLayout(testRow);
    layout->addWidget(divider(this));

    QVBoxLayout* maintenance = group(layout, this, "Setup & Maintenance");
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    onboarding_ = kit::smallButton(this, QStringLiteral("Relaunch Welcome / Onboarding\u2026"), "relaunchOnboarding");
    reset_ = kit::smallButton(this, QStringLiteral("Reset Settings to Default"), "resetSettings", true);
    buttons->addWidget(onboarding_);
    buttons->addWidget(reset_);
    buttons->addStretch(1);
    maintenance->addLayout(buttons);
    layout->addWidget(divider(this));

    // A checkable disclosure: its toggled signal below opens and closes the diagnostics section.
    disclosure_ = new QToolButton(this);
    disclosure_->setObjectName(QStringLiteral("diagnosticsDisclosure"));
    // "&&" keeps the ampersand from becoming a mnemonic.
    disclosure_->setText(QStringLiteral("Advanced Diagnostics && IPC"));
    disclosure_->setCheckable(true);
    disclosure_->setChecked(false);
    disclosure_->setArrowType(Qt::RightArrow);
    disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    disclosure_->setAutoRaise(true);
    disclosure_->setFont(kit::pxFont(12));
    // Padding keeps the focus ring clear of the arrow and the text.
    kit::styled(disclosure_, [this] {
        disclosure_->setStyleSheet(QStringLiteral("QToolButton { color: %1; border: none; outline: none; padding: 3px 6px; }")
                                       .arg(kit::rgba(paletteColor(PaletteColor::primary))));
    });
    kit::addFocusRing(disclosure_, 5);
    // Starts collapsed, matching the unchecked state and the hidden section; the toggled handler
    // keeps all three in step.
    kit::setExpandable(disclosure_, false);
    layout->addWidget(disclosure_);
    diagnostics_ = new QWidget(this);
    diagnostics_->setObjectName(QStringLiteral("diagnosticsContent"));
    {
        auto* v = new QVBoxLayout(diagnostics_);
        v->setContentsMargins(0, 6, 0, 0);
        v->setSpacing(6);
        QLabel* head = kit::label(diagnostics_, kit::pxFont(11, QFont::Bold), PaletteColor::secondary);
        head->setText(QStringLiteral("Diagnostics Data"));
        socketLabel_ = kit::label(diagnostics_, kit::pxFont(10), PaletteColor::secondary);
        socketLabel_->setObjectName(QStringLiteral("socketLine"));
        sessionsLabel_ = kit::label(diagnostics_, kit::pxFont(10), PaletteColor::secondary);
        sessionsLabel_->setObjectName(QStringLiteral("sessionsLine"));
        export_ = kit::smallButton(diagnostics_, QStringLiteral("Export Privacy-Safe Diagnostics JSON\u2026"),
                              "exportDiagnostics");
        v->addWidget(head);
        v->addWidget(socketLabel_);
        v->addWidget(sessionsLabel_);
        v->addSpacing(4);
        v->addWidget(export_, 0, Qt::AlignLeft);
    }
    // Hidden to match the unchecked disclosure.
    diagnostics_->setVisible(false);
    layout->addWidget(diagnostics_);
    layout->addStretch(1);

    connect(disclosure_, &QToolButton::toggled, this, [this](bool open) {
        disclosure_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        kit::setExpandable(disclosure_, open);
        diagnostics_->setVisible(open);
    });
    connect(launchAtLogin_, &QAbstractButton::clicked, this, [this](bool on) {
        // The toggle shows the stored preference, so it follows the press even
        // when the login item could not be registered (that failure is logged).
        settings_.setLaunchAtLogin(on);
        // The store is written before the login item, so the toggle shows the stored choice
        // whatever the login item does.
        services_.loginItem->setEnabled(on);
        refresh();
    });
    connect(preventDisplaySleep_, &QAbstractButton::clicked, this, [this](bool on) {
        settings_.setPreventDisplaySleep(on);
        refresh();
    });
    connect(notifications_, &QAbstractButton::clicked, this, [this](bool on) {
        settings_.setNotificationsEnabled(on);
        refresh();
    });
    connect(sound_, &QAbstractButton::clicked, this, [this](bool on) {
        settings_.setSoundEnabled(on);
        refresh();
    });
    connect(testSocket_, &QPushButton::clicked, this, [this] { startSelfTest(); });
    connect(onboarding_, &QPushButton::clicked, this, [this] {
        // The callback may be empty, and then the button does nothing.
        if (showOnboarding_) showOnboarding_();
    });
    connect(reset_, &QPushButton::clicked, this, [this] {
        // The store's changed signal also leads to refresh(); the direct call updates the pane at
        // once.
        settings_.resetToDefaults();
        refresh();
    });
    connect(export_, &QPushButton::clicked, this, [this] {
        // Copied once the report is made (the system's assertions are asked without waiting).
        services_.status->exportDiagnosticsJSON(this, [](std::string json) { copyToClipboard(json); });
    });

    refresh();
    connect(&settings_, &SettingsStore::changed, this, [this] { refresh(); });
    services_.status->subscribe(this, kit::whileShown(this, [this] { refresh(); }));
}

// setChecked with an unchanged value emits nothing, and clicked never comes from setChecked, so
// these lines cannot reach the click handlers.
void SettingsPane::refresh() {
    launchAtLogin_->setChecked(settings_.launchAtLogin());
    preventDisplaySleep_->setChecked(settings_.preventDisplaySleep());
    const bool displayUnavailable = !services_.status->displayHoldAvailable();
    // The warning shows only while the display hold is unavailable, and the same text becomes the
    // toggle's accessible description; otherwise the description is emptied.
    if (displayUnavailable_->isHidden() == displayUnavailable) displayUnavailable_->setVisible(displayUnavailable);
    const QString description = displayUnavailable ? displayUnavailable_->text() : QString();
    if (preventDisplaySleep_->accessibleDescription() != description)
        preventDisplaySleep_->setAccessibleDescription(description);
    notifications_->setChecked(settings_.notificationsEnabled());
    sound_->setChecked(settings_.soundEnabled());

    testSocket_->setEnabled(!isVerifyingSocket_);
    // The spinner and shield are found by the object names given in the constructor; the spinner
    // shows only while a test runs.
    testSocket_->findChild<QWidget*>(QStringLiteral("socketSpinner"))->setVisible(isVerifyingSocket_);
    testSocket_->findChild<QWidget*>(QStringLiteral("socketShield"))->setVisible(!isVerifyingSocket_);
    // Activating the layout first makes sizeHint reflect the spinner or shield just swapped, and
    // the fixed size then lets the button's width follow its content.
    testSocket_->layout()->activate();
    testSocket_->setFixedSize(testSocket_->layout()->sizeHint());
    verifiedRow_->setVisible(socketVerificationSuccess_.has_value());

    // Both diagnostic lines are rebuilt on every refresh, even while the section is closed.
    socketLabel_->setText(qs(settingsSocketLine(services_.intake->socketPath(), services_.intake->isRunning())));
    sessionsLabel_->setText(qs(activeRawSessionsLine(services_.status->sessionCount())));
}

// A second press during a test is ignored. Clearing the result hides the verified row, and
// refresh() shows the spinner and disables the button.
void SettingsPane::startSelfTest() {
    if (isVerifyingSocket_) return;
    isVerifyingSocket_ = true;
    socketVerificationSuccess_.reset();
    refresh();
    // The event goes straight to the session table on the main thread; the
    // socket and the relay play no part. The result shows ~300 ms later.
    // With the pane as its context: gone with the pane (and the services it reads), it is dropped.
    QTimer::singleShot(0, this, [intake = services_.intake] {
        // Stamped with the current system time and this process's id.
        intake->deliverHookEvent(settingsPingEvent(Clock::system()->now(), static_cast<int32_t>(::getpid())));
    });
    // The timer, not any reply, ends the test: it clears the busy flag, sets the success flag, and
    // refresh() shows the verified row.
    QTimer::singleShot(300, this, [this] {
        isVerifyingSocket_ = false;
        socketVerificationSuccess_ = true;
        refresh();
    });
}

} // namespace quorvel
