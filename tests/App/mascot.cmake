quorvel_test(MascotGuiTests LABEL gui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/GlyphRendererTests.cpp ${CMAKE_CURRENT_LIST_DIR}/PixelMascotViewTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/MascotGuiMain.cpp
  LIBS QuorvelGui)
