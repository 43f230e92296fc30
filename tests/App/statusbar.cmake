quorvel_test(StatusBarGuiTests LABEL gui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StatusBarTests.cpp ${CMAKE_CURRENT_LIST_DIR}/StatusBarCoordinatorTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/MascotGuiMain.cpp
  LIBS QuorvelGui)
