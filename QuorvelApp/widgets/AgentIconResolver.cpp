/*
 * Resolves the square image for an agent family, a session's host application or a generic
 * terminal. Each public resolve call clamps the size with wholeSize and goes through cached(),
 * which keys the result by kind, agent or host, and size. On a miss the chain runs from desktop
 * entry ids to a desktop file found in a data folder, then to its Icon= value, then to an absolute
 * file or a name looked up in the platform theme, the icon folders (the current theme, then
 * hicolor) and pixmaps. After that come the bundled symbol, an installed terminal icon, the
 * bundled terminal symbol and finally a transparent square. The constructor sets the folders and
 * known host apps; only cache_ changes afterwards, under mutex_.
 */
#include "widgets/AgentIconResolver.h"

#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include <cmath>

#include "Agents/AgentDescriptor.h"
#include "Foundation/Paths.h"
#include "Hooks/AgentExecutables.h"

// Resources of a static library are registered only when referenced.
static void initAgentIconResources() { Q_INIT_RESOURCE(agenticons); }

namespace quorvel {

namespace {

// Passed to readRegularFile as the most bytes a desktop file may have for iconFromDesktopFile to
// read it.
constexpr std::size_t kMaxDesktopFileBytes = 1024 * 1024;
// Upper bound used by wholeSize.
constexpr int kMaxIconSize = 1024;

// call_once keeps resource registration to a single run even when resolvers are built or
// symbolImage is called from several threads; symbolImage is static, so it calls this itself
// rather than relying on a constructor having run.
void ensureResources() {
    static std::once_flag once;
    std::call_once(once, initAgentIconResources);
}

// NaN, either infinity and anything below 1 give 1, anything above 1024 gives 1024, and the rest
// is truncated: 47.9 gives 47, 0.5 gives 1.
int wholeSize(double size) {
    if (!std::isfinite(size) || size < 1) return 1;
    if (size > kMaxIconSize) return kMaxIconSize;
    return static_cast<int>(size);
}

// Terminal emulators of the common desktops, the usual one first.
const std::vector<std::string>& terminalDesktopIds() {
    // Built once on first call; it backs both the "Terminal" entry of knownHostApps_ and
    // resolveGenericTerminalIcon.
    static const std::vector<std::string> ids = {"org.gnome.Terminal.desktop", "org.gnome.Console.desktop",
                                                 "org.kde.konsole.desktop", "xfce4-terminal.desktop"};
    return ids;
}

// The image scaled into a transparent size × size square, aspect kept.
QImage fitSquare(const QImage& source, int size) {
    // Every returned image is premultiplied ARGB, including one that is already the right size and
    // is not scaled.
    QImage image = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (image.width() == size && image.height() == size) return image;
    // For example, 64×32 fitted into 48 scales to 48×24 and is drawn at (0, 12).
    QImage scaled = image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QImage square(size, size, QImage::Format_ARGB32_Premultiplied);
    square.fill(Qt::transparent);
    QPainter painter(&square);
    painter.drawImage((size - scaled.width()) / 2, (size - scaled.height()) / 2, scaled);
    painter.end();
    return square;
}

// An SVG gets its scaled size set before reading so the vector is rendered at the target size
// rather than rasterised and then scaled: a natural 100×50 at size 48 reads as 48×24. Other
// formats are read at their natural size and fitted afterwards. An unreadable or missing file
// gives none.
std::optional<QImage> loadImageFile(const QString& path, int size) {
    QImageReader reader(path);
    const QByteArray format = reader.format();
    if (format == "svg" || format == "svgz") {
        QSize natural = reader.size();
        if (natural.isValid() && !natural.isEmpty())
            reader.setScaledSize(natural.scaled(size, size, Qt::KeepAspectRatio));
        else
            reader.setScaledSize(QSize(size, size));
    }
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    return fitSquare(image, size);
}

// The Icon= value of the [Desktop Entry] group.
std::optional<std::string> desktopEntryIcon(const std::string& text) {
    // Scanning runs while pos <= size, so a last line without a newline is still read. Group
    // headers switch inEntry on only for "[Desktop Entry]". The first Icon key of that group
    // decides; localised keys such as "Icon[de]" do not match because the whole key is compared.
    // An empty value ends the search with none.
    bool inEntry = false;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        QString line = QString::fromUtf8(text.data() + pos, static_cast<qsizetype>(end - pos)).trimmed();
        pos = end + 1;
        if (line.startsWith(QLatin1Char('['))) {
            inEntry = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inEntry || line.startsWith(QLatin1Char('#'))) continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0 || line.left(eq).trimmed() != QLatin1String("Icon")) continue;
        QString value = line.mid(eq + 1).trimmed();
        if (value.isEmpty()) return std::nullopt;
        return value.toStdString();
    }
    return std::nullopt;
}

// path is filled in by iconByName once a file is found; size is 0 for a scalable folder.
struct ThemeCandidate {
    QString path;
    int size = 0;
    bool scalable = false;
};

// The size a theme subfolder holds: "48x48" and "48x48@2" give 48, "scalable" any.
std::optional<ThemeCandidate> themeFolderSize(const QString& folder) {
    // "48x32" (unequal), "symbolic" (no single 'x' split into two) and "0x0" give none.
    if (folder == QLatin1String("scalable")) return ThemeCandidate{QString(), 0, true};
    QString base = folder.section(QLatin1Char('@'), 0, 0);
    const QStringList parts = base.split(QLatin1Char('x'));
    if (parts.size() != 2) return std::nullopt;
    bool ok1 = false, ok2 = false;
    int w = parts[0].toInt(&ok1), h = parts[1].toInt(&ok2);
    if (!ok1 || !ok2 || w != h || w <= 0) return std::nullopt;
    return ThemeCandidate{QString(), w, false};
}

} // namespace

// Built on first call with the process's XDG folders and ~/.icons.
AgentIconResolver& AgentIconResolver::shared() {
    static AgentIconResolver resolver;
    return resolver;
}

// The ~/.icons folder is the extra folder here, so it is searched before every data folder's icons
// folder.
AgentIconResolver::AgentIconResolver()
    : AgentIconResolver(xdgDataDirectories(paths::homeDirectory()), {paths::homeDirectory() + "/.icons"}) {}

AgentIconResolver::AgentIconResolver(std::vector<std::string> dataDirectories,
                                     std::vector<std::string> extraIconDirectories)
    : dataDirectories_(std::move(dataDirectories)) {
    ensureResources();
    iconDirectories_ = std::move(extraIconDirectories);
    // Icon folders end up as the extra folders first, then "<data folder>/icons" in data-folder
    // order.
    for (const auto& d : dataDirectories_) iconDirectories_.push_back(d + "/icons");
    // Keys are matched exactly, case included. An empty id list, as for iTerm2, makes the lookup
    // find nothing, so the chain moves on.
    knownHostApps_ = {
        {"Antigravity", {"antigravity.desktop"}},
        {"Antigravity IDE", {"antigravity.desktop"}},
        {"Antigravity Agent Manager", {"antigravity.desktop"}},
        {"Cursor", {"cursor.desktop"}},
        {"Windsurf", {"windsurf.desktop"}},
        {"OpenCode", {"opencode.desktop"}},
        {"Claude", {"claude-desktop.desktop", "claude.desktop"}},
        {"ChatGPT", {"chatgpt.desktop"}},
        {"Terminal", terminalDesktopIds()},
        {"iTerm2", {}},  // exists only on the Mac
        {"VSCode", {"code.desktop", "code-oss.desktop"}},
    };
}

QString AgentIconResolver::symbolName(AgentType agent) {
    const std::string_view symbol = agentDescriptor(agent).familySymbol;
    return QString::fromUtf8(symbol.data(), static_cast<qsizetype>(symbol.size()));
}

// An agent whose descriptor has no application gives none, so resolution skips straight to its
// symbol.
std::optional<std::string> AgentIconResolver::applicationName(AgentType agent) {
    const std::string_view application = agentDescriptor(agent).application;
    if (application.empty()) return std::nullopt;
    return std::string(application);
}

// A name containing '/' is refused, so only files directly under ":/agent-icons/" can be used. A
// missing resource or invalid SVG gives a null image. A valid one is rendered into the full
// size×size square.
QImage AgentIconResolver::symbolImage(const QString& symbolName, int size) {
    ensureResources();
    if (symbolName.contains(QLatin1Char('/'))) return QImage();
    const QString path = QStringLiteral(":/agent-icons/") + symbolName + QStringLiteral(".svg");
    if (!QFileInfo::exists(path)) return QImage();
    QSvgRenderer renderer(path);
    if (!renderer.isValid()) return QImage();
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, size, size));
    painter.end();
    return image;
}

// The lock is held only for the lookup and the store. Entries are kept for the resolver's
// lifetime, one for each distinct key.
template <typename Compute>
QImage AgentIconResolver::cached(const std::string& key, Compute compute) {
    {
        std::lock_guard lock(mutex_);
        auto it = cache_.find(key);
        if (it != cache_.end()) return it->second;
    }
    // Computed outside the lock: two callers missing the same key both compute,
    // and the later store wins; both get a usable image.
    QImage image = compute();
    std::lock_guard lock(mutex_);
    cache_[key] = image;
    return image;
}

// Keys start with "family_", apart from resolveIcon's keys, which start with the raw agent value.
// Either the agent's own application icon or its symbol.
QImage AgentIconResolver::resolveFamilyIcon(AgentType agent, double size) {
    const int whole = wholeSize(size);
    return cached("family_" + std::string(rawValue(agent)) + "_" + std::to_string(whole), [&] {
        if (auto app = applicationName(agent))
            if (auto icon = resolveInstalledAppIcon(*app, whole)) return *icon;
        return resolveVectorFallbackIcon(agent, whole);
    });
}

// A missing host is keyed as "default". The host's installed icon is tried first, then the agent's
// own application, then the agent's symbol.
QImage AgentIconResolver::resolveIcon(AgentType agent, const std::optional<std::string>& hostAppName, double size) {
    const int whole = wholeSize(size);
    return cached(std::string(rawValue(agent)) + "_" + hostAppName.value_or("default") + "_" + std::to_string(whole),
                  [&] {
                      if (hostAppName)
                          if (auto icon = resolveInstalledAppIcon(*hostAppName, whole)) return *icon;
                      if (auto app = applicationName(agent))
                          if (auto icon = resolveInstalledAppIcon(*app, whole)) return *icon;
                      return resolveVectorFallbackIcon(agent, whole);
                  });
}

// Unlike the agent paths, an unknown host falls back to the generic terminal picture, not to an
// agent symbol.
QImage AgentIconResolver::resolveHostAppIcon(const std::string& name, double size) {
    const int whole = wholeSize(size);
    return cached("host_" + name + "_" + std::to_string(whole), [&] {
        if (auto icon = resolveInstalledAppIcon(name, whole)) return *icon;
        return resolveGenericTerminalIcon(whole);
    });
}

// Only names in knownHostApps_, or "terminal" in any case, reach a desktop search; any other name
// gives none. "Terminal" whose known ids found nothing tries the same ids again through the second
// branch.
std::optional<QImage> AgentIconResolver::resolveInstalledAppIcon(const std::string& name, int size) const {
    auto known = knownHostApps_.find(name);
    if (known != knownHostApps_.end())
        if (auto icon = iconOfDesktopEntries(known->second, size)) return icon;
    if (QString::fromStdString(name).toLower() == QLatin1String("terminal"))
        return iconOfDesktopEntries(terminalDesktopIds(), size);
    return std::nullopt;
}

// The display name is stored as the description, which is what makes kit::agentIcon ink the image.
// A missing symbol falls back to the generic terminal picture.
QImage AgentIconResolver::resolveVectorFallbackIcon(AgentType agent, int size) const {
    QImage image = symbolImage(symbolName(agent), size);
    if (image.isNull()) return resolveGenericTerminalIcon(size);
    image.setText(kDescriptionKey, QString::fromUtf8(displayName(agent).data(), static_cast<qsizetype>(displayName(agent).size())));
    return image;
}

// An installed terminal icon carries no description and keeps its own colours; only the bundled
// symbol is marked for inking. The transparent square keeps the promise of a size×size image even
// when nothing is found.
QImage AgentIconResolver::resolveGenericTerminalIcon(int size) const {
    if (auto icon = iconOfDesktopEntries(terminalDesktopIds(), size)) return *icon;
    QImage image = symbolImage(QStringLiteral("terminal.fill"), size);
    if (!image.isNull()) {
        image.setText(kDescriptionKey, QStringLiteral("Terminal"));
        return image;
    }
    QImage blank(size, size, QImage::Format_ARGB32_Premultiplied);
    blank.fill(Qt::transparent);
    return blank;
}

// Ids are tried in order across all data folders: an earlier id found in a less important folder
// beats a later id found in the most important one.
std::optional<QImage> AgentIconResolver::iconOfDesktopEntries(const std::vector<std::string>& desktopIds,
                                                              int size) const {
    for (const auto& id : desktopIds) {
        for (const auto& dir : dataDirectories_) {
            const std::string path = dir + "/applications/" + id;
            if (!pathExists(path)) continue;
            // An entry whose icon cannot be found does not end the search.
            if (auto icon = iconFromDesktopFile(path, size)) return icon;
        }
    }
    return std::nullopt;
}

// An absolute Icon= path is loaded as a file; anything else goes to the theme-name lookup.
std::optional<QImage> AgentIconResolver::iconFromDesktopFile(const std::string& path, int size) const {
    auto text = readRegularFile(path, kMaxDesktopFileBytes);
    if (!text) return std::nullopt;
    auto icon = desktopEntryIcon(*text);
    if (!icon) return std::nullopt;
    const QString value = QString::fromStdString(*icon);
    if (value.startsWith(QLatin1Char('/'))) return loadImageFile(value, size);
    return iconByName(value, size);
}

std::optional<QImage> AgentIconResolver::iconByName(const QString& name, int size) const {
    // A theme icon name is a plain name; anything with a path in it is not one.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") || name == QLatin1String(".."))
        return std::nullopt;

    // The desktop's own icon theme first, when the platform has one.
    QIcon themed = QIcon::fromTheme(name);
    // The theme may give a smaller pixmap than asked for; fitSquare centres it in the square.
    if (!themed.isNull()) {
        QImage image = themed.pixmap(QSize(size, size)).toImage();
        if (!image.isNull()) return fitSquare(image, size);
    }

    // Else the freedesktop icon folders ourselves: the current theme, then
    // hicolor, where applications install their icons.
    QStringList themes;
    // hicolor is never searched twice. An empty theme name leaves hicolor alone.
    if (!QIcon::themeName().isEmpty() && QIcon::themeName() != QLatin1String("hicolor")) themes << QIcon::themeName();
    themes << QStringLiteral("hicolor");
    static const QStringList kExtensions = {QStringLiteral(".png"), QStringLiteral(".svg"), QStringLiteral(".xpm")};
    for (const QString& theme : themes) {
        std::optional<ThemeCandidate> best;
        // A scalable folder beats any fixed size and, once chosen, is never replaced. Among fixed
        // sizes, folders at least as large as the target beat smaller ones. The smallest fitting
        // folder wins, or, if none fits, the largest. For target 48: 32, 64 and 256 give 64; 16
        // and 32 give 32.
        auto better = [&](const ThemeCandidate& c) {
            if (!best) return true;
            if (best->scalable) return false;
            if (c.scalable) return true;
            const bool cFits = c.size >= size, bestFits = best->size >= size;
            if (cFits != bestFits) return cFits;
            return cFits ? c.size < best->size : c.size > best->size;
        };
        // A theme's best file may come from any icon folder, since all of them are pooled before
        // choosing.
        for (const auto& base : iconDirectories_) {
            QDir themeDir(QString::fromStdString(base) + QLatin1Char('/') + theme);
            if (!themeDir.exists()) continue;
            for (const QString& sizeFolder : themeDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
                auto folder = themeFolderSize(sizeFolder);
                if (!folder) continue;
                QDir sizeDir(themeDir.filePath(sizeFolder));
                for (const QString& context : sizeDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
                    // In each context folder, png is preferred to svg and svg to xpm; the first
                    // existing file counts and the rest are skipped.
                    for (const QString& ext : kExtensions) {
                        QFileInfo file(sizeDir.filePath(context) + QLatin1Char('/') + name + ext);
                        if (!file.isFile()) continue;
                        ThemeCandidate c = *folder;
                        c.path = file.filePath();
                        if (better(c)) best = c;
                        break;
                    }
                }
            }
        }
        // If the best file fails to load, the search moves to the next theme, not to the next
        // candidate.
        if (best)
            if (auto image = loadImageFile(best->path, size)) return image;
    }
    // The last resort is "<data folder>/pixmaps/<name>.<ext>", in data-folder order; the first
    // that loads wins.
    for (const auto& dir : dataDirectories_) {
        for (const QString& ext : kExtensions) {
            const QString path = QString::fromStdString(dir) + QStringLiteral("/pixmaps/") + name + ext;
            if (QFileInfo(path).isFile())
                if (auto image = loadImageFile(path, size)) return image;
        }
    }
    return std::nullopt;
}

} // namespace quorvel
