quorvel_test(AgentFamilyTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/AgentFamilyPresentationTests.cpp)
