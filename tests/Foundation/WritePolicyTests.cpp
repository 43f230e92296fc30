/*
 * Tests QuorvelWritePolicy, which sorts a path into prohibited, notWhitelisted or allowed.
 * evaluate returns the verdict, mayWrite turns it into a bool and logs each refusal, and
 * assertCanWrite throws QuorvelWriteSecurityError for a refused path. A path is judged only after
 * "." and ".." are resolved and symbolic links are followed. Agents' folders are prohibited only
 * when the caller passes them as entries, while shell start-up files, ~/.ssh and system
 * directories are always refused. The fixture points TMPDIR at a private folder for each test, and
 * the last test covers HookInstaller's listing of backup folders.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "Agents/AgentDescriptor.h"
#include "Foundation/Paths.h"
#include "Foundation/QuorvelWritePolicy.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace quorvel;
using Kind = QuorvelWritePolicy::Verdict::Kind;
namespace fs = std::filesystem;

namespace {

// The log category that refusals are counted under; LogCapture::count matches this category
// together with the exact message text.
constexpr const char* kSecurity = "com.quorvel.app.security";

// The agents' configuration as the application passes it down.
QuorvelWritePolicy::AgentEntries agents() { return agentConfigurationEntries(); }

// The test home lies under /tmp; a temporary directory of its own keeps the
// temporary-directory root from allowing the whole home.
class WritePolicyTest : public ::testing::Test {
protected:
    // The previous TMPDIR is saved before it is overwritten, so TearDown can put it back, or unset
    // it if there was none. The home is read only after TMPDIR points at tmp_.
    void SetUp() override {
        const char* old = std::getenv("TMPDIR");
        if (old) oldTmp_ = old;
        ::setenv("TMPDIR", tmp_.path().c_str(), 1);
        home_ = paths::homeDirectory();
    }
    // Restores the environment so that later tests in the same process see the TMPDIR they started
    // with.
    void TearDown() override {
        if (oldTmp_) ::setenv("TMPDIR", oldTmp_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    std::string home_;
    // tmp_ is built with the fixture, so its folder already exists when SetUp hands its path to
    // TMPDIR.
    test::TempDir tmp_{"qvt"};
    // Empty when TMPDIR was unset at SetUp; TearDown then unsets it instead of setting it to an
    // empty string.
    std::optional<std::string> oldTmp_;
};

} // namespace

// Every case is checked through both evaluate and mayWrite, which pins the rule that mayWrite is
// true exactly when the verdict is allowed.
TEST_F(WritePolicyTest, TableOfPaths) {
    const std::string h = home_;
    const std::string data = paths::dataDirectory();
    struct Case { std::string path; Kind kind; };
    // The temporary-directory cases show that a root allows only what lies below it. tmp_.path() +
    // "/file" is allowed, tmp_.path() on its own is not, and tmp_.path() + "x/file" shares the
    // prefix but is a different folder.
    const Case cases[] = {
        // agents' folders, shell start-up files, ~/.ssh, system directories
        {h + "/.claude/settings.json", Kind::prohibited},
        {h + "/.claude", Kind::prohibited},
        {h + "/.claude.json", Kind::prohibited},
        {h + "/.codex/config.toml", Kind::prohibited},
        {h + "/.gemini/settings.json", Kind::prohibited},
        {h + "/.config/opencode/plugins/quorvel.js", Kind::prohibited},
        {h + "/.cursor/x", Kind::prohibited},
        {h + "/.windsurf/x", Kind::prohibited},
        {h + "/.antigravity/x", Kind::prohibited},
        {h + "/.zshrc", Kind::prohibited},
        {h + "/.bashrc", Kind::prohibited},
        {h + "/.bash_profile", Kind::prohibited},
        {h + "/.profile", Kind::prohibited},
        {h + "/.gitconfig", Kind::prohibited},
        {h + "/.ssh/config", Kind::prohibited},
        {h + "/.ssh/", Kind::prohibited},
        {"/etc", Kind::prohibited},
        {"/etc/passwd", Kind::prohibited},
        {"/usr/local/lib/file", Kind::prohibited},
        {"/bin/sh", Kind::prohibited},
        {"/sbin/x", Kind::prohibited},
        // an entry matches only as itself or a folder
        {h + "/.claude-backup/file", Kind::notWhitelisted},
        {"/etcetera/x", Kind::notWhitelisted},
        // Quorvel's own folders
        {data + "/usage_store.json", Kind::allowed},
        {data, Kind::allowed},
        {h + "/.local/share/QuorvelCache/file", Kind::allowed},
        {paths::stateDirectory() + "/app.log", Kind::allowed},
        {paths::configDirectory() + "/Quorvel.json", Kind::allowed},
        {h + "/.config/other.json", Kind::notWhitelisted},
        {h + "/.config/QuorvelOther/x", Kind::notWhitelisted},
        {tmp_.path() + "/file", Kind::allowed},
        {tmp_.path() + "x/file", Kind::notWhitelisted},
        {tmp_.path(), Kind::notWhitelisted},
        {"/tmp/quorvel/x", Kind::allowed},
        {"/var/run/quorvel/x", Kind::allowed},
        {"/var/lib/x", Kind::notWhitelisted},
        {h + "/Documents/notes.txt", Kind::notWhitelisted},
        // ".." that climbs out of an allowed root is judged where it lands
        {data + "/../../../.ssh/id_rsa", Kind::prohibited},
        {data + "/../../x", Kind::notWhitelisted},
        {data + "/./sub/../usage_store.json", Kind::allowed},
        {"", Kind::notWhitelisted},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QuorvelWritePolicy::evaluate(c.path, agents()).kind, c.kind) << c.path;
        EXPECT_EQ(QuorvelWritePolicy::mayWrite(c.path, agents()), c.kind == Kind::allowed) << c.path;
    }
    // The agents' entries are the caller's: without them an agent's folder is
    // merely outside Quorvel's own; the shells' files stay refused.
    EXPECT_EQ(QuorvelWritePolicy::evaluate(h + "/.claude/settings.json", {}).kind, Kind::notWhitelisted);
    // Shell start-up files are refused even with an empty entry list, so that rule is part of the
    // policy itself and does not come from the caller's entries.
    EXPECT_EQ(QuorvelWritePolicy::evaluate(h + "/.bashrc", {}).kind, Kind::prohibited);
    // Any name the caller passes becomes a prohibited folder under home, including a name that is
    // not one of the known agents.
    const std::string_view other[] = {".other-agent"};
    EXPECT_EQ(QuorvelWritePolicy::evaluate(h + "/.other-agent/x", other).kind, Kind::prohibited);
}

// Each refusal logs one line whose prefix depends on the verdict kind and which ends with the
// path. The log is cleared before the allowed write so that the empty check sees only that call.
TEST_F(WritePolicyTest, RefusalsAreLoggedWithTheirReason) {
    test::LogCapture logs;
    EXPECT_FALSE(QuorvelWritePolicy::mayWrite(home_ + "/.claude/settings.json", agents()));
    EXPECT_EQ(logs.count(kSecurity, "Blocked write attempt to prohibited path: " + home_ + "/.claude/settings.json"), 1);
    EXPECT_FALSE(QuorvelWritePolicy::mayWrite(home_ + "/.claude-backup/file", agents()));
    EXPECT_EQ(logs.count(kSecurity, "Disallowed write to non-whitelisted path: " + home_ + "/.claude-backup/file"), 1);
    // Without this clear, the two refusal lines above would still be in the capture.
    logs.clear();
    EXPECT_TRUE(QuorvelWritePolicy::mayWrite(paths::usageStorePath(), agents()));
    EXPECT_TRUE(logs.entries().empty());
}

// The links sit inside the allowed data folder but point into ~/.ssh. Each one is judged by its
// target, even when the target does not exist yet (dangling).
TEST_F(WritePolicyTest, SymbolicLinksAreFollowedBeforeJudging) {
    const std::string data = paths::dataDirectory();
    test::makeDirs(data);
    test::makeDirs(home_ + "/.ssh");
    test::writeFile(home_ + "/.ssh/known_hosts", "x");
    fs::create_symlink(home_ + "/.ssh/known_hosts", data + "/hosts");
    fs::create_symlink(home_ + "/.ssh", data + "/sshdir");
    fs::create_symlink(home_ + "/.ssh/not-yet", data + "/dangling");
    // A relative link resolves from the folder that holds it. The data folder is three levels
    // below home, as the ../../../.ssh cases in the table also show, so ../../../.ssh from there
    // is ~/.ssh.
    fs::create_symlink("../../../.ssh", data + "/relative");

    {
        test::LogCapture logs;
        EXPECT_FALSE(QuorvelWritePolicy::mayWrite(data + "/hosts", agents()));
        // The logged path is the resolved target, not the link's name that was passed in.
        EXPECT_EQ(logs.count(kSecurity, "Blocked write attempt to prohibited path: " + home_ + "/.ssh/known_hosts"), 1);
    }
    EXPECT_EQ(QuorvelWritePolicy::evaluate(data + "/sshdir/authorized_keys", agents()).kind, Kind::prohibited);
    EXPECT_EQ(QuorvelWritePolicy::evaluate(data + "/dangling", agents()).kind, Kind::prohibited);
    EXPECT_EQ(QuorvelWritePolicy::evaluate(data + "/relative/config", agents()).kind, Kind::prohibited);
    // ".." after a link climbs from the link's target, as the kernel does:
    // <data>/sshdir/../x is ~/x, not <data>/x.
    EXPECT_EQ(QuorvelWritePolicy::evaluate(data + "/sshdir/../x", agents()).resolvedPath, home_ + "/x");
    EXPECT_FALSE(QuorvelWritePolicy::mayWrite(data + "/sshdir/../x", agents()));
}

// Reaching the same real files through a linked home must give the same verdicts as the real
// names. The usage store is allowed under either spelling.
TEST_F(WritePolicyTest, SymlinkedHomeStillReachesTheUsageFile) {
    // HOME and the data folder are named through a link to the real home.
    test::TempDir links("qvl");
    const std::string linkedHome = links.path() + "/home";
    fs::create_symlink(home_, linkedHome);
    ::setenv("HOME", linkedHome.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (linkedHome + "/.local/share").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (linkedHome + "/.local/state").c_str(), 1);

    EXPECT_TRUE(QuorvelWritePolicy::mayWrite(paths::usageStorePath(), agents()));
    EXPECT_TRUE(QuorvelWritePolicy::mayWrite(home_ + "/.local/share/Quorvel/usage_store.json", agents()));
    EXPECT_TRUE(QuorvelWritePolicy::mayWrite(paths::stateDirectory() + "/app.log", agents()));
    // The agents' folders stay refused whichever name reaches them.
    EXPECT_EQ(QuorvelWritePolicy::evaluate(linkedHome + "/.ssh/config", agents()).kind, Kind::prohibited);
    EXPECT_EQ(QuorvelWritePolicy::evaluate(home_ + "/.claude/settings.json", agents()).kind, Kind::prohibited);
}

// The thrown error compares equal to writeDisallowed built with the target and kOutsideReason, and
// what() returns the same text as errorDescription. The check at the end shows that equality also
// compares the reason.
TEST_F(WritePolicyTest, AssertCanWriteRaisesForARefusedPath) {
    const std::string target = home_ + "/.ssh/config";
    try {
        QuorvelWritePolicy::assertCanWrite(target, agents());
        FAIL() << "expected a write-security error";
    } catch (const QuorvelWriteSecurityError& e) {
        EXPECT_EQ(e, QuorvelWriteSecurityError::writeDisallowed(target, QuorvelWritePolicy::kOutsideReason));
        EXPECT_EQ(e.errorDescription(),
                  "Quorvel write security violation: Cannot write to '" + target +
                      "'. Reason: Path is outside Quorvel-owned directories. Third-party configuration "
                      "modification is prohibited.");
        EXPECT_STREQ(e.what(), e.errorDescription().c_str());
    }
    EXPECT_NO_THROW(QuorvelWritePolicy::assertCanWrite(paths::usageStorePath(), agents()));
    EXPECT_FALSE(QuorvelWriteSecurityError::writeDisallowed("a", "b") ==
                 QuorvelWriteSecurityError::writeDisallowed("a", "c"));
}

// listBackups(name) lists every entry of <data>/Backups/<name>, hidden files and subfolders
// included, in no fixed order. That is why the result is sorted before it is compared.
TEST(HookInstaller, ListsTheEntriesOfOneBackupFolder) {
    HookInstaller installer;
    EXPECT_EQ(installer.backupDirectory(), paths::dataDirectory() + "/Backups");
    EXPECT_TRUE(installer.listBackups("claude").empty());

    const std::string folder = installer.backupDirectory() + "/claude";
    test::writeFile(folder + "/settings.json.bak", "{}");
    test::writeFile(folder + "/.hidden", "");
    test::makeDirs(folder + "/older");
    // shared() and the locally built installer see the same Backups folder.
    auto entries = HookInstaller::shared().listBackups("claude");
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{folder + "/.hidden", folder + "/older", folder + "/settings.json.bak"}));

    // A plain file where the folder should be lists as nothing.
    test::writeFile(installer.backupDirectory() + "/file", "x");
    // A regular file where a backup folder would be gives an empty list rather than an error.
    EXPECT_TRUE(installer.listBackups("file").empty());
}
