quorvel_test(ReduceMotionTests LABEL dbus SOURCES ${CMAKE_CURRENT_LIST_DIR}/ReduceMotionTests.cpp)
