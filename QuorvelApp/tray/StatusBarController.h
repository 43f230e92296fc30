#pragma once
// The tray: the animated mascot icon with its tooltip, the context menu, the
// popover and the two windows they open. It keeps no policy state: it reads
// the coordinator's published values and the settings at every sync and
// writes only the pause deadline and the master switch.
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Foundation/Clock.h"
#include "Policy/WakePolicyEngine.h"
#include "Sessions/AgentFamilyPresentation.h"
#include "Sessions/MascotVisualState.h"
#include "tray/QuorvelBlobGlyphRenderer.h"
#include "tray/StatusBarViewModel.h"
#include "window/QuorvelAppShellView.h"
#include "window/StatusBarSource.h"

class QMenu;
class QScrollArea;
class QSystemTrayIcon;
class QLabel;

namespace quorvel {

class SettingsStore;
class ReduceMotionSetting;
class PixelWorkerAnimationView;

// The frameless popup shown under the tray icon, with a border. A content
// that fixes its width sizes it; when the content grows or shrinks the popover
// follows, is placed again within the screen's available area and scrolls
// what does not fit.
class StatusPopover : public QWidget {
    Q_OBJECT
public:
    explicit StatusPopover(QWidget* parent = nullptr);
    // Replaces the content with a fresh widget (the old one is deleted).
    void setContent(QWidget* content);
    QWidget* content() const { return content_; }
    // Where a popover of a given size goes, and the area it must stay in.
    void setPlacement(std::function<QRect(QSize)> place, QRect area);
    // Milliseconds since it was last hidden; none when it never was.
    std::optional<qint64> msSinceHidden() const;

protected:
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fit();

    QPointer<QWidget> content_;
    QScrollArea* scroll_ = nullptr;
    bool adopts_ = false;
    bool fitPending_ = false;
    std::function<QRect(QSize)> place_;
    QRect area_;
    QElapsedTimer hiddenAt_;
};

// Stands in for the popover content and the main window until those exist:
// a title and the current decision's status description, with the mascot in
// the popover. Follows the source by itself.
class StatusPlaceholderView : public QWidget {
    Q_OBJECT
public:
    StatusPlaceholderView(const QString& title, StatusBarSource& source, bool showMascot, QWidget* parent = nullptr);
    QString statusText() const;
    PixelWorkerAnimationView* mascot() const { return mascot_; }

private:
    void refresh();

    StatusBarSource& source_;
    QLabel* status_ = nullptr;
    PixelWorkerAnimationView* mascot_ = nullptr;
};

class StatusBarController : public QObject {
    Q_OBJECT
public:
    struct Environment {
        std::shared_ptr<Clock> clock = Clock::system();
        const ReduceMotionSetting* reduceMotion = nullptr;  // none: the desktop's setting
        std::function<bool()> isTrayAvailable;              // none: QSystemTrayIcon's answer
        std::function<void()> quit;                         // none: QCoreApplication::quit
        // A fresh popover content; none: the placeholder.
        std::function<QWidget*()> makePopoverContent;
        // Where the tray icon is on the screen; none: what the tray reports.
        std::function<std::optional<QRect>()> trayIconGeometry;
        // What the windows use beyond the source (quitting is the tray's own).
        ViewServices windowServices;
    };

    explicit StatusBarController(StatusBarSource& source);
    StatusBarController(StatusBarSource& source, Environment environment, QObject* parent = nullptr);
    ~StatusBarController() override;

    // Creates the tray icon, menu and subscriptions and syncs once (the popover
    // is made when it first opens);
    // opens the main window when the desktop has no tray. Only the first call acts.
    void setup();
    void syncStatusItem();

    void togglePopover();
    void closePopover();
    void openAppShell();
    void openSettings();
    // Shows a window normal (not minimised), raised and active, with a sheet
    // open on it in front of it.
    static void bringToFront(QWidget* window);
    // The main window for a request the user made from outside (Quorvel
    // started again): brought to front, and on X11 activated as the user's own
    // act, which a window manager's focus-stealing prevention lets through
    // even when this process has seen no input since another window took the
    // focus.
    void openAppShellAtUsersRequest();
    // The menu at the cursor (Control + click on the icon).
    void showContextMenu();

    void contextResume();
    void contextPause30();
    void contextPause1h();
    void contextToggleMaster();
    void contextQuit();

    void startAnimationTimer(QuorvelVisualState state);
    void stopAnimationTimer();
    // One animation step, as the timer runs it.
    void animationTick();

    bool isSetUp() const { return tray_ != nullptr; }
    QSystemTrayIcon* trayIcon() const { return tray_; }
    QMenu* contextMenu() const { return menu_; }
    // None until it first opened.
    StatusPopover* popover() const { return popover_; }
    QWidget* appWindow() const { return appWindow_; }
    QWidget* settingsWindow() const { return settingsWindow_; }
    const std::vector<StatusMenuEntry>& menuEntries() const { return menuEntries_; }

    bool isAnimating() const { return animationTimer_.isActive(); }
    int animationInterval() const { return animationTimer_.interval(); }
    std::optional<QuorvelVisualState> animatedState() const { return animatedState_; }
    int64_t currentFrameIndex() const { return currentFrameIndex_; }
    // The inputs of the icon last set on the tray.
    std::optional<GlyphInputs> iconInputs() const { return iconInputs_; }

    // Rebuilds the menu from the current state (done every time it opens).
    void rebuildContextMenu();

protected:
    // The menu's keys act while it is open.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The windows' Quit command: the tray's own quit.
    class QuitCommand final : public AppCommands {
    public:
        explicit QuitCommand(StatusBarController& tray) : tray_(tray) {}
        bool canQuit() const override { return true; }
        void quit() override { tray_.contextQuit(); }
        bool hasTray() const override { return tray_.trayAvailable(); }

    private:
        StatusBarController& tray_;
    };

    bool trayAvailable() const;
    QWidget* makePopoverContent();
    void handleActivated(int reason);
    void setIcon(const GlyphInputs& inputs);
    void performMenuAction(StatusMenuAction action);
    QWidget* makeWindow(QuorvelSidebarSection section, const QString& title, QSize size);
    // The window's own keys: Ctrl+W closes it; Ctrl+O, Ctrl+R, Ctrl+, and
    // Ctrl+Q do what the menu's items with those keys do.
    void addWindowShortcuts(QWidget* window);
    std::vector<StatusMenuEntry> currentMenuEntries() const;
    const ReduceMotionSetting& reduceMotion() const;

    StatusBarSource& source_;
    Environment env_;
    QuitCommand quitCommand_{*this};
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* menu_ = nullptr;
    StatusPopover* popover_ = nullptr;
    QWidget* appWindow_ = nullptr;
    QWidget* settingsWindow_ = nullptr;
    QTimer animationTimer_;
    std::optional<QuorvelVisualState> animatedState_;
    int64_t currentFrameIndex_ = 0;
    std::optional<GlyphInputs> iconInputs_;
    QColor iconColour_;
    std::vector<StatusMenuEntry> menuEntries_;
    QString toolTip_;
};

} // namespace quorvel
