quorvel_test(SettingsPaneGuiTests LABEL gui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SettingsPaneTests.cpp ${CMAKE_CURRENT_LIST_DIR}/MascotGuiMain.cpp
  LIBS QuorvelGui)
