#pragma once
// The main window's content: a sidebar of the six sections and the selected
// section's pane in a scroll view, plus the export sheet and the reset dialog
// the panes raise. The settings window hosts another instance.
#include <QColor>
#include <QDialog>
#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "widgets/Theme.h"
#include "window/MainWindowViewModel.h"
#include "Usage/BudgetModel.h"

class QListWidget;
#include <QMessageBox>
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QWindow;

namespace quorvel {

class StatusBarSource;
struct SettingsPaneServices;
struct BudgetPaneSource;

// Puts one plain-text string on the clipboard, replacing whatever it held.
void copyToClipboard(const std::string& text);

// What the shell needs beyond the tray's source. Empty members fall back to a
// desktop power snapshot, an empty export, no reset, no extra announcements
// and panes over nothing.
struct AppShellServices {
    std::function<PowerSourceSnapshot()> powerSnapshot;
    std::function<std::string()> exportUsageJSON;
    std::function<void()> resetUsageData;
    // Calls onChange on the main thread when families, settings or usage figures change.
    std::function<void(QObject* context, std::function<void()> onChange)> subscribe;
    // Every tracked session, newest first; none when empty.
    std::function<std::vector<AgentSession>()> sessions;
    // The latest budget report of an agent; none when empty.
    std::function<std::optional<ProviderBudgetReport>(AgentType)> budgetReport;
    // Detects one agent's integration off the main thread and hands its status
    // to done on context's thread (none: no status is shown).
    std::function<void(QObject* context, AgentType agent, std::function<void(std::optional<IntegrationStatus>)> done)>
        detectAgent;
    // The Settings pane's hook receiver, session table, diagnostics and login item.
    std::function<SettingsPaneServices()> settingsPane;
    // The Budget & Analytics pane's usage figures and refresh.
    std::function<BudgetPaneSource()> budgetPane;
    // The first-run onboarding content; onDismiss closes it. None: no sheet is shown.
    std::function<QWidget*(std::function<void()> onDismiss)> onboarding;
    // Quits the application; when set, the sidebar offers "Quit Quorvel"
    // (a desktop without a tray has no other way to quit).
    std::function<void()> quit;
};

// A bundled symbol drawn in one colour; a null pixmap when there is no such symbol.
QPixmap tintedSymbol(const std::string& name, int size, const QColor& color);

class QuorvelAppShellView : public QWidget {
    Q_OBJECT
public:
    QuorvelAppShellView(QuorvelSidebarSection initialSection, StatusBarSource& source, AppShellServices services,
                        QWidget* parent = nullptr);

    QuorvelSidebarSection selectedSection() const { return selectedSection_; }
    void setSelectedSection(QuorvelSidebarSection section);
    // The scroll view's pane of the selected section.
    QWidget* currentPane() const;
    QListWidget* sidebar() const { return sidebar_; }
    // Under the sidebar when the services can quit; none otherwise.
    QPushButton* quitButton() const { return quitButton_; }
    SidebarRowModel sidebarRow(QuorvelSidebarSection section) const;

    // Export sheet: the text is stored first, then the sheet is raised.
    void showExportSheet(const std::string& exportedText);
    const std::optional<std::string>& exportedJSONText() const { return exportedJSONText_; }
    bool isShowingExportSheet() const { return showingExportSheet_; }
    QDialog* exportSheet() const { return exportSheet_; }

    void showResetConfirmation();
    bool isShowingResetConfirmation() const { return showingResetConfirmation_; }
    QMessageBox* resetDialog() const { return resetDialog_; }

    bool isShowingOnboarding() const { return showingOnboarding_; }
    // true presents the onboarding sheet (when the shell has one to show).
    void setShowingOnboarding(bool value);

    StatusBarSource& source() const { return source_; }
    const AppShellServices& services() const { return services_; }

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* makePane(QuorvelSidebarSection section);
    void refreshSidebar();
    void hideExportSheet();

    StatusBarSource& source_;
    AppShellServices services_;
    QuorvelSidebarSection selectedSection_;
    std::optional<std::string> exportedJSONText_;
    bool showingExportSheet_ = false;
    bool showingResetConfirmation_ = false;
    bool showingOnboarding_ = false;

    QListWidget* sidebar_ = nullptr;
    QPushButton* quitButton_ = nullptr;
    QStackedWidget* detail_ = nullptr;
    std::map<QuorvelSidebarSection, QWidget*> scrollViews_;
    QPointer<QDialog> exportSheet_;
    QPointer<QDialog> onboardingSheet_;
    QPointer<QWindow> hostWindow_;
    void presentOnboarding();
    QPlainTextEdit* exportText_ = nullptr;
    QPointer<QMessageBox> resetDialog_;
};

} // namespace quorvel
