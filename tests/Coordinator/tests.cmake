quorvel_test(AppCoordinatorTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppCoordinatorTests.cpp)
quorvel_test(StatusSurfaceTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/StatusSurfaceTests.cpp)
quorvel_test(DiagnosticsTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/DiagnosticsExporterTests.cpp)
