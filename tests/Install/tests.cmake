quorvel_test(InstallTests LABEL e2e
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/InstallTests.cpp ${CMAKE_CURRENT_LIST_DIR}/../Hooks/HookTestSupport.cpp
  DEPENDS Quorvel quorvel-app quorvel-relay quorvel-helper)
target_compile_definitions(InstallTests PRIVATE QUORVEL_CMAKE_COMMAND="${CMAKE_COMMAND}")
