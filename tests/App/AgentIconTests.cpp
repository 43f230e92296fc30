/*
 * Tests for AgentIconResolver. For each agent it finds an installed application's icon through XDG
 * desktop entries, icon themes and pixmaps, and otherwise falls back to a bundled symbol that
 * carries a description text. IconFixture builds a temporary user data folder and a system one,
 * writes desktop entries and single-colour PNG files into them, and builds resolvers over both.
 * Because every icon is one solid colour, the centre pixel tells which file was chosen. Other
 * tests here cover caching per agent and size, host application icons, size clamping, concurrent
 * callers and the shared instance.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QImage>

#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "widgets/AgentIconResolver.h"
#include "support/TestSupport.h"

// Creates a full QApplication, which can run widgets, for this test binary and returns it through
// its QCoreApplication base.
std::unique_ptr<QCoreApplication> quorvelCreateTestApplication(int& argc, char** argv) {
    return std::make_unique<QApplication>(argc, argv);
}

using namespace quorvel;
using namespace quorvel::test;

namespace {

// A temporary XDG data folder (home) and a system one, with helpers to
// install desktop entries and theme icons of one solid colour.
struct IconFixture {
    // Every folder of the fixture lives under this temporary root, so each test starts from empty
    // folders.
    TempDir root{"qvi"};
    std::string home = root.file("home-data");
    std::string system = root.file("system-data");

    IconFixture() {
        makeDirs(home);
        makeDirs(system);
    }
    // The user folder is searched before the system folder. The third folder is under root, and no
    // test here creates it.
    AgentIconResolver resolver() { return AgentIconResolver({home, system}, {root.file("dot-icons")}); }

    // Creates the parent folders, saves a size by size image filled with one colour, and fails the
    // test if saving fails. It returns the path so the call can sit inline in an Icon= line.
    static std::string png(const std::string& path, QColor colour, int size = 48) {
        makeDirs(std::filesystem::path(path).parent_path());
        QImage image(size, size, QImage::Format_ARGB32);
        image.fill(colour);
        EXPECT_TRUE(image.save(QString::fromStdString(path), "PNG"));
        return path;
    }
    // Puts iconLine in the main group and follows it with an action group whose Icon=other the
    // resolver has to ignore.
    static void desktop(const std::string& dataDir, const std::string& id, const std::string& iconLine) {
        writeFile(dataDir + "/applications/" + id,
                  "[Desktop Entry]\nType=Application\nName=X\n" + iconLine + "\n[Desktop Action new]\nIcon=other\n");
    }
    void themeIcon(const std::string& dataDir, const std::string& sizeFolder, const std::string& name, QColor colour,
                   int size) {
        // Places the icon at the hicolor theme's apps folder for one size, such as 32x32.
        png(dataDir + "/icons/hicolor/" + sizeFolder + "/apps/" + name + ".png", colour, size);
    }
};

// With solid-colour icons, the middle pixel is enough to tell which source file was used.
QColor centre(const QImage& image) { return image.pixelColor(image.width() / 2, image.height() / 2); }

bool sameImage(const QImage& a, const QImage& b) {
    // Converts both images to one pixel format, so a difference in format alone does not make them
    // unequal.
    return a.convertToFormat(QImage::Format_ARGB32_Premultiplied) == b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// True when any pixel has non-zero alpha, that is, when the symbol is not fully transparent.
bool hasInk(const QImage& image) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y).alpha() > 0) return true;
    return false;
}

} // namespace

TEST(AgentIconResolver, EveryAgentHasABundledSymbol) {
    // Each agent's symbol loads at exactly the requested size and draws at least one visible
    // pixel.
    for (AgentType agent : kAllAgentTypes) {
        QImage symbol = AgentIconResolver::symbolImage(AgentIconResolver::symbolName(agent), 24);
        ASSERT_FALSE(symbol.isNull()) << rawValue(agent);
        EXPECT_EQ(symbol.size(), QSize(24, 24));
        EXPECT_TRUE(hasInk(symbol)) << rawValue(agent);
    }
    EXPECT_TRUE(AgentIconResolver::symbolImage("no.such.symbol", 24).isNull());
    // A path-like name is not followed out of the symbol set; it fails like an unknown name.
    EXPECT_TRUE(AgentIconResolver::symbolImage("../icons/cpu", 24).isNull());
}

TEST(AgentIconResolver, InstalledApplicationIconFromAnAbsolutePathIsCached) {
    IconFixture f;
    // The entry names the icon by absolute path. The icon is 48 pixels and is scaled down to the
    // 24 requested.
    const std::string icon = IconFixture::png(f.root.file("claude.png"), Qt::blue);
    IconFixture::desktop(f.home, "claude-desktop.desktop", "Icon=" + icon);
    auto resolver = f.resolver();
    QImage first = resolver.resolveFamilyIcon(AgentType::claude, 24);
    EXPECT_EQ(first.size(), QSize(24, 24));
    EXPECT_EQ(centre(first), QColor(Qt::blue));
    // A real application icon carries no description text; only the symbol fallbacks do.
    EXPECT_TRUE(first.text(AgentIconResolver::kDescriptionKey).isEmpty());
    // The second call comes from the cache: same image, files no longer consulted.
    std::filesystem::remove_all(f.home);
    QImage second = resolver.resolveFamilyIcon(AgentType::claude, 24);
    // An equal cacheKey shows the very same image came back, even though the folder it came from
    // is gone.
    EXPECT_EQ(second.cacheKey(), first.cacheKey());
    // Another size is another entry (and now falls back to the symbol).
    QImage twenty = resolver.resolveFamilyIcon(AgentType::claude, 20);
    // Size 20 is a separate cache entry. With the folder gone it falls back to the symbol and
    // carries the agent's display name as its description.
    EXPECT_EQ(twenty.size(), QSize(20, 20));
    EXPECT_TRUE(sameImage(twenty, AgentIconResolver::symbolImage("sparkles", 20)));
    EXPECT_EQ(twenty.text(AgentIconResolver::kDescriptionKey), "Claude Code");
}

TEST(AgentIconResolver, ThemeIconsComeFromTheXdgFolders) {
    IconFixture f;
    // Cursor: a themed name in the user's folder; the closest size at or above the request wins.
    IconFixture::desktop(f.home, "cursor.desktop", "Icon=qv-cursor");
    // Three sizes of one theme name: 16 in the user folder, and 32 and 256 in the system folder.
    f.themeIcon(f.home, "16x16", "qv-cursor", Qt::yellow, 16);
    f.themeIcon(f.system, "32x32", "qv-cursor", Qt::red, 32);
    f.themeIcon(f.system, "256x256", "qv-cursor", Qt::green, 256);
    // Antigravity: only a system-wide entry, whose icon is in pixmaps.
    IconFixture::desktop(f.system, "antigravity.desktop", "Icon = qv-antigravity");
    // The spaces around = in the Icon line are accepted, and the icon is found in the pixmaps
    // folder rather than a theme.
    IconFixture::png(f.system + "/pixmaps/qv-antigravity.png", Qt::magenta);
    // Windsurf: an entry whose icon cannot be found.
    IconFixture::desktop(f.home, "windsurf.desktop", "Icon=qv-missing");
    // OpenCode: an entry with no icon in its main group.
    writeFile(f.home + "/applications/opencode.desktop", "[Desktop Action x]\nIcon=/etc/passwd\n[Desktop Entry]\nName=O\n");
    auto resolver = f.resolver();

    QImage cursor = resolver.resolveFamilyIcon(AgentType::cursor, 24);
    EXPECT_EQ(cursor.size(), QSize(24, 24));
    // For 24 the closest size at or above the request is 32, so red wins, even over the 16 in the
    // user's own folder.
    EXPECT_EQ(centre(cursor), QColor(Qt::red));
    // For 100 only the 256 is at or above the request, so green wins.
    EXPECT_EQ(centre(resolver.resolveFamilyIcon(AgentType::cursor, 100)), QColor(Qt::green));
    EXPECT_EQ(centre(resolver.resolveFamilyIcon(AgentType::antigravity, 24)), QColor(Qt::magenta));
    QImage windsurf = resolver.resolveFamilyIcon(AgentType::windsurf, 24);
    EXPECT_TRUE(sameImage(windsurf, AgentIconResolver::symbolImage("wind", 24)));
    EXPECT_EQ(windsurf.text(AgentIconResolver::kDescriptionKey), "Windsurf");
    // That entry's only Icon line sits in an action group ahead of the main group, so it is
    // ignored and the symbol is used.
    EXPECT_TRUE(sameImage(resolver.resolveFamilyIcon(AgentType::opencode, 24),
                          AgentIconResolver::symbolImage("chevron.left.forwardslash.chevron.right", 24)));
}

TEST(AgentIconResolver, AgentsWithoutAnApplicationAlwaysGetTheirSymbol) {
    IconFixture f;
    for (const char* id : {"gemini.desktop", "aider.desktop", "custom.desktop", "chatgpt.desktop"})
        IconFixture::desktop(f.home, id, "Icon=" + IconFixture::png(f.root.file(std::string(id) + ".png"), Qt::blue));
    // The fourth entry is removed again, so the last case covers an agent whose application is not
    // installed.
    std::filesystem::remove(f.home + "/applications/chatgpt.desktop");
    auto resolver = f.resolver();
    struct Case {
        AgentType agent;
        const char* symbol;
        const char* description;
    };
    const Case cases[] = {
        {AgentType::gemini, "bolt.fill", "Gemini CLI"},
        {AgentType::aider, "wrench.and.screwdriver", "Aider"},
        {AgentType::custom, "cpu", "Custom Agent"},
        {AgentType::codex, "terminal.fill", "Codex CLI"},  // no ChatGPT application installed
    };
    for (const auto& c : cases) {
        QImage image = resolver.resolveFamilyIcon(c.agent, 24);
        // Every case gets its symbol and its display name as the description, never the blue icon.
        EXPECT_TRUE(sameImage(image, AgentIconResolver::symbolImage(c.symbol, 24))) << rawValue(c.agent);
        EXPECT_EQ(image.text(AgentIconResolver::kDescriptionKey), c.description) << rawValue(c.agent);
    }
}

TEST(AgentIconResolver, HostApplicationsAndTheTerminal) {
    IconFixture f;
    // Built before any entry exists, so it finds no terminal. The later resolver is built after
    // the entries are written.
    auto bare = f.resolver();
    // No terminal installed: the generic terminal symbol.
    QImage generic = bare.resolveHostAppIcon("Nope", 24);
    EXPECT_TRUE(sameImage(generic, AgentIconResolver::symbolImage("terminal.fill", 24)));
    EXPECT_EQ(generic.text(AgentIconResolver::kDescriptionKey), "Terminal");

    IconFixture::desktop(f.system, "org.kde.konsole.desktop", "Icon=" + IconFixture::png(f.root.file("k.png"), Qt::cyan));
    IconFixture::desktop(f.home, "code.desktop", "Icon=" + IconFixture::png(f.root.file("c.png"), Qt::darkBlue));
    auto resolver = f.resolver();
    // Host names are matched without regard to case, so both spellings give the installed
    // terminal's cyan icon.
    EXPECT_EQ(centre(resolver.resolveHostAppIcon("terminal", 24)), QColor(Qt::cyan));
    EXPECT_EQ(centre(resolver.resolveHostAppIcon("Terminal", 24)), QColor(Qt::cyan));
    EXPECT_EQ(centre(resolver.resolveHostAppIcon("VSCode", 24)), QColor(Qt::darkBlue));
    // Neither a known host nor "terminal": the generic terminal picture, here the installed terminal's.
    EXPECT_EQ(centre(resolver.resolveHostAppIcon("Unknown Host", 24)), QColor(Qt::cyan));
    EXPECT_EQ(centre(resolver.resolveHostAppIcon("iTerm2", 24)), QColor(Qt::cyan));

    // A session's icon: its host application first, else the agent's own way.
    EXPECT_EQ(centre(resolver.resolveIcon(AgentType::claude, std::string("VSCode"), 24)), QColor(Qt::darkBlue));
    EXPECT_TRUE(sameImage(resolver.resolveIcon(AgentType::claude, std::string("Unknown Host"), 24),
                          AgentIconResolver::symbolImage("sparkles", 24)));
    EXPECT_TRUE(sameImage(resolver.resolveIcon(AgentType::gemini, std::nullopt, 24),
                          AgentIconResolver::symbolImage("bolt.fill", 24)));
}

TEST(AgentIconResolver, OddSizesAreClampedAndOddFilesIgnored) {
    IconFixture f;
    // The Icon value is not valid UTF-8. The next entry names a relative path that climbs out of
    // the data folder, and the last one names a file that is not an image.
    writeFile(f.home + "/applications/cursor.desktop", std::string("[Desktop Entry]\nIcon=\xFF\xFE\n"));
    writeFile(f.home + "/applications/windsurf.desktop", "[Desktop Entry]\nIcon=../../../../etc/hostname\n");
    writeFile(f.root.file("not-an-image.png"), "garbage");
    IconFixture::desktop(f.home, "claude.desktop", "Icon=" + f.root.file("not-an-image.png"));
    auto resolver = f.resolver();
    struct Case {
        double size;
        int expected;
    };
    // Sizes are truncated, then kept between 1 and 1024: 24.9 gives 24, zero, negatives, NaN and
    // infinity give 1, and 1e20 gives 1024.
    const Case cases[] = {{24.9, 24}, {0, 1}, {-5, 1}, {std::nan(""), 1},
                          {std::numeric_limits<double>::infinity(), 1}, {1e20, 1024}};
    for (const auto& c : cases)
        EXPECT_EQ(resolver.resolveFamilyIcon(AgentType::cursor, c.size).size(), QSize(c.expected, c.expected)) << c.size;
    // None of these odd files yields an icon, so both agents get their symbols.
    EXPECT_TRUE(sameImage(resolver.resolveFamilyIcon(AgentType::windsurf, 24), AgentIconResolver::symbolImage("wind", 24)));
    EXPECT_TRUE(sameImage(resolver.resolveFamilyIcon(AgentType::claude, 24), AgentIconResolver::symbolImage("sparkles", 24)));
}

TEST(AgentIconResolver, ConcurrentCallersAllGetTheImage) {
    IconFixture f;
    auto resolver = f.resolver();
    std::vector<std::thread> threads;
    std::vector<QImage> results(8);
    // Eight threads ask for the same uncached key at once, and each must receive a full image, not
    // an empty one.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { results[i] = resolver.resolveFamilyIcon(AgentType::aider, 32); });
    for (auto& t : threads) t.join();
    for (const auto& image : results) EXPECT_TRUE(sameImage(image, AgentIconResolver::symbolImage("wrench.and.screwdriver", 32)));
    // Once stored, every caller gets the stored image.
    EXPECT_EQ(resolver.resolveFamilyIcon(AgentType::aider, 32).cacheKey(),
              resolver.resolveFamilyIcon(AgentType::aider, 32).cacheKey());
}

TEST(AgentIconResolver, SharedReadsTheProcessXdgFolders) {
    // The shared resolver is created here, after the test's HOME and XDG folders were set.
    const std::string dataHome = std::getenv("XDG_DATA_HOME");
    IconFixture::desktop(dataHome, "cursor.desktop", "Icon=" + IconFixture::png(dataHome + "/c.png", Qt::red));
    EXPECT_EQ(centre(AgentIconResolver::shared().resolveFamilyIcon(AgentType::cursor, 24)), QColor(Qt::red));
    // shared() returns one instance for the whole process.
    EXPECT_EQ(&AgentIconResolver::shared(), &AgentIconResolver::shared());
}
