quorvel_test(DiagnosticsTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/DiagnosticsExporterTests.cpp)
quorvel_test(AppCoordinatorTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppCoordinatorTests.cpp)
