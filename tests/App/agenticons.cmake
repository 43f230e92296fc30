quorvel_test(AgentIconTests LABEL gui SOURCES ${CMAKE_CURRENT_LIST_DIR}/AgentIconTests.cpp LIBS QuorvelGui)
