#pragma once
// The lid: logind's LidClosed property on the system bus, else the ACPI
// button's /proc/acpi/button/lid/*/state (root injectable), else open.
#include <QDBusConnection>
#include <QObject>
#include <optional>
#include <string>

#include "Platform/ClamshellSource.h"

namespace quorvel::platform {

// "closed" in any lid's state file under root; nullopt without a readable one.
std::optional<bool> readAcpiLidState(const std::string& root);

class LinuxClamshellSource final : public ClamshellSource {
public:
    explicit LinuxClamshellSource(QDBusConnection systemBus = QDBusConnection::systemBus(),
                                  std::string acpiLidRoot = "/proc/acpi/button/lid");
    // logind's answer (up to the D-Bus timeout), else the ACPI state.
    void readLidClosed(std::function<void(bool closed)> done) override;

private:
    QDBusConnection bus_;
    std::string acpiLidRoot_;
    QObject answers_;  // where logind's answers arrive; none after we are gone
};

} // namespace quorvel::platform
