quorvel_test(LookGuiTests LABEL gui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LookTests.cpp ${CMAKE_CURRENT_LIST_DIR}/MascotGuiMain.cpp
  LIBS QuorvelGui Qt6::Test)
