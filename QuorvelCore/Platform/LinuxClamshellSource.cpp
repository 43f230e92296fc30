/*
 * Reports whether the lid is closed. It asks logind's LidClosed property on the system bus without
 * blocking. When no boolean comes back, it falls back to the first ACPI lid state file that says
 * open or closed, and otherwise reports open.
 */
#include "Platform/LinuxClamshellSource.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "Foundation/OutsideFile.h"
#include "Platform/DBusSupport.h"

namespace fs = std::filesystem;

namespace quorvel::platform {

std::optional<bool> readAcpiLidState(const std::string& root) {
    std::error_code ec;
    std::vector<fs::path> lids;
    // A listing error ends the walk, so a missing or unreadable root leaves no lids and yields
    // nullopt.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) lids.push_back(it->path());
    // Sorted so the same lid is chosen first on every run.
    std::sort(lids.begin(), lids.end());
    for (const auto& lid : lids) {
        // Reads at most 4096 bytes and looks only at the first line; a lid that is unreadable, or
        // whose line says neither word, is skipped.
        auto text = readKernelFile((lid / "state").string(), 4096);
        if (!text) continue;
        const std::string line = text->substr(0, text->find('\n')); // "state:      open" / "state:      closed"
        if (line.find("closed") != std::string::npos) return true;
        if (line.find("open") != std::string::npos) return false;
    }
    return std::nullopt;
}

LinuxClamshellSource::LinuxClamshellSource(QDBusConnection systemBus, std::string acpiLidRoot)
    : bus_(std::move(systemBus)), acpiLidRoot_(std::move(acpiLidRoot)) {}

void LinuxClamshellSource::readLidClosed(std::function<void(bool closed)> done) {
    askProperty(bus_, QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("LidClosed"), &answers_,
                [this, done = std::move(done)](const std::optional<QVariant>& closed) {
                    // A missing answer or a non-bool value takes the ACPI path, and
                    // value_or(false) counts an unknown state as open.
                    if (closed && closed->typeId() == QMetaType::Bool) done(closed->toBool());
                    else done(readAcpiLidState(acpiLidRoot_).value_or(false));
                });
}

} // namespace quorvel::platform
