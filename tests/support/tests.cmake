quorvel_test(PrivateBusesTests LABEL dbus SOURCES ${CMAKE_CURRENT_LIST_DIR}/PrivateBusesTests.cpp)
