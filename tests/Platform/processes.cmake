quorvel_test(ProcessesPlatformTests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcessesPlatformTests.cpp)
