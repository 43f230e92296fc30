quorvel_test(OnboardingGuiTests LABEL gui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OnboardingTests.cpp ${CMAKE_CURRENT_LIST_DIR}/MascotGuiMain.cpp
  LIBS QuorvelGui)
