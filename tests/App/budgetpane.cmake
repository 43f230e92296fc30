quorvel_test(BudgetPaneModelTests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BudgetPaneModelTests.cpp
  LIBS QuorvelGui)
quorvel_test(BudgetPaneGuiTests LABEL gui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BudgetPaneTests.cpp ${CMAKE_CURRENT_LIST_DIR}/MascotGuiMain.cpp
  LIBS QuorvelGui)
