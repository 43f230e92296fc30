#pragma once
// Private D-Bus buses with python-dbusmock services, for tests that talk to
// logind, UPower, the notification server, the desktop portal and so on
// without touching the machine's own buses.
//
// The first PrivateBuses of a process starts one system bus and one session
// bus (dbus-daemon) and exports DBUS_SYSTEM_BUS_ADDRESS and
// DBUS_SESSION_BUS_ADDRESS; both buses live until the process exits, because
// Qt's QDBusConnection::systemBus()/sessionBus() bind to the address they first
// see. Each PrivateBuses object starts its own dbusmock services and stops them
// (by pid) in its destructor, so every test suite or test starts from fresh
// mocks. Every child also gets PR_SET_PDEATHSIG, so a crashed test leaves no
// process behind.
//
// Typical use, once per test suite:
//   class MyDBusTest : public ::testing::Test {
//   protected:
//       static void SetUpTestSuite() { buses = new quorvel::test::PrivateBuses({"logind", "upower"}); }
//       static void TearDownTestSuite() { delete buses; buses = nullptr; }
//       static quorvel::test::PrivateBuses* buses;
//   };
// or per test: `quorvel::test::PrivateBuses buses{{"logind"}};` then
// ASSERT_TRUE(buses.ok()) << buses.error();
// Construct it before the code under test first touches QDBusConnection.
#include <sys/types.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantList>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::test {

enum class BusType { system, session };

// One dbusmock service (up once its BUS_NAME is owned, and its ALSO_OWNS when
// the template names one): a template name shipped with dbusmock ("logind",
// "upower", "notification_daemon", "power_profiles_daemon", ...), a template of
// ours by file name ("portal.py", "screensaver.py": see dbusmockTemplatesDir()),
// or any template file by absolute path; parameters are a JSON object text.
struct MockTemplate {
    std::string name;
    std::string parametersJson;
    MockTemplate(const char* n) : name(n) {}
    MockTemplate(std::string n, std::string params = {}) : name(std::move(n)), parametersJson(std::move(params)) {}
};

class PrivateBuses {
public:
    // Starts the buses (first use in the process) and the given templates; waits
    // until each has claimed its bus name (up to 15 s). Check ok().
    explicit PrivateBuses(const std::vector<MockTemplate>& templates = {"logind", "upower", "notification_daemon"});
    // Stops every mock this object started: SIGTERM, then SIGKILL after 5 s.
    ~PrivateBuses();
    PrivateBuses(const PrivateBuses&) = delete;
    PrivateBuses& operator=(const PrivateBuses&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    static std::string systemAddress();
    static std::string sessionAddress();

    // Starts one more template on this object; answers its pid, or -1 (see error()).
    pid_t startTemplate(const MockTemplate& t);
    // Starts a bare dbusmock object (name, path, interface) to be shaped with
    // the org.freedesktop.DBus.Mock methods (AddMethod, AddProperty...).
    pid_t startObject(BusType bus, const std::string& busName, const std::string& path, const std::string& interface);
    // Stops one mock this object started (a service vanishing from the bus).
    void stop(pid_t pid);
    const std::vector<pid_t>& pids() const { return pids_; }

    // The process's default connections (the private buses once constructed).
    static QDBusConnection bus(BusType type);
    // A blocking call on one of the private buses (timeout in ms).
    static QDBusMessage call(BusType type, const QString& service, const QString& path, const QString& interface,
                             const QString& method, const QVariantList& args = {}, int timeoutMs = 5000);
    // Adds or changes a property on a dbusmock object through the mock interface
    // (emits PropertiesChanged).
    static bool setMockProperty(BusType type, const QString& service, const QString& path, const QString& interface,
                                const QString& name, const QVariant& value);
    // Polls fn (spinning the Qt event loop) until it is true or timeoutMs passes.
    static bool waitFor(const std::function<bool()>& fn, int timeoutMs = 10000);
    // Returns once everything `service` (a mock, or the bus itself) sent this
    // process before now has reached its receivers: the bus keeps one
    // sender's messages in order, so what came before the answer to a Ping
    // is queued by the time it returns, and the event loop then delivers it.
    // Whatever a test checks did not happen has had its chance by then.
    // False when the service did not answer.
    static bool flush(BusType type, const QString& service);

    static std::string dbusmockTemplatesDir();

private:
    // Waits until every name is owned.
    pid_t launchMock(const std::vector<std::string>& args, BusType bus, const std::vector<std::string>& busNames);

    std::vector<pid_t> pids_;
    std::string error_;
};

} // namespace quorvel::test
