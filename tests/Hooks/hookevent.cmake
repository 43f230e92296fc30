quorvel_test(HookEventTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/HookEventTests.cpp)
