#pragma once
// The one place the application is put together: it takes the coordinators,
// builds the tray's and the popover's views of them and the tray controller,
// and hands each what it uses through its constructor. It lives as long as
// the application runs.
#include <memory>

namespace quorvel {

class AppCoordinator;
class UsageCoordinator;
class AppCoordinatorStatusSource;
class AppMenuBarContentSource;
class StatusBarController;

class AppContext {
public:
    AppContext(AppCoordinator& coordinator, UsageCoordinator& usage);
    ~AppContext();
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;

    AppCoordinator& coordinator() const { return coordinator_; }
    StatusBarController& statusBar() const { return *statusBar_; }

private:
    AppCoordinator& coordinator_;
    UsageCoordinator& usage_;
    std::unique_ptr<AppCoordinatorStatusSource> statusSource_;
    std::unique_ptr<AppMenuBarContentSource> popoverSource_;
    std::unique_ptr<StatusBarController> statusBar_;
};

} // namespace quorvel
