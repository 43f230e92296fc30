quorvel_test(PopoverContentGuiTests LABEL gui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PopoverContentTests.cpp ${CMAKE_CURRENT_LIST_DIR}/MascotGuiMain.cpp
  LIBS QuorvelGui Qt6::Test)
