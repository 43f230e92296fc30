#pragma once
// The in-application half of the Alt+Super+L shortcut: an application-wide
// event filter, so the combination works while one of our windows has the
// keyboard (the key grab only sees it while other programs have it).
#include <QObject>
#include <functional>

#include "Power/GlobalShortcutController.h"

class QKeyEvent;

namespace quorvel {

class ApplicationKeyMonitor final : public QObject, public LocalKeyMonitor {
    Q_OBJECT
public:
    explicit ApplicationKeyMonitor(QObject* parent = nullptr);
    ~ApplicationKeyMonitor() override;

    // False when there is no application object to watch.
    bool install(std::function<void()> onMatch) override;
    void remove() override;
    bool isInstalled() const { return installed_; }

    static bool matches(const QKeyEvent& event);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void()> onMatch_;
    bool installed_ = false;
};

// Gives the shortcut controller the in-application monitor. Call once the
// application object exists and before the coordinator starts the shortcut.
void bindApplicationKeyMonitor(ShortcutService& controller);

} // namespace quorvel
