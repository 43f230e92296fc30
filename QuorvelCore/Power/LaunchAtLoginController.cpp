/*
 * Writes, reads and removes a per-user autostart desktop entry that starts the program at login.
 * desktopEntryExecValue turns the program path into an Exec value, and programOfExec undoes the
 * same layers to find the program an existing entry names, so status() can check that the program
 * still exists. setEnabled asks status() first and writes or deletes the file only when the
 * registration has to change.
 */
#include "Power/LaunchAtLoginController.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "Foundation/Log.h"
#include "Foundation/OutsideFile.h"
#include "Foundation/Paths.h"

namespace quorvel {

namespace {
// Desktop entry values hold no control characters; a tab has an escape of its own.
bool hasUnwritableControl(const std::string& path) {
    // Any byte below 0x20 other than a tab, or 0x7f, makes the path unwritable; bytes of 0x80 and
    // above, as in UTF-8 names, pass.
    for (unsigned char c : path)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    return false;
}
} // namespace

std::optional<std::string> desktopEntryExecValue(const std::string& path) {
    if (hasUnwritableControl(path)) return std::nullopt;
    // Any one of these characters puts the whole path in double quotes: /opt/My App/q becomes
    // "/opt/My App/q".
    static const std::string reserved = " \t\"'\\><~|&;$*?#()`";
    bool needsQuotes = path.find_first_of(reserved) != std::string::npos;
    std::string arg;
    if (needsQuotes) {
        arg += '"';
        for (char c : path) {
            // Inside the quotes, only these four characters get a backslash.
            if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
            arg += c;
        }
        arg += '"';
    } else {
        arg = path;
    }
    // Field codes: a literal percent sign is written twice.
    std::string withPercent;
    for (char c : arg) {
        withPercent += c;
        if (c == '%') withPercent += '%';
    }
    // The value itself is a string of the desktop entry: backslashes doubled, a tab as \t.
    std::string value;
    // The layers go on in this order and programOfExec takes them off in reverse: /a\b c becomes
    // "/a\\b c" after quoting, then "/a\\\\b c" here.
    for (char c : withPercent) {
        if (c == '\t') {
            value += "\\t";
            continue;
        }
        value += c;
        if (c == '\\') value += '\\';
    }
    return value;
}

namespace {

// The program named by an Exec value we wrote (first argument, unescaped).
std::string programOfExec(const std::string& value) {
    std::string unescaped;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            const char e = value[++i];
            unescaped += e == 's' ? ' ' : e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
            continue;
        }
        unescaped += value[i];
    }
    std::string program;
    if (!unescaped.empty() && unescaped[0] == '"') {
        for (size_t i = 1; i < unescaped.size(); ++i) {
            if (unescaped[i] == '\\' && i + 1 < unescaped.size()) {
                program += unescaped[++i];
            } else if (unescaped[i] == '"') {
                break;
            } else {
                program += unescaped[i];
            }
        }
    } else {
        // An unquoted value ends at the first space, or is the whole value when there is none,
        // since find then gives npos.
        program = unescaped.substr(0, unescaped.find(' '));
    }
    std::string out;
    for (size_t i = 0; i < program.size(); ++i) {
        out += program[i];
        // Last, %% goes back to a single percent sign.
        if (program[i] == '%' && i + 1 < program.size() && program[i + 1] == '%') ++i;
    }
    return out;
}

} // namespace

LaunchAtLoginController::LaunchAtLoginController(std::string autostartFile, std::string programPath)
    : autostartFile_(std::move(autostartFile)), programPath_(std::move(programPath)) {}

LoginItemStatus LaunchAtLoginController::status() const {
    // Reads at most 1 MiB. A missing file means not registered; any other read failure means
    // unknown.
    OutsideFileRead file = readOutsideFile(autostartFile_, 1u << 20);
    if (file.error == OutsideFileError::missing) return LoginItemStatus::notRegistered;
    if (!file.ok()) return LoginItemStatus::unknown;
    std::string exec;
    bool disabled = false;
    const QList<QByteArray> lines = QByteArray::fromStdString(file.bytes).split('\n');
    for (const QByteArray& rawLine : lines) {
        const QByteArray line = rawLine.trimmed();
        // The last Exec line wins. Lines are trimmed at both ends and then matched exactly, so
        // "Hidden = true" with inner spaces does not count.
        if (line.startsWith("Exec=")) exec = line.mid(5).toStdString();
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") disabled = true;
    }
    // A disabled entry counts as not registered, even when its program exists.
    if (disabled) return LoginItemStatus::notRegistered;
    if (exec.empty()) return LoginItemStatus::unknown;
    QFileInfo program(QString::fromStdString(programOfExec(exec)));
    // An entry whose program is gone or not executable gives notFound, and setEnabled(true) then
    // overwrites it.
    if (!program.isFile() || !program.isExecutable()) return LoginItemStatus::notFound;
    return LoginItemStatus::enabled;
}

std::string LaunchAtLoginController::statusDescription() const {
    switch (status()) {
    case LoginItemStatus::notRegistered: return "Not Registered";
    case LoginItemStatus::enabled: return "Enabled";
    case LoginItemStatus::requiresApproval: return "Requires User Approval in System Settings";
    case LoginItemStatus::notFound: return "App Not Found";
    case LoginItemStatus::unknown: break;
    }
    return "Unknown";
}

bool LaunchAtLoginController::setEnabled(bool enabled) {
    LoginItemStatus current = status();
    QString file = QString::fromStdString(autostartFile_);
    if (enabled) {
        // Only an already-enabled entry is left as it is; a disabled, unknown or stale one is
        // replaced by the write below.
        if (current == LoginItemStatus::enabled) return true;
        auto exec = desktopEntryExecValue(programPath_);
        std::string error;
        if (programPath_.empty()) error = "the program's path is unknown";
        else if (!exec)
            error = "the program's path contains a line break or another control character, which an autostart "
                    "entry cannot hold";
        if (error.empty()) {
            // The autostart directory may not exist yet. QSaveFile writes a temporary file and
            // replaces the target only at commit, so a failed write leaves the old entry in place.
            QDir().mkpath(QFileInfo(file).absolutePath());
            QSaveFile out(file);
            std::string text = "[Desktop Entry]\nType=Application\nName=Quorvel\nExec=" + *exec +
                               "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
            if (out.open(QIODevice::WriteOnly) && out.write(text.data(), static_cast<qint64>(text.size())) >= 0 &&
                out.commit()) {
                qCInfo(log::launchAtLogin()) << "Registered launch at login";
                return true;
            }
            error = out.errorString().toStdString();
        }
        qCCritical(log::launchAtLogin()).noquote() << "Failed to update launch at login:" << log::q(log::escaped(error));
        return false;
    }
    // Disabling removes only an enabled entry; a disabled, unreadable or stale one stays, and the
    // call still reports success.
    if (current != LoginItemStatus::enabled) return true;
    if (QFile::remove(file)) {
        qCInfo(log::launchAtLogin()) << "Unregistered launch at login";
        return true;
    }
    qCCritical(log::launchAtLogin()).noquote() << "Failed to update launch at login:" << "cannot remove" << log::q(log::escaped(file));
    return false;
}

} // namespace quorvel
