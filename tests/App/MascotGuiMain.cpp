/*
 * Builds the test run's application as a full QApplication, so widget tests can create windows,
 * and hands ownership to the caller.
 */
#include <QApplication>
#include <memory>

std::unique_ptr<QCoreApplication> quorvelCreateTestApplication(int& argc, char** argv) {
    return std::make_unique<QApplication>(argc, argv);
}
