#include "window/QuorvelAppShellView.h"

#include "onboarding/OnboardingView.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScreen>
#include <QScrollBar>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWindow>

#include "Policy/SettingsStore.h"
#include "window/StatusBarSource.h"
#include "widgets/AgentIconResolver.h"
#include "widgets/Kit.h"
#include "widgets/Theme.h"
#include "window/panes/AgentsPane.h"
#include "window/panes/AppearancePane.h"
#include "window/panes/BudgetPane.h"
#include "window/panes/OverviewPane.h"
#include "window/panes/PowerPane.h"
#include "window/panes/SettingsPane.h"
#include "window/WindowPlacement.h"

namespace quorvel {

namespace {
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

QFont pixelFont(int size, QFont::Weight weight) { return kit::pxFont(size, weight); }

// The sidebar: the kit's focus ring around its current row while it has the
// keyboard's focus (the selection alone does not say where the keys go).
// Drawn by the list itself after its rows, not by an event filter: a filter on
// the viewport outlives the list's own part of it while the list is destroyed.
class SidebarList : public QListWidget {
public:
    explicit SidebarList(QWidget* parent) : QListWidget(parent) { kit::trackFocusVisibility(); }

protected:
    void paintEvent(QPaintEvent* event) override {
        QListWidget::paintEvent(event);
        if (!kit::showsFocusRing(this) || !currentItem()) return;
        QPainter painter(viewport());
        kit::paintFocusRing(painter, QRectF(visualItemRect(currentItem())).adjusted(-2, -1, 2, 1),
                            kit::contextPalette(this), 7);
    }
    void focusInEvent(QFocusEvent* event) override {
        QListWidget::focusInEvent(event);
        viewport()->update();
    }
    void focusOutEvent(QFocusEvent* event) override {
        QListWidget::focusOutEvent(event);
        viewport()->update();
    }
};
} // namespace

void copyToClipboard(const std::string& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return;
    clipboard->clear();
    // One plain-text entry, so nothing of an earlier copy (of any type) stays behind.
    auto* data = new QMimeData;
    data->setText(QString::fromStdString(text));
    clipboard->setMimeData(data);
}

QPixmap tintedSymbol(const std::string& name, int size, const QColor& color) {
    return kit::symbol(QString::fromStdString(name), size, color, qApp ? qApp->devicePixelRatio() : 1.0);
}

QuorvelAppShellView::QuorvelAppShellView(QuorvelSidebarSection initialSection, StatusBarSource& source,
                                         ViewServices services, QWidget* parent)
    : QWidget(parent), source_(source), services_(std::move(services)), selectedSection_(initialSection) {
    setMinimumSize(kShellMinimumSize);
    theme::adoptWindowPalette(this);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    sidebar_ = new SidebarList(this);
    sidebar_->setObjectName(QStringLiteral("sidebar"));
    sidebar_->setMinimumWidth(200);
    sidebar_->setMaximumWidth(240);
    sidebar_->setFrameShape(QFrame::NoFrame);
    sidebar_->setSelectionMode(QAbstractItemView::SingleSelection);
    sidebar_->setFocusPolicy(Qt::StrongFocus);
    sidebar_->setAccessibleName(QStringLiteral("Sections"));
    sidebar_->setIconSize(QSize(18, 18));
    sidebar_->setSpacing(2);
    for (QuorvelSidebarSection section : kAllSidebarSections) {
        auto* item = new QListWidgetItem(qs(rawValue(section)), sidebar_);
        item->setData(Qt::UserRole, static_cast<int>(section));
    }
    if (services_.commands->canQuit()) {
        // The sidebar's column ends in the Quit command, on the sidebar's own background.
        auto* column = new QWidget(this);
        column->setObjectName(QStringLiteral("sidebarColumn"));
        column->setMinimumWidth(sidebar_->minimumWidth());
        column->setMaximumWidth(sidebar_->maximumWidth());
        column->setAutoFillBackground(true);
        sidebarColumn_ = column;
        auto* v = new QVBoxLayout(column);
        v->setContentsMargins(0, 0, 0, 12);
        v->setSpacing(8);
        v->addWidget(sidebar_, 1);
        quitButton_ = kit::smallButton(column, QStringLiteral("Quit Quorvel"), "quitButton");
        auto* row = new QHBoxLayout;
        row->setContentsMargins(12, 0, 12, 0);
        row->addWidget(quitButton_);
        row->addStretch(1);
        v->addLayout(row);
        connect(quitButton_, &QPushButton::clicked, this, [this] { services_.commands->quit(); });
        layout->addWidget(column);
    } else {
        layout->addWidget(sidebar_);
    }

    detail_ = new QStackedWidget(this);
    detail_->setObjectName(QStringLiteral("detail"));
    layout->addWidget(detail_, 1);

    connect(sidebar_, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row < 0) {
            // Always exactly one section selected.
            sidebar_->setCurrentRow(static_cast<int>(selectedSection_));
            return;
        }
        setSelectedSection(static_cast<QuorvelSidebarSection>(row));
    });
    // A click on empty space or a Ctrl+click must not leave the sidebar without a selection.
    connect(sidebar_, &QListWidget::itemSelectionChanged, this, [this] {
        if (sidebar_->selectedItems().isEmpty())
            sidebar_->item(static_cast<int>(selectedSection_))->setSelected(true);
    });
    sidebar_->setCurrentRow(static_cast<int>(selectedSection_));
    styleSidebar();
    setSelectedSection(selectedSection_);
    // The desktop switched between light and dark while the window exists:
    // the sidebar and the scroll bars take the new colours.
    kit::followPalette(this, [this] { followPalette(); });
}

void QuorvelAppShellView::styleSidebar() {
    // A shade apart from the window in the desktop's palette; the style's own
    // focus outline gives way to the kit's ring around the current row.
    const QPalette palette = kit::contextPalette(this);
    const QColor window = palette.color(QPalette::Window);
    const QColor sidebarBackground = theme::over(theme::colour(PaletteColor::secondary, palette, 0.07), window);
    const QColor text = theme::colour(PaletteColor::primary, palette);
    sidebar_->setStyleSheet(
        QStringLiteral("QListWidget#sidebar { background: %1; padding: 8px 8px; outline: 0; }"
                       "QListWidget#sidebar::item { padding: 5px 6px; border-radius: 6px; color: %3; }"
                       "QListWidget#sidebar::item:selected { background: %2; color: %3; }")
            .arg(kit::rgba(sidebarBackground), kit::rgba(theme::over(theme::colour(PaletteColor::secondary, palette, 0.2), window)),
                 kit::rgba(text)));
    for (int row = 0; row < sidebar_->count(); ++row) sidebar_->item(row)->setForeground(text);
    if (sidebarColumn_) {
        QPalette p = sidebarColumn_->palette();
        p.setColor(QPalette::Window, sidebarBackground);
        sidebarColumn_->setPalette(p);
    }
}

void QuorvelAppShellView::styleScrollBar(QScrollArea* scroll) {
    // Styled on the bars themselves: a style sheet on the scroll area would reach the pane's palette.
    const QString sheet = QStringLiteral(
        "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }"
        "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 24px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"
        "QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px; }"
        "QScrollBar::handle:horizontal { background: %1; border-radius: 3px; min-width: 24px; }"
        "QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0; }"
        "QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal { background: transparent; }")
                              .arg(kit::rgba(theme::controlTrack(kit::contextPalette(this))));
    scroll->verticalScrollBar()->setStyleSheet(sheet);
    scroll->horizontalScrollBar()->setStyleSheet(sheet);
}

void QuorvelAppShellView::followPalette() {
    // The panes restyle themselves where they are (what the user opened,
    // scrolled and typed stays); the shell's own colours follow here.
    styleSidebar();
    refreshSidebar();
    for (auto& [section, view] : scrollViews_) styleScrollBar(static_cast<QScrollArea*>(view));
}

void QuorvelAppShellView::setSelectedSection(QuorvelSidebarSection section) {
    selectedSection_ = section;
    if (sidebar_->currentRow() != static_cast<int>(section)) sidebar_->setCurrentRow(static_cast<int>(section));
    auto it = scrollViews_.find(section);
    if (it == scrollViews_.end()) {
        auto* scroll = new QScrollArea(detail_);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        // A window made narrower than a pane scrolls it sideways rather than cutting it.
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        // No Tab stop of its own (it shows no focus); a control reached with Tab is scrolled into view.
        scroll->setFocusPolicy(Qt::NoFocus);
        styleScrollBar(scroll);
        QWidget* pane = makePane(section);
        scroll->setWidget(pane);
        scroll->widget()->setAutoFillBackground(false);
        scroll->viewport()->setAutoFillBackground(false);
        detail_->addWidget(scroll);
        it = scrollViews_.emplace(section, scroll).first;
    }
    detail_->setCurrentWidget(it->second);
    refreshSidebar();
}

QWidget* QuorvelAppShellView::currentPane() const {
    auto it = scrollViews_.find(selectedSection_);
    return it == scrollViews_.end() ? nullptr : static_cast<QScrollArea*>(it->second)->widget();
}

SidebarRowModel QuorvelAppShellView::sidebarRow(QuorvelSidebarSection section) const {
    return sidebarRowModel(section, selectedSection_);
}

void QuorvelAppShellView::refreshSidebar() {
    for (QuorvelSidebarSection section : kAllSidebarSections) {
        QListWidgetItem* item = sidebar_->item(static_cast<int>(section));
        const SidebarRowModel row = sidebarRow(section);
        item->setIcon(QIcon(tintedSymbol(row.icon, 18, paletteColor(row.iconColor))));
        item->setFont(pixelFont(13, row.semibold ? QFont::DemiBold : QFont::Normal));
    }
}

QWidget* QuorvelAppShellView::makePane(QuorvelSidebarSection section) {
    if (section == QuorvelSidebarSection::overview) return new OverviewPane(source_, services_, this);
    if (section == QuorvelSidebarSection::agents) return new AgentsPane(services_, this);
    if (section == QuorvelSidebarSection::appearance) return new AppearancePane(nullptr, this);
    if (section == QuorvelSidebarSection::power) return new PowerPane(source_.settings(), &source_, this);
    if (section == QuorvelSidebarSection::budget)
        return new BudgetPane(*this, this);
    if (section == QuorvelSidebarSection::settings)
        return new SettingsPane(source_.settings(), services_, [this] { setShowingOnboarding(true); }, this);
    // Sections whose pane is not built yet show their title.
    auto* pane = new QWidget;
    pane->setObjectName(QStringLiteral("placeholderPane"));
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(paneSpacing(section));
    auto* title = new QLabel(qs(rawValue(section)), pane);
    title->setObjectName(QStringLiteral("paneTitle"));
    title->setFont(pixelFont(20, QFont::Bold));
    layout->addWidget(title);
    layout->addStretch(1);
    return pane;
}

void QuorvelAppShellView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!source_.settings().hasCompletedOnboarding()) presentOnboarding();
}

bool QuorvelAppShellView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == hostWindow_ && event->type() == QEvent::Expose && hostWindow_->isExposed() && showingOnboarding_ &&
        !onboardingSheet_) {
        // Deferred: the window manager owns the window only once it is on screen.
        QMetaObject::invokeMethod(this, &QuorvelAppShellView::presentOnboarding, Qt::QueuedConnection);
    } else if (watched == window() && event->type() == QEvent::WindowActivate && onboardingSheet_ &&
               onboardingSheet_->isVisible()) {
        // The window was activated under its sheet (a click on its frame, the
        // window manager's own choice): the sheet comes forward again.
        onboardingSheet_->raise();
        onboardingSheet_->activateWindow();
    }
    return QWidget::eventFilter(watched, event);
}

void QuorvelAppShellView::setShowingOnboarding(bool value) {
    if (value) {
        presentOnboarding();
    } else {
        showingOnboarding_ = false;
        if (onboardingSheet_) onboardingSheet_->close();
    }
}

void QuorvelAppShellView::presentOnboarding() {
    showingOnboarding_ = true;
    if (!services_.offersOnboarding || onboardingSheet_) return;
    // A sheet mapped before its window is managed is not kept above it (the
    // manager learns of its parent too late) and the window, blocked by the
    // sheet, then ignores every click. So the sheet opens once the window is
    // on screen; until then the window's first expose brings it here again.
    QWidget* host = window();
    if (!host->isVisible()) return;
    QWindow* handle = host->windowHandle();
    if (handle != hostWindow_) {
        if (hostWindow_) hostWindow_->removeEventFilter(this);
        hostWindow_ = handle;
        if (hostWindow_) hostWindow_->installEventFilter(this);
        host->installEventFilter(this);
    }
    if (!handle || !handle->isExposed()) return;

    onboardingSheet_ = new QDialog(this, Qt::Dialog);
    onboardingSheet_->setObjectName(QStringLiteral("onboardingSheet"));
    onboardingSheet_->setWindowTitle(QStringLiteral("Welcome to Quorvel"));
    onboardingSheet_->setAccessibleName(QStringLiteral("Welcome to Quorvel"));
    onboardingSheet_->setWindowModality(Qt::WindowModal);
    theme::adoptWindowPalette(onboardingSheet_);
    onboardingSheet_->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(onboardingSheet_);
    layout->setContentsMargins(0, 0, 0, 0);
    QPointer<QDialog> sheet = onboardingSheet_;
    // A switch between light and dark while it is open restyles the view in place.
    layout->addWidget(new OnboardingView(
        [this, sheet] {
            showingOnboarding_ = false;
            if (sheet) sheet->close();
        },
        source_.settings(), services_));
    connect(onboardingSheet_, &QDialog::finished, this, [this] { showingOnboarding_ = false; });
    // Centred on its window, as a sheet is, and within the screen: its cards scroll when it is cut to fit.
    onboardingSheet_->adjustSize();
    QScreen* screen = host->screen();
    const QRect area = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), onboardingSheet_->size());
    placeWindow(onboardingSheet_, onboardingSheet_->size(), area, host->geometry().center());
    onboardingSheet_->open();
    onboardingSheet_->raise();
    onboardingSheet_->activateWindow();
}

void QuorvelAppShellView::showExportSheet(const std::string& exportedText) {
    exportedJSONText_ = exportedText;
    showingExportSheet_ = true;
    if (!exportSheet_) {
        exportSheet_ = new QDialog(this, Qt::Sheet);
        exportSheet_->setObjectName(QStringLiteral("exportSheet"));
        exportSheet_->setWindowModality(Qt::WindowModal);
        theme::adoptWindowPalette(exportSheet_);
        exportSheet_->setFixedSize(480, 360);
        auto* v = new QVBoxLayout(exportSheet_);
        v->setSpacing(12);
        auto* title = new QLabel(QStringLiteral("Exported Usage & Budget Data (Privacy-Safe)"), exportSheet_);
        title->setFont(pixelFont(13, QFont::Bold));
        v->addWidget(title);
        QLabel* caption = kit::label(
            exportSheet_, pixelFont(11, QFont::Normal), PaletteColor::secondary, 1.0,
            QStringLiteral("Contains structured token counts, session durations, model IDs, and budget telemetry only."));
        caption->setWordWrap(true);
        v->addWidget(caption);
        exportText_ = new QPlainTextEdit(exportSheet_);
        exportText_->setObjectName(QStringLiteral("exportText"));
        exportText_->setReadOnly(true);  // edits are not kept
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPixelSize(11);
        exportText_->setFont(mono);
        exportText_->setFixedHeight(240);
        kit::addFocusRing(exportText_, 6);
        v->addWidget(exportText_);
        auto* buttons = new QHBoxLayout;
        auto* copy = kit::smallButton(exportSheet_, QStringLiteral("Copy to Clipboard"), "copyButton", false, 13);
        auto* done = kit::prominentButton(exportSheet_, QStringLiteral("Done"));
        done->setObjectName(QStringLiteral("doneButton"));
        done->setDefault(true);
        buttons->addWidget(copy);
        buttons->addStretch(1);
        buttons->addWidget(done);
        v->addLayout(buttons);
        connect(copy, &QPushButton::clicked, this, [this] {
            if (exportedJSONText_) copyToClipboard(*exportedJSONText_);
        });
        connect(done, &QPushButton::clicked, this, &QuorvelAppShellView::hideExportSheet);
        connect(exportSheet_, &QDialog::rejected, this, [this] { showingExportSheet_ = false; });
    }
    exportText_->setPlainText(QString::fromStdString(*exportedJSONText_));
    exportSheet_->open();
}

void QuorvelAppShellView::hideExportSheet() {
    showingExportSheet_ = false;
    if (exportSheet_) exportSheet_->hide();
}

void QuorvelAppShellView::showResetConfirmation() {
    showingResetConfirmation_ = true;
    if (!resetDialog_) {
        resetDialog_ = new QMessageBox(this);
        resetDialog_->setObjectName(QStringLiteral("resetDialog"));
        theme::adoptWindowPalette(resetDialog_);
        // A destructive confirmation: the application's icon rather than the
        // generic warning, room for its text, and the destructive button in red.
        resetDialog_->setIconPixmap(QApplication::windowIcon().pixmap(48, 48));
        resetDialog_->setText(QStringLiteral("Reset Token Usage Data?"));
        resetDialog_->setInformativeText(QStringLiteral(
            "This will permanently clear today's token counts and session history. This action cannot be undone."));
        for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"})
            if (auto* text = resetDialog_->findChild<QLabel*>(QLatin1String(name))) text->setMinimumWidth(320);
        if (auto* text = resetDialog_->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")))
            text->setFont(pixelFont(13, QFont::Bold));
        QPushButton* reset =
            kit::prominentButton(resetDialog_, QStringLiteral("Reset All Usage Metrics"), 13, PaletteColor::red);
        resetDialog_->addButton(reset, QMessageBox::DestructiveRole);
        reset->setObjectName(QStringLiteral("resetButton"));
        QPushButton* cancel = kit::smallButton(resetDialog_, QStringLiteral("Cancel"), "cancelButton", false, 13);
        resetDialog_->addButton(cancel, QMessageBox::RejectRole);
        resetDialog_->setDefaultButton(cancel);
        connect(resetDialog_, &QMessageBox::buttonClicked, this, [this, reset](QAbstractButton* button) {
            if (button == reset) services_.usage->resetUsageData();
        });
        connect(resetDialog_, &QDialog::finished, this, [this] { showingResetConfirmation_ = false; });
    }
    resetDialog_->open();
}

} // namespace quorvel
