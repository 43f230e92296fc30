quorvel_test(DeepHoldTests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DeepHoldProtocolTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/DeepHoldLeaseStoreTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/SystemPowerControlTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/DeepSleepControllerTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/HelperDaemonTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/FakeHelperServer.cpp)
# A client that takes and renews a lease as the application does (run as another user by tests and bench).
add_executable(quorvel-lease-probe ${CMAKE_CURRENT_LIST_DIR}/LeaseProbe.cpp)
target_link_libraries(quorvel-lease-probe PRIVATE QuorvelCore)
quorvel_test(DeepHoldHelperTests LABEL dbus SOURCES ${CMAKE_CURRENT_LIST_DIR}/HelperProcessTests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../Hooks/HookTestSupport.cpp DEPENDS quorvel-helper quorvel-lease-probe)

quorvel_test(PowerTests LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/BatteryMonitorTests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LidThermalTests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IdleWakeAssertionTests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/InhibitRouteTests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NotificationControllerTests.cpp)

# A process that holds an idle inhibitor until it is killed.
add_executable(quorvel-inhibit-probe ${CMAKE_CURRENT_LIST_DIR}/InhibitProbe.cpp)
target_link_libraries(quorvel-inhibit-probe PRIVATE QuorvelCore)
quorvel_test(PowerDBusTests LABEL dbus SOURCES ${CMAKE_CURRENT_LIST_DIR}/PowerDBusTests.cpp DEPENDS quorvel-inhibit-probe)
quorvel_test(IdleInhibitorDesktopTests LABEL dbus SOURCES ${CMAKE_CURRENT_LIST_DIR}/IdleInhibitorDesktopTests.cpp
  DEPENDS quorvel-inhibit-probe)

quorvel_test(ShortcutLoginTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/ShortcutLoginTests.cpp)
quorvel_test(X11ShortcutTests LABEL gui SOURCES ${CMAKE_CURRENT_LIST_DIR}/X11ShortcutTests.cpp)
quorvel_test(PortalShortcutTests LABEL dbus SOURCES ${CMAKE_CURRENT_LIST_DIR}/PortalShortcutTests.cpp)
