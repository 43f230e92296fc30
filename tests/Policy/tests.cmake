quorvel_test(PolicyTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/WakePolicyEngineTests.cpp ${CMAKE_CURRENT_LIST_DIR}/SettingsStoreTests.cpp)
