quorvel_test(ProcessesPlatformTests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcessesPlatformTests.cpp
                                                      ${CMAKE_CURRENT_LIST_DIR}/ProcFilesTests.cpp
                                                      ${CMAKE_CURRENT_LIST_DIR}/LocalSocketTests.cpp)
quorvel_test(ReduceMotionTests LABEL dbus SOURCES ${CMAKE_CURRENT_LIST_DIR}/ReduceMotionTests.cpp)
quorvel_test(ColorSchemeTests LABEL dbus SOURCES ${CMAKE_CURRENT_LIST_DIR}/ColorSchemeTests.cpp)
