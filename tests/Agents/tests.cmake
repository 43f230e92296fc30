quorvel_test(AgentModelTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/AgentModelTests.cpp)
