quorvel_test(ProcessMonitorTests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcessMonitorTests.cpp)
