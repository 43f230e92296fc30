quorvel_test(AgentStateCoordinatorTests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/AgentStateCoordinatorTests.cpp
             ${CMAKE_CURRENT_LIST_DIR}/SessionTableTests.cpp)
quorvel_test(AgentFamilyTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/AgentFamilyPresentationTests.cpp)
quorvel_test(VisualStateTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/MascotVisualStateTests.cpp)
