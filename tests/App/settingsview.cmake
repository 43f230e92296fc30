quorvel_test(SettingsViewGuiTests LABEL gui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SettingsViewTests.cpp ${CMAKE_CURRENT_LIST_DIR}/MascotGuiMain.cpp
  LIBS QuorvelGui)
