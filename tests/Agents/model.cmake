quorvel_test(AgentModelTests SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/AgentModelTests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WakePolicyEngineTests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SettingsStoreTests.cpp)
