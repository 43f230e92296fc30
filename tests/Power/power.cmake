quorvel_test(PowerTests LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/BatteryMonitorTests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LidThermalTests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IdleWakeAssertionTests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NotificationControllerTests.cpp)

# A process that holds an idle inhibitor until it is killed.
add_executable(quorvel-inhibit-probe ${CMAKE_CURRENT_LIST_DIR}/InhibitProbe.cpp)
target_link_libraries(quorvel-inhibit-probe PRIVATE QuorvelCore)

quorvel_test(PowerDBusTests LABEL dbus SOURCES ${CMAKE_CURRENT_LIST_DIR}/PowerDBusTests.cpp
  DEPENDS quorvel-inhibit-probe)

quorvel_test(IdleInhibitorDesktopTests LABEL dbus SOURCES ${CMAKE_CURRENT_LIST_DIR}/IdleInhibitorDesktopTests.cpp
  DEPENDS quorvel-inhibit-probe)
