// Which desktop interfaces an assertion is asked through, from who owns what
// on the buses: the route table without any bus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/InhibitRoute.h"

using namespace quorvel::platform;

namespace {

// Gives each owned name a distinct owner ":1.1", ":1.2" and so on in list order, then returns the
// names of the routes plannedRoutes picks for the type.
std::vector<std::string> planned(AssertionType type, const std::vector<QString>& owned) {
    InhibitBuses buses;
    int n = 0;
    for (const QString& name : owned) buses.setOwner(name, QStringLiteral(":1.%1").arg(++n));
    std::vector<std::string> out;
    for (const InhibitRoute* route : plannedRoutes(type, buses)) out.emplace_back(route->name());
    return out;
}

} // namespace

// Each case lists the bus names a desktop owns and the routes expected for each assertion type. An
// empty list means no route is planned, as with a power manager that owns no inhibitor interface,
// or with nothing on the buses.
TEST(InhibitRoutes, EachDesktopIsAskedThroughWhatItListensTo) {
    const QString gnome = "org.gnome.SessionManager", pm = "org.freedesktop.PowerManagement",
                  ss = "org.freedesktop.ScreenSaver", portal = "org.freedesktop.portal.Desktop",
                  logind = "org.freedesktop.login1", powerDevil = "org.kde.Solid.PowerManagement",
                  agent = "org.kde.Solid.PowerManagement.PolicyAgent", xfce = "org.xfce.PowerManager";
    struct Case {
        const char* desktop;
        std::vector<QString> owned;
        std::vector<std::string> system, display;
    };
    // With the portal present, the expected system route depends on what sits behind it: with
    // PowerDevil and its agent it is the portal's inhibit route, and with only logind it is
    // logind.
    const std::vector<Case> cases = {
        {"GNOME", {gnome, portal, logind, ss}, {"org.gnome.SessionManager"}, {"org.gnome.SessionManager"}},
        {"KDE", {pm, powerDevil, agent, ss, portal, logind},
         {"org.freedesktop.PowerManagement"}, {"org.freedesktop.ScreenSaver"}},
        {"XFCE", {pm, xfce, ss, logind}, {"org.freedesktop.PowerManagement"}, {"org.freedesktop.ScreenSaver"}},
        // PowerDevil restarting: its policy agent back before its inhibitor.
        {"PowerDevil behind the portal", {powerDevil, agent, portal, logind}, {"org.freedesktop.portal.Inhibit"}, {}},
        {"the gtk portal with nothing behind it", {portal, logind}, {"org.freedesktop.login1"}, {}},
        {"a bare window manager", {logind}, {"org.freedesktop.login1"}, {}},
        {"a power manager without an inhibitor", {xfce, logind}, {}, {}},
        {"nothing", {}, {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(planned(AssertionType::preventUserIdleSystemSleep, c.owned), c.system) << c.desktop;
        EXPECT_EQ(planned(AssertionType::preventUserIdleDisplaySleep, c.owned), c.display) << c.desktop;
    }
}

// Checks every route in the table: each names a service, each session-bus route's service is among
// the names InhibitBuses follows, and each has a rank of at least zero for one of the two
// assertion types.
TEST(InhibitRoutes, EveryRouteNamesItsServiceAndIsFollowed) {
    const QStringList followed = InhibitBuses::sessionNames();
    for (const InhibitRoute* route : inhibitRoutes()) {
        EXPECT_FALSE(route->service().isEmpty()) << route->name();
        if (!route->onSystemBus()) {
            EXPECT_TRUE(followed.contains(route->service())) << route->name();
        }
        EXPECT_TRUE(route->rank(AssertionType::preventUserIdleSystemSleep) >= 0 ||
                    route->rank(AssertionType::preventUserIdleDisplaySleep) >= 0)
            << route->name();
    }
}
