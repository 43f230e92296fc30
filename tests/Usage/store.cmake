quorvel_test(UsageStoreTests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/UsageStoreTests.cpp)
