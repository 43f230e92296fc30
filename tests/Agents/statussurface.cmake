quorvel_test(StatusSurfaceTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/StatusSurfaceTests.cpp)
