/*
 * Builds the Power & Safety pane: a lid-protection switch with a hidden status line, a
 * battery-floor slider, an AC-only switch and a release-delay slider, each wired to a
 * SettingsStore setter. The sliders work in step positions from 0 to count - 1 of a SteppedRange.
 * valueAt turns a position into a setting value, and positionOf turns a value back into a
 * position. refresh() reads every value from the store, and the lid status from the optional
 * StatusBarSource, then writes them into the widgets. While it runs, refreshing_ is raised, so the
 * toggled and valueChanged signals this causes are not written back to the store.
 */
#include "window/panes/PowerPane.h"

#include <functional>
#include <QFrame>
#include <QHBoxLayout>
#include <QSlider>
#include <QVBoxLayout>

#include "Policy/SettingsStore.h"
#include "widgets/Kit.h"
#include "window/MainWindowViewModel.h"
#include "window/QuorvelAppShellView.h"
#include "window/panes/OverviewPane.h"
#include "window/StatusBarSource.h"

namespace quorvel {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// A switch with its two-line label on the left.
ToggleSwitch* addSwitchRow(QWidget* parent, QVBoxLayout* layout, const char* title, const char* caption) {
    auto* row = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel* t = kit::label(parent, kit::headline(), PaletteColor::primary);
    t->setText(QString::fromUtf8(title));
    QLabel* c = kit::label(parent, kit::caption(), PaletteColor::secondary);
    c->setText(QString::fromUtf8(caption));
    c->setWordWrap(true);
    texts->addWidget(t);
    texts->addWidget(c);
    row->addLayout(texts, 1);
    auto* toggle = new ToggleSwitch(parent);
    toggle->setAccessibleName(QString::fromUtf8(title));
    row->addWidget(toggle, 0, Qt::AlignVCenter);
    layout->addLayout(row);
    return toggle;
}

// Hands back the slider and, through valueLabel, the headline label that refresh() later fills
// with the current value; shownValue gives the text spoken for a slider position.
QSlider* addSliderBlock(QWidget* parent, QVBoxLayout* layout, QLabel*& valueLabel, const char* name,
                        const char* caption, const SteppedRange& range, std::function<QString(int)> shownValue) {
    auto* block = new QVBoxLayout;
    block->setSpacing(6);
    auto* head = new QHBoxLayout;
    valueLabel = kit::label(parent, kit::headline(), PaletteColor::primary);
    head->addWidget(valueLabel);
    head->addStretch(1);
    QLabel* c = kit::label(parent, kit::caption(), PaletteColor::secondary);
    c->setText(QString::fromUtf8(caption));
    head->addWidget(c);
    block->addLayout(head);
    auto* slider = new QSlider(Qt::Horizontal, parent);
    kit::speakValue(slider, std::move(shownValue));  // before anything announces the slider
    slider->setAccessibleName(QString::fromUtf8(name));
    slider->setAccessibleDescription(QString::fromUtf8(caption));
    // Positions run from 0 to count - 1: a range of 10 steps gives 0 to 9. Single and page steps
    // of 1 make every key press move exactly one step.
    slider->setRange(0, range.count - 1);
    slider->setSingleStep(1);
    slider->setPageStep(1);
    slider->setTickPosition(QSlider::NoTicks);
    kit::styleSlider(slider);
    block->addWidget(slider);
    layout->addLayout(block);
    return slider;
}

} // namespace

// Without a status source the lid status line is never shown.
PowerPane::PowerPane(SettingsStore& settings, QWidget* parent) : PowerPane(settings, nullptr, parent) {}

PowerPane::PowerPane(SettingsStore& settings, StatusBarSource* status, QWidget* parent)
    : QWidget(parent), settings_(settings), status_(status) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(paneSpacing(QuorvelSidebarSection::power));

    QLabel* title = kit::label(this, kit::title2(), PaletteColor::primary);
    title->setText(QStringLiteral("Power & Safety Policies"));
    layout->addWidget(title);
    QLabel* intro = kit::label(this, kit::subheadline(), PaletteColor::secondary);
    intro->setWordWrap(true);
    intro->setText(QStringLiteral(
        "Hardware safety limits always override agent activity to protect battery health and thermal integrity."));
    layout->addWidget(intro);
    auto* divider = new QFrame(this);
    divider->setFixedHeight(1);
    kit::styled(divider, [=] {
        divider->setStyleSheet(QStringLiteral("background: %1;").arg(kit::rgba(paletteColor(PaletteColor::secondary, 0.3))));
    });
    layout->addWidget(divider);

    deepLid_ = addSwitchRow(this, layout, "Deep Lid-Closed Sleep Protection",
                            "Keeps this computer awake when the lid is closed using the privileged helper lease.");
    // The helper's own error text may appear here: plain text, selectable for the command.
    lidStatus_ = kit::label(this, kit::caption(), PaletteColor::orange);
    lidStatus_->setObjectName(QStringLiteral("lidHoldStatus"));
    lidStatus_->setWordWrap(true);
    lidStatus_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lidStatus_->setVisible(false);
    layout->addWidget(lidStatus_);
    batterySlider_ = addSliderBlock(this, layout, batteryLabel_, "Battery floor", "Stops protection below this limit", kBatteryFloorRange,
                                    [](int position) {
                                        // Uses the same position-to-percent conversion as the
                                        // setter below, so the spoken value is the one that gets
                                        // stored.
                                        return QString::number(batteryFloorFromSlider(kBatteryFloorRange.valueAt(position))) +
                                               QStringLiteral("%");
                                    });
    onlyOnAC_ = addSwitchRow(this, layout, "Operate Only on AC Power",
                             "Disable sleep prevention whenever running on internal battery.");
    delaySlider_ = addSliderBlock(this, layout, delayLabel_, "Release delay", "Grace period after work stops", kReleaseDelayRange,
                                  [](int position) {
                                      // The cast drops the fraction, so a delay of 2.5 would be
                                      // spoken as "2s".
                                      return QString::number(static_cast<qint64>(kReleaseDelayRange.valueAt(position))) +
                                             QStringLiteral("s");
                                  });
    layout->addStretch(1);

    // toggled, unlike clicked, also fires from setChecked, which is why every handler checks
    // refreshing_.
    connect(deepLid_, &QAbstractButton::toggled, this, [this](bool on) {
        if (!refreshing_) settings_.setDeepLidProtectionEnabled(on);
    });
    connect(onlyOnAC_, &QAbstractButton::toggled, this, [this](bool on) {
        if (!refreshing_) settings_.setOnlyOnAC(on);
    });
    connect(batterySlider_, &QSlider::valueChanged, this, [this](int position) {
        if (!refreshing_) settings_.setBatteryFloorPercent(batteryFloorFromSlider(kBatteryFloorRange.valueAt(position)));
    });
    connect(delaySlider_, &QSlider::valueChanged, this, [this](int position) {
        if (!refreshing_) settings_.setReleaseDelaySeconds(kReleaseDelayRange.valueAt(position));
    });
    // The store announces on the writing thread; the context queues it to ours.
    connect(&settings_, &SettingsStore::changed, this, &PowerPane::refresh);
    // Only when a status source was given; otherwise the pane follows settings changes alone.
    if (status_) status_->subscribe(this, kit::whileShown(this, [this] { refresh(); }));
    // Runs after the connections, with refreshing_ keeping the signals it causes away from the
    // store.
    refresh();
}

// Each widget is compared before it is set, so only values that really differ emit signals or
// relayout.
void PowerPane::refresh() {
    refreshing_ = true;
    const bool deepLid = settings_.deepLidProtectionEnabled();
    if (deepLid_->isChecked() != deepLid) deepLid_->setChecked(deepLid);
    // With no status source this is nullopt, and the status line stays hidden.
    const std::optional<std::string> lid = status_ ? powerPaneLidStatus(status_->lidHoldView()) : std::nullopt;
    if (lid && lidStatus_->text() != qs(*lid)) lidStatus_->setText(qs(*lid));
    // isHidden() equals has_value() exactly when visibility is wrong: hidden with a status present
    // gives true and shows the line, and shown with none gives true and hides it.
    if (lidStatus_->isHidden() == lid.has_value()) lidStatus_->setVisible(lid.has_value());
    const bool onlyOnAC = settings_.onlyOnAC();
    if (onlyOnAC_->isChecked() != onlyOnAC) onlyOnAC_->setChecked(onlyOnAC);
    const int64_t floor = settings_.batteryFloorPercent();
    const QString floorText = qs(quorvel::batteryFloorLabel(floor));
    if (batteryLabel_->text() != floorText) batteryLabel_->setText(floorText);
    // The stored percent is mapped back onto a slider position; positionOf decides which position
    // a value between steps lands on.
    const int floorPosition = kBatteryFloorRange.positionOf(static_cast<double>(floor));
    if (batterySlider_->value() != floorPosition) batterySlider_->setValue(floorPosition);
    const double delay = settings_.releaseDelaySeconds();
    const QString delayText = qs(quorvel::releaseDelayLabel(delay));
    if (delayLabel_->text() != delayText) delayLabel_->setText(delayText);
    const int delayPosition = kReleaseDelayRange.positionOf(delay);
    if (delaySlider_->value() != delayPosition) delaySlider_->setValue(delayPosition);
    refreshing_ = false;
}

} // namespace quorvel
