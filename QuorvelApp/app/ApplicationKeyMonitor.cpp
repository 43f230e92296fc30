/*
 * Watches key presses across the whole application through an event filter on the application
 * object. It calls the installed callback when a press matches the toggle shortcut.
 */
#include "app/ApplicationKeyMonitor.h"

#include <QCoreApplication>
#include <QKeyEvent>

namespace quorvel {

ApplicationKeyMonitor::ApplicationKeyMonitor(QObject* parent) : QObject(parent) {}

ApplicationKeyMonitor::~ApplicationKeyMonitor() { remove(); }

bool ApplicationKeyMonitor::install(std::function<void()> onMatch) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return false;
    onMatch_ = std::move(onMatch);
    // Installing again only replaces the callback; the filter is added once, so it never runs
    // twice for one event.
    if (!installed_) app->installEventFilter(this);
    installed_ = true;
    return true;
}

void ApplicationKeyMonitor::remove() {
    if (!installed_) return;
    if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
    installed_ = false;
    onMatch_ = nullptr;
}

bool ApplicationKeyMonitor::matches(const QKeyEvent& event) {
    const Qt::KeyboardModifiers mods = event.modifiers();
    return isToggleShortcut(event.nativeScanCode(), event.key() == Qt::Key_L, mods.testFlag(Qt::AltModifier),
                            mods.testFlag(Qt::MetaModifier));
}

bool ApplicationKeyMonitor::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
    const auto* key = static_cast<const QKeyEvent*>(event);
    // Other keys pass on to their targets. A matching press is consumed, even an auto-repeat, so
    // the focused widget never sees it.
    if (!matches(*key)) return false;
    // Held keys repeat; one press is one toggle.
    if (!key->isAutoRepeat() && onMatch_) {
        // A copy is called, so the callback stays alive even if it calls remove() and clears
        // onMatch_ while running.
        auto onMatch = onMatch_;
        onMatch();
    }
    return true;
}

void bindApplicationKeyMonitor(ShortcutService& controller) {
    controller.setLocalMonitor(std::make_shared<ApplicationKeyMonitor>());
}

} // namespace quorvel
