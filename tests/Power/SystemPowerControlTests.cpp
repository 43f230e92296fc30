/*
 * Tests of turning system sleep off and on: parsing pmset output, a pmset-backed controller run
 * against a fake pmset script, the choice between that controller and the logind one by whether
 * the pmset path exists, and the logind controller with no reachable system bus. FakePmset keeps
 * its scripted output, exit status and call log in files of a temporary directory, so a test
 * changes a file between calls to script each answer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>

#include "Platform/SystemPowerControl.h"
#include "support/TestSupport.h"

using namespace quorvel;

// True only when some line, after leading whitespace, is "disablesleep" followed by exactly 1 and
// optionally more words; 10, a value on the next line, no value, a comment sign or bytes that are
// not UTF-8 all give false.
TEST(PmsetOutput, AnyDisablesleepLineReadingOneMeansDisabled) {
    const std::pair<std::string, bool> cases[] = {
        {"", false},
        {"AC Power:\n sleep 1\n disablesleep 0\n", false},
        {"Battery Power:\n disablesleep 0\nAC Power:\n\tdisablesleep\t1 \n", true},
        {" disablesleep 1", true},
        {"disablesleep   1   extra", true},
        {"disablesleep 10\n", false},
        {"disablesleep\n1\n", false},
        {"sleep 1\ndisablesleep", false},
        {"  # disablesleep 1", false},
        {std::string("disablesleep 1\n\xff\xfe"), false},  // not UTF-8: counts as empty
    };
    for (const auto& [output, expected] : cases)
        EXPECT_EQ(DefaultSystemPowerController::parseSleepDisabled(output), expected) << output;
}

namespace {

// A stand-in for pmset that logs its arguments, prints `output` for "-g" and
// exits with the status in `status` otherwise.
class FakePmset {
public:
    // The script appends its arguments to "calls", prints "output" and exits 0 for -g, and
    // otherwise exits with the number in "status".
    FakePmset() {
        test::writeFile(dir.file("output"), "");
        test::writeFile(dir.file("status"), "0");
        test::writeFile(path, "#!/bin/sh\n"
                              "echo \"$@\" >> '" + dir.file("calls") + "'\n"
                              "if [ \"$1\" = -g ]; then cat '" + dir.file("output") + "'; exit 0; fi\n"
                              "exit $(cat '" + dir.file("status") + "')\n");
        ::chmod(path.c_str(), 0755);
    }
    // The call log file only exists once the script has run, so no file reads as no calls.
    std::string calls() const { return test::fileExists(dir.file("calls")) ? test::readFile(dir.file("calls")) : ""; }

    // dir is declared before path, so it is built first and path's initializer can use it.
    test::TempDir dir{"qvpm"};
    std::string path = dir.file("pmset");
};

} // namespace

// Reads run "-g custom" and writes run "-a disablesleep" with 1 or 0; an exit status of 3 makes
// the third write report false, and the call log checks the exact order.
TEST(PmsetController, ReadsAndWritesThroughPmset) {
    FakePmset pmset;
    DefaultSystemPowerController controller(pmset.path);
    test::writeFile(pmset.dir.file("output"), "Sleep On Power Button 1\nAC Power:\n disablesleep 1\n");
    EXPECT_TRUE(controller.readSleepDisabled());
    test::writeFile(pmset.dir.file("output"), "AC Power:\n disablesleep 0\n");
    EXPECT_FALSE(controller.readSleepDisabled());

    EXPECT_TRUE(controller.writeSleepDisabled(true));
    EXPECT_TRUE(controller.writeSleepDisabled(false));
    test::writeFile(pmset.dir.file("status"), "3");
    EXPECT_FALSE(controller.writeSleepDisabled(true));
    EXPECT_EQ(pmset.calls(), "-g custom\n-g custom\n-a disablesleep 1\n-a disablesleep 0\n-a disablesleep 1\n");
}

// A program that does not exist answers false to both calls; a script that prints a matching line
// and then sleeps 600 seconds must still make the write return false well within 60 seconds.
TEST(PmsetController, AMissingOrHangingPmsetAnswersFalseWithoutBlocking) {
    DefaultSystemPowerController missing("/nonexistent/pmset");
    EXPECT_FALSE(missing.readSleepDisabled());
    EXPECT_FALSE(missing.writeSleepDisabled(true));

    test::TempDir dir("qvpm");
    const std::string hang = dir.file("pmset");
    test::writeFile(hang, "#!/bin/sh\necho 'disablesleep 1'\nexec sleep 600\n");
    ::chmod(hang.c_str(), 0755);
    DefaultSystemPowerController stuck(hang);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(stuck.writeSleepDisabled(true));
    // Bounded by the child's time limit, far below the sleep it was given.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// Any file at the pmset path selects the pmset controller, even a script that does nothing; a path
// with no file selects the logind controller.
TEST(SystemPowerControllerChoice, PmsetWhereItExistsElseLogind) {
    test::TempDir dir("qvpm");
    const std::string fake = dir.file("pmset");
    test::writeFile(fake, "#!/bin/sh\n");
    EXPECT_NE(dynamic_cast<DefaultSystemPowerController*>(makeSystemPowerController(fake).get()), nullptr);
    EXPECT_NE(dynamic_cast<LogindLidSwitchController*>(makeSystemPowerController(dir.file("none")).get()), nullptr);
}

// The system bus address points at a socket that does not exist; the test expects enabling the lid
// switch inhibition to fail, sleep to read as enabled, and writing false to succeed, then restores
// the variable.
TEST(LogindController, WithoutASystemBusSleepStaysEnabledAndTheWriteFails) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-test-bus", 1);
    LogindLidSwitchController controller;
    EXPECT_FALSE(controller.writeSleepDisabled(true));
    EXPECT_FALSE(controller.readSleepDisabled());
    EXPECT_TRUE(controller.writeSleepDisabled(false));
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}
