quorvel_test(TextMatchingTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/TextMatchingTests.cpp)
