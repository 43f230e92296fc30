// How every window looks and behaves for a user: readable text on light and
// dark desktops, panes that fit their window, windows that come to the front,
// a popover that stays on the screen, keyboard reach and accessible names,
// a tray glyph legible on any panel, and an image for every symbol.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QRegularExpression>
#include <QElapsedTimer>
#include <QImage>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextCursor>
#include <QProgressBar>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionSlider>
#include <QPushButton>
#include <set>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "App/FakeViewServices.h"
#include "Policy/SettingsStore.h"
#include "onboarding/OnboardingView.h"
#include "popover/MenuBarContentView.h"
#include "support/TestSupport.h"
#include "support/Waiting.h"
#include "tray/QuorvelBlobGlyphRenderer.h"
#include "tray/StatusBarController.h"
#include "widgets/AgentIconResolver.h"
#include "widgets/Kit.h"
#include "widgets/Theme.h"
#include "window/MainWindowViewModel.h"
#include "window/QuorvelAppShellView.h"
#include "window/SettingsView.h"
#include "window/WindowPlacement.h"

using namespace quorvel;

namespace {

void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Whether every fade in the window has finished: a fading widget carries an
// opacity effect until its animation ends.
bool fadesFinished(const QWidget* window) { return window->findChildren<QGraphicsOpacityEffect*>().isEmpty(); }

const Date kNow = Date::fromSecondsSince1970(1'800'000'000.0);

AgentFamilyPresentation family(AgentType type, AgentState state) {
    AgentFamilyPresentation f;
    f.id = std::string(rawValue(type));
    f.displayName = std::string(displayName(type));
    f.agentType = type;
    f.aggregateState = state;
    AgentSession s;
    s.id = f.id + "-1";
    s.agentType = type;
    s.state = state;
    s.hostAppName = "Terminal";
    s.startedAt = s.lastEventAt = kNow;
    f.hosts = {AgentHostPresentation{f.id + "_Terminal", "Terminal", sharedCopies({s})}};
    f.sessionCount = f.logicalSessionCount = f.processCount = 1;
    f.hostCount = 1;
    return f;
}

// Both the tray's and the popover's view of a coordinator.
class FakeSource : public QObject, public StatusBarSource, public MenuBarContentSource {
    Q_OBJECT
public:
    FakeSource() : store(std::make_shared<InMemorySettingsBackend>()) {
        families = {family(AgentType::claude, AgentState::working), family(AgentType::codex, AgentState::idle)};
        store.setHasCompletedOnboarding(true);
    }
    WakeDecision decision = WakeDecision::hold("Agents active", 1, false);
    std::vector<AgentFamilyPresentation> families;
    UsageSummary today;
    mutable SettingsStore store;

    const WakeDecision& currentDecision() const override { return decision; }
    QuorvelVisualState dominantVisualState() const override { return QuorvelVisualState::working; }
    const std::vector<AgentFamilyPresentation>& agentFamilies() const override { return families; }
    int64_t activeWorkingCount() const override { return 1; }
    SettingsStore& settings() const override { return store; }
    UserActions userActions{store, [] {}};
    UserActions& actions() override { return userActions; }
    void subscribe(QObject* context, std::function<void()> onChange) override {
        connect(this, &FakeSource::published, context, std::move(onChange));
    }
    PopoverInputs inputs() const override {
        PopoverInputs in;
        in.now = kNow;
        in.masterEnabled = store.masterEnabled();
        in.pauseUntil = store.pauseUntil();
        in.decision = decision;
        in.families = families;
        in.activeWorkingCount = 1;
        in.snapshot = PowerSourceSnapshot::desktopDefault();
        in.todaySummary = today;
        return in;
    }
    void openAppShell() override {}
    void openSettings() override {}
    void quit() override {}

signals:
    void published();
};

// The application palette for one case, restored afterwards.
class AppPalette {
public:
    explicit AppPalette(bool dark) : saved_(QApplication::palette()) { QApplication::setPalette(of(dark)); }
    ~AppPalette() { QApplication::setPalette(saved_); }
    AppPalette(const AppPalette&) = delete;
    AppPalette& operator=(const AppPalette&) = delete;

    static QPalette of(bool dark) {
        QPalette p = QApplication::style()->standardPalette();
        if (dark) {
            for (auto [role, colour] : std::initializer_list<std::pair<QPalette::ColorRole, QColor>>{
                     {QPalette::Window, QColor(0x2b, 0x2b, 0x2b)},
                     {QPalette::WindowText, QColor(0xee, 0xee, 0xee)},
                     {QPalette::Base, QColor(0x1e, 0x1e, 0x1e)},
                     {QPalette::AlternateBase, QColor(0x33, 0x33, 0x33)},
                     {QPalette::Text, QColor(0xee, 0xee, 0xee)},
                     {QPalette::Button, QColor(0x3a, 0x3a, 0x3a)},
                     {QPalette::ButtonText, QColor(0xee, 0xee, 0xee)},
                     {QPalette::Highlight, QColor(0x3d, 0x7b, 0xd9)},
                     {QPalette::HighlightedText, Qt::white}})
                p.setColor(role, colour);
        } else {
            p.setColor(QPalette::Window, QColor(0xef, 0xef, 0xef));
            p.setColor(QPalette::WindowText, Qt::black);
        }
        return p;
    }

private:
    QPalette saved_;
};

// A label's text against what is drawn behind it, both read from the window
// as it renders itself: the commonest colour in the label's box is the
// background, the pixel that differs most from it is the ink.
struct LabelContrast {
    QString text;
    double ratio;
    // The ink found against the colour the label was given (over its background).
    QColor ink;
    QColor expected;
};

bool sameColour(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 40 && std::abs(a.green() - b.green()) <= 40 &&
           std::abs(a.blue() - b.blue()) <= 40;
}

// Every view as it was checked, under the build folder, for looking at.
void saveShot(const QImage& image, const std::string& name) {
    const QString dir = QString::fromStdString(quorvel::test::binaryDir()) + QStringLiteral("/screenshots/offscreen");
    QDir().mkpath(dir);
    QString file = QString::fromStdString(name);
    file.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")), QStringLiteral("-"));
    image.save(dir + QLatin1Char('/') + file + QStringLiteral(".png"));
}

// Within a box of an image: the colour most of it has, and of the others the
// one that stands out most from it (the ink), with their contrast.
struct InkOnBackground {
    QColor background, ink;
    double ratio;
};
InkOnBackground inkOnBackground(const QImage& image, const QRect& box) {
    std::map<QRgb, int> counts;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x) ++counts[image.pixel(x, y)];
    QRgb background = counts.begin()->first;
    for (auto [colour, n] : counts)
        if (n > counts[background]) background = colour;
    double best = 1.0;
    QRgb ink = background;
    for (auto [colour, n] : counts)
        if (const double r = theme::contrast(QColor(colour), QColor(background)); r > best) best = r, ink = colour;
    return {QColor(background), QColor(ink), best};
}

std::vector<LabelContrast> labelContrasts(QWidget* window, const std::string& shotName) {
    const QImage image = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    saveShot(image, shotName);
    std::vector<LabelContrast> out;
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (label->window() != window || !label->isVisibleTo(window)) continue;
        const QString text = label->text();
        bool hasWord = false;
        for (QChar c : text) hasWord = hasWord || c.isLetterOrNumber();
        if (!hasWord || label->width() < 4 || label->height() < 4) continue;
        // Only what is on screen (not scrolled out of a view).
        const QRect shown = label->visibleRegion().boundingRect();
        if (shown.width() < label->width() / 2 || shown.height() < label->height() / 2) continue;
        const QRect box = QRect(label->mapTo(window, shown.topLeft()), shown.size()).intersected(image.rect());
        if (box.isEmpty()) continue;
        const InkOnBackground found = inkOnBackground(image, box);
        const QColor given = label->palette().color(QPalette::WindowText);
        out.push_back({text.left(40), found.ratio, found.ink, theme::over(given, found.background)});
    }
    return out;
}

// The text of every visible button with a text, against the button's own
// fill (the colour most of its inside has): a filled button draws its label
// itself, so the label check above does not see it.
std::vector<LabelContrast> buttonTextContrasts(QWidget* window) {
    const QImage image = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    std::vector<LabelContrast> out;
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        if (button->window() != window || !button->isVisibleTo(window) || button->text().trimmed().isEmpty()) continue;
        const QRect shown = button->visibleRegion().boundingRect();
        if (shown != button->rect()) continue;  // scrolled partly out of view
        // Inside the rounded corners and the focus ring.
        const QRect box = QRect(button->mapTo(window, QPoint(0, 0)), button->size()).adjusted(6, 3, -6, -3)
                              .intersected(image.rect());
        if (box.width() < 4 || box.height() < 4) continue;
        const InkOnBackground found = inkOnBackground(image, box);
        out.push_back({button->text().left(40), found.ratio, found.ink, found.background});
    }
    return out;
}

// One instance of every window the application shows, opened as a user opens it.
struct Views {
    FakeSource source;
    std::unique_ptr<StatusBarController> controller;
    std::unique_ptr<QWidget> shellWindow;
    QuorvelAppShellView* shell = nullptr;
    test::FakeViewServices fakes;

    Views() {
        StatusBarController::Environment env;
        env.isTrayAvailable = [] { return true; };
        env.quit = [] {};
        env.makePopoverContent = [this] { return new MenuBarContentView(source); };
        controller = std::make_unique<StatusBarController>(source, env);
        controller->setup();
    }

    // A main window whose shell has sheets to show.
    QuorvelAppShellView& shellWithSheets() {
        if (shell) return *shell;
        fakes.usage.exported = "{\n  \"schemaVersion\": 1\n}";
        // Detection that never answers, as it is while the sheet opens.
        fakes.detection.onDetectAll = [](QObject*, std::function<void(DetectionResults)>) {};
        shellWindow = std::make_unique<QWidget>(nullptr, Qt::Window);
        auto* layout = new QVBoxLayout(shellWindow.get());
        layout->setContentsMargins(0, 0, 0, 0);
        shell = new QuorvelAppShellView(QuorvelSidebarSection::overview, source, fakes.views(/*offersOnboarding=*/true),
                                        shellWindow.get());
        layout->addWidget(shell);
        shellWindow->resize(kMainWindowSize);
        shellWindow->show();
        settle();
        return *shell;
    }
};

QWidget* openPopover(Views& v) {
    v.controller->togglePopover();
    settle();
    return v.controller->popover();
}

QWidget* openSection(Views& v, QuorvelSidebarSection section) {
    v.controller->openAppShell();
    QWidget* window = v.controller->appWindow();
    window->findChild<QuorvelAppShellView*>()->setSelectedSection(section);
    settle();
    return window;
}

struct ViewCase {
    std::string name;
    std::function<QWidget*(Views&)> open;
};

std::vector<ViewCase> everyView() {
    std::vector<ViewCase> cases;
    cases.push_back({"popover", openPopover});
    cases.push_back({"popover with a family in every state, each expanded", [](Views& v) {
                         v.source.families.clear();
                         for (size_t i = 0; i < kAllAgentStates.size(); ++i)
                             v.source.families.push_back(family(kAllAgentTypes[i], kAllAgentStates[i]));
                         QWidget* popover = openPopover(v);
                         auto* content = popover->findChild<MenuBarContentView*>();
                         for (const auto& f : v.source.families) content->toggleFamily(f.id);
                         settle();
                         return popover;
                     }});
    cases.push_back({"popover without agents, with today's cost", [](Views& v) {
                         v.source.families.clear();
                         v.source.today.totalTokens = 12345;
                         v.source.today.estimatedCostUSD = 0.34;
                         return openPopover(v);
                     }});
    cases.push_back({"popover while paused", [](Views& v) {
                         v.source.store.setPauseUntil(kNow + 1800.0);
                         return openPopover(v);
                     }});
    cases.push_back({"popover with a family expanded", [](Views& v) {
                         QWidget* popover = openPopover(v);
                         auto* content = popover->findChild<MenuBarContentView*>();
                         content->toggleFamily("claude");
                         settle();
                         return popover;
                     }});
    for (QuorvelSidebarSection section : kAllSidebarSections)
        cases.push_back({"window: " + std::string(rawValue(section)),
                         [section](Views& v) { return openSection(v, section); }});
    cases.push_back({"settings window", [](Views& v) {
                         v.controller->openSettings();
                         settle();
                         return v.controller->settingsWindow();
                     }});
    cases.push_back({"onboarding sheet", [](Views& v) {
                         v.shellWithSheets().setShowingOnboarding(true);
                         settle();
                         return static_cast<QWidget*>(v.shell->findChild<QDialog*>(QStringLiteral("onboardingSheet")));
                     }});
    cases.push_back({"export sheet", [](Views& v) {
                         v.shellWithSheets().showExportSheet("{\n  \"schemaVersion\": 1\n}");
                         settle();
                         return static_cast<QWidget*>(v.shell->exportSheet());
                     }});
    cases.push_back({"reset dialog", [](Views& v) {
                         v.shellWithSheets().showResetConfirmation();
                         settle();
                         return static_cast<QWidget*>(v.shell->resetDialog());
                     }});
    return cases;
}

// Opens every view, each under a light and a dark palette, and hands it to `check`.
void forEveryViewOnBothPalettes(const std::function<void(QWidget* window, bool dark, const std::string& name)>& check) {
    for (bool dark : {false, true}) {
        AppPalette palette(dark);
        for (const ViewCase& c : everyView()) {
            SCOPED_TRACE((dark ? "dark: " : "light: ") + c.name);
            Views views;
            QWidget* window = c.open(views);
            ASSERT_NE(window, nullptr);
            check(window, dark, c.name);
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Readable on light and dark desktops

TEST(Look, EveryViewIsReadableUnderALightAndADarkPalette) {
    forEveryViewOnBothPalettes([](QWidget* window, bool dark, const std::string& name) {
        ASSERT_TRUE(test::processEventsUntil([&] { return window->isVisible() && fadesFinished(window); }));
        const std::vector<LabelContrast> labels = labelContrasts(window, (dark ? "dark-" : "light-") + name);
        EXPECT_GE(labels.size(), 1u);
        for (const LabelContrast& l : labels) {
            EXPECT_GE(l.ratio, 4.5) << "\"" << l.text.toStdString() << "\"";
            // Drawn in its own colour (not the text colour of a button it sits in).
            EXPECT_TRUE(sameColour(l.ink, l.expected))
                << "\"" << l.text.toStdString() << "\" drawn in " << l.ink.name().toStdString() << ", given "
                << l.expected.name().toStdString();
        }
        for (const LabelContrast& b : buttonTextContrasts(window))
            EXPECT_GE(b.ratio, 4.5) << "button \"" << b.text.toStdString() << "\": "
                                    << b.ink.name().toStdString() << " on " << b.expected.name().toStdString();
    });
}

// Every window follows the desktop's palette, light or dark: the main window,
// its sheets and dialogs, the settings window and the popover alike.
TEST(Look, EveryWindowFollowsTheDesktopsPalette) {
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        AppPalette desktop(dark);
        Views views;
        QuorvelAppShellView& shell = views.shellWithSheets();
        shell.setShowingOnboarding(true);
        shell.showExportSheet("{}");
        shell.showResetConfirmation();
        views.controller->openSettings();
        openPopover(views);
        settle();
        const QPalette wanted = QApplication::palette();
        std::vector<QWidget*> windows = {&shell, views.controller->settingsWindow(), views.controller->popover()};
        for (const char* name : {"onboardingSheet", "exportSheet", "resetDialog"})
            windows.push_back(shell.findChild<QWidget*>(QLatin1String(name)));
        for (QWidget* w : windows) {
            ASSERT_NE(w, nullptr);
            SCOPED_TRACE(w->objectName().toStdString());
            EXPECT_EQ(w->palette().color(QPalette::Window), wanted.color(QPalette::Window));
            EXPECT_EQ(w->palette().color(QPalette::WindowText), wanted.color(QPalette::WindowText));
            // What is drawn: the window's background is the desktop's.
            const QImage image = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
            const QColor corner(image.pixel(image.width() / 2, image.height() - 2));
            EXPECT_EQ(theme::isDark(QPalette(corner)), dark) << corner.name().toStdString();
        }
        // Views that scroll draw their content under the ring's painter: the
        // sidebar's rows and the exported text read on them.
        auto* sidebar = shell.findChild<QListWidget*>(QStringLiteral("sidebar"));
        auto* text = shell.findChild<QPlainTextEdit*>(QStringLiteral("exportText"));
        for (auto [view, box] : {std::pair<QWidget*, QRect>{sidebar->viewport(), sidebar->visualItemRect(sidebar->item(1))},
                                 {text->viewport(), QRect(QPoint(0, 0), QSize(text->viewport()->width(), 40))}}) {
            SCOPED_TRACE(view->parentWidget()->objectName().toStdString());
            const QImage image = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
            EXPECT_GE(inkOnBackground(image, box.intersected(image.rect())).ratio, 4.5) << "nothing legible drawn";
        }
    }
}

// The desktop switches between light and dark while a window is open (GNOME
// and KDE at sunset, qt6ct): every window, sheet and the popover follow at
// once, and every text and button stays readable in the new colours.
TEST(Look, EveryViewFollowsASwitchBetweenLightAndDarkWhileItIsShown) {
    for (bool toDark : {true, false}) {
        AppPalette before(!toDark);
        for (const ViewCase& c : everyView()) {
            SCOPED_TRACE((toDark ? "light to dark: " : "dark to light: ") + c.name);
            Views views;
            QWidget* window = c.open(views);
            ASSERT_NE(window, nullptr);
            ASSERT_TRUE(test::processEventsUntil([&] { return window->isVisible() && fadesFinished(window); }));
            AppPalette after(toDark);
            auto background = [&] {
                const QImage image = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
                return QColor(image.pixel(image.width() / 2, image.height() - 2));
            };
            ASSERT_TRUE(test::processEventsUntil([&] { return theme::isDark(QPalette(background())) == toDark; }))
                << background().name().toStdString();
            settle();
            ASSERT_TRUE(test::processEventsUntil([&] { return fadesFinished(window); }));
            const std::vector<LabelContrast> labels =
                labelContrasts(window, std::string(toDark ? "to-dark-" : "to-light-") + c.name);
            EXPECT_GE(labels.size(), 1u);
            for (const LabelContrast& l : labels) {
                EXPECT_GE(l.ratio, 4.5) << "\"" << l.text.toStdString() << "\"";
                EXPECT_TRUE(sameColour(l.ink, l.expected))
                    << "\"" << l.text.toStdString() << "\" drawn in " << l.ink.name().toStdString() << ", given "
                    << l.expected.name().toStdString();
            }
            for (const LabelContrast& b : buttonTextContrasts(window))
                EXPECT_GE(b.ratio, 4.5) << "button \"" << b.text.toStdString() << "\": " << b.ink.name().toStdString()
                                        << " on " << b.expected.name().toStdString();
            // Buttons with a fill of their own take the new one (a style sheet's widget sees no palette change).
            for (const char* name : {"quitButton", "copyButton", "cancelButton"}) {
                auto* button = window->findChild<QPushButton*>(QLatin1String(name));
                if (!button || !button->isVisibleTo(window)) continue;
                const QImage image = button->grab().toImage().convertToFormat(QImage::Format_RGB32);
                const InkOnBackground fill = inkOnBackground(image, image.rect().adjusted(6, 4, -6, -4));
                EXPECT_EQ(theme::isDark(QPalette(fill.background)), toDark) << name << ": " << fill.background.name().toStdString();
            }
            // The sidebar's rows and its own shade follow too.
            if (auto* sidebar = window->findChild<QListWidget*>(QStringLiteral("sidebar"))) {
                const QImage image = sidebar->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
                const InkOnBackground row = inkOnBackground(image, sidebar->visualItemRect(sidebar->item(1)).intersected(image.rect()));
                EXPECT_GE(row.ratio, 4.5) << "sidebar row";
                EXPECT_EQ(theme::isDark(QPalette(row.background)), toDark) << row.background.name().toStdString();
            }
        }
    }
}

// A switch between light and dark restyles every view where it stands: the
// setup section the user opened, the popover row expanded, how far a view was
// scrolled and the text selected stay (the views are not made anew).
TEST(Look, ASwitchBetweenLightAndDarkKeepsWhatTheUserOpenedScrolledAndSelected) {
    for (bool toDark : {true, false}) {
        SCOPED_TRACE(toDark ? "light to dark" : "dark to light");
        AppPalette first(!toDark);
        Views v;
        // Switches as the desktop does and waits until `window` is drawn in
        // the new brightness at `bare` (a point where nothing is drawn over
        // its background; by default the middle of its bottom edge); the next
        // view starts from the first one again.
        auto switchPalette = [&](QWidget* window, std::optional<QPoint> bare = std::nullopt) {
            QApplication::setPalette(AppPalette::of(toDark));
            const bool drawn = test::processEventsUntil([&] {
                const QImage image = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
                const QPoint at = bare.value_or(QPoint(image.width() / 2, image.height() - 2));
                return theme::isDark(QPalette(QColor(image.pixel(at)))) == toDark;
            });
            settle();
            return drawn;
        };
        auto switchBack = [&] {
            QApplication::setPalette(AppPalette::of(!toDark));
            settle();
        };
        // A tint of the palette's text over what is around it: lighter than
        // its surroundings on a dark palette, darker on a light one.
        auto tintedLighter = [](QWidget* w) {
            QWidget* window = w->window();
            const QImage image = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
            const int y = w->visibleRegion().boundingRect().center().y();  // a part in sight
            const QPoint inside = w->mapTo(window, QPoint(6, y));
            const QPoint outside = w->mapTo(window, QPoint(-4, y));
            return theme::luminance(QColor(image.pixel(inside))) > theme::luminance(QColor(image.pixel(outside)));
        };

        // The Agents pane with a setup section open, scrolled down to it.
        {
            QWidget* window = openSection(v, QuorvelSidebarSection::agents);
            auto* shell = window->findChild<QuorvelAppShellView*>();
            QPointer<QWidget> pane = shell->currentPane();
            auto* setup = pane->findChild<QAbstractButton*>(QStringLiteral("setupButton"));
            ASSERT_NE(setup, nullptr);
            setup->click();
            ASSERT_TRUE(test::processEventsUntil([&] {
                auto* s = pane->findChild<QWidget*>(QStringLiteral("setupSection"));
                return s && s->isVisible();
            }));
            QPointer<QWidget> section = pane->findChild<QWidget*>(QStringLiteral("setupSection"));
            QPointer<QWidget> card = section->parentWidget();
            auto* scroll = qobject_cast<QScrollArea*>(pane->parentWidget()->parentWidget());
            ASSERT_NE(scroll, nullptr);
            ASSERT_GT(scroll->verticalScrollBar()->maximum(), 40);
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum() - 20);
            const int scrolled = scroll->verticalScrollBar()->value();
            ASSERT_FALSE(section->visibleRegion().isEmpty()) << "scrolled out of sight";
            // The pane's left margin, beside the cards, wherever the pane was scrolled.
            const QPoint margin = pane->mapTo(window, QPoint(8, pane->visibleRegion().boundingRect().center().y()));
            EXPECT_TRUE(switchPalette(window, margin));
            ASSERT_TRUE(pane && section && card) << "the pane or its card was made anew";
            EXPECT_EQ(shell->currentPane(), pane.data());
            EXPECT_TRUE(section->isVisible());
            EXPECT_EQ(scroll->verticalScrollBar()->value(), scrolled);
            EXPECT_EQ(tintedLighter(card), toDark) << "the open card kept its old colours";
            auto* box = section->findChild<QWidget*>(QStringLiteral("snippetBox"));
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(tintedLighter(box), toDark) << "the snippet kept its old colours";
            window->close();
            switchBack();
        }

        // The popover with a row expanded and the keyboard on it.
        {
            QWidget* popover = openPopover(v);
            QPointer<MenuBarContentView> content = popover->findChild<MenuBarContentView*>();
            content->toggleFamily("claude");
            settle();
            QPointer<FamilyRowView> row = content->familyRows().front();
            ASSERT_TRUE(row->presentation().expanded);
            QPointer<QWidget> details = row->findChild<QWidget*>(QStringLiteral("details"));
            ASSERT_TRUE(details);
            row->summary()->setFocus(Qt::OtherFocusReason);
            EXPECT_TRUE(switchPalette(popover));
            ASSERT_TRUE(content && row && details) << "the popover's content or row was made anew";
            EXPECT_EQ(popover->findChild<MenuBarContentView*>(), content.data());
            EXPECT_TRUE(details->isVisible());
            EXPECT_EQ(popover->focusWidget(), row->summary());
            popover->close();
            switchBack();
        }

        // The welcome sheet scrolled down.
        {
            v.shellWithSheets().setShowingOnboarding(true);
            settle();
            auto* sheet = v.shell->findChild<QDialog*>(QStringLiteral("onboardingSheet"));
            ASSERT_NE(sheet, nullptr);
            ASSERT_TRUE(test::processEventsUntil([&] { return sheet->isVisible(); }));
            QPointer<OnboardingView> view = sheet->findChild<OnboardingView*>();
            auto* scroll = view->findChild<QScrollArea*>(QStringLiteral("onboardingScroll"));
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            const int scrolled = scroll->verticalScrollBar()->value();
            EXPECT_TRUE(switchPalette(sheet));
            ASSERT_TRUE(view) << "the sheet's view was made anew";
            EXPECT_EQ(scroll->verticalScrollBar()->value(), scrolled);
            // The last card, in sight at the end of the scroll.
            const QList<QWidget*> cards = view->findChildren<QWidget*>(QStringLiteral("onboardingCard"));
            ASSERT_FALSE(cards.isEmpty());
            EXPECT_EQ(tintedLighter(cards.back()), toDark) << "the card kept its old colours";
            sheet->close();
            switchBack();
        }

        // The export sheet with part of its text selected.
        {
            v.shellWithSheets().showExportSheet("{\n  \"schemaVersion\": 1\n}");
            settle();
            QDialog* sheet = v.shell->exportSheet();
            auto* text = sheet->findChild<QPlainTextEdit*>();
            ASSERT_NE(text, nullptr);
            QTextCursor cursor = text->textCursor();
            cursor.setPosition(4);
            cursor.setPosition(18, QTextCursor::KeepAnchor);
            text->setTextCursor(cursor);
            const QString selected = text->textCursor().selectedText();
            EXPECT_TRUE(switchPalette(sheet));
            EXPECT_EQ(text->textCursor().selectedText(), selected);
            sheet->close();
        }
    }
}

// The desktop's colour scheme (the settings portal's) sets the application's
// palette when the platform's is the other brightness, and gives it back.
TEST(Look, TheDesktopsColourSchemeSetsThePaletteAndGivesItBack) {
    const QPalette platform = QApplication::palette();
    ASSERT_FALSE(theme::isDark(platform));
    struct Step {
        ColorSchemePreference preference;
        QPalette platform;
        bool dark;
    };
    const Step steps[] = {
        {ColorSchemePreference::dark, platform, true},
        {ColorSchemePreference::none, platform, false},
        {ColorSchemePreference::light, platform, false},
        {ColorSchemePreference::light, theme::darkPalette(), false},
    };
    for (const Step& step : steps) {
        theme::applyColorScheme(step.preference, step.platform);
        EXPECT_EQ(theme::isDark(QApplication::palette()), step.dark);
        // Text on it is readable.
        const QPalette now = QApplication::palette();
        EXPECT_GE(theme::contrast(now.color(QPalette::WindowText), now.color(QPalette::Window)), 7.0);
        EXPECT_GE(theme::contrast(now.color(QPalette::Text), now.color(QPalette::Base)), 7.0);
    }
    // No preference: the platform's own palette again.
    theme::applyColorScheme(ColorSchemePreference::none, platform);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), platform.color(QPalette::Window));
}

// ---------------------------------------------------------------------------
// Fits its window

TEST(Look, EveryPaneFitsThePlannedWindowAndScrollsInASmallerOne) {
    Views views;
    views.controller->openAppShell();
    QWidget* window = views.controller->appWindow();
    auto* shell = window->findChild<QuorvelAppShellView*>();
    for (const QSize size : {kMainWindowSize, kSettingsWindowSize, window->minimumSize()}) {
        window->resize(size);
        settle();
        for (QuorvelSidebarSection section : kAllSidebarSections) {
            SCOPED_TRACE(std::string(rawValue(section)) + " at " + std::to_string(size.width()) + "x" +
                         std::to_string(size.height()));
            shell->setSelectedSection(section);
            settle();
            QWidget* pane = shell->currentPane();
            auto* scroll = qobject_cast<QScrollArea*>(pane->parentWidget()->parentWidget());
            ASSERT_NE(scroll, nullptr);
            // Never squeezed below what it needs: what has no room scrolls.
            EXPECT_GE(pane->width(), std::min(pane->minimumSizeHint().width(), pane->maximumWidth()));
            if (size != window->minimumSize()) {
                // At a planned size no pane needs to scroll sideways.
                EXPECT_LE(pane->minimumSizeHint().width(), scroll->viewport()->width());
            } else if (pane->minimumSizeHint().width() > scroll->viewport()->width()) {
                EXPECT_GT(scroll->horizontalScrollBar()->maximum(), 0) << "cut off instead of scrolling";
            }
        }
    }
}

// At twice the scale on a 1920x1080 screen, at 1x on 1366x768 and at 1.5x on
// 2560x1440 (each with a panel taking its share), every window opens inside
// the screen's available area, title bar and all, and can be made as small
// as that area.
TEST(Look, WindowsOpenWithinTheAvailableAreaOfSmallAndScaledScreens) {
    struct Screen {
        const char* what;
        QRect available;  // logical pixels
    };
    const Screen screens[] = {
        {"1920x1080 at 2x, a 32 px panel at the top", QRect(0, 16, 960, 524)},
        {"1366x768 at 1x, a 40 px panel at the bottom", QRect(0, 0, 1366, 728)},
        {"2560x1440 at 1.5x, a 48 px panel at the left", QRect(32, 0, 1675, 960)},
        {"800x600, nothing taken", QRect(0, 0, 800, 600)},
    };
    for (const Screen& screen : screens) {
        for (const QSize planned : {kMainWindowSize, kSettingsWindowSize, QSize(560, 700)}) {
            SCOPED_TRACE(std::string(screen.what) + ", planned " + std::to_string(planned.width()) + "x" +
                         std::to_string(planned.height()));
            for (const std::optional<QPoint> centre :
                 {std::optional<QPoint>(), std::optional<QPoint>(screen.available.topLeft()),
                  std::optional<QPoint>(screen.available.bottomRight())}) {
                const QRect window = fittedWindowGeometry(planned, screen.available, centre);
                EXPECT_TRUE(screen.available.contains(window.marginsAdded(kWindowFrameAllowance)))
                    << window.x() << "," << window.y() << " " << window.width() << "x" << window.height();
                EXPECT_EQ(window.size(), planned.boundedTo(screen.available.marginsRemoved(kWindowFrameAllowance).size()));
            }
            // The window can shrink to that area: its minimum fits it.
            EXPECT_TRUE(QRect(screen.available.topLeft(), kShellMinimumSize.grownBy(kWindowFrameAllowance))
                            .intersected(screen.available)
                            .size() == kShellMinimumSize.grownBy(kWindowFrameAllowance));
        }
    }
    // And the real windows on this screen.
    Views views;
    views.controller->openAppShell();
    views.controller->openSettings();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    for (QWidget* w : {views.controller->appWindow(), views.controller->settingsWindow()}) {
        // With the frame the platform gave them once shown (the allowance until then).
        EXPECT_TRUE(area.contains(w->geometry().marginsAdded(WindowFrames::shared().frame())));
        EXPECT_LE(w->minimumWidth() + kWindowFrameAllowance.left() + kWindowFrameAllowance.right(), area.width());
        EXPECT_LE(w->minimumHeight() + kWindowFrameAllowance.top() + kWindowFrameAllowance.bottom(), area.height());
    }
}

// The allowance stands only until the window manager's real frame is known:
// a window that would not fit with it is fitted again once, and the windows
// opened afterwards are fitted with it from the start.
TEST(Look, WindowsFitAgainWithTheWindowManagersRealFrame) {
    const QRect area(0, 0, 1366, 728);  // 1366x768, a 40 px panel at the bottom
    const QMargins tall(4, 62, 4, 4);   // a title bar taller than the allowance
    struct Case {
        const char* what;
        QMargins frame;
        QSize planned;
        bool fitsAgain;
    };
    const Case cases[] = {
        {"a tall title bar pushes the bottom edge out", tall, QSize(940, 700), true},
        {"a tall title bar with room to spare", tall, kMainWindowSize, false},
        {"a thin frame", QMargins(1, 24, 1, 1), QSize(940, 700), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WindowFrames frames;
        QMargins reported;  // what the window manager says: nothing until it manages the window
        auto read = [&](const QWidget*) { return reported; };
        QWidget window(nullptr, Qt::Window);
        placeWindow(&window, c.planned, area, std::nullopt, frames, read);
        const QRect assumed = window.geometry();
        EXPECT_EQ(assumed, fittedWindowGeometry(c.planned, area));
        window.show();
        settle();
        EXPECT_EQ(window.geometry(), assumed) << "moved before the frame was known";
        EXPECT_FALSE(frames.isKnown());

        reported = c.frame;
        window.move(window.pos());  // the window manager places the managed window
        window.update();
        ASSERT_TRUE(test::processEventsUntil([&] { return frames.isKnown(); }));
        settle();
        EXPECT_EQ(frames.frame(), c.frame);
        EXPECT_TRUE(area.contains(window.geometry().marginsAdded(c.frame)))
            << window.geometry().y() << " " << window.geometry().height();
        EXPECT_EQ(window.geometry() != assumed, c.fitsAgain);

        // Once: the user's own move afterwards stands, however far out.
        window.move(area.topLeft() + QPoint(300, 200));
        settle();
        EXPECT_EQ(window.pos(), area.topLeft() + QPoint(300, 200));

        // The next window opens fitted to the frame learnt.
        QWidget next(nullptr, Qt::Window);
        placeWindow(&next, c.planned, area, std::nullopt, frames, read);
        EXPECT_TRUE(area.contains(next.geometry().marginsAdded(c.frame)));
        EXPECT_EQ(next.geometry(), fittedWindowGeometry(c.planned, area, std::nullopt, c.frame));
    }
}

// ---------------------------------------------------------------------------
// Windows come to the front

TEST(Look, OpeningAMinimisedWindowRestoresAndActivatesIt) {
    struct Case {
        const char* name;
        std::function<void(StatusBarController&)> open;
        std::function<QWidget*(StatusBarController&)> window;
    };
    const std::vector<Case> cases = {
        {"Open Quorvel", [](StatusBarController& c) { c.openAppShell(); },
         [](StatusBarController& c) { return c.appWindow(); }},
        {"Settings", [](StatusBarController& c) { c.openSettings(); },
         [](StatusBarController& c) { return c.settingsWindow(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Views views;
        c.open(*views.controller);
        QWidget* window = c.window(*views.controller);
        window->showMinimized();
        settle();
        ASSERT_TRUE(window->windowState() & Qt::WindowMinimized);
        c.open(*views.controller);
        EXPECT_FALSE(window->windowState() & Qt::WindowMinimized);
        EXPECT_TRUE(test::processEventsUntil([&] { return window->isActiveWindow(); }));
    }
}

TEST(Look, ASheetStaysInFrontOfItsWindow) {
    Views views;
    QuorvelAppShellView& shell = views.shellWithSheets();
    shell.setShowingOnboarding(true);
    settle();
    auto* sheet = shell.findChild<QDialog*>(QStringLiteral("onboardingSheet"));
    ASSERT_NE(sheet, nullptr);
    // The window is brought forward again (the tray's "Open Quorvel…").
    StatusBarController::bringToFront(shell.window());
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(test::processEventsUntil([&] { return QApplication::activeWindow() == sheet; }));
}

// ---------------------------------------------------------------------------
// The popover stays on the screen

TEST(Look, PopoverStaysInsideTheScreenWhenItGrows) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect area = screen->availableGeometry();
    struct Case {
        const char* name;
        QRect icon;
    };
    const std::vector<Case> cases = {
        {"top panel", QRect(area.right() - 40, area.top(), 24, 24)},
        {"bottom panel", QRect(area.right() - 40, area.bottom() - 23, 24, 24)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSource source;
        QWidget* grower = nullptr;
        StatusBarController::Environment env;
        env.isTrayAvailable = [] { return true; };
        env.trayIconGeometry = [&] { return std::optional<QRect>(c.icon); };
        env.makePopoverContent = [&] {
            auto* content = new QWidget;
            content->setFixedWidth(360);
            auto* layout = new QVBoxLayout(content);
            grower = new QWidget(content);
            grower->setMinimumHeight(200);
            layout->addWidget(grower);
            return content;
        };
        StatusBarController controller(source, env);
        controller.setup();
        controller.togglePopover();
        settle();
        QWidget* popover = controller.popover();
        EXPECT_TRUE(area.contains(popover->geometry()));
        // Rows expand far past the screen's height.
        grower->setMinimumHeight(area.height() * 2);
        EXPECT_TRUE(test::processEventsUntil([&] { return popover->height() > 300; }));
        settle();
        EXPECT_TRUE(area.contains(popover->geometry())) << popover->geometry().y() << "+" << popover->height();
        auto* scroll = popover->findChild<QScrollArea*>();
        ASSERT_NE(scroll, nullptr);
        EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
        // And shrink back: the popover follows.
        grower->setMinimumHeight(100);
        EXPECT_TRUE(test::processEventsUntil([&] { return popover->height() < 300; }));
        EXPECT_TRUE(area.contains(popover->geometry()));
    }
}

// ---------------------------------------------------------------------------
// Keyboard and accessibility

namespace {

std::vector<QWidget*> tabChain(QWidget* start) {
    std::vector<QWidget*> out;
    QWidget* w = start;
    for (int i = 0; i < 500; ++i) {
        w = w->nextInFocusChain();
        if (w == start) break;
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(start->window()) && w->isEnabled()) out.push_back(w);
    }
    return out;
}

bool contains(const std::vector<QWidget*>& list, const QWidget* w) {
    return std::find(list.begin(), list.end(), w) != list.end();
}

QString accessibleName(QWidget* w) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
    return iface ? iface->text(QAccessible::Name) : QString();
}

// The tool tip a pointer resting on the widget is shown, or none.
QString hoverTip(QWidget* w) {
    QToolTip::hideText();
    EXPECT_TRUE(test::processEventsUntil([] { return !QToolTip::isVisible(); }));
    const QPoint at = w->rect().center();
    QHelpEvent help(QEvent::ToolTip, at, w->mapToGlobal(at));
    QCoreApplication::sendEvent(w, &help);
    const QString shown = QToolTip::isVisible() ? QToolTip::text() : QString();
    QToolTip::hideText();
    return shown;
}

QAccessible::Role accessibleRole(QWidget* w) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
    return iface ? iface->role() : QAccessible::NoRole;
}

} // namespace

TEST(Look, PopoverSwitchAndRowsWorkFromTheKeyboard) {
    Views views;
    QWidget* popover = openPopover(views);
    auto* content = popover->findChild<MenuBarContentView*>();
    ASSERT_NE(content, nullptr);
    QWidget* masterSwitch = content->masterSwitch();
    const std::vector<QWidget*> chain = tabChain(masterSwitch);
    EXPECT_TRUE(contains(chain, content->openButton()));
    ASSERT_EQ(content->familyRows().size(), 2u);
    for (FamilyRowView* row : content->familyRows()) {
        SCOPED_TRACE(row->presentation().name.toStdString());
        EXPECT_TRUE(contains(chain, row->summary()));
        EXPECT_EQ(accessibleRole(row->summary()), QAccessible::Button);
        EXPECT_TRUE(accessibleName(row->summary()).contains(row->presentation().name));
    }
    // Tab goes from the switch to the rows in their order, and the footer comes last.
    ASSERT_GE(chain.size(), 3u);
    EXPECT_EQ(chain[0], content->familyRows()[0]->summary());
    EXPECT_EQ(chain[1], content->familyRows()[1]->summary());
    EXPECT_EQ(chain[chain.size() - 2], content->settingsButton());
    EXPECT_EQ(chain.back(), content->quitButton());
    EXPECT_EQ(accessibleName(masterSwitch), QStringLiteral("Master switch"));
    EXPECT_EQ(accessibleRole(masterSwitch), QAccessible::CheckBox);

    // Space flips the switch and opens a row; the opened row keeps the focus.
    const bool was = views.source.store.masterEnabled();
    masterSwitch->setFocus();
    QTest::keyClick(masterSwitch, Qt::Key_Space);
    EXPECT_EQ(views.source.store.masterEnabled(), !was);
    QWidget* summary = content->familyRows().front()->summary();
    summary->setFocus();
    QTest::keyClick(summary, Qt::Key_Space);
    settle();
    EXPECT_EQ(content->expandedFamilyIds().count("claude"), 1u);
    EXPECT_EQ(popover->focusWidget(), content->familyRows().front()->summary());
    QTest::keyClick(content->familyRows().front()->summary(), Qt::Key_Return);
    settle();
    EXPECT_EQ(content->expandedFamilyIds().count("claude"), 0u);

    // A click on a row: the row drawn anew has the focus, shown on screen.
    popover->activateWindow();
    ASSERT_TRUE(test::processEventsUntil([&] { return popover->isActiveWindow(); }));
    QWidget* second = content->familyRows()[1]->summary();
    QTest::mouseClick(second, Qt::LeftButton);
    settle();
    EXPECT_EQ(content->expandedFamilyIds().count("codex"), 1u);
    QWidget* redrawn = content->familyRows()[1]->summary();
    EXPECT_EQ(QApplication::focusWidget(), redrawn);
    EXPECT_TRUE(redrawn->isVisible());
    EXPECT_TRUE(redrawn->hasFocus());
}

TEST(Look, EveryControlOfTheWindowHasANameAndTakesFocus) {
    Views views;
    for (const ViewCase& c : everyView()) {
        if (c.name.rfind("window", 0) != 0 && c.name != "settings window") continue;
        SCOPED_TRACE(c.name);
        QWidget* window = c.open(views);
        auto* sidebar = window->findChild<QListWidget*>(QStringLiteral("sidebar"));
        if (sidebar) {
            EXPECT_TRUE(sidebar->focusPolicy() & Qt::TabFocus);
            EXPECT_FALSE(accessibleName(sidebar).isEmpty());
        }
        auto* shell = window->findChild<QuorvelAppShellView*>();
        QWidget* pane = shell ? shell->currentPane() : window;
        const std::vector<QWidget*> chain = tabChain(window);
        // Every Tab stop shows that it has the focus: no bare scroll area in the chain.
        for (QWidget* w : chain)
            EXPECT_TRUE(!qobject_cast<QAbstractScrollArea*>(w) || w == sidebar) << w->metaObject()->className();
        for (QWidget* w : pane->findChildren<QWidget*>()) {
            if (!w->isVisibleTo(window)) continue;
            const bool interactive = qobject_cast<QAbstractButton*>(w) || qobject_cast<QSlider*>(w);
            if (!interactive) continue;
            SCOPED_TRACE(w->metaObject()->className() + std::string(" ") + w->objectName().toStdString());
            EXPECT_FALSE(accessibleName(w).trimmed().isEmpty());
            if (w->isEnabled() && (qobject_cast<kit::ToggleSwitch*>(w) || qobject_cast<QSlider*>(w))) {
                EXPECT_TRUE(contains(chain, w));
            }
        }
    }
}

namespace {

// Pixels of the accent colour (against the palette a control is drawn in).
int accentPixels(QWidget* w) {
    const QImage image = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QColor accent = kit::focusRingColour(kit::contextPalette(w));
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c(image.pixel(x, y));
            if (std::abs(c.red() - accent.red()) + std::abs(c.green() - accent.green()) +
                    std::abs(c.blue() - accent.blue()) < 60)
                ++n;
        }
    return n;
}

} // namespace

// Every custom control draws the kit's ring when it has the keyboard focus,
// seen on its rendering: accent pixels that were not there before, or (on an
// accent-filled button) a ring of the background inside its edge.
TEST(Look, EveryCustomControlDrawsAFocusRing) {
    struct Control {
        std::string name;
        std::function<QWidget*(Views&)> find;
    };
    const auto inPopover = [](std::function<QWidget*(MenuBarContentView*)> pick) {
        return [pick](Views& v) { return pick(openPopover(v)->findChild<MenuBarContentView*>()); };
    };
    const auto inOnboarding = [](bool getStarted) {
        return [getStarted](Views& v) -> QWidget* {
            v.shellWithSheets().setShowingOnboarding(true);
            QDialog* sheet = nullptr;
            test::processEventsUntil([&] { return (sheet = v.shell->findChild<QDialog*>("onboardingSheet")) != nullptr; });
            auto* view = sheet->findChild<OnboardingView*>();
            return getStarted ? view->getStartedButton() : view->verifyButton();
        };
    };
    const std::vector<Control> controls = {
        {"popover switch", inPopover([](MenuBarContentView* c) { return c->masterSwitch(); })},
        {"popover row", inPopover([](MenuBarContentView* c) { return c->familyRows().front()->summary(); })},
        {"popover row, expanded", inPopover([](MenuBarContentView* c) {
             c->toggleFamily("claude");
             settle();
             return c->familyRows().front()->summary();
         })},
        {"Open Quorvel", inPopover([](MenuBarContentView* c) { return c->openButton(); })},
        {"Settings", inPopover([](MenuBarContentView* c) { return c->settingsButton(); })},
        {"Quit", inPopover([](MenuBarContentView* c) { return c->quitButton(); })},
        {"Pause 30m", inPopover([](MenuBarContentView* c) { return c->pause30Button(); })},
        {"Verify Socket Connection", inOnboarding(false)},
        {"Get Started", inOnboarding(true)},
        {"export sheet's Done", [](Views& v) -> QWidget* {
             v.shellWithSheets().showExportSheet("{}");
             settle();
             return v.shell->exportSheet()->findChild<QPushButton*>("doneButton");
         }},
    };
    for (bool dark : {false, true}) {
        AppPalette palette(dark);
        for (const Control& c : controls) {
            SCOPED_TRACE((dark ? "dark: " : "light: ") + c.name);
            Views views;
            QWidget* control = c.find(views);
            ASSERT_NE(control, nullptr);
            QWidget* window = control->window();
            window->activateWindow();
            ASSERT_TRUE(test::processEventsUntil([&] { return window->isActiveWindow(); }));
            control->clearFocus();
            window->setFocus();
            settle();
            ASSERT_FALSE(control->hasFocus());
            const QImage unfocused = control->grab().toImage();
            const int before = accentPixels(control);
            kit::setFocusVisible(true);  // as after a key press
            control->setFocus(Qt::TabFocusReason);
            settle();
            ASSERT_TRUE(control->hasFocus());
            const QImage focused = control->grab().toImage();
            EXPECT_NE(unfocused, focused);
            // A ring around the control, or a line of the background inside the edge of a filled one.
            const int ringLength = control->width() + control->height();
            // The window's background (a filled button's own palette has its fill there).
            const QColor background = window->palette().color(QPalette::Window);
            int insideLine = 0;
            for (int x = 4; x < focused.width() - 4; ++x) {
                const QColor c(focused.pixel(x, 2));
                if (std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                        std::abs(c.blue() - background.blue()) < 60 &&
                    QColor(unfocused.pixel(x, 2)) != c)
                    ++insideLine;
            }
            EXPECT_TRUE(accentPixels(control) - before >= ringLength || insideLine >= focused.width() / 2)
                << "accent pixels " << before << " -> " << accentPixels(control) << ", inner line " << insideLine;
        }
    }
}

namespace {

// Where a Tab stop is drawn, in the coordinates of `in`: the sidebar's current row for the sidebar.
QRect drawnAt(QWidget* w, QWidget* in) {
    if (auto* list = qobject_cast<QListWidget*>(w); list && list->currentItem()) {
        const QRect row = list->visualItemRect(list->currentItem());
        return QRect(list->viewport()->mapTo(in, row.topLeft()), row.size());
    }
    return QRect(w->mapTo(in, QPoint(0, 0)), w->size());
}

// Reading order: a stop on the same line (their middles within half a
// height) further right, or one further down.
bool readsBefore(const QRect& a, const QRect& b) {
    if (std::abs(a.center().y() - b.center().y()) <= std::max(a.height(), b.height()) / 2)
        return a.center().x() < b.center().x();
    return a.center().y() < b.center().y();
}

// Pixels that change clearly between two renderings within 3 pixels inside
// the edge of `ring`: a focus ring, whatever it is drawn over.
int ringChange(const QImage& focused, const QImage& unfocused, const QRect& ring) {
    int n = 0;
    const qreal ratio = focused.devicePixelRatio();
    for (int y = ring.top(); y <= ring.bottom(); ++y)
        for (int x = ring.left(); x <= ring.right(); ++x) {
            const int edge = std::min({x - ring.left(), ring.right() - x, y - ring.top(), ring.bottom() - y});
            if (edge > 3) continue;
            const QPoint at = QPoint(x, y) * ratio;
            if (!focused.rect().contains(at)) continue;
            const QColor a(focused.pixel(at)), b(unfocused.pixel(at));
            if (std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) > 60) ++n;
        }
    return n;
}

} // namespace

// Tab through every window as a user does: every stop shows the kit's ring
// (and only the focused one), and the stops come in reading order, the
// sidebar first and then the pane's controls from top to bottom.
TEST(Look, EveryTabStopOfEveryWindowShowsTheRingInReadingOrder) {
    forEveryViewOnBothPalettes([](QWidget* window, bool, const std::string&) {
        window->activateWindow();
        ASSERT_TRUE(test::processEventsUntil([&] { return window->isActiveWindow() && fadesFinished(window); }));
        const std::vector<QWidget*> chain = tabChain(window);
        if (chain.empty()) return;
        QWidget* sidebar = window->findChild<QListWidget*>(QStringLiteral("sidebar"));
        auto* shell = window->findChild<QuorvelAppShellView*>();
        QWidget* pane = shell ? shell->currentPane() : window;
        // Start before the first stop, then Tab round the whole chain once.
        chain.front()->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(window->focusWidget() ? window->focusWidget() : window, Qt::Key_Backtab);
        settle();
        std::vector<QWidget*> visited;
        for (size_t i = 0; i < chain.size(); ++i) {
            QWidget* from = QApplication::focusWidget();
            ASSERT_NE(from, nullptr);
            QTest::keyClick(from, Qt::Key_Tab);
            settle();
            QWidget* now = QApplication::focusWidget();
            ASSERT_NE(now, nullptr);
            visited.push_back(now);
            SCOPED_TRACE(std::string(now->metaObject()->className()) + " " + now->objectName().toStdString() + " \"" +
                         accessibleName(now).toStdString() + "\"");
            ASSERT_TRUE(kit::focusVisible());
            const QImage focused = now->grab().toImage().convertToFormat(QImage::Format_RGB32);
            now->clearFocus();
            settle();
            const QImage unfocused = now->grab().toImage().convertToFormat(QImage::Format_RGB32);
            now->setFocus(Qt::TabFocusReason);
            settle();
            // The ring goes round the stop (the sidebar: round its current row; a text view: its view).
            QRect ring = now == sidebar ? drawnAt(now, now) : now->rect();
            if (auto* area = qobject_cast<QAbstractScrollArea*>(now); area && now != sidebar)
                ring = area->viewport()->geometry();
            EXPECT_GE(ringChange(focused, unfocused, ring), ring.width() + ring.height())
                << "ring pixels " << ringChange(focused, unfocused, ring) << " round " << ring.width() << "x"
                << ring.height();
        }
        // Every stop reached once; from the sidebar on, the pane's stops in reading order.
        EXPECT_EQ(std::set<QWidget*>(visited.begin(), visited.end()).size(), chain.size());
        if (const auto at = std::find(visited.begin(), visited.end(), sidebar); at != visited.end())
            std::rotate(visited.begin(), at, visited.end());
        std::vector<QWidget*> inPane;
        for (QWidget* w : visited)
            if (w != sidebar && pane->isAncestorOf(w)) inPane.push_back(w);
        if (sidebar) {
            ASSERT_EQ(visited.front(), sidebar);
            // The sidebar's column (its Quit command) first, then the whole pane in one run.
            const auto first = std::find(visited.begin(), visited.end(), inPane.empty() ? nullptr : inPane.front());
            if (!inPane.empty()) {
                EXPECT_TRUE(std::equal(inPane.begin(), inPane.end(), first)) << "the pane's stops come in one run";
            }
            for (auto w = visited.begin(); w != first; ++w)
                EXPECT_TRUE((*w)->parentWidget() == sidebar->parentWidget() || *w == sidebar)
                    << (*w)->objectName().toStdString() << " between the sidebar and the pane";
        }
        for (size_t i = 1; i < inPane.size(); ++i) {
            // Stops of the chain start again at the top after the last; in between, reading order.
            const QRect a = drawnAt(inPane[i - 1], pane), b = drawnAt(inPane[i], pane);
            EXPECT_TRUE(readsBefore(a, b)) << inPane[i - 1]->objectName().toStdString() << " "
                                           << accessibleName(inPane[i - 1]).toStdString() << " at (" << a.x()
                                           << "," << a.y() << ") before " << inPane[i]->objectName().toStdString()
                                           << " " << accessibleName(inPane[i]).toStdString() << " at (" << b.x()
                                           << "," << b.y() << ")";
        }
    });
}

// A press of the mouse shows no ring, on the control pressed nor on the one
// the focus moves to when that control goes away (Pause hides itself and
// Resume shows); the next key brings the ring back.
TEST(Look, NoFocusRingAfterTheMouse) {
    Views views;
    QWidget* popover = openPopover(views);
    auto* content = popover->findChild<MenuBarContentView*>();
    popover->activateWindow();
    ASSERT_TRUE(test::processEventsUntil([&] { return popover->isActiveWindow(); }));
    for (QPushButton* pressed : {content->pause30Button(), content->resumeButton()}) {
        SCOPED_TRACE(pressed->objectName().toStdString() + " " + pressed->text().toStdString());
        if (pressed == content->resumeButton()) views.source.store.setPauseUntil(kNow + 1800.0), content->refresh();
        settle();
        ASSERT_TRUE(pressed->isVisible());
        QTest::keyClick(popover, Qt::Key_Shift);  // the keyboard was used before
        ASSERT_TRUE(kit::focusVisible());
        QTest::mouseClick(pressed, Qt::LeftButton);
        if (pressed == content->pause30Button()) views.source.store.setPauseUntil(kNow + 1800.0);
        else views.source.store.setPauseUntil(std::nullopt);
        content->refresh();
        settle();
        EXPECT_FALSE(kit::focusVisible());
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        // What the focused control looks like is what it looks like without the focus.
        const QImage shown = focus->grab().toImage().convertToFormat(QImage::Format_RGB32);
        focus->clearFocus();
        settle();
        EXPECT_LT(ringChange(shown, focus->grab().toImage().convertToFormat(QImage::Format_RGB32), focus->rect()), 4)
            << focus->metaObject()->className() << " " << focus->objectName().toStdString() << " shows a ring";
        focus->setFocus(Qt::MouseFocusReason);
        settle();
        for (QWidget* w : content->findChildren<QWidget*>())
            if (w->isVisible() && w->hasFocus()) {
                EXPECT_FALSE(kit::showsFocusRing(w));
            }
        QTest::keyClick(focus, Qt::Key_Tab);
        settle();
        EXPECT_TRUE(kit::focusVisible());
        EXPECT_TRUE(kit::showsFocusRing(QApplication::focusWidget()));
    }
}

// Every filled button carries its text at 4.5:1 and every control stands out
// at 3:1 (a switch's track either way, a slider's track and handle, the focus
// ring), measured on the rendered pixels against the window, on a light and a
// dark palette.
TEST(Look, FilledButtonsAndControlsStandOutOnEveryPalette) {
    auto windowColour = [](QWidget* w) { return kit::contextPalette(w).color(QPalette::Window); };
    auto pixel = [](QWidget* w, QPoint at) {
        const QImage image = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
        return QColor(image.pixel(at * image.devicePixelRatio()));
    };
    for (bool dark : {false, true}) {
        AppPalette palette(dark);
        SCOPED_TRACE(dark ? "dark" : "light");
        Views views;
        // The popover's one filled button, while paused.
        views.source.store.setPauseUntil(kNow + 1800.0);
        QWidget* popover = openPopover(views);
        auto* content = popover->findChild<MenuBarContentView*>();
        QPushButton* resume = content->resumeButton();
        ASSERT_TRUE(resume->isVisible());
        const QImage image = popover->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const InkOnBackground found =
            inkOnBackground(image, QRect(resume->mapTo(popover, QPoint(6, 3)), resume->size() - QSize(12, 6)));
        EXPECT_GE(found.ratio, 4.5) << "\"Resume Protection\": " << found.ink.name().toStdString() << " on "
                                    << found.background.name().toStdString();
        EXPECT_GE(theme::contrast(found.ink, found.background), 4.5);
        // The popover's switch, on and off.
        PopoverSwitch* master = content->masterSwitch();
        for (bool on : {true, false}) {
            SCOPED_TRACE(on ? "switch on" : "switch off");
            master->setOn(on);
            settle();
            const QColor track = pixel(master, on ? QPoint(7, master->height() / 2) : QPoint(master->width() - 7, master->height() / 2));
            EXPECT_GE(theme::contrast(track, windowColour(master)), 3.0) << track.name().toStdString();
            // The knob on it.
            const QPoint knob = on ? QPoint(master->width() - 5 - (master->height() - 10) / 2, master->height() / 2)
                                   : QPoint(5 + (master->height() - 10) / 2, master->height() / 2);
            EXPECT_GE(theme::contrast(pixel(master, knob), track), 3.0);
        }
        // The sliders of the Power & Safety pane: track and handle.
        QWidget* window = openSection(views, QuorvelSidebarSection::power);
        for (QSlider* slider : window->findChildren<QSlider*>()) {
            SCOPED_TRACE(accessibleName(slider).toStdString());
            slider->setValue(slider->minimum());
            settle();
            QStyleOptionSlider option;
            option.initFrom(slider);
            option.orientation = slider->orientation();
            option.minimum = slider->minimum();
            option.maximum = slider->maximum();
            option.sliderPosition = option.sliderValue = slider->value();
            const QRect handle = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
            const QColor handleColour = pixel(slider, handle.center());
            const QColor track = pixel(slider, QPoint(slider->width() - 10, handle.center().y()));
            EXPECT_GE(theme::contrast(track, windowColour(slider)), 3.0) << "track " << track.name().toStdString();
            EXPECT_GE(theme::contrast(handleColour, windowColour(slider)), 3.0) << "handle " << handleColour.name().toStdString();
        }
        // The ring itself.
        EXPECT_GE(theme::contrast(kit::focusRingColour(kit::contextPalette(window)), windowColour(window)), 3.0);
    }
}

// The Agents pane's "Working" pill carries its text at 4.5:1 on its own tinted
// fill, and a budget bar's empty part stands out at 3:1 from the panel it is
// drawn on, measured on the rendered pixels on a light and a dark palette.
TEST(Look, PillsAndBudgetBarsStandOutOnEveryPalette) {
    for (bool dark : {false, true}) {
        AppPalette palette(dark);
        SCOPED_TRACE(dark ? "dark" : "light");
        FakeSource source;
        test::FakeViewServices fakes;
        AgentSession working;
        working.id = "w";
        working.agentType = AgentType::claude;
        working.state = AgentState::working;
        fakes.sessions.list = {working};
        fakes.usage.reports.emplace(
            AgentType::claude,
            ProviderBudgetReport(AgentType::claude, std::nullopt, std::string("claude-sonnet-4"),
                                 BudgetMetric<ContextBudget>::known(ContextBudget(200000, 150000), 1.0, "log"),
                                 BudgetMetric<AccountQuotaBudget>::unavailable("none"), UsageMetrics{},
                                 CostBudget(0.42, true), std::nullopt, Date::fromSecondsSince1970(1.7e9), "test"));
        QWidget window(nullptr, Qt::Window);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* shell = new QuorvelAppShellView(QuorvelSidebarSection::agents, source, fakes.views(), &window);
        layout->addWidget(shell);
        window.resize(kMainWindowSize);
        window.show();
        settle();

        QLabel* pill = nullptr;
        for (QLabel* badge : window.findChildren<QLabel*>(QStringLiteral("agentBadge")))
            if (badge->text() == QLatin1String("Working")) pill = badge;
        ASSERT_NE(pill, nullptr);
        QImage image = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        // Inside the capsule's rounded ends.
        const QRect inside = QRect(pill->mapTo(&window, QPoint(0, 0)), pill->size()).adjusted(6, 2, -6, -2);
        const InkOnBackground text = inkOnBackground(image, inside);
        EXPECT_GE(text.ratio, 4.5) << "\"Working\": " << text.ink.name().toStdString() << " on "
                                   << text.background.name().toStdString();

        shell->setSelectedSection(QuorvelSidebarSection::budget);
        settle();
        QProgressBar* bar = nullptr;
        for (QProgressBar* b : window.findChildren<QProgressBar*>(QStringLiteral("budgetBar")))
            if (b->isVisible() && b->value() < b->maximum() * 9 / 10) bar = b;
        ASSERT_NE(bar, nullptr);
        image = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QColor track(image.pixel(bar->mapTo(&window, QPoint(bar->width() - 4, bar->height() / 2))));
        QWidget* panel = bar->parentWidget();
        const QColor under = inkOnBackground(image, QRect(panel->mapTo(&window, QPoint(0, 0)), panel->size())).background;
        EXPECT_GE(theme::contrast(track, under), 3.0) << track.name().toStdString() << " on " << under.name().toStdString();
    }
}

// ---------------------------------------------------------------------------
// Tray glyph on any panel

TEST(Look, TrayGlyphIsLegibleOnLightAndDarkPanels) {
    const QColor panels[] = {QColor(0xf6, 0xf5, 0xf4), QColor(0xd0, 0xd0, 0xd0), QColor(0x24, 0x24, 0x24), Qt::black};
    for (bool dark : {false, true}) {
        AppPalette palette(dark);
        QuorvelBlobGlyphRenderer renderer;
        for (const QColor& panel : panels) {
            SCOPED_TRACE(std::string(dark ? "dark app, panel " : "light app, panel ") + panel.name().toStdString());
            const QImage glyph = renderer.createStatusIcon(QuorvelVisualState::idle, 0, 0, false)
                                     .pixmap(QSize(40, 18), 2.0)
                                     .toImage()
                                     .convertToFormat(QImage::Format_ARGB32);
            // Drawn on the panel: enough of the glyph stands out clearly.
            int covered = 0, clear = 0;
            for (int y = 0; y < glyph.height(); ++y)
                for (int x = 0; x < glyph.width(); ++x) {
                    const QColor px = glyph.pixelColor(x, y);
                    if (px.alpha() < 128) continue;
                    ++covered;
                    if (theme::contrast(theme::over(px, panel), panel) >= 4.5) ++clear;
                }
            ASSERT_GT(covered, 20);
            EXPECT_GE(clear * 4, covered) << clear << " of " << covered;
        }
    }
}

// ---------------------------------------------------------------------------
// Symbols and texts

TEST(Look, EverySymbolTheViewsAskForIsBundled) {
    std::vector<std::string> names;
    for (QuorvelSidebarSection s : kAllSidebarSections) names.push_back(sidebarRowModel(s, s).icon);
    for (AgentType t : kAllAgentTypes) names.push_back(AgentIconResolver::symbolName(t).toStdString());
    for (const char* name : {"bolt.fill", "battery.25", "battery.100", "powerplug.fill", "chart.bar.xaxis", "play.fill",
                             "chevron.down", "chevron.right", "macwindow", "checkmark.circle.fill"})
        names.push_back(name);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(AgentIconResolver::symbolImage(QString::fromStdString(name), 16).isNull());
    }
    // Everything a view asked for while it was shown.
    for (const ViewCase& c : everyView()) {
        Views views;
        c.open(views)->grab();
    }
    EXPECT_EQ(kit::missingSymbols(), std::set<std::string>{});
}

TEST(Look, TextsNameThisComputerAndThePanel) {
    const std::vector<std::pair<std::string, std::string>> unwanted = {
        {"this Mac", "names the Mac"}, {"menu bar", "no menu bar here"}, {"Menu Bar", "no menu bar here"},
        {"System Settings", "no System Settings here"}};
    for (const ViewCase& c : everyView()) {
        SCOPED_TRACE(c.name);
        Views views;
        QWidget* window = c.open(views);
        for (QWidget* w : window->findChildren<QWidget*>()) {
            QString text;
            if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
            if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
            for (const auto& [phrase, why] : unwanted)
                EXPECT_FALSE(text.contains(QString::fromStdString(phrase))) << why << ": " << text.toStdString();
        }
    }
}

#include "LookTests.moc"

namespace {

// Every interface below `iface`, depth first.
void descendants(QAccessibleInterface* iface, std::vector<QAccessibleInterface*>& out, int depth = 0) {
    if (!iface || depth > 40) return;
    for (int i = 0; i < iface->childCount(); ++i) {
        QAccessibleInterface* child = iface->child(i);
        if (!child) continue;
        out.push_back(child);
        descendants(child, out, depth + 1);
    }
}

} // namespace

// What a screen reader finds: the open popover among the application's
// windows, named, with its rows; the main window as a window; the onboarding
// sheet named; sliders telling the value shown beside them.
TEST(Look, AssistiveTechnologiesFindEveryWindowAndValue) {
    kit::installAccessibility();
    Views views;
    QWidget* popover = openPopover(views);
    QAccessibleInterface* app = QAccessible::queryAccessibleInterface(qApp);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->role(), QAccessible::Application);
    QAccessibleInterface* shownPopover = nullptr;
    for (int i = 0; i < app->childCount(); ++i)
        if (app->child(i) && app->child(i)->object() == popover) shownPopover = app->child(i);
    ASSERT_NE(shownPopover, nullptr) << "the open popover is not among the application's windows";
    EXPECT_EQ(shownPopover->text(QAccessible::Name), QStringLiteral("Quorvel"));
    std::vector<QAccessibleInterface*> inside;
    descendants(shownPopover, inside);
    // Pictures are read only where they say something: no symbol's file name, no unnamed picture.
    for (QAccessibleInterface* i : inside) {
        SCOPED_TRACE(i->text(QAccessible::Name).toStdString());
        EXPECT_FALSE(i->text(QAccessible::Name).contains(QLatin1Char('.')) && i->role() != QAccessible::StaticText &&
                     i->role() != QAccessible::Button);
        if ((i->role() == QAccessible::Graphic || i->role() == QAccessible::Client) && !i->state().invisible &&
            i->object() && qobject_cast<SymbolView*>(i->object()))
            ADD_FAILURE() << "a symbol is read out";
        if (auto* label = qobject_cast<QLabel*>(i->object()); label && label->text().isEmpty() && !label->pixmap().isNull()) {
            EXPECT_TRUE(i->state().invisible) << "an unnamed picture is read out";
        }
    }
    // A row that opens is expandable, and says whether it is open.
    auto* content = popover->findChild<MenuBarContentView*>();
    QAccessibleInterface* row = QAccessible::queryAccessibleInterface(content->familyRows().front()->summary());
    EXPECT_TRUE(row->state().expandable);
    EXPECT_FALSE(row->state().expanded);
    EXPECT_TRUE(row->actionInterface() && row->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    content->toggleFamily("claude");
    settle();
    row = QAccessible::queryAccessibleInterface(content->familyRows().front()->summary());
    EXPECT_TRUE(row->state().expandable);
    EXPECT_TRUE(row->state().expanded);
    for (const AgentFamilyPresentation& family : views.source.families) {
        const QString name = QString::fromStdString(family.displayName);
        SCOPED_TRACE(family.displayName);
        EXPECT_TRUE(std::any_of(inside.begin(), inside.end(), [&](QAccessibleInterface* i) {
            return i->role() == QAccessible::Button && i->text(QAccessible::Name).startsWith(name);
        }));
    }

    QWidget* window = openSection(views, QuorvelSidebarSection::power);
    EXPECT_EQ(accessibleRole(window), QAccessible::Window);
    EXPECT_FALSE(accessibleName(window).isEmpty());
    auto* slider = window->findChild<QSlider*>();
    ASSERT_NE(slider, nullptr);
    views.source.store.setBatteryFloorPercent(15);
    settle();
    QAccessibleInterface* sliderIface = QAccessible::queryAccessibleInterface(slider);
    ASSERT_NE(sliderIface, nullptr);
    ASSERT_NE(sliderIface->valueInterface(), nullptr);
    EXPECT_EQ(sliderIface->text(QAccessible::Value), QStringLiteral("15%"));
    EXPECT_EQ(sliderIface->valueInterface()->currentValue().toDouble(), 15.0);
    EXPECT_EQ(sliderIface->valueInterface()->minimumValue().toDouble(), 5.0);
    sliderIface->valueInterface()->setCurrentValue(25.0);
    EXPECT_EQ(views.source.store.batteryFloorPercent(), 25);

    views.shellWithSheets().setShowingOnboarding(true);
    QDialog* sheet = nullptr;
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return (sheet = views.shell->findChild<QDialog*>(QStringLiteral("onboardingSheet"))) != nullptr; }));
    EXPECT_EQ(accessibleName(sheet), QStringLiteral("Welcome to Quorvel"));
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(sheet)->state().modal);
    EXPECT_EQ(accessibleRole(sheet), QAccessible::Dialog);
    // It opens on "Get Started": Return goes on, not the health check scrolled out of sight.
    auto* onboarding = sheet->findChild<OnboardingView*>();
    ASSERT_TRUE(test::processEventsUntil([&] { return onboarding->getStartedButton()->hasFocus(); }));
    EXPECT_TRUE(onboarding->getStartedButton()->isDefault());

    // The Agents pane's setup buttons: one on each card, each named for its agent.
    QWidget* agents = openSection(views, QuorvelSidebarSection::agents);
    std::set<QString> names;
    for (QWidget* setup : agents->findChildren<QWidget*>(QStringLiteral("setupButton"))) {
        const QString name = accessibleName(setup);
        EXPECT_TRUE(name.startsWith(QStringLiteral("View Manual Setup Instructions"))) << name.toStdString();
        names.insert(name);
    }
    EXPECT_GE(names.size(), 2u);
    EXPECT_EQ(names.size(), size_t(agents->findChildren<QWidget*>(QStringLiteral("setupButton")).size()));
}

// A one-line label with less room than its text shows the start of the text
// and an ellipsis, never letters cut in the middle; its whole text stays its
// name and becomes its tool tip. A label that fits is drawn as it is.
TEST(Look, OneLineLabelsThatDoNotFitEndInAnEllipsis) {
    const QString reason = QStringLiteral("Battery level below safety cutoff");
    struct Case {
        const char* name;
        int width;
        bool cut;
    };
    for (const Case& c : {Case{"wide", 600, false}, Case{"narrow", 120, true}}) {
        SCOPED_TRACE(c.name);
        QWidget window;
        window.setFixedWidth(c.width);
        auto* layout = new QVBoxLayout(&window);
        auto* label = kit::label(&window, kit::pxFont(13), PaletteColor::primary, 1.0, reason);
        layout->addWidget(label);
        window.show();
        settle();
        ASSERT_LE(label->width(), c.width);
        // Beside it in the same window, a plain label with the whole text: the
        // same drawing when the text fits, and not the same (that one is cut
        // mid-letter) when it does not.
        auto* plain = new QLabel(reason, &window);
        plain->setFont(label->font());
        plain->setPalette(label->palette());
        plain->setForegroundRole(QPalette::WindowText);
        plain->setAlignment(label->alignment());
        layout->addWidget(plain);
        settle();
        plain->setFixedSize(label->size());
        settle();
        EXPECT_EQ(label->grab().toImage() == plain->grab().toImage(), !c.cut);
        if (c.cut) {
            const QString shown = label->fontMetrics().elidedText(reason, Qt::ElideRight, label->contentsRect().width());
            EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
            EXPECT_GT(shown.size(), 3);
        }
        EXPECT_EQ(label->text(), reason);
        EXPECT_EQ(accessibleName(label), reason);
        EXPECT_EQ(hoverTip(label), c.cut ? reason : QString());
    }
}

// A label whose text changes while its width stays: the tip shown is the new
// whole text while it is cut, and none once it fits.
TEST(Look, CutLabelsShowTheirCurrentTextAsToolTip) {
    const QString cutA = QStringLiteral("Battery level below safety cutoff");
    const QString cutB = QStringLiteral("Thermal state above safety threshold");
    const QString fits = QStringLiteral("Ready");
    QWidget window;
    auto* label = kit::label(&window, kit::pxFont(13), PaletteColor::primary, 1.0, fits);
    label->setFixedWidth(120);
    window.show();
    settle();
    struct Step {
        const QString& text;
        QString tip;
    };
    for (const Step& step : {Step{fits, QString()}, Step{cutA, cutA}, Step{cutB, cutB}, Step{fits, QString()}}) {
        SCOPED_TRACE(step.text.toStdString());
        label->setText(step.text);
        settle();
        ASSERT_EQ(label->width(), 120);
        EXPECT_EQ(hoverTip(label).toStdString(), step.tip.toStdString());
        EXPECT_EQ(accessibleName(label), step.text);
    }
}

// A picture is either named for a screen reader or hidden from it: the agents'
// icons, the cards' symbols and the chosen-mascot check are decorations
// beside the text that says what they show.
TEST(Look, EveryPictureIsNamedOrHiddenFromScreenReaders) {
    kit::installAccessibility();
    std::vector<ViewCase> cases = everyView();
    // The Overview and Agents panes with agents at work show their icons.
    for (QuorvelSidebarSection section : {QuorvelSidebarSection::overview, QuorvelSidebarSection::agents})
        cases.push_back({"window with agents: " + std::string(rawValue(section)), [section](Views& v) {
                             AgentSession working;
                             working.id = "w";
                             working.agentType = AgentType::claude;
                             working.state = AgentState::working;
                             v.fakes.sessions.list = {working};
                             v.shellWithSheets().setSelectedSection(section);
                             settle();
                             return v.shell->window();
                         }});
    for (const ViewCase& c : cases) {
        SCOPED_TRACE(c.name);
        Views views;
        QWidget* window = c.open(views);
        ASSERT_NE(window, nullptr);
        std::vector<QAccessibleInterface*> all;
        descendants(QAccessible::queryAccessibleInterface(window), all);
        int pictures = 0;
        for (QAccessibleInterface* iface : all) {
            auto* label = qobject_cast<QLabel*>(iface->object());
            const bool picture = iface->role() == QAccessible::Graphic ||
                                 (label && !label->pixmap().isNull() && label->text().isEmpty());
            if (!picture || iface->state().invisible) continue;
            ++pictures;
            EXPECT_FALSE(iface->text(QAccessible::Name).isEmpty())
                << "an unnamed picture: " << (iface->object() ? iface->object()->objectName().toStdString() : "?") << " ("
                << (iface->object() ? iface->object()->metaObject()->className() : "") << ")";
        }
        (void)pictures;
    }
}
