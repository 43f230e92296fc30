quorvel_test(AdapterTests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/AdapterTests.cpp)
