quorvel_test(AgentsAppearancePaneGuiTests LABEL gui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AgentsAppearancePaneTests.cpp ${CMAKE_CURRENT_LIST_DIR}/MascotGuiMain.cpp
  LIBS QuorvelGui Qt6::Test)
