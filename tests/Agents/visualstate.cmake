quorvel_test(VisualStateTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/MascotVisualStateTests.cpp)
