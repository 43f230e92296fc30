#pragma once
// The picture shown beside an agent family (or a session's host application):
// the installed application's own icon when its desktop entry is found, else
// a bundled symbol drawn for the agent, else a generic terminal picture.
// Results are cached per agent (or host) and size.
#include <QImage>
#include <QString>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Agents/AgentModel.h"

namespace quorvel {

class AgentIconResolver {
public:
    static AgentIconResolver& shared();

    // Looks applications and icons up in the XDG data folders of the running
    // process ($XDG_DATA_HOME, $XDG_DATA_DIRS) and in ~/.icons.
    AgentIconResolver();
    // Looks them up only in the given data folders (most important first) and
    // icon folders; the platform's icon theme is still asked first.
    AgentIconResolver(std::vector<std::string> dataDirectories, std::vector<std::string> extraIconDirectories);
    AgentIconResolver(const AgentIconResolver&) = delete;
    AgentIconResolver& operator=(const AgentIconResolver&) = delete;

    // Square images of size × size pixels. The size is truncated to a whole
    // number and kept within 1...1024. A symbol's image carries its
    // accessibility description as the image text kDescriptionKey.
    QImage resolveFamilyIcon(AgentType agent, double size);
    QImage resolveIcon(AgentType agent, const std::optional<std::string>& hostAppName, double size);
    QImage resolveHostAppIcon(const std::string& name, double size);

    static constexpr const char* kDescriptionKey = "Description";

    // The bundled symbol drawn for an agent, and the application that is the agent's own.
    static QString symbolName(AgentType agent);
    static std::optional<std::string> applicationName(AgentType agent);
    // A bundled symbol at the size, or a null image when there is no such symbol.
    static QImage symbolImage(const QString& symbolName, int size);

private:
    std::optional<QImage> resolveInstalledAppIcon(const std::string& name, int size) const;
    QImage resolveVectorFallbackIcon(AgentType agent, int size) const;
    QImage resolveGenericTerminalIcon(int size) const;
    std::optional<QImage> iconOfDesktopEntries(const std::vector<std::string>& desktopIds, int size) const;
    std::optional<QImage> iconFromDesktopFile(const std::string& path, int size) const;
    std::optional<QImage> iconByName(const QString& name, int size) const;

    template <typename Compute>
    QImage cached(const std::string& key, Compute compute);

    std::vector<std::string> dataDirectories_;
    std::vector<std::string> iconDirectories_;
    // Host application name -> desktop entry ids to try, in order.
    std::map<std::string, std::vector<std::string>> knownHostApps_;

    std::mutex mutex_;
    std::unordered_map<std::string, QImage> cache_;
};

} // namespace quorvel
