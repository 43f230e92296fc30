quorvel_test(MainWindowGuiTests LABEL gui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MainWindowTests.cpp ${CMAKE_CURRENT_LIST_DIR}/MascotGuiMain.cpp
  LIBS QuorvelGui)
