quorvel_test(AgentStateCoordinatorTests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/AgentStateCoordinatorTests.cpp)
