// Test entry point: gives every test case its own HOME and XDG directories so
// that no test reads or writes the developer's or the CI machine's files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QtGlobal>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "support/TestSupport.h"

namespace {

class IsolatedHomeListener : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override {
        dir_ = std::make_unique<quorvel::test::TempDir>("qvh");
        const std::string& d = dir_->path();
        std::filesystem::create_directories(d + "/.config");
        std::filesystem::create_directories(d + "/.local/share");
        std::filesystem::create_directories(d + "/.local/state");
        std::filesystem::create_directories(d + "/run");
        std::filesystem::permissions(d + "/run", std::filesystem::perms::owner_all);
        ::setenv("HOME", d.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (d + "/.config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (d + "/.local/share").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (d + "/.local/state").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (d + "/run").c_str(), 1);
    }
    void OnTestEnd(const testing::TestInfo&) override { dir_.reset(); }

private:
    std::unique_ptr<quorvel::test::TempDir> dir_;
};

} // namespace

// GUI test executables define their own (returning a QApplication).
__attribute__((weak)) std::unique_ptr<QCoreApplication> quorvelCreateTestApplication(int& argc, char** argv) {
    return std::make_unique<QCoreApplication>(argc, argv);
}

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    testing::InitGoogleMock(&argc, argv);
    // Services under test use Qt's event loop and timers.
    auto app = quorvelCreateTestApplication(argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new IsolatedHomeListener);
    return RUN_ALL_TESTS();
}
