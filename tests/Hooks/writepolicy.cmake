quorvel_test(WritePolicyTests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/WritePolicyTests.cpp)
