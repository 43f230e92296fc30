quorvel_test(DeepHoldTests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DeepHoldProtocolTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/DeepHoldLeaseStoreTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/SystemPowerControlTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/DeepSleepControllerTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/HelperDaemonTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/FakeHelperServer.cpp)
quorvel_test(DeepHoldHelperTests LABEL dbus
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HelperProcessTests.cpp
  DEPENDS quorvel-helper)
