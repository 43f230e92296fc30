quorvel_test(EndToEndTests LABEL e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/EndToEndTests.cpp DEPENDS Quorvel quorvel-app quorvel-relay quorvel-helper)
