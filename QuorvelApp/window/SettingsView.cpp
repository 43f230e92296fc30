/*
 * Builds a fixed-size, five-tab settings window whose controls write straight to the SettingsStore
 * and the login item, and read their state back from them. The constructor calls each tab builder
 * once. Each builder creates its widgets, keeps the ones refresh needs in members, and connects
 * user signals to store setters. refresh then copies every stored value and service reading into
 * those widgets, with refreshing_ raised so that slider moves it makes are not written back. It
 * runs after construction, on every store change and on status notifications; the first show
 * starts agent detection for the Agents tab, and diagnostics export fills a sheet that is built
 * once and reused.
 */
#include "window/SettingsView.h"

#include <QDialog>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "Foundation/Numbers.h"
#include "Policy/SettingsStore.h"
#include "Power/IdleWakeAssertionController.h"
#include "widgets/Kit.h"
#include "widgets/Theme.h"
#include "window/QuorvelAppShellView.h"
#include "window/panes/OverviewPane.h"

namespace quorvel {

// Serves both the value label and the slider's spoken value; a stored 30.0 gives "30 seconds".
std::string tabbedReleaseDelayLabel(double seconds) { return std::to_string(clampToInt64(seconds)) + " seconds"; }

// Shows the stored percentage as it is, so 17 reads "17%" even though the slider can only rest on
// multiples of 5.
std::string tabbedBatteryFloorLabel(int64_t percent) { return std::to_string(percent) + "%"; }

// Maps a delay onto the slider's 0…24 range: clamped to 0…120 s, divided by the 5-second step and
// rounded to the nearest position. For example, 32.5 → 6.5 → 7 (35 s), and 200 → 24.
int releaseDelaySliderPosition(double seconds) {
    // NaN would pass through clamp and lround without meaning anything, so it lands on the first
    // position.
    if (std::isnan(seconds)) return 0;
    return static_cast<int>(std::lround(std::clamp(seconds, 0.0, 120.0) / 5.0));
}

// Clamps to 5…50 and rounds to the nearest 5-percent step by adding 2 before the integer division:
// 17 → (12+2)/5 = 2 (15%), 18 → (13+2)/5 = 3 (20%), 80 → 9 (50%). The result always stays within
// the slider's 0…9 range.
int batteryFloorSliderPosition(int64_t percent) {
    return static_cast<int>((std::clamp<int64_t>(percent, 5, 50) - 5 + 2) / 5);
}

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Labels made here wrap by default; callers that need a single line turn wrapping back off.
QLabel* text(QWidget* parent, const QString& value, const QFont& font = kit::subheadline(),
             PaletteColor color = PaletteColor::primary) {
    QLabel* l = kit::label(parent, font, color);
    l->setText(value);
    l->setWordWrap(true);
    return l;
}

QLabel* captionText(QWidget* parent, const char* value) {
    return text(parent, QString::fromUtf8(value), kit::caption(), PaletteColor::secondary);
}

// A grouped form section: an optional header and a rounded box of rows.
QVBoxLayout* section(QVBoxLayout* form, QWidget* parent, const char* header = nullptr) {
    // The header is optional: a null header adds only the rounded box.
    if (header) form->addWidget(text(parent, QString::fromUtf8(header), kit::pxFont(11, QFont::DemiBold),
                                     PaletteColor::secondary));
    auto* box = new QFrame(parent);
    // The object-name selector limits the background and rounding to this frame. A bare QFrame
    // rule would also reach the labels inside, because QLabel is a QFrame.
    box->setObjectName(QStringLiteral("formSection"));
    kit::styled(box, [=] {
        box->setStyleSheet(QStringLiteral("QFrame#formSection { background: %1; border-radius: 8px; }")
                               .arg(kit::rgba(paletteColor(PaletteColor::secondary, 0.08))));
    });
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(12, 10, 12, 10);
    v->setSpacing(8);
    form->addWidget(box);
    return v;
}

// Adds a row with the title stretched on the left and the switch on the right. The switch carries
// the title as its accessible name because the label beside it is a separate widget.
ToggleSwitch* toggle(QWidget* parent, QVBoxLayout* layout, const char* title, const char* objectName) {
    auto* row = new QHBoxLayout;
    row->addWidget(text(parent, QString::fromUtf8(title)), 1);
    auto* t = new ToggleSwitch(parent);
    t->setObjectName(QLatin1String(objectName));
    t->setAccessibleName(QString::fromUtf8(title));
    row->addWidget(t, 0, Qt::AlignVCenter);
    layout->addLayout(row);
    return t;
}

// Returns the still-empty value label for the caller or refresh to fill. The title is kept on one
// line so the stretch pushes the value to the right edge, and the value can be selected with the
// mouse.
QLabel* valueRow(QWidget* parent, QVBoxLayout* layout, const char* title, const char* objectName,
                 PaletteColor color = PaletteColor::secondary) {
    auto* row = new QHBoxLayout;
    QLabel* t = text(parent, QString::fromUtf8(title));
    t->setWordWrap(false);
    row->addWidget(t);
    row->addStretch(1);
    QLabel* v = kit::label(parent, kit::subheadline(), color);
    v->setObjectName(QLatin1String(objectName));
    v->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(v);
    layout->addLayout(row);
    return v;
}

// destructive only changes the text colour, to red shaded against the palette's button colour.
QPushButton* button(QWidget* parent, const QString& title, const char* objectName, bool destructive = false) {
    auto* b = new QPushButton(title, parent);
    b->setObjectName(QLatin1String(objectName));
    b->setFont(kit::pxFont(12));
    if (destructive)
        kit::styled(b, [=] {
            b->setStyleSheet(QStringLiteral("QPushButton { color: %1; }")
                                 .arg(kit::rgba(theme::shadedAgainst(paletteColor(PaletteColor::red),
                                                                     theme::windowPalette().color(QPalette::Button)))));
        });
    return b;
}

// Creates an unparented page and hands back its layout through the reference; the page gets its
// parent when addTab takes it.
QWidget* form(QVBoxLayout*& layout) {
    auto* page = new QWidget;
    layout = new QVBoxLayout(page);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(10);
    return page;
}

} // namespace

SettingsView::SettingsView(SettingsStore& settings, ViewServices services, QWidget* parent)
    : QTabWidget(parent), settings_(settings), services_(services) {
    setObjectName(QStringLiteral("settingsView"));
    theme::adoptWindowPalette(this);
    // The 500×420 content size plus the 20-pixel margin on each side, i.e. 540×460.
    setFixedSize(500 + 40, 420 + 40);
    setContentsMargins(20, 20, 20, 20);
    setStyleSheet(QStringLiteral("QTabWidget#settingsView { padding: 20px; }"));
    setAutoFillBackground(true);
    // Each builder runs here, in array order, and fills the member widget pointers that refresh
    // dereferences; refresh must therefore come after this array.
    const struct { const char* label; const char* symbol; QWidget* page; } tabs[] = {
        {"General", "gear", generalTab()},
        {"Agents", "sparkles", agentsTab()},
        {"Power & Safety", "bolt.shield", powerTab()},
        {"Notifications", "bell.badge", notificationsTab()},
        {"Advanced", "wrench.and.screwdriver", advancedTab()},
    };
    for (const auto& tab : tabs)
        // "&&" keeps the ampersand of "Power & Safety" from becoming a mnemonic.
        addTab(tab.page, QString::fromUtf8(tab.label).replace(QLatin1Char('&'), QStringLiteral("&&")));
    // The symbol names are copied into the lambda because tabs is a local array that is gone once
    // the constructor returns. The loop stops at whichever is shorter, the tab count or the symbol
    // list.
    kit::styled(this, [this, symbols = std::vector<const char*>{tabs[0].symbol, tabs[1].symbol, tabs[2].symbol,
                                                                 tabs[3].symbol, tabs[4].symbol}] {
        for (int i = 0; i < count() && i < static_cast<int>(symbols.size()); ++i)
            setTabIcon(i, QIcon(tintedSymbol(symbols[static_cast<size_t>(i)], 16, paletteColor(PaletteColor::secondary))));
    });
    // Fills every control once before the first change notification arrives.
    refresh();
    // Any store change comes back through here and redraws all tabs, including changes made by
    // these very controls and by a reset.
    connect(&settings_, &SettingsStore::changed, this, [this] { refresh(); });
    // The policy state, session count and display-hold availability come from the status service,
    // so its notifications trigger a refresh too.
    services_.status->subscribe(this, kit::whileShown(this, [this] { refresh(); }));
}

QWidget* SettingsView::generalTab() {
    QVBoxLayout* layout = nullptr;
    QWidget* page = form(layout);
    QVBoxLayout* first = section(layout, page);
    // The toggles are connected on clicked, not toggled. refresh's setChecked calls do not emit
    // clicked, so filling the toggles never writes back to the store.
    master_ = toggle(page, first, "Enable Quorvel", "masterEnabled");
    launchAtLogin_ = toggle(page, first, "Launch at Login", "launchAtLogin");
    keepDisplay_ = toggle(page, first, "Keep Display Awake while Protected", "preventDisplaySleep");
    // Starts hidden; refresh shows it only while the status service reports the display hold as
    // unavailable.
    displayUnavailable_ = captionText(page, kDisplayHoldUnavailableText);
    displayUnavailable_->setObjectName(QStringLiteral("displayHoldUnavailable"));
    displayUnavailable_->setVisible(false);
    first->addWidget(displayUnavailable_);
    connect(master_, &QAbstractButton::clicked, this, [this](bool on) { settings_.setMasterEnabled(on); });
    // Sets the login item first and then stores the preference. The refresh that follows reads the
    // login item back, so if the item did not take the change, the switch returns to the item's
    // real state.
    connect(launchAtLogin_, &QAbstractButton::clicked, this, [this](bool on) {
        services_.loginItem->setEnabled(on);
        settings_.setLaunchAtLogin(on);
        refresh();
    });
    connect(keepDisplay_, &QAbstractButton::clicked, this, [this](bool on) { settings_.setPreventDisplaySleep(on); });

    QVBoxLayout* delay = section(layout, page);
    delayValue_ = valueRow(page, delay, "Release Debounce Delay:", "releaseDelayValue");
    delaySlider_ = new QSlider(Qt::Horizontal, page);
    kit::speakValue(delaySlider_,
                    [](int position) { return qs(tabbedReleaseDelayLabel(releaseDelayForPosition(position))); });
    delaySlider_->setObjectName(QStringLiteral("releaseDelaySlider"));
    delaySlider_->setAccessibleName(QStringLiteral("Release Debounce Delay"));
    // 24 positions of 5 seconds cover 0…120 s, matching releaseDelaySliderPosition and
    // releaseDelayForPosition.
    delaySlider_->setRange(0, 24);
    kit::styleSlider(delaySlider_);
    // Page up and page down move one 5-second step, just like the arrow keys.
    delaySlider_->setPageStep(1);
    delay->addWidget(delaySlider_);
    delay->addWidget(captionText(page, "Time to wait after the last agent finishes before restoring normal sleep."));
    connect(delaySlider_, &QSlider::valueChanged, this, [this](int position) {
        // Skipped while refresh moves the slider. Writing back there would round the stored value
        // onto the 5-second grid (a stored 32 s would become 30 s) and emit changed again.
        if (!refreshing_) settings_.setReleaseDelaySeconds(releaseDelayForPosition(position));
    });

    QVBoxLayout* shortcut = section(layout, page);
    auto* row = new QHBoxLayout;
    row->addWidget(text(page, QStringLiteral("Global Shortcut:")));
    row->addStretch(1);
    QLabel* key = kit::label(page, kit::pxFont(12, QFont::DemiBold), PaletteColor::primary);
    key->setObjectName(QStringLiteral("shortcutKey"));
    key->setText(QString::fromUtf8(kSettingsViewShortcutLabel));
    kit::styled(key, [=] {
        key->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 6px; padding: 4px 8px; }")
                               .arg(kit::rgba(paletteColor(PaletteColor::secondary, 0.15))));
    });
    row->addWidget(key);
    shortcut->addLayout(row);
    // The trailing stretch keeps the sections packed at the top of the fixed-height page; every
    // tab ends the same way.
    layout->addStretch(1);
    return page;
}

QWidget* SettingsView::agentsTab() {
    QVBoxLayout* layout = nullptr;
    QWidget* page = form(layout);
    layout->setSpacing(0);
    // Builds one row per agent type. agentLines_ keeps each status label, in this order, so that
    // refresh can fill it from the detection results.
    for (AgentType type : kAllAgentTypes) {
        auto* row = new QWidget(page);
        row->setObjectName(QStringLiteral("agentRow_") + QString::fromUtf8(rawValue(type).data()));
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 4, 0, 4);
        auto* icon = new QLabel(row);
        icon->setFixedWidth(24);
        kit::setDecoration(icon);  // the agent's name is beside it
        icon->setAlignment(Qt::AlignCenter);
        kit::styled(icon, [=] {
            icon->setPixmap(tintedSymbol(std::string(iconName(type)), 16, paletteColor(PaletteColor::primary)));
        });
        h->addWidget(icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        QLabel* name = kit::label(row, kit::pxFont(13, QFont::Medium), PaletteColor::primary);
        name->setText(QString::fromUtf8(displayName(type).data()));
        QLabel* status = kit::label(row, kit::caption(), PaletteColor::secondary);
        status->setObjectName(QStringLiteral("agentStatus"));
        texts->addWidget(name);
        texts->addWidget(status);
        h->addLayout(texts);
        h->addStretch(1);
        // The copy button appears only for agents that detection has a setup snippet for. The
        // snippet is read once, when the tab is built, and captured by value.
        if (std::optional<std::string> snippet = services_.detection->setupSnippet(type)) {
            QPushButton* copy = button(row, QStringLiteral("Copy Setup Snippet"), "copySnippet");
            copy->setFont(kit::pxFont(11));
            connect(copy, &QPushButton::clicked, this, [text = *snippet] { copyToClipboard(text); });
            h->addWidget(copy, 0, Qt::AlignVCenter);
        }
        agentLines_.emplace_back(type, status);
        layout->addWidget(row);
    }
    layout->addStretch(1);
    return page;
}

QWidget* SettingsView::powerTab() {
    QVBoxLayout* layout = nullptr;
    QWidget* page = form(layout);
    QVBoxLayout* lid = section(layout, page, "Deep Hold & Lid Behavior");
    deepLid_ = toggle(page, lid, "Enable Lid-Closed Deep Protection", "deepLidProtectionEnabled");
    lid->addWidget(captionText(page, "Keeps this computer awake even when the laptop lid is closed. Uses privileged "
                                     "helper daemon with lease watchdog."));
    connect(deepLid_, &QAbstractButton::clicked, this, [this](bool on) { settings_.setDeepLidProtectionEnabled(on); });

    QVBoxLayout* limits = section(layout, page, "Power Limits");
    onlyOnAC_ = toggle(page, limits, "Only Protect while Connected to Power", "onlyOnAC");
    floorValue_ = valueRow(page, limits, "Battery Safety Floor:", "batteryFloorValue");
    floorSlider_ = new QSlider(Qt::Horizontal, page);
    kit::speakValue(floorSlider_,
                    [](int position) { return qs(tabbedBatteryFloorLabel(batteryFloorForPosition(position))); });
    floorSlider_->setObjectName(QStringLiteral("batteryFloorSlider"));
    floorSlider_->setAccessibleName(QStringLiteral("Battery Safety Floor"));
    // Ten positions: 5 + position × 5 gives 5…50%.
    floorSlider_->setRange(0, 9);
    kit::styleSlider(floorSlider_);
    floorSlider_->setPageStep(1);
    limits->addWidget(floorSlider_);
    limits->addWidget(captionText(page, "Sleep protection immediately releases when battery drops to this level."));
    connect(onlyOnAC_, &QAbstractButton::clicked, this, [this](bool on) { settings_.setOnlyOnAC(on); });
    connect(floorSlider_, &QSlider::valueChanged, this, [this](int position) {
        // Guarded like the delay slider, so a refresh-driven move does not rewrite the stored
        // floor; otherwise a stored 17% would become 15%.
        if (!refreshing_) settings_.setBatteryFloorPercent(batteryFloorForPosition(position));
    });

    QVBoxLayout* thermal = section(layout, page, "Thermal Safety");
    // A fixed label only: no control or setting is behind it.
    valueRow(page, thermal, "Critical Thermal Safety Cutoff:", "thermalValue", PaletteColor::green)
        ->setText(QStringLiteral("Always Enabled"));
    thermal->addWidget(captionText(
        page, "If the system reaches critical thermal temperature, sleep overrides are immediately released."));
    layout->addStretch(1);
    return page;
}

QWidget* SettingsView::notificationsTab() {
    QVBoxLayout* layout = nullptr;
    QWidget* page = form(layout);
    QVBoxLayout* toggles = section(layout, page);
    notifications_ = toggle(page, toggles, "Show System Notifications", "notificationsEnabled");
    sound_ = toggle(page, toggles, "Play Sound Chimes", "soundEnabled");
    connect(notifications_, &QAbstractButton::clicked, this, [this](bool on) { settings_.setNotificationsEnabled(on); });
    connect(sound_, &QAbstractButton::clicked, this, [this](bool on) { settings_.setSoundEnabled(on); });
    QVBoxLayout* test = section(layout, page);
    // The doubled ampersand shows a single "&" on the button instead of marking a mnemonic.
    QPushButton* b = button(page, QStringLiteral("Test Notification && Chime"), "testNotification");
    connect(b, &QPushButton::clicked, this, [this] {
        services_.status->testNotification();
    });
    test->addWidget(b, 0, Qt::AlignLeft);
    layout->addStretch(1);
    return page;
}

QWidget* SettingsView::advancedTab() {
    QVBoxLayout* layout = nullptr;
    QWidget* page = form(layout);
    QVBoxLayout* status = section(layout, page, "System Status");
    // These three values are read-only and are read again from the status and intake services on
    // every refresh.
    policyValue_ = valueRow(page, status, "Current Policy State", "policyValue");
    socketValue_ = valueRow(page, status, "Hook Socket", "socketValue");
    sessionsValue_ = valueRow(page, status, "Active Sessions", "sessionsValue");
    // The socket path and policy text can be long, so unlike the other value labels they wrap.
    socketValue_->setWordWrap(true);
    policyValue_->setWordWrap(true);
    QVBoxLayout* maintenance = section(layout, page, "Maintenance & Privacy");
    QPushButton* exportButton = button(page, QStringLiteral("Export Privacy-Safe Diagnostics"), "exportDiagnostics");
    QPushButton* reset = button(page, QStringLiteral("Reset Settings to Default"), "resetSettings", true);
    connect(exportButton, &QPushButton::clicked, this, [this] { exportDiagnostics(); });
    // The store's changed signal then refreshes every control to the defaults.
    connect(reset, &QPushButton::clicked, this, [this] { settings_.resetToDefaults(); });
    maintenance->addWidget(exportButton, 0, Qt::AlignLeft);
    maintenance->addWidget(reset, 0, Qt::AlignLeft);
    layout->addStretch(1);
    return page;
}

void SettingsView::refresh() {
    // Raised for the whole pass so the slider valueChanged handlers ignore the values set here. It
    // must be lowered at the end, or later user moves would be dropped.
    refreshing_ = true;
    master_->setChecked(settings_.masterEnabled());
    // The login item's own state, not the stored preference.
    launchAtLogin_->setChecked(services_.loginItem->isEnabled());
    keepDisplay_->setChecked(settings_.preventDisplaySleep());
    const bool displayUnavailable = !services_.status->displayHoldAvailable();
    // Changes visibility only when it differs from the wanted state: a hidden label with the hold
    // unavailable is shown, and a visible label with the hold available is hidden.
    if (displayUnavailable_->isHidden() == displayUnavailable) displayUnavailable_->setVisible(displayUnavailable);
    const double delay = settings_.releaseDelaySeconds();
    delayValue_->setText(qs(tabbedReleaseDelayLabel(delay)));
    delaySlider_->setValue(releaseDelaySliderPosition(delay));
    // Agents without a result, such as before the first detection finishes, pass nullopt to
    // agentStatusLine.
    for (auto& [type, line] : agentLines_) {
        auto it = agentStatuses_.find(type);
        line->setText(qs(agentStatusLine(it == agentStatuses_.end() ? std::nullopt
                                                                     : std::optional<IntegrationStatus>(it->second))));
    }
    deepLid_->setChecked(settings_.deepLidProtectionEnabled());
    onlyOnAC_->setChecked(settings_.onlyOnAC());
    const int64_t floor = settings_.batteryFloorPercent();
    floorValue_->setText(qs(tabbedBatteryFloorLabel(floor)));
    floorSlider_->setValue(batteryFloorSliderPosition(floor));
    notifications_->setChecked(settings_.notificationsEnabled());
    sound_->setChecked(settings_.soundEnabled());
    policyValue_->setText(qs(services_.status->policyStatus()));
    socketValue_->setText(qs(services_.intake->socketPath()));
    sessionsValue_->setText(QString::number(services_.status->sessionCount()));
    refreshing_ = false;
}

// Asks detection for all agents at once, with this view as the callback's context. The results
// replace the previous map as a whole, and then the whole view refreshes.
void SettingsView::refreshAgentStatuses() {
    services_.detection->detectAll(this, [this](DetectionResults results) {
        agentStatuses_ = std::move(results);
        refresh();
    });
}

void SettingsView::showEvent(QShowEvent* event) {
    QTabWidget::showEvent(event);
    // Detection runs on the first show only; later shows reuse agentStatuses_ until
    // refreshAgentStatuses is called again.
    if (!detectionStarted_) {
        detectionStarted_ = true;
        refreshAgentStatuses();
    }
}

void SettingsView::exportDiagnostics() {
    // The sheet opens once the report is made (the system's assertions are asked without waiting).
    services_.status->exportDiagnosticsJSON(this, [this](std::string json) { showDiagnostics(std::move(json)); });
}

void SettingsView::showDiagnostics(std::string json) {
    // Kept so that Copy uses the report as delivered, not whatever has been typed into the text
    // area since.
    diagnosticsText_ = std::move(json);
    // Stays true while the sheet is up; it is cleared by Done through hideSheet, or by the
    // dialog's rejected signal.
    isExportingDiagnostics_ = true;
    // The sheet and its widgets are built on the first export only and reused afterwards, so the
    // connections below are made only once.
    if (!sheet_) {
        sheet_ = new QDialog(this, Qt::Sheet);
        sheet_->setObjectName(QStringLiteral("diagnosticsSheet"));
        // Window-modal: the sheet blocks input to this settings window only.
        sheet_->setWindowModality(Qt::WindowModal);
        sheet_->setFixedSize(450, 320);
        auto* v = new QVBoxLayout(sheet_);
        v->setSpacing(12);
        v->addWidget(text(sheet_, QStringLiteral("Privacy-Safe Diagnostics Report"), kit::headline()));
        v->addWidget(captionText(sheet_, "Contains only operational metadata (no code, no prompts, no API keys)."));
        sheetText_ = new QPlainTextEdit(sheet_);
        sheetText_->setObjectName(QStringLiteral("diagnosticsText"));
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPixelSize(11);
        sheetText_->setFont(mono);
        sheetText_->setFixedHeight(200);
        v->addWidget(sheetText_);
        auto* h = new QHBoxLayout;
        QPushButton* copy = button(sheet_, QStringLiteral("Copy to Clipboard"), "copyDiagnostics");
        QPushButton* done = button(sheet_, QStringLiteral("Done"), "doneDiagnostics");
        done->setDefault(true);
        connect(copy, &QPushButton::clicked, this, [this] { copyToClipboard(diagnosticsText_); });
        connect(done, &QPushButton::clicked, this, [this] { hideSheet(); });
        // Rejecting the dialog, for example with Escape, clears the flag without going through
        // hideSheet.
        connect(sheet_, &QDialog::rejected, this, [this] { isExportingDiagnostics_ = false; });
        h->addWidget(copy);
        h->addStretch(1);
        h->addWidget(done);
        v->addLayout(h);
    }
    // Edits in the text area are not kept: each export shows the fresh report.
    sheetText_->setPlainText(qs(diagnosticsText_));
    sheet_->show();
}

void SettingsView::hideSheet() {
    // hide() does not emit rejected, so the flag is cleared here instead of being left to that
    // connection.
    isExportingDiagnostics_ = false;
    if (sheet_) sheet_->hide();
}

} // namespace quorvel
