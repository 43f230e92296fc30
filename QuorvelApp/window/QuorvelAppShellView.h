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

#include "services/ViewServices.h"
#include "widgets/Theme.h"
#include "window/MainWindowViewModel.h"
#include "Usage/BudgetModel.h"

class QListWidget;
#include <QMessageBox>
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QWindow;

namespace quorvel {

class StatusBarSource;

// Puts one plain-text string on the clipboard, replacing whatever it held.
void copyToClipboard(const std::string& text);

// A bundled symbol drawn in one colour; a null pixmap when there is no such symbol.
QPixmap tintedSymbol(const std::string& name, int size, const QColor& color);

class QuorvelAppShellView : public QWidget {
    Q_OBJECT
public:
    QuorvelAppShellView(QuorvelSidebarSection initialSection, StatusBarSource& source, ViewServices services,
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
    const ViewServices& services() const { return services_; }

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* makePane(QuorvelSidebarSection section);
    void refreshSidebar();
    void styleSidebar();
    void styleScrollBar(QScrollArea* scroll);
    void followPalette();
    void hideExportSheet();

    StatusBarSource& source_;
    ViewServices services_;
    QuorvelSidebarSection selectedSection_;
    std::optional<std::string> exportedJSONText_;
    bool showingExportSheet_ = false;
    bool showingResetConfirmation_ = false;
    bool showingOnboarding_ = false;

    QListWidget* sidebar_ = nullptr;
    QWidget* sidebarColumn_ = nullptr;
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
