quorvel_test(DiagnosticsTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/DiagnosticsExporterTests.cpp)
