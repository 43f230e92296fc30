quorvel_test(ApplicationIconTests LABEL gui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ApplicationIconTests.cpp ${CMAKE_CURRENT_LIST_DIR}/MascotGuiMain.cpp
  LIBS QuorvelGui)
