quorvel_test(UsageCoordinatorTests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/UsageCoordinatorTests.cpp)
